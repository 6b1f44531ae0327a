// The libcurl client: a pool of easy handles, each run by a multi handle of
// its own that keeps its connections; the header list; the callbacks that
// cap the body and the header block and keep every exception out of
// libcurl's C frames; the transfer loop that watches for a cancel; and the
// classification of libcurl's codes.

#include "service/http/client.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <utility>

#include <curl/curl.h>

#include "service/base/ascii.hpp"

namespace service::http {
namespace {

// How often a transfer looks at its cancel flag, and how long it sleeps in
// libcurl's poll at most when it has none (libcurl wakes sooner for its own
// timers).
constexpr int kCancelPollMs = 20;
constexpr int kIdlePollMs = 1000;

bool is_token_char(char c) {
    // RFC 9110 tchar.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool has_break(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// What the callbacks fill while a transfer runs. They never let an exception
// escape into libcurl: it is kept in `error` and the transfer stopped.
struct Transfer {
    const Request& request;
    Response& response;
    std::size_t body_bytes = 0;
    std::size_t header_bytes = 0;
    bool body_too_large = false;
    bool headers_too_large = false;
    // The blank line that ends a header block arrived.
    bool headers_done = false;
    std::exception_ptr error{};
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        const size_t taken =
            std::min(length, transfer->request.max_body_bytes - transfer->body_bytes);
        transfer->body_bytes += taken;
        const std::string_view piece(data, taken);
        if (!piece.empty()) {
            if (transfer->request.on_body) {
                if (!transfer->request.on_body(piece)) return 0;
            } else {
                transfer->response.body.append(piece);
            }
        }
        if (taken < length) {
            transfer->body_too_large = true;
            // A short count makes libcurl stop with CURLE_WRITE_ERROR.
            return 0;
        }
        return length;
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        if (length > transfer->request.max_header_bytes - transfer->header_bytes) {
            transfer->headers_too_large = true;
            return 0;
        }
        transfer->header_bytes += length;
        const std::string_view line(data, length);
        if (line == "\r\n" || line == "\n") {
            transfer->headers_done = true;
        } else if (line.starts_with("HTTP/")) {
            // A new answer (after an interim one, or a proxy's): its own
            // headers only.
            transfer->response.headers.clear();
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            transfer->response.headers.push_back(
                {.name = std::string(line.substr(0, colon)),
                 .value = std::string(base::ascii_trim(line.substr(colon + 1), " \t\r\n"))});
        }
        return length;
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
}

Failure classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return Failure::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return Failure::tls;
        case CURLE_FILESIZE_EXCEEDED:
            return Failure::too_large;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_OUT_OF_MEMORY:
            return Failure::unusable;
        default:
            return Failure::other;
    }
}

// Whether libcurl gave up on the header block itself, after the status line
// and before the blank line that ends the block: a header line over its own
// limit (100 KB) is reported as out of memory (as CURLE_TOO_LARGE from 8.6
// on), too many header bytes as a receive error naming the headers.
bool curl_refused_headers(CURLcode code, const Transfer& transfer, std::string_view detail) {
    if (transfer.headers_done || transfer.header_bytes == 0) return false;
    constexpr int too_large = 100;  // CURLE_TOO_LARGE, libcurl 8.6 and later
    if (static_cast<int>(code) == too_large || code == CURLE_OUT_OF_MEMORY) return true;
    return code == CURLE_RECV_ERROR && detail.find("header") != std::string_view::npos;
}

class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    HeaderList(HeaderList&&) = delete;
    HeaderList& operator=(HeaderList&&) = delete;
    ~HeaderList() { curl_slist_free_all(list_); }

    // False when libcurl is out of memory.
    bool add(const std::string& line) {
        curl_slist* grown = curl_slist_append(list_, line.c_str());
        if (grown == nullptr) return false;
        list_ = grown;
        return true;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// Runs the transfer of `easy` on `multi`, looking at `cancel` between polls
// of at most 20 ms; a cancelled transfer ends with CURLE_ABORTED_BY_CALLBACK,
// as one a progress callback stops would.
CURLcode run(CURLM* multi, CURL* easy, const std::atomic<bool>* cancel) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    const int poll_ms = cancel != nullptr ? kCancelPollMs : kIdlePollMs;
    CURLcode code = CURLE_OK;
    for (int running = 1; running > 0;) {
        if (cancel != nullptr && cancel->load()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_perform(multi, &running) != CURLM_OK ||
            (running > 0 && curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr) != CURLM_OK)) {
            code = CURLE_OUT_OF_MEMORY;
            break;
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
    curl_multi_remove_handle(multi, easy);
    return code;
}

// The options of every request, then those `request` chooses. False when a
// header line cannot be added (out of memory).
bool set_options(CURL* easy, const Request& request, const std::string& url,
                 const std::string& method, HeaderList& headers, char* error_buffer) {
    bool ok = true;
    for (const Header& header : request.headers)
        ok = ok && headers.add(header.name + ": " + header.value);
    ok = ok && headers.add("Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Loopback endpoints are never reached through a proxy from the
    // environment (http_proxy and the like), which would see the tokens.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    if (request.accept_gzip) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (request.refuse_announced_excess) {
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(std::min<std::size_t>(
                             request.max_body_bytes, static_cast<std::size_t>(INT64_MAX))));
    }
    if (request.connect_timeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connect_timeout.count()));
    }
    if (request.timeout) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         std::max<long>(1, static_cast<long>(request.timeout->count())));
    }
    if (request.stall_timeout) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(
            easy, CURLOPT_LOW_SPEED_TIME,
            std::max<long>(1, static_cast<long>(request.stall_timeout->count() / 1000)));
    }
    if (request.body) {
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // Never a null pointer, which would make libcurl read the body from
        // stdin.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                         request.body->empty() ? "" : request.body->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return ok;
}

// Why `request` cannot be sent as it is; empty when it can. Names no value.
std::string_view refusal(const Request& request) {
    if (!is_token(request.method)) return "the request method is not an HTTP token";
    if (request.url.find('\0') != std::string_view::npos) return "the request URL holds NUL";
    for (const Header& header : request.headers) {
        if (!is_token(header.name) || has_break(header.value))
            return "a request header's name is not an HTTP token, or its value holds CR, LF or NUL";
    }
    return {};
}

Response unusable(std::string_view why) {
    Response response;
    response.failure = Failure::unusable;
    response.failure_text = why;
    response.failure_summary = why;
    return response;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const Header& header : headers)
        if (base::iequals(header.name, name)) return header.value;
    return std::nullopt;
}

// A pool's handles for the length of one request, back in the pool (reset,
// their connections kept) however the request ends.
class Client::Lease {
public:
    explicit Lease(const Client& client) : client_(client), handles_(client.acquire()) {}
    ~Lease() {
        if (handles_.easy != nullptr) client_.release(handles_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&&) = delete;
    Lease& operator=(Lease&&) = delete;

    CURL* easy() const { return static_cast<CURL*>(handles_.easy); }
    CURLM* multi() const { return static_cast<CURLM*>(handles_.multi); }

private:
    const Client& client_;
    Handles handles_;
};

Client::Client() {
    // Reference-counted by libcurl, and thread-safe in the versions we build
    // against (7.84 and later).
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

Client::~Client() {
    for (const Handles& handles : idle_) {
        curl_easy_cleanup(static_cast<CURL*>(handles.easy));
        curl_multi_cleanup(static_cast<CURLM*>(handles.multi));
    }
    curl_global_cleanup();
}

Client::Handles Client::acquire() const {
    {
        const std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            const Handles handles = idle_.back();
            idle_.pop_back();
            return handles;
        }
    }
    Handles handles{.easy = curl_easy_init(), .multi = curl_multi_init()};
    if (handles.easy == nullptr || handles.multi == nullptr) {
        curl_easy_cleanup(static_cast<CURL*>(handles.easy));
        curl_multi_cleanup(static_cast<CURLM*>(handles.multi));
        return {};
    }
    return handles;
}

void Client::release(Handles handles) const noexcept {
    // The easy handle keeps no reference to a request's buffers once reset;
    // the multi handle keeps the connection for the next request.
    curl_easy_reset(static_cast<CURL*>(handles.easy));
    try {
        const std::lock_guard lock(mutex_);
        idle_.push_back(handles);
    } catch (...) {
        curl_easy_cleanup(static_cast<CURL*>(handles.easy));
        curl_multi_cleanup(static_cast<CURLM*>(handles.multi));
    }
}

Response Client::perform(const Request& request) const {
    if (const std::string_view why = refusal(request); !why.empty()) return unusable(why);
    Response response;
    Transfer transfer{.request = request, .response = response};
    std::array<char, CURL_ERROR_SIZE + 1> error_buffer{};
    CURLcode code = CURLE_OK;
    {
        const Lease lease(*this);
        if (lease.easy() == nullptr) return unusable("could not create an HTTP handle");
        const std::string url(request.url);
        const std::string method(request.method);
        HeaderList headers;
        const bool ok =
            set_options(lease.easy(), request, url, method, headers, error_buffer.data());
        curl_easy_setopt(lease.easy(), CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(lease.easy(), CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(lease.easy(), CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(lease.easy(), CURLOPT_HEADERDATA, &transfer);
        code = ok ? run(lease.multi(), lease.easy(), request.cancel) : CURLE_OUT_OF_MEMORY;
        // A body cut at the cap, or by a cancel, still leaves the status when
        // it had come.
        long status = 0;
        curl_easy_getinfo(lease.easy(), CURLINFO_RESPONSE_CODE, &status);
        response.status = static_cast<int>(status);
    }
    // libcurl has returned and the handles are back: now the exception.
    if (transfer.error) std::rethrow_exception(transfer.error);
    if (code == CURLE_OK) return response;
    const std::string_view detail(error_buffer.data());
    response.failure_summary = curl_easy_strerror(code);
    response.failure_text = detail.empty() ? response.failure_summary : std::string(detail);
    if (request.cancel != nullptr && request.cancel->load()) {
        response.failure = Failure::cancelled;
    } else if (transfer.body_too_large) {
        response.failure = Failure::too_large;
    } else if (transfer.headers_too_large || curl_refused_headers(code, transfer, detail)) {
        response.failure = Failure::headers_too_large;
    } else {
        response.failure = classify(code);
    }
    return response;
}

}  // namespace service::http
