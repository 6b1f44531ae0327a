/*
 * Runs one blocking HTTP exchange on a pooled libcurl easy handle and turns the outcome into an
 * `HttpResult`. `perform` takes a handle, sets its options and lets `run` drive the transfer,
 * while `on_body` and `on_header` fill a `Received` on its stack. Callbacks can only stop a
 * transfer by returning a short count, so they leave the reason in `Received`, and `perform`
 * consults it before falling back on `classify`. Threads share the idle list, guarded by the
 * mutex; the rest of a call's state is local to it.
 */
#include "http_transport.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <curl/curl.h>

#include "ascii.hpp"

namespace service::shopify::detail {
namespace {

// What the callbacks fill while a transfer runs. They never let an exception
// escape into libcurl's C frames: it is kept in `error` and the transfer
// stopped.
struct Received {
    // Used only when `sink` is null; otherwise the body bytes go to the stream.
    std::string* body;
    std::ostream* sink;
    std::optional<std::string>* retry_after;
    std::size_t max_body_bytes;
    std::size_t max_header_bytes;
    // Both counters stay at or below their caps, since a chunk is counted only after it has been
    // found to fit. The unsigned subtractions in the callbacks rely on this.
    std::size_t body_bytes = 0;
    std::size_t header_bytes = 0;
    bool body_too_large = false;
    bool header_too_large = false;
    // The blank line that ends a header block arrived.
    bool headers_done = false;
    // Rethrown by `perform` after libcurl has returned and the handle is back in the pool.
    std::exception_ptr error{};
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    const size_t length = size * count;
    try {
        // Compares with the room left, so the sum cannot overflow. With a cap of 100 and 90 bytes
        // received, a chunk of 10 fits exactly, while one of 11 is refused whole.
        if (length > received->max_body_bytes - received->body_bytes) {
            received->body_too_large = true;
            // A short count makes libcurl stop with CURLE_WRITE_ERROR.
            return 0;
        }
        received->body_bytes += length;
        if (received->sink != nullptr) {
            received->sink->write(data, static_cast<std::streamsize>(length));
            // A stream in a failed state ends the transfer as a write error, which `classify`
            // reports as `other`.
            return received->sink->good() ? length : 0;
        }
        received->body->append(data, length);
        return length;
    } catch (...) {
        received->error = std::current_exception();
        return 0;
    }
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return starts_with_ascii_folded(text, prefix);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    const size_t length = size * count;
    try {
        // libcurl passes one complete line per call, line ending and status line included, so all
        // of these count against the cap.
        if (length > received->max_header_bytes - received->header_bytes) {
            received->header_too_large = true;
            return 0;
        }
        received->header_bytes += length;
        std::string_view line(data, length);
        if (line == "\r\n" || line == "\n") received->headers_done = true;
        constexpr std::string_view name = "retry-after:";
        if (starts_with_ignoring_case(line, name)) {
            // Leaves the bare value: "Retry-After: 2\r\n" becomes "2". An empty value is still
            // stored as present, and a later header of this name replaces an earlier one.
            line.remove_prefix(name.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n' ||
                                     line.back() == ' ' || line.back() == '\t'))
                line.remove_suffix(1);
            *received->retry_after = std::string(line);
        }
        return length;
    } catch (...) {
        received->error = std::current_exception();
        return 0;
    }
}

// Sorts codes for which the callbacks left no more precise reason. HTTP error statuses do not come
// here: libcurl reports them as CURLE_OK, and the caller reads them from `status`.
TransportFailure classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransportFailure::timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return TransportFailure::connection;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return TransportFailure::tls;
        // Arises when the announced size is over the cap, possibly before `on_body` has seen a
        // byte, so `Received::body_too_large` may still be false.
        case CURLE_FILESIZE_EXCEEDED:
            return TransportFailure::body_too_large;
        default:
            return TransportFailure::other;
    }
}

// Owns the list, which libcurl does not copy: it must outlive the transfer. Copies and moves are
// deleted because two owners would free it twice.
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    HeaderList(HeaderList&&) = delete;
    HeaderList& operator=(HeaderList&&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        // The line's text is copied, so a temporary will do. On failure null is returned and the
        // old list stays valid, hence `list` is replaced only on success.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) return false;
        list = grown;
        return true;
    }
};

}  // namespace

HttpTransport::HttpTransport(std::chrono::milliseconds connect_timeout,
                             std::chrono::milliseconds request_timeout)
    : connect_timeout_(connect_timeout), request_timeout_(request_timeout) {
    // Reference-counted by libcurl, and thread-safe in the versions we build
    // against (7.84 and later).
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

HttpTransport::~HttpTransport() {
    // Only idle handles are listed, so no `perform` may still be running here. They must be
    // cleaned up before libcurl's global state goes.
    for (void* handle : idle_) curl_easy_cleanup(handle);
    curl_global_cleanup();
}

void* HttpTransport::acquire_handle() const {
    {
        const std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            void* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
    }
    // Created outside the lock, so other threads are not held up; null on failure, which `perform`
    // checks.
    return curl_easy_init();
}

void HttpTransport::release_handle(void* handle) const {
    // Clears the options, among them the pointers into the finished call, before another thread
    // can pick the handle up.
    curl_easy_reset(handle);
    const std::lock_guard lock(mutex_);
    idle_.push_back(handle);
}

namespace {

// Whether libcurl gave up on the header block itself, after the status line
// and before the blank line that ends the block: a header line over its own
// limit (100 KB) is reported as out of memory (as CURLE_TOO_LARGE from 8.6
// on), too many header bytes as a receive error naming the headers.
bool curl_refused_headers(CURLcode code, const Received& received, std::string_view detail) {
    // Without a single header byte the fault lies elsewhere. This also keeps the
    // CURLE_OUT_OF_MEMORY that `perform` sets when its own header list fails from being taken for
    // an oversized header.
    if (received.headers_done || received.header_bytes == 0) return false;
    constexpr int too_large = 100;  // CURLE_TOO_LARGE, libcurl 8.6 and later
    if (static_cast<int>(code) == too_large || code == CURLE_OUT_OF_MEMORY) return true;
    return code == CURLE_RECV_ERROR && detail.find("header") != std::string_view::npos;
}

// Runs the transfer of `handle`, looking at `cancel` between polls of at
// most 20 ms; a cancelled transfer ends with CURLE_ABORTED_BY_CALLBACK.
CURLcode run(CURL* handle, const std::atomic<bool>* cancel) {
    if (cancel == nullptr) return curl_easy_perform(handle);
    CURLM* multi = curl_multi_init();
    if (multi == nullptr || curl_multi_add_handle(multi, handle) != CURLM_OK) {
        if (multi != nullptr) curl_multi_cleanup(multi);
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode code = CURLE_OK;
    // `running` starts at 1 to enter the loop. The flag is read before the first step, so a
    // request cancelled beforehand sends nothing.
    for (int running = 1; running > 0;) {
        if (*cancel) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Polls only while the transfer is unfinished. Once `running` drops to 0, the same pass
        // goes on to collect the final result below.
        if (curl_multi_perform(multi, &running) != CURLM_OK ||
            (running > 0 && curl_multi_poll(multi, nullptr, 0, 20, nullptr) != CURLM_OK)) {
            code = CURLE_OUT_OF_MEMORY;
            break;
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
    // The easy handle outlives this multi handle, so it is detached before the multi handle is
    // destroyed.
    curl_multi_remove_handle(multi, handle);
    curl_multi_cleanup(multi);
    return code;
}

}  // namespace

HttpResult HttpTransport::perform(const HttpRequest& request) const {
    HttpResult result;
    void* handle = acquire_handle();
    if (handle == nullptr) {
        result.failure = TransportFailure::other;
        result.failure_text = "could not create an HTTP handle";
        return result;
    }
    std::string error_buffer(CURL_ERROR_SIZE + 1, '\0');
    Received received{.body = &result.body,
                      .sink = request.sink,
                      .retry_after = &result.retry_after,
                      .max_body_bytes = request.max_body_bytes,
                      .max_header_bytes = request.max_header_bytes};
    HeaderList headers;
    // libcurl needs a terminated string, which a view does not promise.
    const std::string url(request.url);

    // An empty "Expect:" removes the header libcurl may add to larger POSTs, which would make it
    // wait for a 100 Continue. After one failed `add` the rest are skipped and no request is sent.
    bool ok = headers.add("Accept: application/json") && headers.add("Expect:");
    if (request.json_body) ok = ok && headers.add("Content-Type: application/json");
    if (request.access_token)
        ok = ok && headers.add("X-Shopify-Access-Token: " + std::string(*request.access_token));

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Other schemes, such as file:, are refused by libcurl.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx answer comes back as an ordinary `status`, and the token header is not carried on to
    // another address.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Loopback endpoints are never reached through a proxy from the
    // environment (http_proxy and the like), which would see the token.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for timeouts, which does not work with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    // One encoding, whose output the body callback counts against the cap
    // like any other byte.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    // An early refusal when the server announces a larger body; the callback
    // enforces the cap whatever the server announces.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::size_t>(
                         request.max_body_bytes, static_cast<std::size_t>(INT64_MAX))));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(connect_timeout_.count()));
    if (request.sink == nullptr) {
        const auto timeout = request.timeout.value_or(request_timeout_);
        // At least 1 ms, because libcurl reads 0 as no timeout at all.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::max<long>(1, timeout.count()));
    } else {
        // Whole seconds, at least one: 2500 ms gives 2 and 400 ms gives 1. A download slower than
        // 1 byte per second for that long ends as `timeout`.
        const auto seconds = std::max<long>(1, static_cast<long>(request_timeout_.count() / 1000));
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds);
        if (request.timeout)
            curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                             std::max<long>(1, request.timeout->count()));
    }
    if (request.json_body) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // The body is not copied, so the caller's view must stay valid until `perform` returns.
        // The explicit size is needed because the view may lack a terminator.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.json_body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.json_body->size()));
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &received);

    const CURLcode code = ok ? run(handle, request.cancel) : CURLE_OUT_OF_MEMORY;
    if (code == CURLE_OK) {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
    } else {
        // Cuts the buffer at the first zero; when libcurl wrote nothing, its general text for the
        // code is used instead.
        const std::string detail = error_buffer.substr(0, error_buffer.find('\0'));
        result.failure_text = detail.empty() ? curl_easy_strerror(code) : detail;
        // The order matters: cancelling wins over whatever error the transfer ended with, and the
        // callbacks' flags win over the bare write error they caused. A transfer that completed
        // keeps its answer even if the flag is set by now. On failure `status` stays 0, though
        // `body` may hold a partial answer.
        if (request.cancel != nullptr && *request.cancel) {
            result.failure = TransportFailure::cancelled;
        } else if (received.body_too_large) {
            result.failure = TransportFailure::body_too_large;
        } else if (received.header_too_large || curl_refused_headers(code, received, detail)) {
            result.failure = TransportFailure::header_too_large;
        } else {
            result.failure = classify(code);
        }
    }
    // The handle keeps no reference to this call's buffers once reset.
    release_handle(handle);
    // Comes after the release, so an exception from a callback does not cost the pool its handle.
    if (received.error) std::rethrow_exception(received.error);
    return result;
}

}  // namespace service::shopify::detail
