// The mapping from Shopify's records to the library's, rule by rule.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <service/shipment_truth.hpp>
#include <service/shopify/mapping.hpp>
#include <service/shopify/store.hpp>

namespace {

using namespace service;
using namespace service::shopify;

// One expected chain from a Shopify enum value, through the lower-case status the library stores,
// to the label shown for it. The fixed tables hold string literals, while the rows that
// documented_rows builds point into the document text and its storage, so both of those must
// outlive the rows.
struct StatusCase {
    std::string_view shopify;
    std::string_view raw;
    std::string_view label;
};

// Every FulfillmentDisplayStatus value, plus ones Shopify may add later: an
// unknown value is lower-cased from A to Z inclusive, its neighbours '@', '[',
// '`' and '{' kept.
constexpr StatusCase fulfillment_cases[] = {
    {"DELIVERED", "delivered", "Delivered"},
    {"PICKED_UP", "delivered", "Delivered"},
    {"IN_TRANSIT", "in_transit", "In Transit"},
    {"OUT_FOR_DELIVERY", "in_transit", "In Transit"},
    {"ATTEMPTED_DELIVERY", "in_transit", "In Transit"},
    {"DELAYED", "in_transit", "In Transit"},
    {"CARRIER_PICKED_UP", "in_transit", "In Transit"},
    {"READY_FOR_PICKUP", "in_transit", "In Transit"},
    {"FULFILLED", "fulfilled", "Shipped"},
    {"MARKED_AS_FULFILLED", "fulfilled", "Shipped"},
    {"LABEL_PRINTED", "label_printed", "Pending"},
    {"LABEL_PURCHASED", "label_purchased", "Pending"},
    {"CONFIRMED", "confirmed", "Pending"},
    {"SUBMITTED", "submitted", "Pending"},
    {"CANCELED", "canceled", "Pending"},
    {"FAILURE", "failure", "Pending"},
    {"NOT_DELIVERED", "not_delivered", "Pending"},
    {"LABEL_VOIDED", "label_voided", "Pending"},
    {"RETURNED_TO_SENDER", "returned_to_sender", "Pending"},
    {"ZONE_X", "zone_x", "Pending"},
    {"@[`{", "@[`{", "Pending"},
    {"", "", "Pending"},
};

// Every FulfillmentEventStatus value, plus ones Shopify may add later
// (lower-cased A-Z, Z too).
constexpr StatusCase event_cases[] = {
    {"DELIVERED", "delivered", "Delivered"},
    {"PICKED_UP", "delivered", "Delivered"},
    {"IN_TRANSIT", "in_transit", "In Transit"},
    {"OUT_FOR_DELIVERY", "in_transit", "In Transit"},
    {"ATTEMPTED_DELIVERY", "in_transit", "In Transit"},
    {"DELAYED", "in_transit", "In Transit"},
    {"CARRIER_PICKED_UP", "in_transit", "In Transit"},
    {"READY_FOR_PICKUP", "in_transit", "In Transit"},
    {"LABEL_PURCHASED", "label_created", "Packing"},
    {"LABEL_PRINTED", "label_created", "Packing"},
    {"CONFIRMED", "label_created", "Packing"},
    {"FAILURE", "failure", "Unknown"},
    {"BUYER_ACTION_REQUIRED", "buyer_action_required", "Unknown"},
    {"In_Transit", "in_transit", "In Transit"},
    {"ZONE_X", "zone_x", "Unknown"},
};

// The label is computed from the status the function returned, not from the expected one in the
// table, so the two steps are tested as one chain. PICKED_UP, for instance, becomes "delivered"
// and then "Delivered".
TEST(FulfillmentStatus, EachDisplayStatusLeadsToItsLabel) {
    for (const StatusCase& c : fulfillment_cases) {
        SCOPED_TRACE(c.shopify);
        const std::string raw = fulfillment_raw_status(c.shopify);
        EXPECT_EQ(raw, c.raw);
        // The label function takes a span of fulfillments, so a single one is passed as a span of
        // length 1 over a named object, which has to live until the call is done.
        const ShopifyFulfillment f{.order_id = "o", .status = raw, .detail = {}, .detail_list = {}};
        // The function returns an optional, and an empty one would compare unequal to each label
        // here. A fulfillment with an empty status still counts as a fulfillment and gives
        // "Pending".
        EXPECT_EQ(fulfillment_status_label(std::span(&f, 1)), std::string(c.label));
    }
}

// Same chain for tracking events, whose label function takes one record and returns a plain
// string. The fallback differs from that of fulfillments: an unknown value such as ZONE_X ends as
// "Unknown", not "Pending".
TEST(TrackingStatus, EachEventStatusLeadsToItsLabel) {
    for (const StatusCase& c : event_cases) {
        SCOPED_TRACE(c.shopify);
        const std::string raw = event_raw_status(c.shopify);
        EXPECT_EQ(raw, c.raw);
        EXPECT_EQ(tracking_status_label({.order_id = "o", .status = raw}), c.label);
    }
}

// Ties the exposed tables to the functions that do the mapping, so a row cannot say one thing
// while the function returns another. Two rows with the same Shopify value and different statuses
// would fail here too, since the function can return only one of them.
TEST(StatusTables, EveryRowIsMappedThroughItsFunction) {
    for (const StatusRow& row : fulfillment_status_table()) {
        SCOPED_TRACE(row.shopify);
        EXPECT_EQ(fulfillment_raw_status(row.shopify), row.raw);
    }
    for (const StatusRow& row : event_status_table()) {
        SCOPED_TRACE(row.shopify);
        EXPECT_EQ(event_raw_status(row.shopify), row.raw);
    }
}

// The rows of the table in `markdown` whose header row starts with
// `header`: each row's first cell is a list of `VALUE`s, the second the
// `raw` status and the third the "Label"; rows of another shape (anything
// else, null) are left out.
std::vector<StatusCase> documented_rows(std::string_view markdown, std::string_view header,
                                        std::vector<std::string>& storage) {
    std::vector<StatusCase> rows;
    std::size_t at = markdown.find(header);
    // A renamed or missing header gives an empty result rather than an error; the caller then sees
    // it as a row count that does not match the code's table.
    if (at == std::string_view::npos) return rows;
    // Each backticked or quoted text of a cell.
    const auto texts = [](std::string_view cell, char quote) {
        std::vector<std::string_view> found;
        // Quotes are taken in pairs: in "`A`, `B`" the first pair yields A, and the search goes on
        // behind it and yields B. A last quote without a partner ends the search and yields
        // nothing.
        for (std::size_t open = cell.find(quote); open != std::string_view::npos;
             open = cell.find(quote, open)) {
            const std::size_t close = cell.find(quote, open + 1);
            if (close == std::string_view::npos) break;
            found.push_back(cell.substr(open + 1, close - open - 1));
            // Stepping past the closing quote keeps it from being read as the opening quote of the
            // next text, which would return the separators between values.
            open = close + 1;
        }
        return found;
    };
    // The rows keep views of these strings, and a reallocation could leave those views dangling,
    // above all for short strings stored inside the string object. The calls that share one
    // storage must therefore add no more than 256 values in total; a repeated reserve of the same
    // size changes nothing.
    storage.reserve(256);
    // Starts on the line after the header and ends the table at the first line that does not begin
    // with a pipe, so a later table in the document is not read.
    for (at = markdown.find('\n', at) + 1; at < markdown.size() && markdown[at] == '|';
         at = markdown.find('\n', at) + 1) {
        // On a last line without a newline the length comes out larger than what is left, and
        // substr cuts it to the end of the text.
        const std::string_view line = markdown.substr(at, markdown.find('\n', at) - at);
        std::vector<std::string_view> cells;
        // Starting at 1 skips the leading pipe, and a cell counts only once a closing pipe is
        // found. The line "| A | B |" gives the two cells " A " and " B ", and text after the last
        // pipe is dropped.
        for (std::size_t start = 1; start < line.size();) {
            const std::size_t end = line.find('|', start);
            if (end == std::string_view::npos) break;
            cells.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        if (cells.size() != 3 || cells[0].find("anything else") != std::string_view::npos) continue;
        const auto raw = texts(cells[1], '`');
        const auto label = texts(cells[2], '"');
        // Exactly one status and one label are needed to form a row. This also drops a separator
        // line such as "|---|---|---|", which has three cells but no quoted text.
        if (raw.size() != 1 || label.size() != 1) continue;
        // One line of the document may list several Shopify values; each becomes a row of its own
        // with the same status and label, which matches the code's tables with their one value per
        // row.
        for (const std::string_view value : texts(cells[0], '`')) {
            storage.emplace_back(value);
            // Only the Shopify value is viewed through storage; the status and the label are views
            // into the markdown text itself.
            rows.push_back({storage.back(), raw[0], label[0]});
        }
    }
    return rows;
}

// docs/shopify.md shows both tables; they say what the code does, row for row.
TEST(StatusTables, TheDocsShowTheCodesTables) {
    // SERVICE_DOCS_DIR has to be a string literal, because it is joined to the file name by
    // literal concatenation.
    std::ifstream in(SERVICE_DOCS_DIR "/shopify.md", std::ios::binary);
    ASSERT_TRUE(in) << SERVICE_DOCS_DIR "/shopify.md";
    const std::string markdown{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> storage;
    // Brings both tables into one shape. The two label functions have different signatures, so
    // each is wrapped in a lambda without captures, which converts to the plain function pointer
    // used here.
    struct Table {
        const char* header;
        std::span<const StatusRow> rows;
        std::string (*label)(std::string_view raw);
    };
    const Table tables[] = {
        {"| Shopify `displayStatus` |", fulfillment_status_table(),
         [](std::string_view raw) {
             const ShopifyFulfillment f{.order_id = "o", .status = std::string(raw)};
             // A missing label becomes an empty text, so it shows as a mismatch against the
             // documented label instead of throwing.
             return fulfillment_status_label(std::span(&f, 1)).value_or("");
         }},
        {"| Shopify `FulfillmentEventStatus` |", event_status_table(),
         [](std::string_view raw) {
             return tracking_status_label({.order_id = "o", .status = std::string(raw)});
         }},
    };
    for (const Table& table : tables) {
        SCOPED_TRACE(table.header);
        const std::vector<StatusCase> documented = documented_rows(markdown, table.header, storage);
        // The lookup below finds documented values that the code lacks; this count finds code rows
        // that the document lacks, provided no value is listed twice. It stops the test, as
        // comparing rows of tables of different size would only add noise.
        ASSERT_EQ(documented.size(), table.rows.size());
        for (const StatusCase& row : documented) {
            SCOPED_TRACE(row.shopify);
            // Rows are matched by their Shopify value and not by position, so the document may
            // order and group them in its own way.
            const auto code =
                std::find_if(table.rows.begin(), table.rows.end(),
                             [&](const StatusRow& r) { return r.shopify == row.shopify; });
            // Has to be an ASSERT, since the iterator is dereferenced right after it.
            ASSERT_NE(code, table.rows.end());
            EXPECT_EQ(code->raw, row.raw);
            // The label is worked out from the documented status, so the second and third columns
            // of the document are also checked against each other.
            EXPECT_EQ(table.label(row.raw), row.label);
        }
    }
}

// Keys are compared as text, so the number is padded with zeros to 20 digits, the length of the
// largest unsigned 64-bit value. Without padding "9000000000" would sort after "5123456789012",
// because 9 is greater than 5; padded, it starts with ten zeros and sorts before it. An id that
// does not fit the pattern is returned unchanged.
TEST(OrderKey, SortsAsShopifysNumericIds) {
    struct Case {
        std::string_view gid;
        std::string_view key;
    };
    constexpr Case cases[] = {
        {"gid://shopify/Order/9000000000", "00000000009000000000"},
        {"gid://shopify/Order/5123456789012", "00000005123456789012"},
        {"gid://shopify/Order/1", "00000000000000000001"},
        {"gid://shopify/Order/18446744073709551615", "18446744073709551615"},
        // Not a numeric tail of at most 20 digits: kept as it is.
        {"gid://shopify/Order/123456789012345678901", "gid://shopify/Order/123456789012345678901"},
        {"gid://shopify/Order/12a", "gid://shopify/Order/12a"},
        {"gid://shopify/Order/", "gid://shopify/Order/"},
        {"12345", "12345"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gid);
        EXPECT_EQ(order_key(c.gid), c.key);
    }
}

// Going back means dropping the padding and putting the gid prefix in front. The form is strict: a
// text of 19 digits, or one of 20 characters ending in x, gives no gid, and neither does the short
// "12345".
TEST(OrderKey, OrderGidInvertsIt) {
    struct Case {
        std::string_view order_id;
        std::optional<std::string_view> gid;
    };
    constexpr Case cases[] = {
        {"00000000009000000000", "gid://shopify/Order/9000000000"},
        {"18446744073709551615", "gid://shopify/Order/18446744073709551615"},
        // An id that order_key kept as a gid is asked for as it is.
        {"gid://shopify/Order/12a", "gid://shopify/Order/12a"},
        // No order has id 0, and other texts name no Shopify order.
        {"00000000000000000000", std::nullopt},
        {"0000000000000000001", std::nullopt},
        {"0000000000000000000x", std::nullopt},
        {"12345", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order_id);
        const std::optional<std::string> gid = order_gid(c.order_id);
        EXPECT_EQ(gid, c.gid ? std::optional<std::string>(*c.gid) : std::nullopt);
        // The length of 20 picks out the padded keys, for which the round trip must give back the
        // very same text. Gids that were kept as they are have another length and are left out.
        if (gid && c.order_id.size() == 20) {
            EXPECT_EQ(order_key(*gid), c.order_id);
        }
    }
}

// Shows why the key is padded: the customer has two orders whose ids differ in length, and the
// normalizer must choose the one with the larger number, although its plain digits sort first as
// text.
TEST(OrderKey, TheNormalizerPicksTheThirteenDigitOrder) {
    Store store;
    const Order older{
        .gid = "gid://shopify/Order/9000000000",
        .name = "#1001",
        .customer_gid = "gid://shopify/Customer/1",
        .fulfillments = {{.gid = "gid://shopify/Fulfillment/1", .display_status = "DELIVERED"}}};
    const Order newer{
        .gid = "gid://shopify/Order/5123456789012",
        .name = "#2001",
        .customer_gid = "gid://shopify/Customer/1",
        .fulfillments = {{.gid = "gid://shopify/Fulfillment/2", .display_status = "IN_TRANSIT"}}};
    // The newer order is added first on purpose. An implementation that simply took the last one
    // added would pick the delivered order and fail.
    add_order(store, newer, TrackingFrom::timestamps);
    add_order(store, older, TrackingFrom::timestamps);
    const ShipmentTruth truth = normalize_shipment_truth(store.source, "gid://shopify/Customer/1");
    // Only the chosen order's fulfillment counts, hence "In Transit" and not "Delivered". Tracking
    // is taken from timestamps and neither order has any, so the tracking status stays empty.
    EXPECT_EQ(truth, (ShipmentTruth{.order_id = "00000005123456789012",
                                    .fulfillment_status = "In Transit",
                                    .tracking_status = std::nullopt}));
}

// Both records are built from the same customer. The match keys are the email, phone and username,
// in that order, with absent ones left out. A username that is present but empty still becomes a
// key, and spaces around a username are kept, so absent and empty must not be treated alike. The
// digits at the end of the gid fill profile_detail_4.
TEST(CustomerMapping, FillsLinkerRecordAndProfile) {
    struct Case {
        std::string_view name;
        Customer customer;
        ShopifyCustomer linked;
        ShopifyCustomerProfile profile;
    };
    const Case cases[] = {
        {"every field",
         {.gid = "gid://shopify/Customer/6543210987654",
          .display_name = "Alice Liddell",
          .email = "alice@example.com",
          .phone = "+16135550101",
          .created_at = "2024-01-02T03:04:05Z",
          .discord_username = " Alice#01 "},
         {.id = "gid://shopify/Customer/6543210987654",
          .detail = "Alice Liddell",
          .discord_username = " Alice#01 "},
         {.profile_detail_1 = "gid://shopify/Customer/6543210987654",
          .profile_detail_2 = "alice@example.com",
          .profile_detail_3 = "Alice Liddell",
          .profile_detail_4 = "6543210987654",
          .profile_detail_5 = "2024-01-02T03:04:05Z",
          .profile_detail_6 = "+16135550101",
          .profile_detail_7 = " Alice#01 ",
          .match_keys = {"alice@example.com", "+16135550101", " Alice#01 "}}},
        {"only the required fields",
         {.gid = "gid://shopify/Customer/7", .display_name = "Bob"},
         {.id = "gid://shopify/Customer/7", .detail = "Bob", .discord_username = std::nullopt},
         {.profile_detail_1 = "gid://shopify/Customer/7",
          .profile_detail_3 = "Bob",
          .profile_detail_4 = "7",
          .match_keys = {}}},
        {"phone and an empty username",
         {.gid = "gid://shopify/Customer/8",
          .display_name = "",
          .phone = "+4420",
          .discord_username = ""},
         {.id = "gid://shopify/Customer/8", .detail = "", .discord_username = ""},
         {.profile_detail_1 = "gid://shopify/Customer/8",
          .profile_detail_4 = "8",
          .profile_detail_6 = "+4420",
          .profile_detail_7 = "",
          .match_keys = {"+4420", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map_customer(c.customer), c.linked);
        EXPECT_EQ(map_profile(c.customer), c.profile);
    }
}

// The name has no field of its own in the mapped order: it travels in detail_list behind the gid,
// and order_name reads it back from there. Changing the layout of that list therefore means
// changing both sides.
TEST(OrderMapping, CarriesGidNameAndTracking) {
    const Order order{
        .gid = "gid://shopify/Order/5123456789012",
        .name = "#1001",
        .customer_gid = "gid://shopify/Customer/1",
        .fulfillments = {
            {.gid = "gid://shopify/Fulfillment/1",
             .display_status = "LABEL_PRINTED",
             .tracking_numbers = {"1Z999", "1Z998"},
             .tracking_urls = {"https://track.example/1Z999", "https://track.example/1Z998"}},
            {.gid = "gid://shopify/Fulfillment/2", .display_status = std::nullopt},
        }};
    const ShopifyOrder mapped = map_order(order);
    EXPECT_EQ(mapped,
              (ShopifyOrder{.id = "00000005123456789012",
                            .customer_id = "gid://shopify/Customer/1",
                            .detail_list = {"gid://shopify/Order/5123456789012", "#1001"}}));
    EXPECT_EQ(order_name(mapped), "#1001");
    struct NameCase {
        std::string_view name;
        ShopifyOrder order;
    };
    // Two entries in the list are not enough for a name: the first must be the gid that belongs to
    // the order's own id. In the last case gid 1 would give a key ending in 1, not the id ending
    // in 9012, so "#1" is refused.
    const NameCase unnamed[] = {
        {"no details", {.id = "x", .customer_id = "", .detail_list = {}}},
        {"other details", {.id = "o1", .customer_id = "", .detail_list = {"note", "gift"}}},
        {"another order's gid",
         {.id = "00000005123456789012",
          .customer_id = "",
          .detail_list = {"gid://shopify/Order/1", "#1"}}},
    };
    for (const NameCase& c : unnamed) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(order_name(c.order), std::nullopt);
    }
    // Only the first tracking number is carried, as detail, while all the links are kept in
    // detail_list. A fulfillment without a display status is not dropped; it is mapped with an
    // empty status.
    EXPECT_EQ(map_fulfillments(order),
              (std::vector<ShopifyFulfillment>{
                  {.order_id = "00000005123456789012",
                   .status = "label_printed",
                   .detail = "1Z999",
                   .detail_list = {"https://track.example/1Z999", "https://track.example/1Z998"}},
                  {.order_id = "00000005123456789012",
                   .status = "",
                   .detail = std::nullopt,
                   .detail_list = {}}}));
    // An order without a customer gets an empty customer id.
    EXPECT_EQ(map_order(Order{.gid = "gid://shopify/Order/3", .name = "#3"}).customer_id, "");
}

// The facts of a mapped order read back its name, and its tracking link and
// number each from the latest fulfillment that has one (its first).
TEST(OrderMapping, FactsReadBackNameAndLatestTracking) {
    struct Case {
        std::string_view name;
        std::vector<Fulfillment> fulfillments;
        std::optional<std::string> url;
        std::optional<std::string> number;
    };
    // Link and number are searched for separately, from the last fulfillment back to the first.
    // With four fulfillments, the delivered one has neither, the third gives NUMBER and the second
    // gives LINK. Only the first entry of a fulfillment's list counts: if it is empty, the search
    // moves to an earlier fulfillment and does not try the second entry, which is why KEPT wins.
    const Case cases[] = {
        {"no fulfillment", {}, std::nullopt, std::nullopt},
        {"no tracking info", {{.display_status = "FULFILLED"}}, std::nullopt, std::nullopt},
        {"first of several",
         {{.tracking_numbers = {"1Z1", "1Z2"},
           .tracking_urls = {"https://track.example/1Z1", "https://track.example/1Z2"}}},
         "https://track.example/1Z1",
         "1Z1"},
        {"each from the latest that has it",
         {{.tracking_numbers = {"OLD"}, .tracking_urls = {"https://track.example/OLD"}},
          {.tracking_urls = {"https://track.example/LINK"}},
          {.tracking_numbers = {"NUMBER"}},
          {.display_status = "DELIVERED"}},
         "https://track.example/LINK",
         "NUMBER"},
        {"empty texts are none",
         {{.tracking_numbers = {"KEPT"}, .tracking_urls = {"https://track.example/KEPT"}},
          {.tracking_numbers = {""}, .tracking_urls = {"", "https://track.example/second"}}},
         "https://track.example/KEPT",
         "KEPT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Order order{
            .gid = "gid://shopify/Order/7", .name = "#7", .fulfillments = c.fulfillments};
        // The facts are read from the mapped records and not from the Shopify order, so this also
        // fails if the mapping stops carrying something the facts need.
        EXPECT_EQ(
            order_facts(map_order(order), map_fulfillments(order)),
            (OrderFacts{.order_name = "#7", .tracking_url = c.url, .tracking_number = c.number}));
    }
    // An order of another shape has no name, and its fulfillments still tell.
    const ShopifyFulfillment carried{
        .order_id = "o1", .status = "fulfilled", .detail = "N", .detail_list = {"U"}};
    EXPECT_EQ(
        order_facts({.id = "o1"}, std::span(&carried, 1)),
        (OrderFacts{.order_name = std::nullopt, .tracking_url = "U", .tracking_number = "N"}));
}

// Reduces tracking records to their statuses in the order given, so that the tests below can
// compare whole sequences. It also checks that each record carries the padded key of order 42, so
// the orders passed through it must have that id.
std::vector<std::string> statuses(const std::vector<ShopifyTracking>& tracking) {
    std::vector<std::string> out;
    for (const auto& t : tracking) {
        EXPECT_EQ(t.order_id, "00000000000000000042");
        out.push_back(t.status);
    }
    return out;
}

TEST(TrackingMapping, EventsOfAllFulfillmentsOldestFirst) {
    const Order order{
        .gid = "gid://shopify/Order/42",
        .fulfillments = {
            {.gid = "gid://shopify/Fulfillment/1",
             .events = {{"gid://shopify/FulfillmentEvent/30", "DELIVERED", "2024-03-05T10:00:00Z"},
                        {"gid://shopify/FulfillmentEvent/10", "CONFIRMED",
                         "2024-03-01T10:00:00Z"}}},
            {.gid = "gid://shopify/Fulfillment/2",
             // Same instant as event 30, written with an offset; the larger
             // numeric id (100 > 30, though "100" < "30" as text) goes last.
             .events = {{"gid://shopify/FulfillmentEvent/100", "IN_TRANSIT",
                         "2024-03-05T12:00:00+02:00"},
                        {"gid://shopify/FulfillmentEvent/20", "OUT_FOR_DELIVERY",
                         "2024-03-04T23:59:59.5Z"}}},
        }};
    // Sorted by instant, the events are 10, 20, 30 and 100: 12:00 at +02:00 equals 10:00Z, which
    // ties the last two. OUT_FOR_DELIVERY is stored as "in_transit", so that status appears twice.
    EXPECT_EQ(statuses(tracking_from_events(order)),
              (std::vector<std::string>{"label_created", "in_transit", "delivered", "in_transit"}));
    // The order has events but no timestamps; each way of building the tracking reads only its own
    // source and does not fall back to the other.
    EXPECT_TRUE(tracking_from_timestamps(order).empty());
}

// Each timestamp that is set yields one record: created_at gives "label_created", in_transit_at
// "in_transit" and delivered_at "delivered". Records of all fulfillments are sorted together, not
// one fulfillment after another.
TEST(TrackingMapping, TimestampsMergedAcrossFulfillments) {
    const Order order{.gid = "gid://shopify/Order/42",
                      .fulfillments = {
                          {.gid = "gid://shopify/Fulfillment/1",
                           .created_at = "2024-03-01T10:00:00Z",
                           .in_transit_at = "2024-03-04T10:00:00Z",
                           .delivered_at = "2024-03-06T10:00:00Z"},
                          {.gid = "gid://shopify/Fulfillment/2",
                           .created_at = "2024-03-02T10:00:00Z",
                           .in_transit_at = "2024-03-07T10:00:00Z"},
                          {.gid = "gid://shopify/Fulfillment/3", .created_at = std::nullopt},
                      }};
    // The days run 1, 2, 4, 6 and 7 March, so the second fulfillment's transit comes after the
    // first one's delivery. The third fulfillment has no timestamps and adds nothing.
    EXPECT_EQ(statuses(tracking_from_timestamps(order)),
              (std::vector<std::string>{"label_created", "label_created", "in_transit", "delivered",
                                        "in_transit"}));
    // A fulfillment labelled, shipped and delivered in the same second ends delivered.
    const Order same{.gid = "gid://shopify/Order/42",
                     .fulfillments = {{.gid = "gid://shopify/Fulfillment/1",
                                       .created_at = "2024-03-01T10:00:00Z",
                                       .in_transit_at = "2024-03-01T10:00:00Z",
                                       .delivered_at = "2024-03-01T10:00:00Z"}}};
    // With equal times the sort cannot decide, so the natural order of the three stages has to be
    // kept.
    EXPECT_EQ(statuses(tracking_from_timestamps(same)),
              (std::vector<std::string>{"label_created", "in_transit", "delivered"}));
}

// The comparison is strict: equal instants give false both ways round, as a sort needs. Offsets
// are applied first, so 09:00 at -02:00 is 11:00Z and not earlier than 10:00Z. A text that is no
// valid timestamp, including one with month 13, goes after a valid one.
TEST(Timestamps, ComparedAsInstants) {
    struct Case {
        std::string_view a;
        std::string_view b;
        // False means later or equal, so equality is shown by a pair of cases with the sides
        // swapped.
        bool a_first;
    };
    constexpr Case cases[] = {
        {"2024-03-05T10:00:00Z", "2024-03-05T10:00:01Z", true},
        {"2024-03-05T10:00:00.5Z", "2024-03-05T10:00:00Z", false},
        {"2024-03-05T10:00:00Z", "2024-03-05T10:00:00.000001Z", true},
        {"2024-03-05T12:00:00+02:00", "2024-03-05T10:00:00Z", false},
        {"2024-03-05T10:00:00Z", "2024-03-05T12:00:00+02:00", false},
        {"2024-03-05T09:00:00-02:00", "2024-03-05T10:00:00Z", false},
        {"1999-12-31T23:59:59Z", "2000-01-01T00:00:00Z", true},
        {"2024-03-05T10:00:00Z", "not a date", true},
        {"not a date", "2024-03-05T10:00:00Z", false},
        {"2024-03-05", "2024-03-06", true},
        {"2024-13-05T10:00:00Z", "2024-03-05T10:00:00Z", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        EXPECT_EQ(earlier(c.a, c.b), c.a_first);
    }
}

}  // namespace
