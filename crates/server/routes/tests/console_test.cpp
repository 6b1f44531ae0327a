// The console's sessions: what a sign-in gives, how long a session lives,
// what ends it, and which writes count as the console's own.

#include "console.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "service/server/answer.hpp"

namespace service::server {
namespace {

// The JSON bodies in the tests below spell this token out again as literals, so a change here has
// to be made in them too, or the sign-ins that expect a cookie are refused.
constexpr std::string_view token = "a-token-of-at-least-16";

// Builds the request in memory, with no server or socket between the test and the console. Beast
// writes HTTP/1.1 as 11.
http::request<http::string_body> request(http::verb method, std::string_view target,
                                         std::string body = {}) {
    http::request<http::string_body> r{method, target, 11};
    r.set(http::field::host, "127.0.0.1:8080");
    r.body() = std::move(body);
    return r;
}

// Gives the first header whose name equals `name` exactly, or nothing, so a test can tell a
// missing header from an empty one.
std::optional<std::string> header(const Answer& answer, std::string_view name) {
    for (const auto& [key, value] : answer.headers)
        if (key == name) return value;
    return std::nullopt;
}

// The cookie's "name=value" of a sign-in's answer.
std::string cookie_of(const Answer& answer) {
    // An answer without the header gives "" here, so a failed sign-in shows up as a failed
    // expectation and not as an exception.
    const std::string set = header(answer, "Set-Cookie").value_or("");
    // Cuts at the first semicolon: "a=b; Path=/" becomes "a=b". With no semicolon, `find` gives
    // npos and the whole text is kept.
    return set.substr(0, set.find(';'));
}

TEST(ConsoleSessions, SignInGivesAnHttpOnlyStrictCookieAndAWrongTokenNothing) {
    Console console(std::string(token), false);
    // This token has the right length and differs only in its last character, so comparing lengths
    // or beginnings alone would not refuse it.
    const Answer wrong = console.answer(
        request(http::verb::post, "/console/session", R"({"token":"a-token-of-at-least-17"})"),
        nullptr);
    EXPECT_EQ(wrong.status, http::status::unauthorized);
    EXPECT_FALSE(header(wrong, "Set-Cookie"));
    // A prefix of the token is no token either.
    EXPECT_EQ(console
                  .answer(request(http::verb::post, "/console/session", R"({"token":"a-token"})"),
                          nullptr)
                  .status,
              http::status::unauthorized);
    // Neither refusal may leave a session behind.
    EXPECT_EQ(console.sessions(), 0U);

    const Answer right = console.answer(
        request(http::verb::post, "/console/session", R"({"token":"a-token-of-at-least-16"})"),
        nullptr);
    ASSERT_EQ(right.status, http::status::ok);
    const std::string set = header(right, "Set-Cookie").value_or("");
    EXPECT_NE(set.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos);
    EXPECT_NE(set.find("; Path=/"), std::string::npos);
    // The console was built with false as its second argument, so the cookie must not be marked
    // Secure; the one built with true further down must mark it.
    EXPECT_EQ(set.find("Secure"), std::string::npos);
    // The cookie must not carry the API token itself, only a value that stands for the session.
    EXPECT_EQ(set.find(std::string(token)), std::string::npos);
    // 32 random bytes, in hex.
    EXPECT_EQ(cookie_of(right).size(), std::string(session_cookie).size() + 1 + 64);

    Console secure(std::string(token), true);
    const Answer over_tls = secure.answer(
        request(http::verb::post, "/console/session", R"({"token":"a-token-of-at-least-16"})"),
        nullptr);
    EXPECT_NE(header(over_tls, "Set-Cookie").value_or("").find("; Secure"), std::string::npos);
    // Two sign-ins are two sessions.
    const Answer again = console.answer(
        request(http::verb::post, "/console/session", R"({"token":"a-token-of-at-least-16"})"),
        nullptr);
    EXPECT_NE(cookie_of(again), cookie_of(right));
}

TEST(ConsoleSessions, EndAfterTwelveHoursIdleOnSignOutAndUnderAnotherToken) {
    Console console(std::string(token), false);
    const std::string cookie = cookie_of(console.answer(
        request(http::verb::post, "/console/session", R"({"token":"a-token-of-at-least-16"})"),
        nullptr));
    // Puts the session's cookie between two others, so it has to be found within a longer Cookie
    // header, not only when it stands alone.
    auto with_cookie = [&](const std::string& value) {
        auto r = request(http::verb::get, "/v1/report");
        r.set(http::field::cookie, "theme=dark; " + value + "; other=1");
        return r;
    };
    // The checks pass their own times, counted from here, so twelve hours go by without any
    // waiting.
    const auto start = Console::Clock::now();
    EXPECT_TRUE(console.signed_in(with_cookie(cookie), start));
    // Use keeps it alive: 11 h, then 11 h more.
    EXPECT_TRUE(console.signed_in(with_cookie(cookie), start + std::chrono::hours(11)));
    // 22 h is past twelve hours since the sign-in but only 11 h since the last use, so the limit
    // has to run from the last use.
    EXPECT_TRUE(console.signed_in(with_cookie(cookie), start + std::chrono::hours(22)));
    // 12 h without use ends it for good.
    EXPECT_FALSE(console.signed_in(with_cookie(cookie), start + std::chrono::hours(34)));
    // 34 h was exactly 12 h after the last use, so the limit itself already ends a session. Asking
    // again with 22 h, a time accepted before, shows that the session is gone and not merely
    // judged too old for the time given.
    EXPECT_FALSE(console.signed_in(with_cookie(cookie), start + std::chrono::hours(22)));
    EXPECT_FALSE(console.signed_in(with_cookie(std::string(session_cookie) + "=guess")));
    EXPECT_FALSE(console.signed_in(request(http::verb::get, "/v1/report")));

    const std::string second = cookie_of(console.answer(
        request(http::verb::post, "/console/session", R"({"token":"a-token-of-at-least-16"})"),
        nullptr));
    // Asserted first, so that the refusal after the sign-out can only come from the sign-out.
    ASSERT_TRUE(console.signed_in(with_cookie(second)));
    auto out = request(http::verb::delete_, "/console/session");
    out.set(http::field::cookie, second);
    const Answer signed_out = console.answer(out, nullptr);
    // Max-Age=0 makes the browser drop its cookie; the next check makes sure the console itself
    // refuses a copy that was kept.
    EXPECT_NE(header(signed_out, "Set-Cookie").value_or("").find("Max-Age=0"), std::string::npos);
    EXPECT_FALSE(console.signed_in(with_cookie(second)));

    // A service with another token knows none of this one's sessions.
    const std::string third = cookie_of(console.answer(
        request(http::verb::post, "/console/session", R"({"token":"a-token-of-at-least-16"})"),
        nullptr));
    Console rotated("another-token-of-16+", false);
    EXPECT_FALSE(rotated.signed_in(with_cookie(third)));
}

TEST(ConsoleOrigin, OnlyTheConsolesOwnOriginCounts) {
    Console console(std::string(token), false);
    auto from = [](std::string_view field, std::string_view value) {
        auto r = request(http::verb::post, "/v1/recipients");
        r.set(field, value);
        return r;
    };
    // Scheme, host and port must all agree; the refusals below change the port, the host and the
    // scheme in turn.
    EXPECT_TRUE(console.same_origin(from("Origin", "http://127.0.0.1:8080")));
    EXPECT_FALSE(console.same_origin(from("Origin", "http://127.0.0.1:8081")));
    EXPECT_FALSE(console.same_origin(from("Origin", "http://evil.example")));
    // Browsers send the word "null" for an opaque origin, such as a sandboxed frame's.
    EXPECT_FALSE(console.same_origin(from("Origin", "null")));
    EXPECT_FALSE(console.same_origin(from("Origin", "https://127.0.0.1:8080")));
    EXPECT_TRUE(console.same_origin(from("Sec-Fetch-Site", "same-origin")));
    // "same-site" is wider than "same-origin", as it takes in sibling subdomains and other ports,
    // so it must not count.
    EXPECT_FALSE(console.same_origin(from("Sec-Fetch-Site", "same-site")));
    EXPECT_FALSE(console.same_origin(from("Sec-Fetch-Site", "cross-site")));
    // With neither header there is nothing to show where the request came from, and it is refused.
    EXPECT_FALSE(console.same_origin(request(http::verb::post, "/v1/recipients")));
    // An Origin that is not ours decides, whatever Sec-Fetch-Site says.
    auto both = from("Origin", "http://evil.example");
    both.set("Sec-Fetch-Site", "same-origin");
    EXPECT_FALSE(console.same_origin(both));
    // Behind TLS the origin is https.
    Console secure(std::string(token), true);
    EXPECT_TRUE(secure.same_origin(from("Origin", "https://127.0.0.1:8080")));
    EXPECT_FALSE(secure.same_origin(from("Origin", "http://127.0.0.1:8080")));
}

TEST(ConsolePages, AreServedWithAStrictPolicyAndNothingElseIs) {
    Console console(std::string(token), false);
    const Answer index = console.answer(request(http::verb::get, "/"), nullptr);
    ASSERT_EQ(index.status, http::status::ok);
    EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
    // `shared` is dereferenced next, so the test has to stop here when it is absent.
    ASSERT_TRUE(index.shared);
    EXPECT_NE(index.shared->find("API token"), std::string_view::npos);
    const std::string policy = header(index, "Content-Security-Policy").value_or("");
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(console.answer(request(http::verb::get, "/console/app.js"), nullptr).content_type,
              "text/javascript; charset=utf-8");
    // A path that climbs out with ".." must not reach a file; the next check shows that a name
    // close to a real page's is not enough either.
    EXPECT_EQ(console.answer(request(http::verb::get, "/console/../server.cpp"), nullptr).status,
              http::status::not_found);
    EXPECT_EQ(console.answer(request(http::verb::get, "/console/index.htm"), nullptr).status,
              http::status::not_found);
    // The names need a session.
    EXPECT_EQ(console.answer(request(http::verb::get, "/console/recipients"), nullptr).status,
              http::status::unauthorized);
}

}  // namespace
}  // namespace service::server
