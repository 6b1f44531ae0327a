// The DM a member gets when their parcel moves, built with the Discord
// layer's words and message limits.

#include <array>
#include <string>
#include <string_view>

#include <service/discord/answer.hpp>
#include <service/discord/words.hpp>

#include "service/notify/notice.hpp"

namespace service::notify {
namespace {

namespace discord = service::discord;

// The notices are in English: a member's language is known only while they
// interact.
constexpr std::string_view kLocale = "en";

// One row of the table below. `label` is compared exactly, case included, with a row's labels;
// `text` is the key that is looked up in `discord::Words`. Both view string literals, so they stay
// valid for the whole run.
struct Stage {
    std::string_view label;
    std::string_view text;
};

// Furthest along first; the first label a row has says what happened.
constexpr std::array<Stage, 5> kStages{{{"Delivered", "notice_delivered"},
                                        {"In Transit", "notice_in_transit"},
                                        {"Shipped", "notice_shipped"},
                                        {"Packing", "notice_packing"},
                                        {"Pending", "notice_pending"}}};

// The outer loop walks the stages and both labels are tried at each, so the order of `kStages`
// decides, not which label is set. Fulfillment "Shipped" with tracking "Delivered" gives
// "notice_delivered". An absent label equals no stage.
std::string_view what_happened(const ReportRow& row) {
    for (const Stage& stage : kStages) {
        if (row.fulfillment_label == stage.label || row.tracking_label == stage.label) {
            return stage.text;
        }
    }
    return "notice_changed";
}

}  // namespace

std::string discord_dm_body(const Notice& notice) {
    const discord::Words& words = discord::Words::shipped();
    const ReportRow& after = notice.after;
    // Only an absent value moves on to the next one: the new name, the new id, the earlier name,
    // then empty text. A name that is present but empty is kept.
    const std::string order =
        after.order_name.value_or(after.order_id.value_or(notice.before.order_name.value_or("")));
    discord::Message message;
    message.ephemeral = false;
    message.content = discord::fill(words.text(kLocale, what_happened(after)), {{"order", order}}) +
                      ".\n" + words.text(kLocale, "notice_off_hint");
    discord::Embed embed{.title = discord::fill(words.text(kLocale, "order"), {{"order", order}}),
                         .description = {},
                         .fields = {}};
    // Two absent labels also compare equal, so the presence test must come first; without it the
    // code below would dereference an empty optional.
    if (after.fulfillment_label && after.fulfillment_label == after.tracking_label) {
        embed.fields.push_back(
            {.name = words.text(kLocale, "status"),
             .value = words.label(kLocale, "fulfillment", *after.fulfillment_label)});
    } else {
        // Each label is added on its own, so a row with neither leaves the embed with its title
        // and no fields.
        if (after.fulfillment_label) {
            embed.fields.push_back(
                {.name = words.text(kLocale, "shipping"),
                 .value = words.label(kLocale, "fulfillment", *after.fulfillment_label)});
        }
        if (after.tracking_label) {
            embed.fields.push_back(
                {.name = words.text(kLocale, "tracking"),
                 .value = words.label(kLocale, "tracking", *after.tracking_label)});
        }
    }
    message.embeds.push_back(std::move(embed));
    if (after.tracking_url) {
        message.buttons.push_back(
            {.label = discord::fill(words.text(kLocale, "track_button"), {{"order", order}}),
             .url = *after.tracking_url});
    }
    return discord::message_body(message);
}

}  // namespace service::notify
