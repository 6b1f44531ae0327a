/*
 * Loads a JSON table of words by language and looks them up with a fallback to English. from_json
 * flattens each language's nested kinds into "kind.key" entries and throws DiscordError on a wrong
 * shape. text and label pick the language from a locale, try it, then "en", and at last return the
 * name they were asked for. fill then puts values into the marks of a text.
 */
#include "service/discord/words.hpp"

#include <nlohmann/json.hpp>

#include "service/discord/discord_error.hpp"

namespace service::discord {

// The contents of data/words.json, written into the build at configure time.
extern const std::string_view kShippedWords;

namespace {

// Builds messages such as: the word table's en.text.a is not a string.
[[noreturn]] void refuse(std::string_view where, std::string_view what) {
    std::string message = "the word table's ";
    message += where;
    message += " is not ";
    message += what;
    throw DiscordError(message);
}

}  // namespace

const Words& Words::shipped() {
    // Parsed on the first call, once for all threads; if that throws, the next call tries again.
    static const Words words = from_json(kShippedWords);
    return words;
}

Words Words::from_json(std::string_view text) {
    // With exceptions off, a syntax error yields a discarded value, which fails the object test
    // below.
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (!root.is_object()) throw DiscordError("the word table is not a JSON object");
    Words words;
    for (const auto& [language, kinds] : root.items()) {
        if (!kinds.is_object()) {
            refuse(language, "an object");
        }
        // Creates the entry even for a language without kinds, so {"en":{}} passes the check at
        // the end.
        auto& entries = words.table_[language];
        for (const auto& [kind, values] : kinds.items()) {
            std::string where = language;
            where += '.';
            where += kind;
            if (!values.is_object()) {
                refuse(where, "an object");
            }
            for (const auto& [key, value] : values.items()) {
                std::string name = kind;
                name += '.';
                name += key;
                if (!value.is_string()) {
                    std::string place = where;
                    place += '.';
                    place += key;
                    refuse(place, "a string");
                }
                entries[name] = value.get<std::string>();
            }
        }
    }
    // The lookups end at "en", so a table without it is refused here.
    if (!words.table_.contains("en")) throw DiscordError(R"(the word table has no "en")");
    return words;
}

std::string Words::language(std::string_view locale) const {
    if (!locale.empty() && table_.contains(locale)) return std::string(locale);
    // "de-AT" becomes "de"; without a hyphen, find gives npos and the whole locale is kept.
    const std::string_view base = locale.substr(0, locale.find('-'));
    if (!base.empty() && table_.contains(base)) return std::string(base);
    return "en";
}

// The pointer leads into table_, so it holds only as long as that entry does.
const std::string* Words::find(std::string_view language, const std::string& key) const {
    const auto entries = table_.find(language);
    if (entries == table_.end()) return nullptr;
    const auto found = entries->second.find(key);
    return found == entries->second.end() ? nullptr : &found->second;
}

std::string Words::text(std::string_view locale, std::string_view key) const {
    const std::string full = "text." + std::string(key);
    if (const std::string* found = find(language(locale), full)) return *found;
    if (const std::string* found = find("en", full)) return *found;
    return std::string(key);
}

std::string Words::label(std::string_view locale, std::string_view kind,
                         std::string_view label) const {
    std::string full(kind);
    full.append(".").append(label);
    if (const std::string* found = find(language(locale), full)) return *found;
    if (const std::string* found = find("en", full)) return *found;
    return std::string(label);
}

std::string fill(std::string text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    for (const auto& [name, value] : values) {
        std::string mark = "{";
        mark.append(name).append("}");
        // The search resumes behind the inserted value; otherwise a value containing its own mark
        // would be replaced forever. Marks brought in by one value are still open to the later
        // pairs.
        for (std::size_t at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

}  // namespace service::discord
