// The log's two line forms, text (logfmt) and JSON, and their sink.

#include "service/server/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <service/notify/notice.hpp>

namespace service::server {

namespace {

// Turns an event name and typed fields into one finished line and hands it to the injected sink.
// The level helpers lead to `write`, which has `line` build the whole string in the form `format_`
// selects and then calls the sink once. Text values go through `append_text` or `append_json`, so
// quotes and control bytes in them cannot break the line. `message` takes a ready sentence instead
// and uses `line` only for JSON.
constexpr std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::info:
            return "info";
        case LogLevel::warning:
            return "warning";
        case LogLevel::error:
            return "error";
    }
    return "info";
}

bool bare(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._:/@+-,").find(c) != std::string_view::npos;
}

// A text value as logfmt writes it: bare when it can be, else quoted, with
// anything but printable ASCII escaped.
void append_text(std::string& out, std::string_view text) {
    // An empty value is quoted too, so it shows as key="" rather than as a key with nothing after
    // it.
    if (!text.empty() && text.find_first_of("\"\\") == std::string_view::npos &&
        std::all_of(text.begin(), text.end(), bare)) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        // Where char is signed, a byte such as 0xc3 would be negative and print as ffffffc3;
        // unsigned it gives \xc3.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Four characters, as in \x0a, and the terminating null.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

void append_json(std::string& out, std::string_view text) {
    // The replace handler matters: the default one throws on invalid UTF-8, so a stray byte in a
    // value would make logging fail.
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

LogFormat parse_log_format(std::string_view text) {
    if (text == "text") return LogFormat::text;
    if (text == "json") return LogFormat::json;
    throw std::invalid_argument("--log-format must be text or json");
}

std::string Log::line(LogLevel level, std::string_view event,
                      std::span<const LogField> fields) const {
    std::string out;
    if (format_ == LogFormat::text) {
        out = "shopify-sync: ";
        // The event and the keys are written unquoted here, so they must hold no blanks or line
        // breaks.
        out += event;
        for (const LogField& field : fields) {
            out += ' ';
            out += field.key;
            out += '=';
            // Each `LogField` constructor sets one kind of value; with neither number nor flag it
            // is text, even when empty.
            if (field.number) {
                out += std::to_string(*field.number);
            } else if (field.flag) {
                out += *field.flag ? "on" : "off";
            } else {
                append_text(out, field.text);
            }
        }
        return out;
    }
    out = "{\"time\":";
    append_json(out, notify::utc_text(std::chrono::system_clock::now()));
    out += R"(,"level":")";
    out += level_name(level);
    out += R"(","event":)";
    append_json(out, event);
    for (const LogField& field : fields) {
        out += ',';
        append_json(out, field.key);
        out += ':';
        if (field.number) {
            out += std::to_string(*field.number);
        } else if (field.flag) {
            out += *field.flag ? "true" : "false";
        } else {
            append_json(out, field.text);
        }
    }
    out += '}';
    return out;
}

void Log::write(LogLevel level, std::string_view event, std::span<const LogField> fields) const {
    // Returns before the line is built, so a log without a sink costs no formatting.
    if (!sink_) return;
    sink_(line(level, event, fields));
}

void Log::message(std::string_view text) const {
    if (!sink_) return;
    if (format_ == LogFormat::text) {
        // Passed on as it is: `line` would add a second prefix.
        sink_(text);
        return;
    }
    constexpr std::string_view prefix = "shopify-sync: ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    error("message", {{"message", text}});
}

}  // namespace service::server
