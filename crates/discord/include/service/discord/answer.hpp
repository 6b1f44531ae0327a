// What the app answers: the bodies of the interaction callbacks (inline, in
// the HTTP response to Discord's POST) and of messages sent through the REST
// API (an edit of the original answer, a DM). Every message is kept within
// Discord's limits and mentions nobody.

#ifndef SERVICE_DISCORD_ANSWER_HPP_
#define SERVICE_DISCORD_ANSWER_HPP_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace service::discord {

// Discord's limits on a message, in characters (code points).
inline constexpr std::size_t kContentLimit = 2000;
inline constexpr std::size_t kEmbedsLimit = 10;
inline constexpr std::size_t kEmbedTotalLimit = 6000;
inline constexpr std::size_t kTitleLimit = 256;
inline constexpr std::size_t kDescriptionLimit = 4096;
inline constexpr std::size_t kFieldsLimit = 25;
inline constexpr std::size_t kFieldNameLimit = 256;
inline constexpr std::size_t kFieldValueLimit = 1024;
// Legacy components: 5 action rows of up to 5 buttons each.
inline constexpr std::size_t kButtonsPerRow = 5;
inline constexpr std::size_t kButtonRows = 5;
inline constexpr std::size_t kButtonLabelLimit = 80;
inline constexpr std::size_t kButtonUrlLimit = 512;
// The EPHEMERAL message flag: only the invoking member sees it.
inline constexpr int kEphemeral = 64;

struct EmbedField {
    std::string name{};
    std::string value{};
    bool inline_ = true;

    bool operator==(const EmbedField&) const = default;
};

struct Embed {
    std::string title{};
    std::string description{};
    std::vector<EmbedField> fields{};

    bool operator==(const Embed&) const = default;
};

// A link button (style 5): opens `url`, sends the app nothing.
struct LinkButton {
    std::string label{};
    std::string url{};

    bool operator==(const LinkButton&) const = default;
};

struct Message {
    std::string content{};
    std::vector<Embed> embeds{};
    std::vector<LinkButton> buttons{};
    // Only the invoking member sees it (interaction answers only).
    bool ephemeral = true;

    bool operator==(const Message&) const = default;
};

// PONG, the only answer to a PING: {"type":1}.
std::string pong_answer();
// CHANNEL_MESSAGE_WITH_SOURCE: {"type":4,"data":MESSAGE}.
std::string message_answer(const Message& message);
// DEFERRED_CHANNEL_MESSAGE_WITH_SOURCE, ephemeral: {"type":5,"data":{"flags":64}}.
// The message follows as an edit of @original.
std::string deferred_answer();

// The message object itself, for an answer, an edit or a DM:
//   {"content": ..., "flags": 64 (when ephemeral), "allowed_mentions": {"parse": []},
//    "embeds": [...], "components": [{"type":1,"components":[{"type":2,"style":5,
//    "label": ..., "url": ...}]}]}
// Invalid UTF-8 is shown as U+FFFD. Each text is cut to its limit on a code
// point boundary with "…"; embeds past 10 or past the 6000 characters of all
// embeds together, and fields past 25, are left out. A button whose URL is
// not absolute http(s) of at most 512 characters is left out, never cut; at
// most 25 buttons, in rows of 5. An empty content is sent as a single "…"
// only when there is nothing else, as Discord refuses an empty message.
std::string message_body(const Message& message);

// The number of code points in `text` after invalid UTF-8 is replaced.
std::size_t char_count(const std::string& text);
// `text` (invalid UTF-8 replaced) cut to at most `limit` code points, ending
// in "…" when cut.
std::string cut_to(const std::string& text, std::size_t limit);

}  // namespace service::discord

#endif  // SERVICE_DISCORD_ANSWER_HPP_
