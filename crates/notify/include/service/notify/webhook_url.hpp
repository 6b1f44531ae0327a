// Where notifications go: a webhook URL, held as the secret it is (a Discord
// webhook URL carries the token that lets anyone post to the channel).

#ifndef SERVICE_NOTIFY_WEBHOOK_URL_HPP_
#define SERVICE_NOTIFY_WEBHOOK_URL_HPP_

#include <string>
#include <string_view>
#include <vector>

namespace service::notify {

// A checked webhook URL. Only `https` is allowed, and plain `http` only to a
// loopback host (127.0.0.1, [::1] or localhost), for tests; user names and
// passwords in the URL are refused. The full text is reachable only through
// `secret()`, for the request itself; everything shown (`redacted()`, the
// messages of errors and delivery results) is "scheme://host[:port]/…".
class WebhookUrl {
public:
    // Throws `NotifyError` (whose text shows at most the redacted form) for a
    // URL that does not parse or is not allowed.
    explicit WebhookUrl(std::string_view url);

    // The URL to request. Never log or show it.
    const std::string& secret() const noexcept { return url_; }
    // "https://discord.com/…": scheme, host and port, nothing of the path or
    // query.
    const std::string& redacted() const noexcept { return redacted_; }
    // `text` with the whole URL replaced by `redacted()`, and its path, its
    // query and each of their segments or parameters of 8 characters or more
    // by "…": for texts the library did not write itself, such as libcurl's
    // error messages and a receiver's answer.
    std::string scrub(std::string_view text) const;

    bool operator==(const WebhookUrl&) const = default;

private:
    std::string url_;
    std::string redacted_;
    // The URL, then its path, query and their pieces of 8 or more
    // characters, longest first.
    std::vector<std::string> secret_parts_;
};

// A Discord webhook URL checked for its form too:
// https://discord.com/api[/vN]/webhooks/ID/TOKEN (also discordapp.com and the
// canary and ptb hosts), or plain http to a loopback address with the same
// path, for tests. Throws `NotifyError`, whose text never holds the token.
WebhookUrl discord_webhook_url(std::string_view text);

}  // namespace service::notify

#endif  // SERVICE_NOTIFY_WEBHOOK_URL_HPP_
