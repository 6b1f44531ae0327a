// The mapping from Shopify's records to the library's: the status tables,
// the order keys, and the customers, orders, fulfillments and tracking they
// become.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <service/shopify/mapping.hpp>

#include "gid.hpp"
#include "keyed.hpp"
#include "service/base/ascii.hpp"

namespace service::shopify {
namespace {

// The tables, one row per Shopify value: a value Shopify adds later is one
// more row here. docs/shopify.md shows them as mapping_test checks.
constexpr auto fulfillment_rows = std::to_array<StatusRow>({
    {"DELIVERED", "delivered"},
    {"PICKED_UP", "delivered"},
    {"IN_TRANSIT", "in_transit"},
    {"OUT_FOR_DELIVERY", "in_transit"},
    {"ATTEMPTED_DELIVERY", "in_transit"},
    {"DELAYED", "in_transit"},
    {"CARRIER_PICKED_UP", "in_transit"},
    {"READY_FOR_PICKUP", "in_transit"},
    {"FULFILLED", "fulfilled"},
    {"MARKED_AS_FULFILLED", "fulfilled"},
});

// Shares eight delivery rows with the fulfillment table, adds the label stages and has no
// FULFILLED pair. An event with "FULFILLED" therefore takes the lowercase fallback of `look_up`
// and gives "fulfilled".
constexpr auto event_rows = std::to_array<StatusRow>({
    {"DELIVERED", "delivered"},
    {"PICKED_UP", "delivered"},
    {"IN_TRANSIT", "in_transit"},
    {"OUT_FOR_DELIVERY", "in_transit"},
    {"ATTEMPTED_DELIVERY", "in_transit"},
    {"DELAYED", "in_transit"},
    {"CARRIER_PICKED_UP", "in_transit"},
    {"READY_FOR_PICKUP", "in_transit"},
    {"LABEL_PURCHASED", "label_created"},
    {"LABEL_PRINTED", "label_created"},
    {"CONFIRMED", "label_created"},
});

// Matches the whole value, case included. A value without a row is no fault: it passes on in lower
// case, so "ON_HOLD" becomes "on_hold" and a status not yet in a table still reaches the caller
// readable.
std::string look_up(std::span<const StatusRow> table, std::string_view value) {
    const auto row = std::find_if(table.begin(), table.end(),
                                  [value](const StatusRow& r) { return r.shopify == value; });
    if (row != table.end()) return std::string(row->raw);
    return base::ascii_lowered(value);
}

// ASCII digits only, whatever the locale, and defined for negative `char` values too, which
// `std::isdigit` is not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits of an order key.
constexpr std::size_t kOrderKeyWidth = 20;

// An ISO 8601 date-time as an instant: seconds since 1970 (UTC) and
// nanoseconds.
struct Instant {
    std::int64_t seconds = 0;
    // Stays within 0 to 999999999, counted forward from `seconds` before 1970 as well. The
    // comparison below relies on this.
    std::int64_t nanos = 0;
    bool operator<(const Instant& other) const {
        return seconds != other.seconds ? seconds < other.seconds : nanos < other.nanos;
    }
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // January and February count as the end of the year before, so that a leap day is the last day
    // of its counted year and shifts no other month.
    y -= m <= 2 ? 1 : 0;
    // Rounds toward minus infinity, where plain division would round a negative year toward zero.
    // An era is 400 years, which keeps `yoe` within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Days since March 1. With March as month 0, the division yields the uneven month starts:
    // April gives (153 + 2) / 5 = 31, January (1530 + 2) / 5 = 306.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the days in 400 years, 719468 those from 0000-03-01 to 1970-01-01. For 1970-01-01:
    // year 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Reads `count` digits at `pos` of `text`, advancing `pos`.
std::optional<std::int64_t> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    // The subtraction is unsigned and needs `pos` within the text. That holds because `pos` moves
    // only past characters that were read.
    if (text.size() - pos < count) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Moves only after all the digits were good, so a failed read leaves `pos` where it was.
    pos += count;
    return value;
}

// Reads `count` digits then `separator` (none when it is '\0').
std::optional<std::int64_t> field(std::string_view text, std::size_t& pos, std::size_t count,
                                  char separator) {
    const auto value = digits(text, pos, count);
    if (!value || separator == '\0') return value;
    // Setting bit 0x20 turns 'T' into 't', which is how the lower-case letter is accepted. '-' and
    // ':' have that bit already, so for them both tests are the same.
    if (pos >= text.size() || (text[pos] != separator && text[pos] != (separator | 0x20)))
        return std::nullopt;
    ++pos;
    return value;
}

// Seconds from 1970 of YYYY-MM-DDTHH:MM:SS at `pos`, read in UTC.
std::optional<std::int64_t> date_time(std::string_view text, std::size_t& pos) {
    // Each part is read only if the one before it was, as all of them share `pos`. A set `second`
    // thus proves that the others are set, and the range checks may dereference them.
    const auto year = field(text, pos, 4, '-');
    const auto month = year ? field(text, pos, 2, '-') : std::nullopt;
    const auto day = month ? field(text, pos, 2, 'T') : std::nullopt;
    const auto hour = day ? field(text, pos, 2, ':') : std::nullopt;
    const auto minute = hour ? field(text, pos, 2, ':') : std::nullopt;
    const auto second = minute ? field(text, pos, 2, '\0') : std::nullopt;
    if (!second || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    // A second of 60, a leap second, passes the checks and falls on the start of the next minute:
    // 23:59:60 is the same instant as 00:00:00 of the next day.
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// Nanoseconds of an optional ".fraction" at `pos`.
std::optional<std::int64_t> fraction(std::string_view text, std::size_t& pos) {
    // No fraction is a valid zero, unlike the empty result, which makes `parse_instant` give up.
    if (pos >= text.size() || text[pos] != '.') return 0;
    ++pos;
    std::int64_t nanos = 0;
    std::size_t count = 0;
    // Digits past the ninth are dropped but still stepped over, because `offset` has to start
    // right after the fraction.
    for (; pos < text.size() && is_digit(text[pos]); ++pos, ++count)
        if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
    // A point without a digit is refused.
    if (count == 0) return std::nullopt;
    // Scales short fractions up: ".5" is read as 5 and multiplied by ten eight times, giving
    // 500000000.
    for (; count < 9; ++count) nanos *= 10;
    return nanos;
}

// Seconds east of UTC of "Z", "+HH:MM" or "-HH:MM" ending the text at `pos`.
std::optional<std::int64_t> offset(std::string_view text, std::size_t pos) {
    // The length test makes the letter the last character, so "Z" with anything after it is no
    // valid offset.
    if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) return 0;
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const std::int64_t sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto hours = field(text, pos, 2, ':');
    const auto minutes = hours ? field(text, pos, 2, '\0') : std::nullopt;
    // The text must end with the minutes. "+05:30" gives 19800 and "-05:00" gives -18000.
    if (!minutes || *hours > 23 || *minutes > 59 || pos != text.size()) return std::nullopt;
    return sign * (*hours * 3600 + *minutes * 60);
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), 't' and 'z' accepted too.
std::optional<Instant> parse_instant(std::string_view text) {
    std::size_t pos = 0;
    const auto seconds = date_time(text, pos);
    const auto nanos = seconds ? fraction(text, pos) : std::nullopt;
    const auto east = nanos ? offset(text, pos) : std::nullopt;
    if (!east) return std::nullopt;
    // The time was read as if in UTC, so the offset is taken off: 12:00:00+02:00 becomes 10:00:00.
    // Offsets are whole seconds and leave the nanoseconds alone.
    return Instant{*seconds - *east, *nanos};
}

}  // namespace

// The span views a table of static storage, so callers may keep it.
std::span<const StatusRow> fulfillment_status_table() { return fulfillment_rows; }

std::span<const StatusRow> event_status_table() { return event_rows; }

std::string fulfillment_raw_status(std::string_view display_status) {
    return look_up(fulfillment_rows, display_status);
}

std::string event_raw_status(std::string_view event_status) {
    return look_up(event_rows, event_status);
}

// Pads a numeric tail with zeros to 20 digits, so that byte order of keys is number order: a tail
// of "1234" gets sixteen zeros in front. A gid whose tail is the whole text, empty, too long or
// not all digits is its own key, unchanged.
std::string order_key(std::string_view order_gid) {
    const std::string_view tail = detail::gid_tail(order_gid);
    if (tail.size() == order_gid.size() || tail.empty() || tail.size() > kOrderKeyWidth ||
        !std::all_of(tail.begin(), tail.end(), is_digit))
        return std::string(order_gid);
    std::string key(kOrderKeyWidth - tail.size(), '0');
    key += tail;
    return key;
}

// The way back from `order_key`: strips the padding and puts the order prefix in front, so a key
// ending in "0042" gives a gid ending in "42". A text that already has the prefix is returned as
// it is. Another length, a non-digit or all zeros gives nothing.
std::optional<std::string> order_gid(std::string_view order_id) {
    if (order_id.starts_with(detail::order_gid_prefix)) return std::string(order_id);
    if (order_id.size() != kOrderKeyWidth ||
        !std::all_of(order_id.begin(), order_id.end(), is_digit))
        return std::nullopt;
    const std::size_t first = order_id.find_first_not_of('0');
    if (first == std::string_view::npos) return std::nullopt;
    return std::string(detail::order_gid_prefix) + std::string(order_id.substr(first));
}

ShopifyCustomer map_customer(const Customer& customer) {
    return ShopifyCustomer{.id = customer.gid,
                           .detail = customer.display_name,
                           .discord_username = customer.discord_username};
}

ShopifyCustomerProfile map_profile(const Customer& customer) {
    ShopifyCustomerProfile profile{.profile_detail_1 = customer.gid,
                                   .profile_detail_2 = customer.email,
                                   .profile_detail_3 = customer.display_name,
                                   .profile_detail_4 = std::string(detail::gid_tail(customer.gid)),
                                   .profile_detail_5 = customer.created_at,
                                   .profile_detail_6 = customer.phone,
                                   .profile_detail_7 = customer.discord_username,
                                   .match_keys = {}};
    // The order is email, phone, Discord name. Unset ones are skipped, so the list can be empty
    // and a position in it does not tell which kind of key it holds.
    for (const auto* key : {&customer.email, &customer.phone, &customer.discord_username})
        if (key->has_value()) profile.match_keys.push_back(**key);
    return profile;
}

ShopifyOrder map_order(const Order& order) { return map_order(order, order_key(order.gid)); }

// A missing customer becomes an empty `customer_id`. `order_name` reads the detail list by
// position and length, so the gid has to stay first, the name second, and nothing may be added
// without changing it.
ShopifyOrder map_order(const Order& order, std::string id) {
    return ShopifyOrder{.id = std::move(id),
                        .customer_id = order.customer_gid.value_or(std::string()),
                        .detail_list = {order.gid, order.name}};
}

// Accepts only the shape that `map_order` builds: two details, the first of which is a gid whose
// key is the order's id. An order mapped under some other id therefore has no name here.
std::optional<std::string> order_name(const ShopifyOrder& order) {
    if (order.detail_list.size() != 2 || order_key(order.detail_list[0]) != order.id)
        return std::nullopt;
    return order.detail_list[1];
}

OrderFacts order_facts(const ShopifyOrder& order,
                       std::span<const ShopifyFulfillment> fulfillments) {
    OrderFacts facts{.order_name = order_name(order)};
    // The latest fulfillment is the last.
    const auto linked =
        std::find_if(fulfillments.rbegin(), fulfillments.rend(), [](const ShopifyFulfillment& f) {
            // Only the first link of a fulfillment counts: an empty one makes the search go on to
            // the fulfillment before it.
            return !f.detail_list.empty() && !f.detail_list.front().empty();
        });
    if (linked != fulfillments.rend()) facts.tracking_url = linked->detail_list.front();
    // A search of its own, so link and number can come from different fulfillments. If the last
    // has only a number and the one before it has both, the result is the last one's number with
    // the earlier one's link.
    const auto numbered =
        std::find_if(fulfillments.rbegin(), fulfillments.rend(),
                     [](const ShopifyFulfillment& f) { return f.detail && !f.detail->empty(); });
    if (numbered != fulfillments.rend()) facts.tracking_number = numbered->detail;
    return facts;
}

std::vector<ShopifyFulfillment> map_fulfillments(const Order& order) {
    return map_fulfillments(order, order_key(order.gid));
}

// Keeps the order of `order.fulfillments`, on which `order_facts` depends when it takes the last
// as the latest. Without a display status the status is empty. Only the first tracking number is
// kept, but all the links.
std::vector<ShopifyFulfillment> map_fulfillments(const Order& order, const std::string& id) {
    std::vector<ShopifyFulfillment> out;
    out.reserve(order.fulfillments.size());
    for (const Fulfillment& f : order.fulfillments) {
        out.push_back(ShopifyFulfillment{
            .order_id = id,
            .status = f.display_status ? fulfillment_raw_status(*f.display_status) : std::string(),
            .detail = f.tracking_numbers.empty()
                          ? std::nullopt
                          : std::optional<std::string>(f.tracking_numbers.front()),
            .detail_list = f.tracking_urls});
    }
    return out;
}

namespace {

// A timestamp's place in time, read once: instants first, in time order, then
// other texts byte-wise.
struct TimeKey {
    std::optional<Instant> instant;
    // A view, so the text it was made from must outlive the key.
    std::string_view text;

    explicit TimeKey(std::string_view t) : instant(parse_instant(t)), text(t) {}

    // Compares instants, not spellings: 12:00:00+02:00 comes before 11:00:00Z of the same day.
    // Putting readable times before all other texts keeps the order consistent for sorting when
    // both kinds are mixed. Two spellings of one instant are equal, neither being less.
    bool operator<(const TimeKey& other) const {
        if (instant && other.instant) return *instant < *other.instant;
        if (instant || other.instant) return instant.has_value();
        return text < other.text;
    }
};

}  // namespace

// Parses both texts on every call. The sorts below keep a `TimeKey` per entry instead, so each
// text is parsed once.
bool earlier(std::string_view a, std::string_view b) { return TimeKey(a) < TimeKey(b); }

std::vector<ShopifyTracking> tracking_from_events(const Order& order) {
    return tracking_from_events(order, order_key(order.gid));
}

std::vector<ShopifyTracking> tracking_from_events(const Order& order, const std::string& id) {
    struct Entry {
        TimeKey at;
        // The padded key of the event's gid, which breaks ties in time by number: 9 comes before
        // 10, where unpadded text would put it after.
        std::string id;
        const FulfillmentEvent* event;
    };
    std::vector<Entry> entries;
    for (const Fulfillment& f : order.fulfillments)
        for (const FulfillmentEvent& e : f.events)
            entries.push_back({TimeKey(e.happened_at), order_key(e.gid), &e});
    // Stable, so that events with equal time and equal id keep the order they have in `order`.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        if (x.at < y.at) return true;
        if (y.at < x.at) return false;
        return x.id < y.id;
    });
    std::vector<ShopifyTracking> out;
    out.reserve(entries.size());
    // One record per event. Repeated statuses are not merged: two events in transit give two
    // records.
    for (const Entry& e : entries)
        out.push_back(ShopifyTracking{.order_id = id, .status = event_raw_status(e.event->status)});
    return out;
}

std::vector<ShopifyTracking> tracking_from_timestamps(const Order& order) {
    return tracking_from_timestamps(order, order_key(order.gid));
}

std::vector<ShopifyTracking> tracking_from_timestamps(const Order& order, const std::string& id) {
    struct Entry {
        TimeKey at;
        // Index into `stages`, and the first tie-breaker between equal times.
        std::size_t stage;
        std::size_t index;
    };
    constexpr std::string_view stages[] = {"label_created", "in_transit", "delivered"};
    std::vector<Entry> entries;
    entries.reserve(3 * order.fulfillments.size());
    for (const Fulfillment& f : order.fulfillments) {
        // The size before the insertion serves as a running number, unique per entry. A timestamp
        // that is not set adds no entry, so a fulfillment gives between zero and three.
        if (f.created_at) entries.push_back({TimeKey(*f.created_at), 0, entries.size()});
        if (f.in_transit_at) entries.push_back({TimeKey(*f.in_transit_at), 1, entries.size()});
        if (f.delivered_at) entries.push_back({TimeKey(*f.delivered_at), 2, entries.size()});
    }
    // A total order (file order last), so std::sort, which needs no buffer.
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        // At equal times the earlier stage goes first, so a parcel created and in transit at the
        // same second still reads "label_created", then "in_transit". Entries of different
        // fulfillments are interleaved by time.
        if (x.at < y.at) return true;
        if (y.at < x.at) return false;
        return x.stage != y.stage ? x.stage < y.stage : x.index < y.index;
    });
    std::vector<ShopifyTracking> out;
    out.reserve(entries.size());
    for (const Entry& e : entries)
        out.push_back(ShopifyTracking{.order_id = id, .status = std::string(stages[e.stage])});
    return out;
}

}  // namespace service::shopify
