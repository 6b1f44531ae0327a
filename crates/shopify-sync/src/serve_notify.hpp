// Where `shopify-sync serve` sends its notices: the Discord webhook and the
// generic signed webhook, from the command line or the environment (a URL
// with a token is a secret, and the command line is visible to every user of
// the machine).

#ifndef SHOPIFY_SYNC_SERVE_NOTIFY_HPP_
#define SHOPIFY_SYNC_SERVE_NOTIFY_HPP_

#include <string_view>
#include <vector>

#include "service/server/outbox_worker.hpp"

namespace shopify_sync {

// The Discord webhook URL, when --notify-discord is not given.
inline constexpr const char* kDiscordWebhookVariable = "SHOPIFY_SYNC_DISCORD_WEBHOOK";
// The generic webhook URL, when --notify is not given.
inline constexpr const char* kNotifyUrlVariable = "SHOPIFY_SYNC_NOTIFY_URL";
// The key of the generic webhook's signature; required with it.
inline constexpr const char* kNotifySecretVariable = "SHOPIFY_SYNC_NOTIFY_SECRET";

// The sinks to deliver to: `discord` and `generic` as given on the command
// line, else from the environment; none when neither is set. Throws
// `InputError` for a URL that is not allowed (its text never holds the URL)
// or a generic one without its secret.
std::vector<service::server::OutboxSink> notify_sinks(std::string_view discord,
                                                      std::string_view generic);

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_SERVE_NOTIFY_HPP_
