// The Discord layer's pure parts: the signature check, the interaction
// reader, the answer bodies, the word table and the commands.
//
// The signatures were made outside this code: RFC 8032's test vector 1, and
// python3-cryptography's Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
// signing the messages below.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/discord/answer.hpp"
#include "service/discord/commands.hpp"
#include "service/discord/discord_error.hpp"
#include "service/discord/interaction.hpp"
#include "service/discord/signature.hpp"
#include "service/discord/words.hpp"

namespace {

using namespace service::discord;
using json = nlohmann::json;

// This key and the signature below belong to an empty message, so they test the Ed25519 check
// apart from how timestamp and body are joined.
constexpr std::string_view kRfcKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";
// The public half of the range(32) key named at the top; it goes with the PING and UTF-8
// signatures.
constexpr std::string_view kKey =
    "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
// Kept as text because its characters are themselves part of the signed message.
constexpr std::string_view kTimestamp = "1767225600";
constexpr std::string_view kPing = R"({"type":1})";
constexpr std::string_view kPingSignature =
    "25aa4784bff62901fdfb578701f99af3dd1d7ebd0a0de05316b3453d30c2d592ce160c002a6c878a7fae2e0dd55117"
    "9e7f002c0a600c04899e3c5fd7e652d00a";
// Raw UTF-8 and Discord's own spacing: the bytes, not any re-serialisation.
constexpr std::string_view kUtf8 = "{\"type\": 2, \"name\": \"Zo\u00eb \U0001F4E6\"}";
// Covers kTimestamp followed by the exact bytes of kUtf8, including the blanks after the colons
// and the comma.
constexpr std::string_view kUtf8Signature =
    "b91ed44bae975188a33ffd08f3d3b878c75b46590f41a78eeb4b8b8035eb457440cc88d13945689e5db238072b46e0"
    "619c34b12c6560c5ad8561e04d01f0a303";

std::string upper(std::string_view text) {
    std::string out(text);
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string flipped(std::string_view text, std::size_t at) {
    std::string out(text);
    // The new digit always differs from the old one and is still valid hex, so a changed signature
    // gets past decoding and must fail in the Ed25519 check itself.
    out[at] = out[at] == '0' ? '1' : '0';
    return out;
}

TEST(PublicKey, TakesOnlySixtyFourHexDigits) {
    struct Case {
        const char* name;
        std::string hex;
        bool valid;
    };
    // A key is 32 bytes, so 64 digits. The case with a blank has 65 characters and fails on
    // length, while the "g" case keeps the length at 64 and so reaches the digit check. A
    // signature has 128 digits, which catches the two values being swapped.
    const Case cases[] = {
        {"lower case", std::string(kKey), true},
        {"upper case", upper(kKey), true},
        {"63 digits", std::string(kKey.substr(1)), false},
        {"65 digits", std::string(kKey) + "0", false},
        {"a non-hex digit", "g" + std::string(kKey.substr(1)), false},
        {"blanks around", " " + std::string(kKey), false},
        {"the signature's length", std::string(kPingSignature), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PublicKey::from_hex(c.hex).has_value(), c.valid) << c.name;
    }
}

TEST(PublicKey, VerifiesTheTimestampThenTheRawBody) {
    const PublicKey key = *PublicKey::from_hex(kKey);
    const PublicKey rfc = *PublicKey::from_hex(kRfcKey);
    struct Case {
        const char* name;
        // A reference, so both keys must outlive the table; they are locals declared before it.
        const PublicKey& key;
        std::string signature;
        std::string timestamp;
        std::string body;
        bool valid;
    };
    const std::string ping(kPing);
    const std::string stamp(kTimestamp);
    // The cases with 127 or 129 digits, a "z" or nothing fail while decoding; the other false ones
    // decode and fail in OpenSSL. Parsing and dumping kUtf8 drops its blanks and sorts "name"
    // before "type", so the bytes differ though the JSON means the same. Moving "{" from the body
    // to the timestamp is valid, because both splits join to the same message.
    const Case cases[] = {
        {"RFC 8032 vector 1", rfc, std::string(kRfcEmptySignature), "", "", true},
        {"a PING", key, std::string(kPingSignature), stamp, ping, true},
        {"upper-case hex", key, upper(kPingSignature), stamp, ping, true},
        {"raw UTF-8 and spacing", key, std::string(kUtf8Signature), stamp, std::string(kUtf8),
         true},
        {"the same JSON re-serialised", key, std::string(kUtf8Signature), stamp,
         json::parse(kUtf8).dump(), false},
        {"the body changed", key, std::string(kPingSignature), stamp, R"({"type":2})", false},
        {"the timestamp changed", key, std::string(kPingSignature), "1767225601", ping, false},
        {"the split moved", key, std::string(kPingSignature), stamp + "{", ping.substr(1), true},
        {"another key", rfc, std::string(kPingSignature), stamp, ping, false},
        {"one bit of the signature", key, flipped(kPingSignature, 10), stamp, ping, false},
        {"127 digits", key, std::string(kPingSignature.substr(1)), stamp, ping, false},
        {"129 digits", key, std::string(kPingSignature) + "0", stamp, ping, false},
        {"a non-hex digit", key, "z" + std::string(kPingSignature.substr(1)), stamp, ping, false},
        {"empty", key, "", stamp, ping, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.key.verify(c.signature, c.timestamp, c.body), c.valid) << c.name;
    }
}

TEST(ParseInteraction, ReadsTheMemberInAServerAndTheUserInADm) {
    // In a server Discord nests the user inside "member"; in a DM it stands at the top level. This
    // body is the server form.
    const Interaction guild = parse_interaction(R"({
        "type": 2, "id": "1234567890123456789", "application_id": "42", "token": "tok",
        "guild_id": "77", "channel_id": "88", "locale": "de",
        "member": {"user": {"id": "1001", "username": "alice", "global_name": "Alice A"},
                   "nick": "Al", "roles": [], "permissions": "0"},
        "data": {"id": "5", "name": "order-updates", "type": 1,
                 "options": [{"name": "off", "type": 1, "options": []}]}})");
    EXPECT_EQ(guild.type, InteractionType::application_command);
    EXPECT_EQ(guild.id, "1234567890123456789");
    EXPECT_EQ(guild.token, "tok");
    EXPECT_TRUE(guild.in_guild);
    // The member's "nick" has no part in the user: the global name is still "Alice A", not "Al".
    EXPECT_EQ(guild.user, (User{.id = "1001", .username = "alice", .global_name = "Alice A"}));
    EXPECT_EQ(guild.locale, "de");
    EXPECT_EQ(guild.command, "order-updates");
    // A sub-command arrives as an option of type 1, so "off" is found in the options and not in
    // the command name. The ASSERT stops the test before an empty list is indexed.
    ASSERT_EQ(guild.options.size(), 1U);
    EXPECT_EQ(guild.options[0].name, "off");
    EXPECT_EQ(guild.options[0].type, 1);

    // The DM form. Its id is 2^64 - 1, the largest that fits in 64 unsigned bits; the refusal test
    // below uses the next number up.
    const Interaction dm = parse_interaction(R"({
        "type": 2, "id": "18446744073709551615", "application_id": "42", "token": "t2",
        "user": {"id": "2002", "username": "bob", "global_name": null}, "locale": "en-US",
        "data": {"name": "where-is-my-order", "options": [
            {"name": "n", "type": 4, "value": 12}, {"name": "s", "type": 3, "value": "x"}]}})");
    EXPECT_FALSE(dm.in_guild);
    // A null global_name reads the same as one left at its default.
    EXPECT_EQ(dm.user, (User{.id = "2002", .username = "bob"}));
    ASSERT_EQ(dm.options.size(), 2U);
    // Option values are kept as text, so the JSON number 12 becomes "12".
    EXPECT_EQ(find_option(dm.options, "n")->value, "12");
    EXPECT_EQ(find_option(dm.options, "s")->value, "x");
    EXPECT_EQ(find_option(dm.options, "none"), nullptr);

    // A PING is accepted without token or user, although a command lacking either is refused in
    // the next test.
    const Interaction ping = parse_interaction(R"({"type":1,"id":"1","application_id":"2"})");
    EXPECT_EQ(ping.type, InteractionType::ping);
    EXPECT_FALSE(ping.user.has_value());
}

TEST(ParseInteraction, RefusesWhatIsNotAnInteraction) {
    // In order: no JSON, not an object, a numeric id, an id of 2^64, an unknown type, a type given
    // as a string, no token, no user, a member without a user, a user id that is not a number, a
    // user without a username, and an option without a name.
    const char* const bodies[] = {
        "",
        "[]",
        R"({"type":1,"id":1,"application_id":"2"})",
        R"({"type":1,"id":"18446744073709551616","application_id":"2"})",
        R"({"type":9,"id":"1","application_id":"2"})",
        R"({"type":"1","id":"1","application_id":"2"})",
        R"({"type":2,"id":"1","application_id":"2","user":{"id":"3","username":"a"}})",
        R"({"type":2,"id":"1","application_id":"2","token":"t"})",
        R"({"type":2,"id":"1","application_id":"2","token":"t","member":{"nick":"x"}})",
        R"({"type":2,"id":"1","application_id":"2","token":"t","user":{"id":"x","username":"a"}})",
        R"({"type":2,"id":"1","application_id":"2","token":"t","user":{"id":"3"}})",
        R"({"type":2,"id":"1","application_id":"2","token":"t","user":{"id":"3","username":"a"},
            "data":{"name":"x","options":[{"type":3}]}})",
    };
    for (const char* body : bodies) {
        EXPECT_THROW(parse_interaction(body), DiscordError) << body;
    }
    // The token never shows in what is said about a body.
    try {
        // The body has a token but no user, so it is refused at a point where the token is there
        // to leak; FAIL is reached only if nothing is thrown.
        parse_interaction(R"({"type":2,"id":"1","application_id":"2","token":"SECRET-TOKEN"})");
        FAIL();
    } catch (const DiscordError& e) {
        EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
    }
}

TEST(Answers, AreEphemeralMentionNobodyAndCarryLinkButtons) {
    // Both sides are parsed before comparing, so key order and spacing in the produced text do not
    // matter.
    EXPECT_EQ(json::parse(pong_answer()), json::parse(R"({"type":1})"));
    EXPECT_EQ(json::parse(deferred_answer()), json::parse(R"({"type":5,"data":{"flags":64}})"));

    // Mixes good parts with ones Discord would not take: an empty description, an empty field
    // value, a javascript link and a link with a blank in it.
    const Message message{.content = "@everyone <@1001> look",
                          .embeds = {{.title = "Order #1001",
                                      .description = "",
                                      .fields = {{.name = "Shipping", .value = "On its way"},
                                                 {.name = "Tracking number", .value = ""}}}},
                          .buttons = {{.label = "Track #1001", .url = "https://t.example/1"},
                                      {.label = "bad", .url = "javascript:alert(1)"},
                                      {.label = "spaces", .url = "https://t.example/a b"}}};
    const json answer = json::parse(message_answer(message));
    // Type 4 answers at once with a message; type 5 above only promises one for later.
    EXPECT_EQ(answer["type"], 4);
    const json& data = answer["data"];
    EXPECT_EQ(data["flags"], kEphemeral);
    // The empty "parse" list is what keeps @everyone and <@1001> from notifying people; the
    // content itself stays unchanged.
    EXPECT_EQ(data["allowed_mentions"], json::parse(R"({"parse":[]})"));
    EXPECT_EQ(data["content"], "@everyone <@1001> look");
    // Discord requires a field value, so an empty one is shown as a dash, while an empty
    // description can simply be left out.
    EXPECT_EQ(data["embeds"][0]["fields"][1]["value"], "—");
    EXPECT_FALSE(data["embeds"][0].contains("description"));
    // Only the first of the three buttons is left. Type 1 is the row, type 2 a button, and style 5
    // a link button.
    const json expected_rows = json::parse(R"([{"type":1,"components":[
        {"type":2,"style":5,"label":"Track #1001","url":"https://t.example/1"}]}])");
    EXPECT_EQ(data["components"], expected_rows);

    // A message (a DM) that is not an interaction's answer has no flags.
    const json dm = json::parse(message_body({.content = "hi", .ephemeral = false}));
    EXPECT_FALSE(dm.contains("flags"));
    EXPECT_EQ(dm["allowed_mentions"], json::parse(R"({"parse":[]})"));
    // Discord refuses a message with nothing in it, so an empty one gets an ellipsis as its
    // content.
    EXPECT_EQ(json::parse(message_body({}))["content"], "…");
}

TEST(Answers, StayWithinDiscordsLimits) {
    Message message;
    // Each 0xE2 opens a three-byte sequence that is never completed. The JSON library throws on
    // such bytes by default when it writes a string, so they have to be dealt with before that.
    message.content = std::string(1990, 'a') + std::string(20, '\xe2');  // invalid UTF-8 too
    // Each embed brings 300 + 1000 + 30 * 2 = 1360 characters, so the twelve together hold 16320
    // before any trimming.
    for (int i = 0; i < 12; ++i) {
        Embed embed{.title = std::string(300, 'T'), .description = std::string(1000, 'd')};
        for (int f = 0; f < 30; ++f) embed.fields.push_back({.name = "n", .value = "v"});
        message.embeds.push_back(embed);
    }
    for (int i = 0; i < 30; ++i) {
        // The number in the link tells the buttons apart, since their labels are all the same.
        message.buttons.push_back(
            {.label = std::string(100, 'L'), .url = "https://t.example/" + std::to_string(i)});
    }
    // Placed first, with a link of 618 characters, to show that a dropped button does not use up a
    // place in the first row.
    message.buttons.insert(message.buttons.begin(),
                           {.label = "long", .url = "https://t.example/" + std::string(600, 'x')});
    const json data = json::parse(message_answer(message))["data"];
    // Exactly the limit: the ellipsis that marks the cut is counted within it, not added on top.
    EXPECT_EQ(char_count(data["content"].get<std::string>()), kContentLimit);
    EXPECT_TRUE(data["content"].get<std::string>().ends_with("…"));
    // Discord's total runs over all embeds of a message together, counting titles, descriptions,
    // field names and field values, so the sum is not reset for each embed.
    std::size_t total = 0;
    for (const json& embed : data["embeds"]) {
        EXPECT_LE(char_count(embed["title"].get<std::string>()), kTitleLimit);
        EXPECT_LE(embed["fields"].size(), kFieldsLimit);
        total += char_count(embed["title"].get<std::string>()) +
                 char_count(embed["description"].get<std::string>());
        for (const json& field : embed["fields"]) {
            total += char_count(field["name"].get<std::string>()) +
                     char_count(field["value"].get<std::string>());
        }
    }
    EXPECT_LE(data["embeds"].size(), kEmbedsLimit);
    EXPECT_LE(total, kEmbedTotalLimit);
    // One embed has at most 1360 characters, so a gap of 1400 or more would mean that another
    // whole embed could have been added.
    EXPECT_GT(total, kEmbedTotalLimit - 1400);  // as many as fit, not one
    // Thirty usable buttons are more than the rows hold, so each row must be full. The ASSERT also
    // guards the indexing of row 0 at the end.
    ASSERT_EQ(data["components"].size(), kButtonRows);
    for (const json& row : data["components"]) {
        EXPECT_EQ(row["components"].size(), kButtonsPerRow);
        for (const json& button : row["components"]) {
            EXPECT_EQ(button["style"], 5);
            // Discord's link buttons carry a url in place of a custom_id, and a button with both
            // is refused.
            EXPECT_FALSE(button.contains("custom_id"));
            EXPECT_EQ(char_count(button["label"].get<std::string>()), kButtonLabelLimit);
            EXPECT_LE(button["url"].get<std::string>().size(), kButtonUrlLimit);
        }
    }
    // The overlong link is gone and the button after it has moved up to first place.
    EXPECT_EQ(data["components"][0]["components"][0]["url"], "https://t.example/0");
}

TEST(Words, PickTheMembersLanguageAndFallBackToEnglish) {
    const Words& words = Words::shipped();
    struct Case {
        const char* locale;
        const char* language;
        const char* in_transit;
    };
    // "de-AT" is not in the table itself and is found through "de". For "pt-BR" neither the full
    // locale nor "pt" is there, and an empty locale names no language, so both end at English.
    const Case cases[] = {
        {"de", "de", "Unterwegs"},     {"de-AT", "de", "Unterwegs"}, {"en-GB", "en", "On its way"},
        {"pt-BR", "en", "On its way"}, {"", "en", "On its way"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(words.language(c.locale), c.language) << c.locale;
        EXPECT_EQ(words.label(c.locale, "fulfillment", "In Transit"), c.in_transit) << c.locale;
    }
    // A word German lacks is English; a label nobody has stays as it is.
    EXPECT_EQ(words.text("de", "notice_delivered"), words.text("en", "notice_delivered"));
    EXPECT_EQ(words.label("de", "tracking", "Lost at sea"), "Lost at sea");
    EXPECT_EQ(fill(words.text("en", "order"), {{"order", "#1001"}}), "Order #1001");
    // Each "{a}" is replaced by itself: the first at 0, then the search goes on from 3 and finds
    // the second, then ends. Only "{b}" visibly changes.
    EXPECT_EQ(fill("{a}{a} {b}", {{"a", "{a}"}, {"b", "x"}}), "{a}{a} x");

    const Words custom = Words::from_json(R"({"en":{"text":{"order":"No. {order}"}},
                                              "fr":{"fulfillment":{"Shipped":"Expédiée"}}})");
    EXPECT_EQ(custom.label("fr", "fulfillment", "Shipped"), "Expédiée");
    // French has no "text" kind here, so the English entry is used. It comes back with its mark
    // still open, since filling is a separate step.
    EXPECT_EQ(custom.text("fr", "order"), "No. {order}");
    // In turn: the root is not an object, "en" is missing, a word is a number, and a language is
    // an array.
    for (const char* bad : {"[]", R"({"de":{}})", R"({"en":{"text":{"a":1}}})", R"({"en":[]})"}) {
        EXPECT_THROW(Words::from_json(bad), DiscordError) << bad;
    }
}

TEST(Commands, FollowDiscordsRulesForNamesAndContexts) {
    // The list is built in two forms, and the names, descriptions and options must hold in both.
    for (const bool guild : {false, true}) {
        const json commands = json::parse(commands_body(guild));
        ASSERT_EQ(commands.size(), 2U);
        EXPECT_EQ(commands[0]["name"], kWhereIsMyOrder);
        EXPECT_EQ(commands[1]["name"], kOrderUpdates);
        for (const json& command : commands) {
            const std::string name = command["name"];
            EXPECT_TRUE(!name.empty() && name.size() <= 32) << name;
            // Stricter than Discord, which also takes digits and underscores in command names.
            for (const char c : name) EXPECT_TRUE(std::islower(c) || c == '-') << name;
            const std::string description = command["description"];
            EXPECT_TRUE(!description.empty() && description.size() <= 100) << name;
            // Contexts belong only to the global list, because commands registered for one server
            // cannot be used elsewhere.
            EXPECT_EQ(command.contains("contexts"), !guild) << name;
            if (!guild) {
                // Contexts 0 and 1 are servers and DMs with the bot; integration type 0 is
                // installation to a server.
                EXPECT_EQ(command["contexts"], json::parse("[0,1]"));
                EXPECT_EQ(command["integration_types"], json::parse("[0]"));
            }
        }
        // Whether updates go on or off is chosen by sub-command, matching the "off" option read in
        // the interaction test above.
        const json& options = commands[1]["options"];
        ASSERT_EQ(options.size(), 2U);
        EXPECT_EQ(options[0]["name"], "on");
        EXPECT_EQ(options[1]["name"], "off");
    }
}

}  // namespace
