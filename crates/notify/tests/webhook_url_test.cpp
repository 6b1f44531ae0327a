// Discord webhook URLs: the forms taken, and for every other the reason,
// which never shows the token.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <service/notify/notify_error.hpp>
#include <service/notify/webhook_url.hpp>

namespace service::notify {
namespace {

// Why `url` is refused, or "accepted".
std::string refusal(const std::string& url) {
    try {
        // Only the throw matters here, so the result is dropped; an exception of another type is
        // not caught and fails the calling test.
        discord_webhook_url(url);
    } catch (const NotifyError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(DiscordWebhookUrl, AcceptsDiscordsFormAndHidesTheToken) {
    // The same token sits in nearly every URL below, so one search can tell whether a refusal
    // repeats it.
    const std::string token = "abcDEF123-secret_tokenpart";
    // Covers an optional version segment, a query after the token, and plain http to a loopback
    // address in IPv4 or bracketed IPv6 form, with a port.
    for (const std::string& good : std::vector<std::string>{
             "https://discord.com/api/webhooks/123456/" + token,
             "https://discord.com/api/v10/webhooks/123456/" + token + "?wait=true",
             "https://discordapp.com/api/webhooks/1/" + token,
             "http://127.0.0.1:8080/api/webhooks/1/" + token,
             "http://[::1]:9/api/webhooks/1/" + token}) {
        SCOPED_TRACE(good);
        // `secret()` must give back the whole URL unchanged, query included, not just the token.
        EXPECT_EQ(discord_webhook_url(good).secret(), good);
    }
    // Each entry breaks the accepted form in its own way: scheme, host, a non-numeric id, an empty
    // token, no `/api`, a private but not loopback address, user info, or no URL at all.
    for (const std::string& bad : std::vector<std::string>{
             "http://discord.com/api/webhooks/1/" + token,
             "https://example.com/api/webhooks/1/" + token,
             "https://discord.com/api/webhooks/x1/" + token,
             std::string("https://discord.com/api/webhooks/1/"),
             "https://discord.com/webhooks/1/" + token, "http://10.0.0.1/api/webhooks/1/" + token,
             std::string("https://user:")
                 .append(token)
                 .append("@discord.com/api/webhooks/1/")
                 .append(token),
             "not a url " + token}) {
        SCOPED_TRACE(bad);
        const std::string reason = refusal(bad);
        EXPECT_NE(reason, "accepted");
        // Searching for the first eight characters, "abcDEF12", also catches a message that shows
        // the token cut short.
        EXPECT_EQ(reason.find(token.substr(0, 8)), std::string::npos) << reason;
    }
}

// Each refusal names what is wrong, from the scheme as written to the path.
TEST(DiscordWebhookUrl, SaysWhyAUrlIsRefused) {
    struct Case {
        // A fragment the message must contain, not its full text.
        std::string url;
        std::string reason;
    };
    const std::string must_be_https =
        "must be https (plain http only to a loopback address, for tests)";
    // Uppercase "HTTPS" is refused like "ftp", since the scheme counts as written. The last three
    // share one reason: two version segments, a trailing slash, and a missing token.
    const std::vector<Case> cases{
        {"HTTPS://discord.com/api/webhooks/1/token", must_be_https},
        {"ftp://discord.com/api/webhooks/1/token", must_be_https},
        {"http://discord.com/api/webhooks/1/token", must_be_https},
        {"https://discord.com/api/webhooks/1/tok|en", "does not parse"},
        {"discord.com/api/webhooks/1/token", "does not parse"},
        {"https://example.com/api/webhooks/1/token", "must be on discord.com"},
        {"https://discord.com/api/v10/v9/webhooks/1/token", "must be https://discord.com/api"},
        {"https://discord.com/api/webhooks/1/token/", "must be https://discord.com/api"},
        {"https://discord.com/api/webhooks/1", "must be https://discord.com/api"},
    };
    for (const Case& c : cases) {
        // Expectations don't stop the loop, so the trace tells which URL failed.
        SCOPED_TRACE(c.url);
        const std::string reason = refusal(c.url);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    // The id is read decoded, as a path segment is.
    EXPECT_NO_THROW(discord_webhook_url("https://discord.com/api/webhooks/%31%32/token"));
}

}  // namespace
}  // namespace service::notify
