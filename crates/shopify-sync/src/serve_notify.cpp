// The notice sinks of serve from its options or the environment, each URL
// checked before anything is sent.

#include "serve_notify.hpp"

#include <cstdlib>
#include <optional>

#include <service/base/hardening.hpp>
#include <service/notify/notify_error.hpp>
#include <service/notify/webhook_url.hpp>
#include <service/records/input.hpp>

namespace shopify_sync {

using service::records::InputError;

namespace {

// The option's value, else the variable's; absent when neither is set.
std::optional<std::string> given(std::string_view option, const char* variable) {
    if (!option.empty()) return std::string(option);
    const char* value = std::getenv(variable);
    // A variable set to an empty string counts as unset.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

std::vector<service::server::OutboxSink> notify_sinks(std::string_view discord,
                                                      std::string_view generic) {
    using service::server::OutboxSink;
    using service::server::SinkKind;
    std::vector<OutboxSink> sinks;
    if (const auto url = given(discord, kDiscordWebhookVariable)) {
        try {
            sinks.push_back({.kind = SinkKind::discord,
                             .url = service::notify::discord_webhook_url(*url),
                             .secret = {}});
        } catch (const service::notify::NotifyError& e) {
            throw InputError(std::string("--notify-discord (or ") + kDiscordWebhookVariable +
                             "): " + e.what());
        }
    }
    if (const auto url = given(generic, kNotifyUrlVariable)) {
        const char* secret = std::getenv(kNotifySecretVariable);
        if (secret == nullptr || *secret == '\0') {
            throw InputError(std::string("--notify needs the key of its signature in the "
                                         "environment variable ") +
                             kNotifySecretVariable);
        }
        try {
            sinks.push_back({.kind = SinkKind::generic,
                             .url = service::notify::WebhookUrl(*url),
                             .secret = secret});
        } catch (const service::notify::NotifyError& e) {
            throw InputError(std::string("--notify (or ") + kNotifyUrlVariable + "): " + e.what());
        }
    }
    if (!sinks.empty()) {
        // The URLs and the secret are in memory from here: no core dump of
        // this process, and no other process of the user, may read them.
        service::base::no_core_dumps();
    }
    return sinks;
}

}  // namespace shopify_sync
