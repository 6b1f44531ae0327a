// Internal: the fold under which `find_customer_profiles` compares keys, A-Z
// as a-z and every other byte as it is (the core's rule for profiles).

#ifndef SERVICE_STATE_SRC_FOLD_HPP_
#define SERVICE_STATE_SRC_FOLD_HPP_

#include <string>
#include <string_view>

#include "service/base/ascii.hpp"

namespace service::state::detail {

// Replaces `out` with `key`, A-Z lower-cased.
inline void fold_key(std::string_view key, std::string& out) {
    out.assign(key);
    for (char& c : out) c = base::ascii_lower(c);
}

}  // namespace service::state::detail

#endif  // SERVICE_STATE_SRC_FOLD_HPP_
