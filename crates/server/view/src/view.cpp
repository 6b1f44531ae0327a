// The view's answers, read from its compact parts: a customer's entry
// decoded into its orders and answer, a recipient's link and row, the report
// written piece by piece.
//
// A customer's entry: its id (a text), its order count, then each order in
// list order: its id, one byte of labels (the fulfillment label in the low
// four bits, the tracking label in the high four: 0 for none, 1 to 6 for the
// labels of `known_labels`, 15 for a text that follows), then its name, its
// tracking link and its tracking number (optional texts).

#include "service/server/view.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <service/records/json_writer.hpp>
#include <service/records/lookup.hpp>

#include "view_entries.hpp"

namespace service::server {

namespace {

// Packs a customer's orders into one byte string and answers queries by decoding those bytes
// again. A username or customer id leads to a handle, the handle to an entry, and passes over the
// entry to the chosen order; a recipient's position leads to a stored link and on in the same way.
// Writers and readers must treat the fields in the same order, since the bytes hold no field
// names. Places in the label table are part of the stored form. Links are handles into the view's
// own customers, so the two parts belong together.
constexpr std::array<std::string_view, 6> known_labels = {"Delivered", "In Transit", "Shipped",
                                                          "Pending",   "Packing",    "Unknown"};
// The greatest value four bits can hold, which leaves 1 to 14 for the places in the table.
constexpr unsigned text_label = 15;

// The code is the place plus one, as 0 means no label: "In Transit" at index 1 gives 2. The match
// is exact, so "delivered" gives 15 and is written out as text.
unsigned label_code(const std::optional<std::string>& label) {
    if (!label) return 0;
    const auto* found = std::find(known_labels.begin(), known_labels.end(), *label);
    if (found == known_labels.end()) return text_label;
    return static_cast<unsigned>(found - known_labels.begin()) + 1;
}

// Copies a text out of the entry's bytes, so that an answer can outlive them; none stays distinct
// from an empty text.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace

void put_labels(std::string& out, const std::optional<std::string>& fulfillment,
                const std::optional<std::string>& tracking) {
    const unsigned low = label_code(fulfillment);
    const unsigned high = label_code(tracking);
    // Fulfillment "In Transit" (2) with tracking "Pending" (4) gives 2 | 4 << 4, which is 66.
    // Texts follow with the fulfillment's first, the order in which `take_labels` reads them.
    out += static_cast<char>(low | (high << 4U));
    if (low == text_label) put_text(out, *fulfillment);
    if (high == text_label) put_text(out, *tracking);
}

void put_order(std::string& out, const ShopifyOrder& order, const Shipment& shipment) {
    put_text(out, order.id);
    put_labels(out, shipment.fulfillment, shipment.tracking);
    put_optional(out, shopify::order_name(order));
    put_optional(out, shipment.tracking_url);
    put_optional(out, shipment.tracking_number);
}

// The link and number come from the fulfillments alone, so a blank order is enough to ask for
// them. Either list may be empty.
Shipment shipment_of(std::span<const ShopifyFulfillment> fulfillments,
                     std::span<const ShopifyTracking> tracking) {
    shopify::OrderFacts facts = shopify::order_facts(ShopifyOrder{}, fulfillments);
    return {.fulfillment = fulfillment_status_label(fulfillments),
            .tracking = latest_tracking_status_label(tracking),
            .tracking_url = std::move(facts.tracking_url),
            .tracking_number = std::move(facts.tracking_number)};
}

// `shipment` is called once per order and not at all without orders, so an empty function will do
// for an empty list. The build compares entries byte for byte to see whether a customer changed.
std::string customer_entry(std::string_view id, std::span<const ShopifyOrder> orders,
                           const std::function<Shipment(std::string_view order_id)>& shipment) {
    std::string entry;
    put_text(entry, id);
    put_number(entry, orders.size());
    for (const ShopifyOrder& order : orders) put_order(entry, order, shipment(order.id));
    return entry;
}

// Reads the id and the count, which leaves `rest_` at the first order. The views handed out point
// into `bytes`, which must outlive them.
EntryView::EntryView(std::string_view bytes) : rest_(bytes) {
    id_ = take_text(rest_);
    left_ = static_cast<std::size_t>(take_number(rest_));
}

namespace {

std::optional<std::string_view> take_label(unsigned code, std::string_view& bytes) {
    if (code == 0) return std::nullopt;
    if (code == text_label) return take_text(bytes);
    // Codes 7 to 14 are not written by `label_code`; `at` throws std::out_of_range on them.
    return known_labels.at(code - 1);
}

}  // namespace

void take_labels(std::string_view& bytes, std::optional<std::string_view>& fulfillment,
                 std::optional<std::string_view>& tracking) {
    // Taken as unsigned because a tracking code of 8 or more sets the top bit, which a signed char
    // would carry into the shifted value. Empty input reads as 0, no labels.
    const auto labels = static_cast<unsigned char>(bytes.empty() ? 0 : bytes.front());
    bytes.remove_prefix(bytes.empty() ? 0 : 1);
    fulfillment = take_label(labels & 0xFU, bytes);
    tracking = take_label(labels >> 4U, bytes);
}

// Sets the fields anew on each call, so one object can serve a whole loop; when no order is left
// it stays as it was.
bool EntryView::next(OrderBytes& order) {
    if (left_ == 0) return false;
    --left_;
    order.id = take_text(rest_);
    take_labels(rest_, order.fulfillment, order.tracking);
    order.name = take_optional(rest_);
    order.tracking_url = take_optional(rest_);
    order.tracking_number = take_optional(rest_);
    return true;
}

CustomerAnswer answer_of(std::string_view entry) {
    // The chosen order: the last of the greatest id (as the normalizer picks
    // it); its facts come from the first order listed with that id (as the
    // tool's `order_facts_of` finds it). Two passes, so nothing is copied.
    OrderBytes chosen;
    bool any = false;
    EntryView orders(entry);
    for (OrderBytes order; orders.next(order);) {
        // Equal ids replace the choice, so the last of them wins. Ids compare as text: "9" is
        // greater than "10".
        if (!any || !(order.id < chosen.id)) chosen = order;
        any = true;
    }
    if (!any) return {};
    OrderBytes first;
    EntryView again(entry);
    // Stops at the chosen order at the latest, so `first` ends on an order with that id. If two
    // orders have the id "7", the labels come from the second and the name and tracking link from
    // the first.
    while (again.next(first) && first.id != chosen.id) {
    }
    return {.truth = {.order_id = std::string(chosen.id),
                      .fulfillment_status = owned(chosen.fulfillment),
                      .tracking_status = owned(chosen.tracking)},
            .order = {.order_name = owned(first.name),
                      .tracking_url = owned(first.tracking_url),
                      .tracking_number = owned(first.tracking_number)}};
}

std::optional<std::uint32_t> CustomerData::handle_of(std::string_view customer_id) const {
    if (!by_id) return std::nullopt;
    // The index holds handles and reads their ids through `id_at`, so a handle must keep its id
    // for as long as the index is in use.
    return by_id->find(customer_id, [&](std::uint32_t handle) { return id_at(handle); });
}

std::optional<std::uint32_t> CustomerData::find(std::string_view discord_username) const {
    if (!names) return std::nullopt;
    const auto position = names->find(discord_username);
    if (!position) return std::nullopt;
    // The name index gives a position in the customers' list, not a handle; listed customers with
    // equal ids share one handle.
    return (*listed)[*position];
}

// `parts_` is sized from the member, as the parameter has been moved from by then; `starts_` must
// therefore be declared before it.
IdIndex::IdIndex(std::vector<std::string> starts)
    : starts_(std::move(starts)), parts_(starts_.size()) {}

// Needs at least one start, in ascending order. The search skips the first, so an id below the
// second start falls in range 0. With starts "", "g" and "p", the id "g" stops at "p" (index 2)
// and gives 1.
std::size_t IdIndex::range_of(std::string_view id) const {
    const auto after =
        std::upper_bound(starts_.begin() + 1, starts_.end(), id,
                         [](std::string_view a, const std::string& b) { return a < b; });
    return static_cast<std::size_t>(after - starts_.begin()) - 1;
}

std::size_t IdIndex::bytes() const {
    std::size_t bytes = 0;
    // A range not indexed yet has no part and counts as 0.
    for (const auto& part : parts_) bytes += part ? part->bytes() : 0;
    return bytes;
}

std::string_view CustomerData::id_at(std::uint32_t handle) const {
    return EntryView(entries->at(handle)).id();
}

CustomerAnswer CustomerData::answer_at(std::uint32_t handle) const {
    return answer_of(entries->at(handle));
}

// Gives every order in list order, repeated ids included, each with its own labels and tracking;
// `answer_of` picks just one.
std::vector<HeldOrder> CustomerData::orders_at(std::uint32_t handle) const {
    std::vector<HeldOrder> held;
    EntryView view(entries->at(handle));
    for (OrderBytes order; view.next(order);) {
        held.push_back({.id = std::string(order.id),
                        .name = owned(order.name),
                        .truth = {.order_id = std::string(order.id),
                                  .fulfillment_status = owned(order.fulfillment),
                                  .tracking_status = owned(order.tracking)},
                        .tracking_url = owned(order.tracking_url),
                        .tracking_number = owned(order.tracking_number)});
    }
    return held;
}

// None means an unknown id; a known customer without orders gets an answer whose truth has no
// order id.
std::optional<CustomerAnswer> CustomerData::answer(std::string_view customer_id) const {
    const auto handle = handle_of(customer_id);
    if (!handle) return std::nullopt;
    return answer_at(*handle);
}

std::optional<std::uint32_t> NameIndex::find(std::string_view discord_username) const {
    if (parts_.empty()) return std::nullopt;
    const std::string_view trimmed = trimmed_username(discord_username);
    // The match key: the trimmed name with A-Z lowered.
    std::array<char, 64> small{};
    std::string large;
    char* key = small.data();
    // Names of up to 64 bytes are lowered on the stack, without an allocation; longer ones need
    // the string.
    if (trimmed.size() > small.size()) {
        large.resize(trimmed.size());
        key = large.data();
    }
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        key[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view lowered(key, trimmed.size());
    // The low bit is set just as in the build, where a hash of 0 marks a name that cannot be
    // found. Both sides must do this alike, or the part and the lookup would differ.
    const std::uint64_t hash = hash_of(lowered) | 1U;
    const Part& part = parts_[part_of(hash)];
    const auto found = part.index.find(hash, [&](std::uint32_t offset) {
        std::string_view record = std::string_view(part.records).substr(offset);
        // Different names can share a hash, so the text decides.
        return take_text(record) == lowered;
    });
    if (!found) return std::nullopt;
    std::string_view record = std::string_view(part.records).substr(*found);
    take_text(record);
    std::uint32_t position = 0;
    // The position follows the name in four bytes, lowest first: 2, 1, 0, 0 gives 2 + 256 = 258.
    for (std::size_t i = 0; i < 4; ++i)
        position |= std::uint32_t{static_cast<unsigned char>(record[i])} << (8 * i);
    return position;
}

std::size_t NameIndex::bytes() const {
    std::size_t bytes = 0;
    for (const Part& part : parts_) bytes += part.records.size() + part.index.bytes();
    return bytes;
}

// `i` must be below the list's size. The key's texts are views into `bytes` and last only as long
// as the list.
state::RecipientKey RecipientList::key(std::size_t i) const {
    std::string_view rest = std::string_view(bytes).substr(at[i]);
    state::RecipientKey key;
    key.recipient_id = take_text(rest);
    key.user_id = take_text(rest);
    key.discord_username = take_optional(rest);
    return key;
}

std::optional<std::size_t> RecipientList::find(std::string_view recipient_id) const {
    const auto found = by_recipient_id.find(hash_of(recipient_id), [&](std::uint32_t i) {
        return key(i).recipient_id == recipient_id;
    });
    if (!found) return std::nullopt;
    return *found;
}

std::vector<std::size_t> RecipientList::of_user(std::string_view user_id) const {
    std::vector<std::size_t> positions;
    const auto first = by_user_id.find(hash_of(user_id),
                                       [&](std::uint32_t i) { return key(i).user_id == user_id; });
    if (!first) return positions;
    // Each position holds the next one of the same user, and the last holds itself. For a user at
    // 1, 4 and 6 the chain is 1 to 4, 4 to 6, 6 to 6, which ends the loop.
    for (std::uint32_t i = *first;; i = next_of_user[i]) {
        positions.push_back(i);
        if (next_of_user[i] == i) break;
    }
    return positions;
}

std::string json_array(std::span<const std::string_view> rows) {
    if (rows.empty()) return "[]\n";
    // Room for the whole text with one byte to spare: two rows of 10 bytes reserve 32 and fill 31.
    std::size_t size = 4;
    for (const std::string_view row : rows) size += row.size() + 4;
    std::string out;
    out.reserve(size);
    out += "[\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += i == 0 ? "  " : ",\n  ";
        out += rows[i];
    }
    out += "\n]\n";
    return out;
}

// `link` is the customer's handle plus one, so that 0 can mean no customer while handle 0 stays
// usable.
LinkedRecipient link_of(const CustomerData& customers, const RecipientList& list,
                        std::uint32_t link, std::size_t i) {
    const state::RecipientKey key = list.key(i);
    LinkedRecipient linked{.recipient_id = std::string(key.recipient_id),
                           .user_id = std::string(key.user_id)};
    if (link != 0) {
        linked.shopify_customer_id = std::string(customers.id_at(link - 1));
    } else {
        linked.missing_fields = {"shopify_customer_id"};
    }
    return linked;
}

records::ReportRow recipient_record(const CustomerData& customers, const RecipientList& list,
                                    std::uint32_t link, std::size_t i) {
    const LinkedRecipient linked = link_of(customers, list, link, i);
    // Must come before the handle is worked out: 0 - 1 would wrap to the greatest 32-bit number.
    if (link == 0) return records::report_row(linked, std::nullopt, {});
    const CustomerAnswer answer = customers.answer_at(link - 1);
    return records::report_row(linked, answer.truth, answer.order);
}

std::string recipient_row(const CustomerData& customers, const RecipientList& list,
                          std::uint32_t link, std::size_t i) {
    return records::to_json(recipient_record(customers, list, link, i));
}

LinkedRecipient View::link(std::size_t i) const {
    return link_of(*customers, *recipients->list, recipients->links[i], i);
}

// None means no linked customer; a linked one without orders gives a truth without an order id.
// `answer` returns an empty answer in both cases.
std::optional<ShipmentTruth> View::truth(std::size_t i) const {
    const std::uint32_t to = recipients->links[i];
    if (to == 0) return std::nullopt;
    return customers->answer_at(to - 1).truth;
}

CustomerAnswer View::answer(std::size_t i) const {
    const std::uint32_t to = recipients->links[i];
    if (to == 0) return {};
    return customers->answer_at(to - 1);
}

records::ReportRow View::row(std::size_t i) const {
    return recipient_record(*customers, *recipients->list, recipients->links[i], i);
}

std::string View::report_row(std::size_t i) const { return records::to_json(row(i)); }

state::Derived View::derived() const {
    state::Derived derived;
    const std::size_t count = recipients->size();
    derived.links.reserve(count);
    derived.truths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        derived.links.push_back(link(i));
        derived.truths.push_back(truth(i));
    }
    return derived;
}

// `row_bytes` counts each row with one newline, which is exactly the size in lines form. It was
// summed from `recipient_row`, so that text and what `report_piece` appends must stay equal in
// length.
std::uint64_t View::report_size(bool lines) const {
    const std::uint64_t count = recipients->size();
    if (lines) return recipients->row_bytes;
    // "[\n", each row after "  " or ",\n  ", then "\n]\n"; "[]\n" when empty.
    if (count == 0) return 3;
    // Takes the newlines off, then adds 4 bytes a row and 3 more for separators and brackets. Two
    // rows of 10 bytes: 22 - 2 + 8 + 3 = 31.
    return recipients->row_bytes - count + 4 * count + 3;
}

// Start with `next` at 0 and pass it back unchanged while the result is true. The budget is held
// against all of `out`, including what it held before the call, and is checked before each row, so
// the last row may go past it.
bool View::report_piece(bool lines, std::size_t& next, std::string& out, std::size_t budget) const {
    const std::size_t count = recipients->size();
    if (!lines && count == 0) {
        out += "[]\n";
        return false;
    }
    if (!lines && next == 0) out += "[\n";
    while (next < count && out.size() < budget) {
        if (!lines) out += next == 0 ? "  " : ",\n  ";
        records::append_json(out, row(next));
        if (lines) out += '\n';
        ++next;
    }
    // The closing bracket goes only with the piece that wrote the last row.
    if (next < count) return true;
    if (!lines) out += "\n]\n";
    return false;
}

std::string View::report(bool lines) const {
    std::string out;
    out.reserve(static_cast<std::size_t>(report_size(lines)));
    std::size_t next = 0;
    // The space reserved covers the whole report, so rows are not held back by the budget.
    while (report_piece(lines, next, out, out.capacity())) {
    }
    return out;
}

std::optional<std::string> View::recipient_row(std::string_view recipient_id) const {
    const auto at = recipients->list->find(recipient_id);
    if (!at) return std::nullopt;
    return report_row(*at);
}

std::optional<std::string> View::recipient_user(std::string_view recipient_id) const {
    const auto at = recipients->list->find(recipient_id);
    if (!at) return std::nullopt;
    return std::string(recipients->list->key(*at).user_id);
}

std::string View::user_rows(std::string_view user_id) const {
    std::vector<std::string> rows;
    for (const std::size_t i : recipients->list->of_user(user_id)) rows.push_back(report_row(i));
    // Made once `rows` is complete, since growing it could move the strings the views point to. A
    // user with no recipients gives "[]".
    const std::vector<std::string_view> views(rows.begin(), rows.end());
    return json_array(views);
}

std::optional<std::string> View::status_row(std::string_view customer_id) const {
    const auto handle = customers->handle_of(customer_id);
    if (!handle) return std::nullopt;
    const CustomerAnswer answer = customers->answer_at(*handle);
    return records::to_json(records::status_row(customer_id, answer.truth, answer.order));
}

// The id is a view into the entries, so it must not be used after the customers' part is gone.
std::optional<std::string_view> View::customer_for(std::string_view discord_username) const {
    const auto handle = customers->find(discord_username);
    if (!handle) return std::nullopt;
    return customers->id_at(*handle);
}

std::optional<std::string> View::lookup_row(std::string_view discord_username) const {
    const auto handle = customers->find(discord_username);
    if (!handle) return std::nullopt;
    const CustomerAnswer answer = customers->answer_at(*handle);
    return records::to_json(
        records::LookupRow{.discord_username = std::string(discord_username),
                           .customer_id = std::string(customers->id_at(*handle)),
                           .shipment = records::shipment_of(answer.truth, answer.order)});
}

// One element per recipient, at the recipient's position, none included; the texts are views into
// the list's bytes.
std::vector<std::optional<std::string_view>> View::recipient_names() const {
    std::vector<std::optional<std::string_view>> names;
    names.reserve(recipients->size());
    for (std::size_t i = 0; i < recipients->size(); ++i)
        names.push_back(recipients->list->key(i).discord_username);
    return names;
}

}  // namespace service::server
