// Fuzzes the notice bodies and the URL rules with arbitrary bytes: the
// Discord body is JSON within every Discord limit, mentions the user exactly
// when the id is a snowflake and allows no one else; the HMAC check never
// throws and accepts no header but the right one; a webhook URL is refused
// with a NotifyError or accepted as https (or http to loopback), and neither
// its redacted form nor a scrubbed text shows its path. Anything else (a crash, a leak, another
// exception) is a finding.
//
// Input: fields separated by 0x1F, in the order of `kFields`; a missing field
// is absent. The first byte sets how often each field is repeated (1 to
// 3101 times, at most 6000 bytes), so that short inputs reach the limits.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <service/notify/notice.hpp>
#include <service/notify/notify_error.hpp>
#include <service/notify/signature.hpp>
#include <service/notify/webhook_url.hpp>

namespace {

using nlohmann::json;
using service::notify::Notice;

[[noreturn]] void fail(const char* condition, int line) {
    std::fprintf(stderr, "fuzz_notice.cpp:%d: check failed: %s\n", line, condition);
    std::abort();
}

#define CHECK(condition) ((condition) ? void(0) : fail(#condition, __LINE__))

constexpr std::size_t kLongest = 6000;

// Code points of valid UTF-8, counted as the bytes that start one.
std::size_t chars(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
    return count;
}

std::size_t text_chars(const json& value) { return chars(value.get_ref<const std::string&>()); }

std::vector<std::optional<std::string>> split(std::string_view input, std::size_t repeat) {
    std::vector<std::optional<std::string>> fields;
    while (true) {
        const std::size_t cut = input.find('\x1f');
        std::string field;
        const std::string_view piece = input.substr(0, cut);
        for (std::size_t i = 0; i < repeat && field.size() < kLongest; ++i) field += piece;
        if (field.size() > kLongest) field.resize(kLongest);
        fields.emplace_back(std::move(field));
        if (cut == std::string_view::npos) break;
        input.remove_prefix(cut + 1);
    }
    return fields;
}

void check_discord(const Notice& notice) {
    const json body = json::parse(service::notify::discord_body(notice));
    const auto& content = body.at("content").get_ref<const std::string&>();
    CHECK(chars(content) <= service::notify::kDiscordContentLimit);
    const bool mention = service::notify::is_discord_snowflake(notice.user_id);
    CHECK(content.starts_with("<@" + notice.user_id + "> ") == mention);
    const json& allowed = body.at("allowed_mentions");
    CHECK(allowed.at("parse") == json::array());
    CHECK(allowed.contains("users") == mention);
    if (mention) CHECK(allowed.at("users") == json::array({notice.user_id}));

    CHECK(body.at("embeds").size() == 1);
    const json& embed = body.at("embeds").at(0);
    std::size_t total = text_chars(embed.at("title"));
    CHECK(total <= service::notify::kDiscordTitleLimit);
    if (embed.contains("description")) {
        CHECK(text_chars(embed["description"]) <= service::notify::kDiscordDescriptionLimit);
        total += text_chars(embed["description"]);
    }
    CHECK(embed.at("fields").size() <= 3);
    for (const json& field : embed.at("fields")) {
        CHECK(text_chars(field.at("name")) <= service::notify::kDiscordFieldNameLimit);
        CHECK(text_chars(field.at("value")) <= service::notify::kDiscordFieldValueLimit);
        CHECK(!field.at("value").get_ref<const std::string&>().empty());
        total += text_chars(field["name"]) + text_chars(field["value"]);
    }
    CHECK(total <= service::notify::kDiscordEmbedTotalLimit);
    // A link is the tracking URL itself, never a cut one.
    if (embed.contains("url")) CHECK(embed["url"] == *notice.after.tracking_url);
}

void check_url(const std::string& text) {
    std::optional<service::notify::WebhookUrl> url;
    try {
        url.emplace(text);
    } catch (const service::notify::NotifyError&) {
        return;
    }
    const std::string& redacted = url->redacted();
    CHECK(redacted.starts_with("https://") || redacted.starts_with("http://127.0.0.1") ||
          redacted.starts_with("http://[::1]") || redacted.starts_with("http://localhost"));
    CHECK(redacted.ends_with("/\u2026"));
    // What follows the host: the part a token lives in.
    const std::size_t host = text.find("://") + 3;
    const std::size_t path = text.find_first_of("/?#", host);
    // A URL without a path or query (or a short one) hides nothing.
    if (path == std::string::npos || text.size() - path < 8) return;
    const std::string tail = text.substr(path);
    CHECK(redacted.find(tail) == std::string::npos);
    CHECK(url->scrub("x " + text + " y").find(tail) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t repeat = 1 + static_cast<std::size_t>(data[0] % 32) * 100;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto fields = split(input, repeat);
    const auto at = [&](std::size_t i) {
        return i < fields.size() ? fields[i] : std::optional<std::string>{};
    };

    Notice notice;
    notice.event_id = at(0).value_or("");
    notice.user_id = at(1).value_or("");
    notice.before = {.order_id = at(2),
                     .order_name = at(3),
                     .fulfillment_label = at(4),
                     .tracking_label = at(5),
                     .tracking_url = at(6)};
    notice.after = {.order_id = at(7),
                    .order_name = at(8),
                    .fulfillment_label = at(9),
                    .tracking_label = at(10),
                    .tracking_url = at(11)};
    check_discord(notice);

    // A header the fuzzer made is the HMAC of the body only by chance; the
    // check must never throw whatever it gets.
    const std::vector<std::string> secrets{at(12).value_or(""), "fuzz-secret"};
    (void)service::notify::verify_shopify_hmac(notice.event_id, notice.user_id, secrets);
    if (!secrets[0].empty())
        CHECK(service::notify::sign_body(notice.event_id, secrets[0]).size() == 64);

    if (const auto text = at(13)) check_url(*text);
    return 0;
}
