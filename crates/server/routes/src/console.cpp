// The staff console: its embedded pages and scripts, the sessions signed in
// with the API token, and the origin check of its writes.

#include "console.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "console_assets.hpp"
#include "routes.hpp"
#include "service/base/constant_time.hpp"
#include "service/server/answer.hpp"
#include "service/server/view.hpp"

namespace service::server {
namespace {

// Serves the staff console's paths and keeps its sign-in sessions in memory. `answer` splits the
// path: the session path signs in, signs out or reports the state, the recipients path needs a
// live session, and the rest are embedded assets. Sessions are shared between calls under `mutex_`
// and keyed by the SHA-256 of the cookie's value, so the map never holds a value that could be
// sent back as a cookie. `same_origin` is a separate check that `answer` does not make.
constexpr std::string_view console_prefix = "/console/";

// Scripts and styles from this origin only, nothing inline, no frames.
constexpr std::string_view csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// The raw 32 bytes, not text: `hex` turns them into a map key, `bytes_of` into a view to compare.
std::array<unsigned char, 32> sha256(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// Lowercase, high half first: the byte 0x4f gives "4f", so 32 bytes give 64 characters.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A digest's bytes, to compare in constant time.
std::string_view bytes_of(const std::array<unsigned char, 32>& digest) {
    // The view points into `digest`, so it must not outlive that array.
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Headers are appended, not replaced, so an answer must pass through here once. Those from
// `json_answer` already have.
Answer with_headers(Answer answer) {
    answer.headers.emplace_back("Content-Security-Policy", std::string(csp));
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Referrer-Policy", "no-referrer");
    answer.headers.emplace_back("X-Frame-Options", "DENY");
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
    answer.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
    return answer;
}

Answer json_answer(http::status status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return with_headers(std::move(answer));
}

// With nosniff set, browsers refuse a script or style sheet of the wrong type, so a new kind of
// asset needs its suffix here. Suffixes are matched case-sensitively.
std::string_view media_type(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace

Console::Console(std::optional<std::string> api_token, bool secure_cookies)
    : api_token_(std::move(api_token)), secure_cookies_(secure_cookies) {
    // Without a token the hash is never compared, since `signed_in` returns before reading it.
    if (api_token_) token_hash_ = sha256(*api_token_);
}

// Expects the path without its query. "/console" with no slash at the end is not owned.
bool Console::owns(std::string_view path) {
    return path == "/" || path.starts_with(console_prefix);
}

// Gives the map key for the request's session cookie, or nothing. Beast keeps fields of the same
// name together, so the loop ends at the first field that is not a Cookie.
std::optional<std::string> Console::session_key(const http::request_header<>& header) {
    for (auto field = header.find(http::field::cookie);
         field != header.end() && field->name() == http::field::cookie; ++field) {
        std::string_view rest = field->value();
        while (!rest.empty()) {
            const std::size_t end = rest.find(';');
            const std::string_view pair = ascii_trim(rest.substr(0, end));
            // Moves on before the pair is judged, so the `continue` below cannot loop on the same
            // pair.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos ||
                ascii_trim(pair.substr(0, equals)) != session_cookie)
                continue;
            const std::string_view id = ascii_trim(pair.substr(equals + 1));
            // The first cookie of this name decides: an unusable value ends the search. The bound
            // also limits what gets hashed.
            if (id.empty() || id.size() > 128) return std::nullopt;
            const auto digest = sha256(id);
            return hex(digest.data(), digest.size());
        }
    }
    return std::nullopt;
}

// A successful check also renews the session, so the limit counts from the last use, not from
// sign-in.
bool Console::signed_in(const http::request_header<>& header, Clock::time_point now) {
    if (!api_token_) return true;
    const std::optional<std::string> key = session_key(header);
    if (!key) return false;
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(*key);
    if (found == sessions_.end()) return false;
    // A session last used exactly `idle_limit` ago is already over, matching the purge in
    // `sign_in`. One made under a different token hash is refused too.
    const bool live =
        now - found->second.last_used < idle_limit &&
        base::constant_time_equals(bytes_of(found->second.token_hash), bytes_of(token_hash_));
    if (!live) {
        sessions_.erase(found);
        return false;
    }
    found->second.last_used = now;
    return true;
}

bool Console::same_origin(const http::request_header<>& header) const {
    const std::string_view origin = ascii_trim(header[http::field::origin]);
    if (!origin.empty()) {
        const std::string_view host = ascii_trim(header[http::field::host]);
        if (host.empty()) return false;
        const std::string expected =
            std::string(secure_cookies_ ? "https://" : "http://") + std::string(host);
        return origin == expected;
    }
    return ascii_trim(header["Sec-Fetch-Site"]) == "same-origin";
}

// May include sessions past the idle limit, which are removed only when next presented or at the
// next sign-in.
std::size_t Console::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

Answer Console::sign_in(const http::request<http::string_body>& request) {
    if (!api_token_) return json_answer(http::status::ok, "{\"signed_in\":true,\"auth\":false}\n");
    std::string token;
    try {
        const auto body = nlohmann::json::parse(request.body());
        if (body.is_object() && body.contains("token") && body["token"].is_string())
            token = body["token"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return with_headers(
            problem(http::status::bad_request, "the body must be {\"token\": ...}"));
    }
    if (!base::constant_time_equals(token, *api_token_)) {
        return with_headers(
            problem(http::status::unauthorized, "That is not this service's API token."));
    }
    std::array<unsigned char, 32> id{};
    if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
        return with_headers(
            problem(http::status::internal_server_error, "no session could be made"));
    }
    const std::string cookie_value = hex(id.data(), id.size());
    // Hashes the hex text, not the random bytes, because the text is what `session_key` gets back
    // from the browser.
    const auto key_digest = sha256(cookie_value);
    const auto now = Clock::now();
    {
        std::lock_guard lock(mutex_);
        // Idle sessions are cleared first, so a live one is pushed out only when live ones alone
        // fill the table.
        std::erase_if(sessions_, [&](const auto& entry) {
            return now - entry.second.last_used >= idle_limit;
        });
        if (sessions_.size() >= max_sessions) {
            // The least recently used goes first.
            auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                           [](const auto& a, const auto& b) {
                                               return a.second.last_used < b.second.last_used;
                                           });
            sessions_.erase(oldest);
        }
        sessions_[hex(key_digest.data(), key_digest.size())] = Session{token_hash_, now};
    }
    Answer answer = json_answer(http::status::ok, "{\"signed_in\":true,\"auth\":true}\n");
    std::string cookie =
        std::string(session_cookie) + "=" + cookie_value + "; HttpOnly; SameSite=Strict; Path=/";
    if (secure_cookies_) cookie += "; Secure";
    answer.headers.emplace_back("Set-Cookie", std::move(cookie));
    return answer;
}

// Needs no live session: an unknown or absent cookie still gets the answer that clears it.
Answer Console::sign_out(const http::request<http::string_body>& request) {
    if (const std::optional<std::string> key = session_key(request)) {
        std::lock_guard lock(mutex_);
        sessions_.erase(*key);
    }
    Answer answer = json_answer(http::status::ok, "{\"signed_in\":false}\n");
    // A browser replaces a cookie only when name and path match, so Path must stay the same as in
    // `sign_in`. Max-Age=0 then deletes it.
    std::string cookie =
        std::string(session_cookie) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";
    if (secure_cookies_) cookie += "; Secure";
    answer.headers.emplace_back("Set-Cookie", std::move(cookie));
    return answer;
}

Answer Console::answer(const http::request<http::string_body>& request, const View* view) {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/console/session") {
        if (request.method() == http::verb::post) return sign_in(request);
        if (request.method() == http::verb::delete_) return sign_out(request);
        // Any method other than POST and DELETE lands here, and asking counts as a use of the
        // session.
        const bool in = signed_in(request);
        return json_answer(http::status::ok,
                           std::string("{\"signed_in\":") + (in ? "true" : "false") +
                               ",\"auth\":" + (api_token_ ? "true" : "false") + "}\n");
    }
    if (path == "/console/recipients") {
        // The names the report rows leave out, for the table.
        if (!signed_in(request)) {
            return with_headers(problem(http::status::unauthorized, "sign in first"));
        }
        // Comes after the session check, so a caller not signed in gets 401 whether or not data is
        // loaded.
        if (view == nullptr) {
            Answer answer =
                problem(http::status::service_unavailable, "the data is not loaded yet");
            answer.retry_after = true;
            return with_headers(std::move(answer));
        }
        nlohmann::json names = nlohmann::json::array();
        for (const auto& name : view->recipient_names()) {
            // A missing name becomes null instead of being skipped, which keeps each entry at its
            // position in `recipient_names()`.
            names.push_back(name ? nlohmann::json(std::string(*name)) : nlohmann::json());
        }
        // The `replace` handler swaps invalid UTF-8 for U+FFFD; the default one would throw.
        return json_answer(
            http::status::ok,
            names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
    // Relies on `owns` having accepted the path, as `substr` throws on one shorter than the
    // prefix. "/console/app.js" gives "app.js". Assets need no session, so the page can load
    // before anyone signs in.
    const std::string_view name = path == "/" ? "index.html" : path.substr(console_prefix.size());
    const ConsoleAsset* asset = request.method() == http::verb::get && name != "index.html"
                                    ? find_console_asset(name)
                                    : nullptr;
    // The index is served at "/" only; "/console/index.html" was left null above and gets 404, as
    // does any method but GET.
    if (path == "/" && request.method() == http::verb::get) asset = find_console_asset(name);
    if (asset == nullptr) return with_headers(problem(http::status::not_found, "no such page"));
    Answer answer;
    answer.content_type = media_type(asset->name);
    answer.shared = asset->bytes;
    return with_headers(std::move(answer));
}

}  // namespace service::server
