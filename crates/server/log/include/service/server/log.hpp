// The service's log: one line per thing an operator wants to know (a start,
// a stop, a sync with Shopify, a batch of webhooks, a notice), written
// through a sink that the embedding program injects into every part that
// logs (the tool's writes to standard error). No part prints by itself.
//
// A line is an event name and fields, each a text, a whole number or a yes
// or no, in one of two forms:
//   text:  shopify-sync: notice sink=discord seq=42 outcome=delivered took_ms=85
//   json:  {"time":"2027-01-01T20:00:00.123Z","level":"info","event":"notice",...}
// Text values are quoted when they hold anything but letters, digits and
// ._:/@+-,; control characters and other bytes are escaped, so a line is one
// line of printable ASCII. JSON lines are valid JSON (invalid UTF-8 replaced).
// The log never sees a secret: callers pass only what may be shown.

#ifndef SERVICE_SERVER_LOG_HPP_
#define SERVICE_SERVER_LOG_HPP_

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace service::server {

enum class LogFormat : std::uint8_t { text, json };

// Parses "text" or "json"; throws `std::invalid_argument` otherwise.
LogFormat parse_log_format(std::string_view text);

// One field of a line: a key (a literal of the program) and its value.
struct LogField {
    LogField(std::string_view key_, std::string_view text_) : key(key_), text(text_) {}
    LogField(std::string_view key_, const std::string& text_) : key(key_), text(text_) {}
    LogField(std::string_view key_, const char* text_) : key(key_), text(text_) {}
    LogField(std::string_view key_, bool value) : key(key_), flag(value) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
        LogField(std::string_view key_, T value)
        : key(key_), number(static_cast<std::int64_t>(value)) {}

    std::string_view key;
    std::string_view text{};
    std::optional<std::int64_t> number{};
    // A yes or no: "on"/"off" in text, true/false in JSON.
    std::optional<bool> flag{};
};

enum class LogLevel : std::uint8_t { info, warning, error };

class Log {
public:
    // Takes one line, without its newline; called from any thread, one line
    // at a time.
    using Sink = std::function<void(std::string_view line)>;

    // Lines to nowhere: a part given no log says nothing.
    Log() = default;
    explicit Log(LogFormat format, Sink sink = {}) : format_(format), sink_(std::move(sink)) {}
    // Text lines to `sink`: lets a callable stand where a log is expected.
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Log> &&
             std::is_invocable_v<F&, std::string_view>) Log(F sink)
        : sink_(std::move(sink)) {}  // NOLINT(google-explicit-constructor)

    void info(std::string_view event, std::initializer_list<LogField> fields = {}) const {
        write(LogLevel::info, event, fields);
    }
    void warning(std::string_view event, std::initializer_list<LogField> fields = {}) const {
        write(LogLevel::warning, event, fields);
    }
    void error(std::string_view event, std::initializer_list<LogField> fields = {}) const {
        write(LogLevel::error, event, fields);
    }
    // `fields` a list built at run time, or written out in braces.
    void write(LogLevel level, std::string_view event, std::span<const LogField> fields) const;
    void write(LogLevel level, std::string_view event,
               std::initializer_list<LogField> fields) const {
        write(level, event, std::span(fields.begin(), fields.size()));
    }

    // A failure told as one line of text ("shopify-sync: a write failed:
    // ..."), from a part with no fields to give: as it is in text, and in
    // JSON an error "message" holding it without the "shopify-sync: ".
    void message(std::string_view text) const;

    // The line `write` would give the sink.
    std::string line(LogLevel level, std::string_view event,
                     std::span<const LogField> fields) const;
    std::string line(LogLevel level, std::string_view event,
                     std::initializer_list<LogField> fields) const {
        return line(level, event, std::span(fields.begin(), fields.size()));
    }

    LogFormat format() const { return format_; }

private:
    LogFormat format_ = LogFormat::text;
    Sink sink_{};
};

}  // namespace service::server

#endif  // SERVICE_SERVER_LOG_HPP_
