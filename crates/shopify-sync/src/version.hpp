// What `shopify-sync --version` prints.

#ifndef SHOPIFY_SYNC_VERSION_HPP_
#define SHOPIFY_SYNC_VERSION_HPP_

namespace shopify_sync {

// "shopify-sync VERSION (commit HASH)": the project's version and the commit
// built ("-dirty" when tracked files had changes; "unknown" outside a git
// checkout, unless the build was given -DSHOPIFY_SYNC_COMMIT=HASH).
const char* version_line();
// Its parts: "0.1.0", and the commit as above.
const char* version();
const char* commit();

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_VERSION_HPP_
