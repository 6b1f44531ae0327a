// Webhook URLs held as secrets: taken apart by libcurl's URL parser, shown
// only redacted, and a Discord webhook's form checked on top.

#include "service/notify/webhook_url.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include <curl/curl.h>

#include "service/notify/notify_error.hpp"
#include "url_parts.hpp"

namespace service::notify {
namespace detail {
namespace {

// Takes webhook URL text apart with libcurl, refuses what may not be posted to, and keeps what is
// needed to hide the URL in messages. parse_http_url reads the parts through one UrlHandle, which
// owns its CURLU and frees it when it goes out of scope; copies and moves are deleted because two
// owners would free it twice. The WebhookUrl constructor builds redacted_ and secret_parts_ from
// those parts, and scrub relies on both. discord_webhook_url checks host and path first and then
// constructs a WebhookUrl from the same text, so both sets of rules apply.
struct UrlHandle {
    CURLU* handle = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    UrlHandle(UrlHandle&&) = delete;
    UrlHandle& operator=(UrlHandle&&) = delete;
    ~UrlHandle() { curl_url_cleanup(handle); }

    // The part as written (not URL-decoded), or nothing when absent.
    std::optional<std::string> part(CURLUPart which) const {
        char* text = nullptr;
        // Flags 0 add no default port and decode nothing; an absent part comes back as an error
        // code, hence as nothing. The text is libcurl's allocation, so it is copied before
        // curl_free.
        if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
        std::string value(text);
        curl_free(text);
        return value;
    }
};

}  // namespace

std::optional<UrlParts> parse_http_url(std::string_view url) {
    if (std::any_of(url.begin(), url.end(), [](char c) {
            // Through unsigned char, since a plain char may be signed and a byte such as 0xC3
            // would then be negative and count as a control character.
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7F;
        }))
        return {};
    // libcurl's parser is lenient about slashes ("https:///x" names host
    // "x"); the text must be written "scheme://host" itself.
    const std::size_t slashes = url.find("://");
    if (slashes == std::string_view::npos || url.substr(slashes + 3).starts_with('/')) return {};
    const UrlHandle parsed;
    if (parsed.handle == nullptr) return {};
    // A string_view need not end in a NUL, which curl_url_set needs; a NUL inside was refused
    // above, so nothing is cut off.
    const std::string text(url);
    // Without CURLU_GUESS_SCHEME or CURLU_DEFAULT_SCHEME: the scheme must be
    // written out.
    if (curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return {};
    UrlParts parts;
    parts.scheme = parsed.part(CURLUPART_SCHEME).value_or("");
    // CURLU_NON_SUPPORT_SCHEME lets other schemes through the parser, so "ftp" is turned away
    // here.
    if (parts.scheme != "http" && parts.scheme != "https") return {};
    parts.host = parsed.part(CURLUPART_HOST).value_or("");
    if (parts.host.empty()) return {};
    if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    parts.port = parsed.part(CURLUPART_PORT).value_or("");
    parts.has_credentials =
        parsed.part(CURLUPART_USER).has_value() || parsed.part(CURLUPART_PASSWORD).has_value();
    parts.path = parsed.part(CURLUPART_PATH).value_or("");
    parts.query = parsed.part(CURLUPART_QUERY).value_or("");
    return parts;
}

}  // namespace detail

namespace {

bool is_loopback(std::string_view host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// Pieces under 8 bytes are dropped, so scrub leaves words such as "api" alone; "webhooks", with
// exactly 8, is kept. This also keeps empty pieces out, which scrub's search loop would match
// without end.
void add_piece(std::vector<std::string>& parts, std::string_view piece) {
    constexpr std::size_t kShortest = 8;
    if (piece.size() >= kShortest) parts.emplace_back(piece);
}

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether every byte of `text` may stand in a URI (RFC 3986): the
// unreserved and reserved characters and '%'.
bool uri_characters(std::string_view text) {
    constexpr std::string_view marks = "-._~:/?#[]@!$&'()*+,;=%";
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               marks.find(c) != std::string_view::npos;
    });
}

// The segments of an absolute path ("/a/b%2Fc" -> "a", "b/c"), each
// percent-decoded by libcurl.
std::vector<std::string> path_segments(std::string_view path) {
    std::vector<std::string> segments;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        // Split before decoding, so an encoded slash cannot add a segment and shift the ones after
        // it.
        const std::size_t slash = path.find('/');
        const std::string_view raw = path.substr(0, slash);
        int length = 0;
        char* decoded =
            curl_easy_unescape(nullptr, raw.data(), static_cast<int>(raw.size()), &length);
        if (decoded == nullptr) {
            segments.emplace_back(raw);
        } else {
            segments.emplace_back(decoded, static_cast<std::size_t>(length));
            curl_free(decoded);
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

}  // namespace

WebhookUrl::WebhookUrl(std::string_view url) : url_(url) {
    const auto parts = detail::parse_http_url(url);
    if (!parts) throw NotifyError("the webhook URL is not an absolute http(s) URL");
    // Built before the checks below, whose messages quote it: it holds scheme, host and port and
    // none of the credentials, path or query.
    redacted_ =
        parts->scheme + "://" +
        (parts->host.find(':') == std::string::npos ? parts->host : "[" + parts->host + "]") +
        (parts->port.empty() ? "" : ":" + parts->port) + "/\u2026";
    if (parts->has_credentials)
        throw NotifyError("the webhook URL " + redacted_ + " holds a user name or password");
    if (parts->scheme == "http" && !is_loopback(parts->host))
        throw NotifyError("the webhook URL " + redacted_ +
                          " must use https (plain http only to a loopback host)");

    // What a foreign text could quote of the URL: all of it, its path and
    // query, and each segment or parameter long enough to be a token.
    add_piece(secret_parts_, parts->path);
    add_piece(secret_parts_, parts->query);
    for (const std::string* whole : {&parts->path, &parts->query}) {
        std::string_view rest = *whole;
        while (!rest.empty()) {
            // "thread_id=998877665544332211" gives "thread_id" and the number, both long enough to
            // be kept.
            const std::size_t cut = rest.find_first_of("/&=");
            add_piece(secret_parts_, rest.substr(0, cut));
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
    }
    // Longest first: were a token replaced before the path that contains it, the path would no
    // longer match and a short ID in it, such as "1122", would stay readable.
    std::sort(secret_parts_.begin(), secret_parts_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // The whole URL first, shown as its redacted form.
    secret_parts_.insert(secret_parts_.begin(), url_);
}

std::string WebhookUrl::scrub(std::string_view text) const {
    std::string out(text);
    for (const std::string& part : secret_parts_) {
        const std::string_view replacement =
            &part == &secret_parts_.front() ? std::string_view(redacted_) : "\u2026";
        // The search goes on behind the inserted text, so a replacement is not matched again by
        // the same part.
        for (std::size_t at = out.find(part); at != std::string::npos;
             at = out.find(part, at + replacement.size())) {
            out.replace(at, part.size(), replacement);
        }
    }
    return out;
}

WebhookUrl discord_webhook_url(std::string_view text) {
    constexpr std::string_view form = "https://discord.com/api/webhooks/ID/TOKEN";
    // The scheme as written: only "https", or "http" to a loopback address.
    const std::size_t colon = text.find("://");
    const std::string_view scheme =
        colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
    const auto parts = uri_characters(text) ? detail::parse_http_url(text) : std::nullopt;
    if (!parts) {
        if (!scheme.empty() && scheme != "https" && scheme != "http" && uri_characters(text)) {
            throw NotifyError(
                "the Discord webhook URL must be https (plain http only to a loopback "
                "address, for tests)");
        }
        throw NotifyError("the Discord webhook URL does not parse (" + std::string(form) + ")");
    }
    const std::string& host = parts->host;
    if (scheme == "https") {
        if (host != "discord.com" && host != "discordapp.com" && host != "canary.discord.com" &&
            host != "ptb.discord.com") {
            throw NotifyError("the Discord webhook URL must be on discord.com (" +
                              std::string(form) + ")");
        }
    } else if (scheme != "http" || !is_loopback(host)) {
        throw NotifyError(
            "the Discord webhook URL must be https (plain http only to a loopback address, for "
            "tests)");
    }
    std::vector<std::string> segments = path_segments(parts->path);
    // /api[/vN]/webhooks/ID/TOKEN
    if (segments.size() == 5 && segments[1].size() > 1 && segments[1][0] == 'v' &&
        is_digits(std::string_view(segments[1]).substr(1))) {
        // "/api/v10/webhooks/1122/T" drops from five segments to four, so one check below covers
        // both forms.
        segments.erase(segments.begin() + 1);
    }
    if (segments.size() != 4 || segments[0] != "api" || segments[1] != "webhooks" ||
        !is_digits(segments[2]) || segments[3].empty()) {
        throw NotifyError("the Discord webhook URL must be " + std::string(form));
    }
    // The constructor parses again and adds its own checks, such as refusing a user name before
    // "discord.com".
    return WebhookUrl(text);
}

}  // namespace service::notify
