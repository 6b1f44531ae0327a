// The words of the app's answers and notices, per language: a table of data
// (data/words.json, built in), not code. A member's `locale` picks the
// language where the table has it; English otherwise, also for a word the
// chosen language lacks.

#ifndef SERVICE_DISCORD_WORDS_HPP_
#define SERVICE_DISCORD_WORDS_HPP_

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace service::discord {

class Words {
public:
    // The table built in.
    static const Words& shipped();
    // A table of the same shape: {"LANG": {"fulfillment": {LABEL: WORDS},
    // "tracking": {LABEL: WORDS}, "text": {KEY: TEXT}}}; it must have "en".
    // Throws `DiscordError`.
    static Words from_json(std::string_view text);

    // The language of the table that `locale` picks: the locale itself
    // ("pt-BR"), else its language ("en-GB" -> "en"), else "en".
    std::string language(std::string_view locale) const;
    // The text of `key` in `locale`'s language, else English, else `key`.
    std::string text(std::string_view locale, std::string_view key) const;
    // The words for one of the normalizer's labels ("In Transit") of `kind`
    // ("fulfillment" or "tracking"); the label itself when the table has none.
    std::string label(std::string_view locale, std::string_view kind, std::string_view label) const;

private:
    // "LANG" -> "kind.key" -> text.
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> table_;
    const std::string* find(std::string_view language, const std::string& key) const;
};

// `text` with each "{name}" replaced by its value.
std::string fill(std::string text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace service::discord

#endif  // SERVICE_DISCORD_WORDS_HPP_
