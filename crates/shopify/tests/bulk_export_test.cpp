// The bulk-export reader: a hand-written export read into whole records, the
// library's verdicts on it, and a table of malformed exports.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <service/customer_linker.hpp>
#include <service/shipment_truth.hpp>
#include <service/shopify/bulk_export.hpp>

namespace {

using namespace service;
using namespace service::shopify;

// The BulkExportFixture tests share this path but no state: each reads the file into a Store of
// its own. A change to one line of the fixture can therefore break several of them at once, as
// customers, orders, fulfillments and tracking are all checked against the same data.
const std::filesystem::path fixture = std::filesystem::path(SHOPIFY_TEST_DATA) / "store.jsonl";

// Goes through the stream overload, so no file is needed. With `options` left out the default
// mapping applies, whose metafield is custom.discord_username. An ExportError is not caught here
// but passes to the caller, which the error tests rely on.
Store read_text(const std::string& text, const MappingOptions& options = {}) {
    std::istringstream in(text);
    return read_bulk_export(in, options);
}

ShopifyOrder order(std::string_view key, std::string_view customer, std::string_view number,
                   std::string_view name) {
    return {.id = std::string(key),
            .customer_id = "gid://shopify/Customer/" + std::string(customer),
            .detail_list = {"gid://shopify/Order/" + std::string(number), std::string(name)}};
}

// Builds the expected tracking of one order, one record per status in the order given. That order
// matters, since vectors compare element by element.
std::vector<ShopifyTracking> tracking(std::string_view key,
                                      std::initializer_list<std::string_view> statuses) {
    std::vector<ShopifyTracking> out;
    out.reserve(statuses.size());
    for (std::string_view s : statuses)
        out.push_back({.order_id = std::string(key), .status = std::string(s)});
    return out;
}

// Store keys of the fixture's orders: the number at the end of the gid, padded with zeros to 20
// digits. Padding makes text order agree with number order. Unpadded, "9000000000" sorts after
// "5123456789012" although it is the smaller number; padded, 00000000009000000000 comes first.
constexpr std::string_view alice_old = "00000000009000000000";
constexpr std::string_view alice_new = "00000005123456789012";
constexpr std::string_view bob_old = "00000000008999999999";
constexpr std::string_view bob_new = "00000005123456789013";
constexpr std::string_view carol = "00000005200000000001";
constexpr std::string_view dan = "00000005200000000002";
constexpr std::string_view guest = "00000005300000000001";

// One customer line feeds two records: a short one in `customers`, which the linker takes, and a
// profile in `source`, which the profile lookup searches. Both are compared whole, so an extra,
// missing or reordered customer fails the test too.
TEST(BulkExportFixture, Customers) {
    const Store store = read_bulk_export(fixture);

    EXPECT_EQ(
        store.customers,
        (std::vector<ShopifyCustomer>{
            {.id = "gid://shopify/Customer/1001",
             .detail = "Alice Liddell",
             .discord_username = "alice"},
            {.id = "gid://shopify/Customer/1002",
             .detail = "Bob Stone",
             .discord_username = std::nullopt},
            {.id = "gid://shopify/Customer/1003",
             .detail = "Carol Reed",
             .discord_username = std::nullopt},
            {.id = "gid://shopify/Customer/1004", .detail = "Dan Ng", .discord_username = "dan_ng"},
        }));

    EXPECT_EQ(store.source.customer_profiles,
              (std::vector<ShopifyCustomerProfile>{
                  {.profile_detail_1 = "gid://shopify/Customer/1001",
                   .profile_detail_2 = "alice@example.com",
                   .profile_detail_3 = "Alice Liddell",
                   .profile_detail_4 = "1001",
                   .profile_detail_5 = "2023-05-01T09:00:00Z",
                   .profile_detail_6 = "+16135550101",
                   .profile_detail_7 = "alice",
                   .match_keys = {"alice@example.com", "+16135550101", "alice"}},
                  {.profile_detail_1 = "gid://shopify/Customer/1002",
                   .profile_detail_2 = "bob@example.com",
                   .profile_detail_3 = "Bob Stone",
                   .profile_detail_4 = "1002",
                   .profile_detail_5 = "2023-06-01T09:00:00Z",
                   .profile_detail_6 = std::nullopt,
                   .profile_detail_7 = std::nullopt,
                   .match_keys = {"bob@example.com"}},
                  {.profile_detail_1 = "gid://shopify/Customer/1003",
                   .profile_detail_2 = std::nullopt,
                   .profile_detail_3 = "Carol Reed",
                   .profile_detail_4 = "1003",
                   .profile_detail_5 = "2024-01-10T09:00:00Z",
                   .profile_detail_6 = "+442079460000",
                   .profile_detail_7 = std::nullopt,
                   .match_keys = {"+442079460000"}},
                  {.profile_detail_1 = "gid://shopify/Customer/1004",
                   .profile_detail_2 = "DAN@example.com",
                   .profile_detail_3 = "Dan Ng",
                   .profile_detail_4 = "1004",
                   .profile_detail_5 = "2024-02-01T09:00:00Z",
                   .profile_detail_6 = std::nullopt,
                   .profile_detail_7 = "dan_ng",
                   .match_keys = {"DAN@example.com", "dan_ng"}},
              }));
}

// Bob's newer order stands before his older one in the expected list, so a reader that sorted
// orders by key or number would fail here. Choosing the current order is left to the verdict, not
// done while reading.
TEST(BulkExportFixture, Orders) {
    const Store store = read_bulk_export(fixture);
    // File order within each customer; the guest order is filed nowhere.
    EXPECT_EQ(store.source.orders_by_customer,
              (OrdersByCustomer{
                  {"gid://shopify/Customer/1001",
                   {order(alice_old, "1001", "9000000000", "#1001"),
                    order(alice_new, "1001", "5123456789012", "#2001")}},
                  {"gid://shopify/Customer/1002",
                   {order(bob_new, "1002", "5123456789013", "#2002"),
                    order(bob_old, "1002", "8999999999", "#1000")}},
                  {"gid://shopify/Customer/1003", {order(carol, "1003", "5200000000001", "#2003")}},
                  {"gid://shopify/Customer/1004", {order(dan, "1004", "5200000000002", "#2004")}},
              }));
}

// Fulfillments are keyed by order, not by customer, so the guest order has an entry here although
// no customer lists it. The whole map is compared, which also proves that Carol's order, having no
// fulfillments, gets no key at all rather than an empty list.
TEST(BulkExportFixture, Fulfillments) {
    const Store store = read_bulk_export(fixture);
    // Dan's order holds every display status not used elsewhere.
    constexpr std::string_view dan_statuses[] = {
        "delivered",  "in_transit", "in_transit",    "in_transit",      "in_transit",
        "in_transit", "fulfilled",  "fulfilled",     "label_purchased", "confirmed",
        "submitted",  "failure",    "not_delivered", "label_voided"};
    // The 14 expected records differ in status alone; none has a tracking number or a URL. Several
    // display statuses share one stored status, which is why "in_transit" stands five times and
    // "fulfilled" twice.
    std::vector<ShopifyFulfillment> dan_fulfillments;
    dan_fulfillments.reserve(std::size(dan_statuses));
    for (std::string_view s : dan_statuses)
        dan_fulfillments.push_back({.order_id = std::string(dan),
                                    .status = std::string(s),
                                    .detail = std::nullopt,
                                    .detail_list = {}});
    // A parcel with two tracking entries stays one fulfillment: in Alice's newer order `detail`
    // holds the single number 1Z701 while `detail_list` holds both URLs. Without tracking entries
    // `detail` is absent, not an empty text.
    EXPECT_EQ(store.source.fulfillments_by_order,
              (FulfillmentsByOrder{
                  {std::string(alice_old),
                   {{.order_id = std::string(alice_old),
                     .status = "delivered",
                     .detail = "1Z001",
                     .detail_list = {"https://track.example/1Z001"}}}},
                  {std::string(alice_new),
                   {{.order_id = std::string(alice_new),
                     .status = "in_transit",
                     .detail = "1Z701",
                     .detail_list = {"https://track.example/1Z701", "https://track.example/1Z702"}},
                    {.order_id = std::string(alice_new),
                     .status = "delivered",
                     .detail = std::nullopt,
                     .detail_list = {}}}},
                  {std::string(bob_new),
                   {{.order_id = std::string(bob_new),
                     .status = "canceled",
                     .detail = std::nullopt,
                     .detail_list = {}},
                    {.order_id = std::string(bob_new),
                     .status = "label_printed",
                     .detail = std::nullopt,
                     .detail_list = {}}}},
                  {std::string(bob_old),
                   {{.order_id = std::string(bob_old),
                     .status = "delivered",
                     .detail = std::nullopt,
                     .detail_list = {}}}},
                  {std::string(dan), dan_fulfillments},
                  {std::string(guest),
                   {{.order_id = std::string(guest),
                     .status = "fulfilled",
                     .detail = std::nullopt,
                     .detail_list = {}}}},
              }));
}

// Tracking records come from the timestamps of fulfillments, not from their display status, and
// are ordered by time across all fulfillments of an order.
TEST(BulkExportFixture, Tracking) {
    const Store store = read_bulk_export(fixture);
    // Dan's 14 fulfillments give one "label_created" each. Inserting at index 3 puts "delivered"
    // behind the first three labels, and "in_transit" is added at the end, so 16 records are
    // expected.
    std::vector<std::string_view> dan_tracking(14, "label_created");
    dan_tracking.insert(dan_tracking.begin() + 3, "delivered");  // 04-03, after its own label
    dan_tracking.emplace_back("in_transit");                     // 04-20, the latest
    std::vector<ShopifyTracking> dan_records;
    dan_records.reserve(dan_tracking.size());
    for (std::string_view s : dan_tracking)
        dan_records.push_back({.order_id = std::string(dan), .status = std::string(s)});
    // The last record need not be the most advanced one: Alice's newer order ends with
    // "in_transit" after a "delivered", because her other parcel moved later. Bob's cancelled
    // fulfillment still gives its "label_created". Carol's order has no key, as it has no
    // fulfillments to take times from.
    EXPECT_EQ(store.source.tracking_by_order,
              (TrackingByOrder{
                  {std::string(alice_old),
                   tracking(alice_old, {"label_created", "in_transit", "delivered"})},
                  // Timestamps of two fulfillments interleaved.
                  {std::string(alice_new),
                   tracking(alice_new, {"label_created", "label_created", "in_transit", "delivered",
                                        "in_transit"})},
                  {std::string(bob_new), tracking(bob_new, {"label_created", "label_created"})},
                  {std::string(bob_old), tracking(bob_old, {"label_created", "delivered"})},
                  {std::string(dan), dan_records},
                  {std::string(guest), tracking(guest, {"label_created"})},
              }));
}

// Runs the records through `normalize_shipment_truth`, to show that what the reader stores is in
// the form the verdict code expects: padded keys, lower-case statuses and tracking in time order.
TEST(BulkExportFixture, Verdicts) {
    const Store store = read_bulk_export(fixture);
    // `truth` holds the key of the current order and two optional texts. An absent value means
    // there was nothing to judge, which differs from "Pending".
    struct Case {
        std::string_view customer;
        ShipmentTruth truth;
    };
    // Position in the list cannot pass for recency: Alice's current order is last in hers and
    // Bob's is first in his, so taking the first or the last order would fail one of the two.
    // Carol has an order without fulfillments, so the key alone is known. Customer 9999 is not in
    // the store, which gives three absent values and no error.
    const Case cases[] = {
        // The 13-digit order is the current one, not the 10-digit one that
        // sorts last as a gid; one parcel delivered, the other still moving.
        {"gid://shopify/Customer/1001", {std::string(alice_new), "Delivered", "In Transit"}},
        // Cancelled and label printed; the older delivered order is not current.
        {"gid://shopify/Customer/1002", {std::string(bob_new), "Pending", "Packing"}},
        {"gid://shopify/Customer/1003", {std::string(carol), std::nullopt, std::nullopt}},
        {"gid://shopify/Customer/1004", {std::string(dan), "Delivered", "In Transit"}},
        {"gid://shopify/Customer/9999", {std::nullopt, std::nullopt, std::nullopt}},
    };
    // The trace adds the customer's gid to a failure message. As EXPECT_EQ does not stop the test,
    // one wrong verdict does not hide the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.customer);
        EXPECT_EQ(normalize_shipment_truth(store.source, c.customer), c.truth);
    }
}

// Links recipients to the customers the reader found. The Discord names differ from the stored
// ones in case and outer whitespace on purpose: " Alice\t" must find "alice" and "DAN_NG" must
// find "dan_ng".
TEST(BulkExportFixture, LinkerAndProfiles) {
    const Store store = read_bulk_export(fixture);
    Recipient alice{.user_id = "u1", .discord_username = " Alice\t", .recipient_id = "r1"};
    Recipient dan_ng{.user_id = "u2", .discord_username = "DAN_NG", .recipient_id = "r2"};
    Recipient carol_r{.user_id = "u3", .discord_username = "carol", .recipient_id = "r3"};
    const std::vector<Recipient> recipients{alice, dan_ng, carol_r};
    const auto linked = link_recipients(recipients, store.customers);
    // Results are checked by position, in the order of `recipients`, so the size is asserted
    // first; indexing a shorter vector would be undefined behaviour. "carol" stays unlinked
    // because Carol Reed has no Discord name in the store, and her display name is not used in its
    // place.
    ASSERT_EQ(linked.size(), 3U);
    EXPECT_EQ(linked[0].shopify_customer_id, "gid://shopify/Customer/1001");
    EXPECT_EQ(linked[1].shopify_customer_id, "gid://shopify/Customer/1004");
    EXPECT_EQ(linked[2].shopify_customer_id, std::nullopt);

    EXPECT_EQ(store.source.find_customer_profiles("dan@EXAMPLE.com", "").size(), 1U);
}

// Whitespace and line ends around an object must not change what is read. All cases hold the same
// customer line and are compared with one expected list.
TEST(BulkExport, LinesReadAlike) {
    // This metafield gives neither a namespace nor a key, and its value is accepted as the Discord
    // name. The check against the configured metafield applies to a line that names its metafield,
    // as a later test does.
    const std::string customer =
        R"({"id":"gid://shopify/Customer/1","displayName":"A","metafield":{"value":"a"}})";
    struct Case {
        std::string_view name;
        std::string text;
    };
    // A line counts as blank if it holds nothing but whitespace. In the CRLF case the second line
    // is a lone carriage return once its newline is taken off, and it must be skipped, not handed
    // to the JSON parser.
    const Case cases[] = {
        {"with a final newline", customer + "\n"},
        {"without a final newline", customer},
        {"CRLF line ends", customer + "\r\n\r\n"},
        {"blank lines around", "\n  \n" + customer + "\n\t\n"},
        {"spaces around the object", "  " + customer + "  \n"},
    };
    const std::vector<ShopifyCustomer> expected{
        {.id = "gid://shopify/Customer/1", .detail = "A", .discord_username = "a"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_text(c.text).customers, expected);
    }
    // An export without objects is valid and gives an empty store, not an error.
    EXPECT_TRUE(read_text("").customers.empty());
    EXPECT_TRUE(read_text("\n\n").customers.empty());
}

// Guards against state left over from one object to the next. Order 1 fills the fields, and what
// follows it leaves most of them out.
TEST(BulkExport, EachOrderHasOnlyItsOwnFields) {
    // The second order lacks every field the first one has; nothing carries over.
    const std::string text =
        R"({"id":"gid://shopify/Customer/1"})"
        "\n"
        R"({"id":"gid://shopify/Order/1","name":"#1","__parentId":"gid://shopify/Customer/1","fulfillments":[)"
        R"({"id":"gid://shopify/Fulfillment/1","displayStatus":"DELIVERED","createdAt":"2024-01-01T00:00:00Z",)"
        R"("inTransitAt":"2024-01-02T00:00:00Z","deliveredAt":"2024-01-03T00:00:00Z",)"
        R"("trackingInfo":[{"number":"A","url":"https://a"},{"number":"B","url":"https://b"}]},)"
        R"({"id":"gid://shopify/Fulfillment/2","displayStatus":"IN_TRANSIT","trackingInfo":[{"number":"C"}]}]})"
        "\n"
        R"({"id":"gid://shopify/Order/2","fulfillments":[{}]})"
        "\n"
        R"({"id":"gid://shopify/Order/3","customer":{"id":"gid://shopify/Customer/1"},"fulfillments":[{"trackingInfo":[{"url":"https://c"}]}]})"
        "\n";
    const Store store = read_text(text);
    // An empty fulfillment object still counts as a fulfillment: one record with an empty status
    // and no tracking details, not zero records and not DELIVERED left from order 1.
    EXPECT_EQ(store.source.fulfillments_by_order.at("00000000000000000002"),
              (std::vector<ShopifyFulfillment>{{.order_id = "00000000000000000002",
                                                .status = "",
                                                .detail = std::nullopt,
                                                .detail_list = {}}}));
    // Without timestamps there are no tracking records, and the order then has no key in the map.
    // Code that looks an order up here must expect it to be missing.
    EXPECT_FALSE(store.source.tracking_by_order.contains("00000000000000000002"));
    // A tracking entry may have a URL without a number. The URL is kept and `detail` stays absent;
    // it must not show "C", the last number read before it.
    EXPECT_EQ(store.source.fulfillments_by_order.at("00000000000000000003"),
              (std::vector<ShopifyFulfillment>{{.order_id = "00000000000000000003",
                                                .status = "",
                                                .detail = std::nullopt,
                                                .detail_list = {"https://c"}}}));
    // Order 2 names neither a parent nor a customer, so it is not listed here although its
    // fulfillments are stored. Order 3 is filed through its "customer" object. A missing name
    // becomes an empty text, so the name keeps its place as the second entry of `detail_list`.
    EXPECT_EQ(store.source.orders_by_customer.at("gid://shopify/Customer/1"),
              (std::vector<ShopifyOrder>{{.id = "00000000000000000001",
                                          .customer_id = "gid://shopify/Customer/1",
                                          .detail_list = {"gid://shopify/Order/1", "#1"}},
                                         {.id = "00000000000000000003",
                                          .customer_id = "gid://shopify/Customer/1",
                                          .detail_list = {"gid://shopify/Order/3", ""}}}));
    // Within one order, too, the second fulfillment must show its own number and not A or B from
    // the first.
    EXPECT_EQ(store.source.fulfillments_by_order.at("00000000000000000001").at(1).detail, "C");
}

// The same conflict is given in both field orders: order 1 has "__parentId" before "customer",
// order 2 after it. A reader that let the field read last win would file one of them under
// customer 2. Comparing the whole map also shows that customer 2 gets no entry.
TEST(BulkExport, AnOrderIsFiledUnderItsParentWhateverItsCustomerSays) {
    const std::string text =
        R"({"id":"gid://shopify/Customer/1"})"
        "\n"
        R"({"id":"gid://shopify/Customer/2"})"
        "\n"
        R"({"id":"gid://shopify/Order/1","__parentId":"gid://shopify/Customer/1","customer":{"id":"gid://shopify/Customer/2"}})"
        "\n"
        R"({"id":"gid://shopify/Order/2","customer":{"id":"gid://shopify/Customer/2"},"__parentId":"gid://shopify/Customer/1"})"
        "\n";
    const Store store = read_text(text);
    EXPECT_EQ(store.source.orders_by_customer,
              (OrdersByCustomer{{"gid://shopify/Customer/1",
                                 {{.id = "00000000000000000001",
                                   .customer_id = "gid://shopify/Customer/1",
                                   .detail_list = {"gid://shopify/Order/1", ""}},
                                  {.id = "00000000000000000002",
                                   .customer_id = "gid://shopify/Customer/1",
                                   .detail_list = {"gid://shopify/Order/2", ""}}}}}));
}

// Each name is 300 * 1024 = 307200 bytes long, so a line has to be put together from more than one
// read if the buffer is smaller than that.
TEST(BulkExport, ReadsLinesLongerThanItsBuffer) {
    const std::string name(300 << 10, 'n');
    std::string text;
    for (int i = 0; i < 3; ++i)
        text += R"({"id":"gid://shopify/Customer/)" + std::to_string(i) + R"(","displayName":")" +
                name + "\"}\n";
    // The last of three long lines is the one checked in full: bytes lost or repeated while
    // joining the pieces of the earlier lines would shift or spoil it.
    const Store store = read_text(text);
    ASSERT_EQ(store.customers.size(), 3U);
    EXPECT_EQ(store.customers[2].id, "gid://shopify/Customer/2");
    EXPECT_EQ(store.customers[2].detail, name);
}

// The same line is read twice. It names its metafield social.discord, so it is accepted when the
// options ask for that name and refused under the defaults. Refusing it keeps the value of an
// unrelated metafield from being taken for a Discord name.
TEST(BulkExport, MetafieldOfTheConfiguredName) {
    const std::string line =
        R"({"id":"gid://shopify/Customer/1","metafield":{"namespace":"social","key":"discord","value":"a"}})";
    EXPECT_EQ(read_text(line, {.metafield_namespace = "social", .metafield_key = "discord"})
                  .customers.at(0)
                  .discord_username,
              "a");
    EXPECT_THROW(read_text(line), ExportError);
}

// Uses try and catch instead of EXPECT_THROW because the parts of the error are examined;
// ADD_FAILURE covers the case where nothing is thrown.
TEST(BulkExport, ErrorsGiveLineColumnAndReasonApart) {
    try {
        read_text(
            "\n"
            R"({"id":"gid://shopify/Customer/1","displayName":7})");
        ADD_FAILURE() << "no error";
    } catch (const ExportError& e) {
        EXPECT_EQ(e.line(), 2U);
        EXPECT_EQ(e.column(), 48U);
        EXPECT_EQ(e.reason(), "\"displayName\" must be a text or null");
        EXPECT_STREQ(e.what(), "line 2: column 48: \"displayName\" must be a text or null");
    }
}

// `looks_like_bulk_export` judges a text by its first line that is not blank, which lets a caller
// pass just the beginning of a file.
TEST(BulkExport, LooksLikeBulkExport) {
    struct Case {
        std::string_view head;
        bool expected;
    };
    // The second case is true although its second line is cut off in mid-object; the sixth is
    // false because the first object itself is not closed. An "id" alone is not enough: "c1" is no
    // Shopify gid, so other JSON with ids is turned down. Empty and non-JSON input give false, not
    // an exception.
    constexpr Case cases[] = {
        {R"({"id":"gid://shopify/Customer/1","displayName":"A"})", true},
        {"\n\n{\"id\":\"gid://shopify/Order/1\"}\n{\"id\":", true},
        {R"([{"id":"gid://shopify/Customer/1"}])", false},
        {R"({"id":"c1","discord_username":"a"})", false},
        {R"({"customers":[]})", false},
        {R"({"id":"gid://shopify/Customer/1")", false},
        {"", false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(looks_like_bulk_export(c.head), c.expected);
    }
}

// Reading `text` fails on `line` with `message` in the error.
void expect_export_error(const std::string& text, std::size_t line, std::string_view message) {
    try {
        read_text(text);
        ADD_FAILURE() << "no error";
    } catch (const ExportError& e) {
        const std::string_view what = e.what();
        const std::string place = "line " + std::to_string(line) + ": ";
        EXPECT_EQ(e.line(), line);
        EXPECT_NE(what.find(message), std::string_view::npos) << what;
        EXPECT_EQ(what.substr(0, place.size()), place);
        EXPECT_NE(what.find(e.reason()), std::string_view::npos);
    }
}

// Each case has one expected line and a piece of the message. Where the wording comes from the
// JSON parser, the case asks for no more than "not valid JSON" or the line.
TEST(BulkExport, MalformedExportsNameTheLine) {
    // A valid line put in front of many faults, so that the expected line is not 1 and a reader
    // that reported a fixed or restarted count would fail.
    const std::string c1 = R"({"id":"gid://shopify/Customer/1"})";
    struct Case {
        std::string_view name;
        std::string text;
        std::size_t line;
        std::string_view message;
    };
    const Case cases[] = {
        {"not JSON", c1 + "\nnot json\n", 2, "line 2: "},
        {"truncated object", c1 + "\n" + R"({"id":"gid://shopify/Customer/2",)", 2,
         "not valid JSON"},
        {"a list, not an object", "[1,2]\n", 1, "not a JSON object"},
        {"a text, not an object", "\"gid://shopify/Customer/1\"\n", 1, "not a JSON object"},
        {"no id", c1 + "\n\n" + R"({"displayName":"x"})", 3, "object without \"id\""},
        {"id not a text", R"({"id":5})", 1, "line 1: column 7: \"id\" must be a text"},
        {"id not a gid", R"({"id":"12345"})", 1, "\"id\" is not a Shopify gid: 12345"},
        {"gid without a number", R"({"id":"gid://shopify/Customer/"})", 1, "is not a Shopify gid"},
        {"parent never seen",
         c1 + "\n" + R"({"id":"gid://shopify/Order/1","__parentId":"gid://shopify/Customer/2"})", 2,
         "parent gid://shopify/Customer/2 did not appear on an earlier line"},
        {"parent order never seen",
         c1 + "\n" + R"({"id":"gid://shopify/Order/1","__parentId":"gid://shopify/Order/2"})", 2,
         "parent gid://shopify/Order/2 did not appear on an earlier line"},
        {"parent after its child",
         R"({"id":"gid://shopify/Order/1","__parentId":"gid://shopify/Customer/1"})"
         "\n" +
             c1,
         1, "did not appear on an earlier line"},
        {"parent not a text", R"({"id":"gid://shopify/Order/1","__parentId":7})", 1,
         "\"__parentId\" must be a text or null"},
        {"displayName a number", R"({"id":"gid://shopify/Customer/1","displayName":7})", 1,
         "line 1: column 48: \"displayName\" must be a text or null"},
        {"email an object", R"({"id":"gid://shopify/Customer/1","email":{}})", 1,
         "\"email\" must be a text or null"},
        {"metafield a text", R"({"id":"gid://shopify/Customer/1","metafield":"alice"})", 1,
         "\"metafield\" must be an object or null"},
        {"metafield value a number", R"({"id":"gid://shopify/Customer/1","metafield":{"value":1}})",
         1, "\"metafield.value\" must be a text or null"},
        {"another metafield",
         R"({"id":"gid://shopify/Customer/1","metafield":{"namespace":"custom","key":"discord","value":"a"}})",
         1, "metafield custom.discord is not the configured custom.discord_username"},
        {"the metafield's key in another namespace",
         R"({"id":"gid://shopify/Customer/1","metafield":{"namespace":"social","key":"discord_username","value":"a"}})",
         1, "metafield social.discord_username is not the configured custom.discord_username"},
        {"fulfillments an object", R"({"id":"gid://shopify/Order/1","fulfillments":{}})", 1,
         "\"fulfillments\" must be a list or null"},
        {"fulfillment a text", R"({"id":"gid://shopify/Order/1","fulfillments":["x"]})", 1,
         "each entry of \"fulfillments\" must be an object"},
        {"displayStatus a number",
         R"({"id":"gid://shopify/Order/1","fulfillments":[{"displayStatus":3}]})", 1,
         "\"fulfillments.displayStatus\" must be a text or null"},
        {"tracking number a number",
         R"({"id":"gid://shopify/Order/1","fulfillments":[{"trackingInfo":[{"number":1}]}]})", 1,
         "\"trackingInfo.number\" must be a text or null"},
        {"customer a text",
         R"({"id":"gid://shopify/Order/1","customer":"gid://shopify/Customer/1"})", 1,
         "\"customer\" must be an object or null"},
        {"name a list", R"({"id":"gid://shopify/Order/1","name":[]})", 1,
         "\"name\" must be a text or null"},
        {"bad literal", R"({"id":"gid://shopify/Customer/1","email":nul})", 1, "not valid JSON"},
        {"more after the object", c1 + " {}", 1, "more after the object"},
        {"two objects on a line", c1 + c1, 1, "more after the object"},
        {"invalid UTF-8", "{\"id\":\"gid://shopify/Customer/1\",\"displayName\":\"\xff\"}", 1,
         "not valid JSON"},
        {"customer twice", c1 + "\n" + c1, 2,
         "gid://shopify/Customer/1 appeared on an earlier line"},
        {"order twice",
         R"({"id":"gid://shopify/Order/1"})"
         "\n"
         R"({"id":"gid://shopify/Order/01"})",
         2, "appeared on an earlier line"},
        {"fault after many lines", c1 + "\n\n\n\n" + R"({"id":"gid://shopify/Customer/1",})", 5,
         "line 5: "},
    };
    // The trace names the case, since `expect_export_error` reports its own line for all of them.
    // Its checks do not stop the loop, so the rest of the table still runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_export_error(c.text, c.line, c.message);
    }
}

// An export of `customers` customers, each with two orders after it (one by
// "__parentId", one by `customer { id }`), an order without a customer, lines
// of a type the mapping skips, blank lines and one long line.
std::string cat(std::initializer_list<std::string_view> parts) {
    // The parts may be views of temporaries such as the result of `std::to_string`. These live
    // until the end of the full expression that calls `cat`, and the bytes are copied into `text`
    // before that.
    std::string text;
    for (std::string_view part : parts) text.append(part);
    return text;
}

// A customer takes four lines, and each third one a fifth, blank line: customer 1 has indexes 0 to
// 3, customer 2 has 4 to 7, customer 3 has 8 to 12. The faults of a later test are placed by these
// indexes, so adding or moving a line here changes what they replace.
std::vector<std::string> export_lines(int customers) {
    std::vector<std::string> lines;
    for (int c = 1; c <= customers; ++c) {
        const std::string id = std::to_string(c);
        const std::string gid = cat({"gid://shopify/Customer/", id});
        lines.push_back(
            cat({R"({"id":")", gid, R"(","displayName":"Customer )", id, R"(","email":"c)", id,
                 R"(@example.com","phone":null,)", R"("metafield":{"value":"user)", id, "\"}}"}));
        // Customer `c` gets orders 100 + 2c and 101 + 2c, which keeps the numbers apart: 102 and
        // 103 for customer 1, 104 and 105 for customer 2. The day of "deliveredAt" is 1 + c % 9,
        // from 1 to 9, so the single digit after the 0 makes a valid day.
        lines.push_back(cat({R"({"id":"gid://shopify/Order/)", std::to_string(100 + 2 * c),
                             R"(","name":"#)", id, R"(","__parentId":")", gid,
                             R"(","fulfillments":[{"id":"gid://shopify/Fulfillment/)", id,
                             R"(","displayStatus":"DELIVERED","createdAt":"2024-01-01T00:00:00Z",)",
                             R"("deliveredAt":"2024-01-0)", std::to_string(1 + c % 9),
                             R"(T00:00:00Z","trackingInfo":[{"number":"T)", id,
                             R"(","url":"https://t/)", id, R"("}]}]})"}));
        // Both forms of blank line occur: customer 3 gets spaces with a carriage return, customer
        // 6 an empty line.
        if (c % 3 == 0) lines.emplace_back(c % 2 == 0 ? "" : "  \r");
        // A line item has a valid parent but is neither a customer nor an order. It must be passed
        // over without an error, and still be counted as a line.
        lines.push_back(cat({R"({"id":"gid://shopify/LineItem/)", id, R"(","__parentId":")", gid,
                             R"(","title":"x"})"}));
        lines.push_back(cat({R"({"id":"gid://shopify/Order/)", std::to_string(101 + 2 * c),
                             R"(","customer":{"id":")", gid, R"("},"fulfillments":[]})"}));
    }
    // Order 1 lies below the numbers used in the loop, so it repeats none of them. Its name of
    // 5000 characters makes the line longer than many of the block sizes tried, so it runs across
    // several blocks. It has no customer, and its fulfillment has a creation time and nothing
    // else.
    lines.push_back(cat({R"({"id":"gid://shopify/Order/1","name":")", std::string(5000, 'n'),
                         R"(","fulfillments":[{"createdAt":"2024-02-01T00:00:00Z"}]})"}));
    return lines;
}

// Index i of `lines` becomes line i + 1 of the text. The last line gets a newline as well, which
// the sharing test cuts off to try the other ending.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text.append(line).append("\n");
    return text;
}

// Holds one of two outcomes. Either `store` is set and the other fields are zero and empty, or
// `store` is empty and they describe the error. Keeping an error as plain values lets the results
// of two reads be compared.
struct ReadResult {
    std::optional<Store> store;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string reason;
};

// Turns an ExportError into a result, copying its parts because the exception is gone after the
// handler. Any other exception passes through and fails the test.
ReadResult read_with(const std::string& text, const ExportReadOptions& read) {
    std::istringstream in(text);
    try {
        return {.store = read_bulk_export(in, {}, read), .line = 0, .column = 0, .reason = {}};
    } catch (const ExportError& e) {
        return {
            .store = std::nullopt, .line = e.line(), .column = e.column(), .reason = e.reason()};
    }
}

// Compares field by field, so a failure shows which part of the store differs. A field added to
// the store has to be added here too, or a difference in it goes unnoticed.
void expect_same_store(const Store& a, const Store& b) {
    EXPECT_EQ(a.customers, b.customers);
    EXPECT_EQ(a.source.customer_profiles, b.source.customer_profiles);
    EXPECT_EQ(a.source.orders_by_customer, b.source.orders_by_customer);
    EXPECT_EQ(a.source.fulfillments_by_order, b.source.fulfillments_by_order);
    EXPECT_EQ(a.source.tracking_by_order, b.source.tracking_by_order);
}

// Ways of sharing out the work, blocks from smaller than a line to the whole
// export: each must read as one thread reading the export in one block does.
const ExportReadOptions sharings[] = {
    {.threads = 1, .block_bytes = 1},    {.threads = 1, .block_bytes = 700},
    {.threads = 2, .block_bytes = 1},    {.threads = 3, .block_bytes = 300},
    {.threads = 8, .block_bytes = 2000}, {.threads = 8, .block_bytes = 1 << 20},
    {.threads = 0, .block_bytes = 64},
};

// The result must not depend on how the bytes are divided, although orders refer to customers that
// may lie in another block and a line may be split over many of them.
TEST(BulkExportSharing, SameStoreAnyThreadsAndBlocks) {
    const std::string text = joined(export_lines(60));
    // A block of 1 << 24 bytes, 16 MiB, is far larger than this text, so the reference comes from
    // one thread with one block.
    const ReadResult whole = read_with(text, {.threads = 1, .block_bytes = 1 << 24});
    ASSERT_TRUE(whole.store) << whole.reason;
    // Checks the reference itself first; otherwise two reads that were wrong in the same way would
    // count as equal. Customer 60 must have both orders, one filed by "__parentId" and one by its
    // "customer" object.
    ASSERT_EQ(whole.store->customers.size(), 60U);
    ASSERT_EQ(whole.store->source.orders_by_customer.at("gid://shopify/Customer/60").size(), 2U);
    for (const ExportReadOptions& read : sharings) {
        SCOPED_TRACE("threads " + std::to_string(read.threads) + ", blocks of " +
                     std::to_string(read.block_bytes));
        const ReadResult got = read_with(text, read);
        // Asserted, not expected, because the next line dereferences the optional, and doing so on
        // an empty one is undefined behaviour.
        ASSERT_TRUE(got.store) << got.reason;
        expect_same_store(*got.store, *whole.store);
        // Without a final newline, too.
        const ReadResult cut = read_with(text.substr(0, text.size() - 1), read);
        // The text now ends inside its last line, which must still be taken when the input runs
        // out, whichever block its end falls in.
        ASSERT_TRUE(cut.store) << cut.reason;
        expect_same_store(*cut.store, *whole.store);
    }
}

// `text` fails as `whole` says read in any of `sharings`.
void expect_fault_alike(const std::string& text, const ReadResult& whole) {
    for (const ExportReadOptions& read : sharings) {
        SCOPED_TRACE("threads " + std::to_string(read.threads) + ", blocks of " +
                     std::to_string(read.block_bytes));
        const ReadResult got = read_with(text, read);
        // Compared with the reference in full: line, column and the exact reason. A read that
        // wrongly succeeds fails both checks, as its line is 0.
        EXPECT_FALSE(got.store.has_value());
        EXPECT_EQ(std::tie(got.line, got.column, got.reason),
                  std::tie(whole.line, whole.column, whole.reason));
    }
}

// `text` fails on `line` with `reason` read in one block by one thread, and
// fails alike read in any of `sharings`.
void expect_first_fault(const std::string& text, std::size_t line, std::string_view reason) {
    // The expected line and part of the reason are checked on the reference alone. The other
    // sharings are then held to the reference, so its full wording need not be spelled out in the
    // table.
    const ReadResult whole = read_with(text, {.threads = 1, .block_bytes = 1 << 24});
    // ASSERT leaves this helper, not the test that called it, so the remaining cases still run.
    ASSERT_FALSE(whole.store);
    EXPECT_EQ(whole.line, line);
    EXPECT_NE(whole.reason.find(reason), std::string::npos) << whole.reason;
    expect_fault_alike(text, whole);
}

// Threads may meet the later fault first, and some faults show within a line while others need
// knowledge of the lines before it. The test demands that neither affects which one is reported.
TEST(BulkExportSharing, FirstFaultInTheFileAnyThreadsAndBlocks) {
    // Two faults each (0-based line indexes into `export_lines(40)`): the
    // earlier is reported, whichever kind each is and wherever the blocks end.
    struct Fault {
        std::size_t index;
        std::string line;
    };
    // Faults that show in the line by itself are this one, `trailing` and `wrong_type`.
    // `no_parent`, `duplicate` and `late_parent` depend on earlier lines, so they cannot be
    // decided from one block alone.
    const Fault bad_json{150, R"({"id":"gid://shopify/Customer/900",)"};
    const Fault no_parent{
        30, R"({"id":"gid://shopify/Order/9","__parentId":"gid://shopify/Customer/999"})"};
    const Fault duplicate{12, R"({"id":"gid://shopify/Customer/1"})"};
    const Fault trailing{20, R"({"id":"gid://shopify/Order/7"} {})"};
    // One line with two faults. Index 5 holds customer 2's order 104, which 0104 repeats, and more
    // text follows the object. The repeated id is the fault to be reported.
    const Fault trailing_duplicate{6, R"({"id":"gid://shopify/Order/0104"} {})"};
    const Fault wrong_type{90, R"({"id":"gid://shopify/Order/8","name":1})"};
    // Customer 3 does exist, but at index 8, after this line at index 2. A reader that gathered
    // the customers of all blocks before checking parents would miss the fault.
    const Fault late_parent{
        2, R"({"id":"gid://shopify/Order/5","__parentId":"gid://shopify/Customer/3"})"};
    struct Case {
        std::string_view name;
        Fault first;
        Fault second;
        std::size_t line;
        std::string_view reason;
    };
    const Case cases[] = {
        {"a duplicate before bad JSON", duplicate, bad_json, 13, "appeared on an earlier line"},
        {"a missing parent before bad JSON", no_parent, bad_json, 31, "did not appear"},
        {"a wrong type before a missing parent", late_parent, wrong_type, 3, "did not appear"},
        {"more after the object before a wrong type", trailing, wrong_type, 21,
         "more after the object"},
        {"a duplicate with more after it", trailing_duplicate, bad_json, 7,
         "gid://shopify/Order/0104 appeared on an earlier line"},
        {"bad JSON before a duplicate", Fault{10, "{"}, duplicate, 11, "not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh export for each case and replaces lines instead of inserting them,
        // so the second fault keeps its index and no fault of an earlier case remains.
        std::vector<std::string> lines = export_lines(40);
        lines.at(c.first.index) = c.first.line;
        lines.at(c.second.index) = c.second.line;
        expect_first_fault(joined(lines), c.line, c.reason);
    }
}

// What `FailingBuffer` throws.
struct StreamFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Gives `text`, then fails as a disk or a pipe can: the stream sets badbit
// (and rethrows the fault when its exceptions ask for badbit). The read that
// meets the fault gives nothing, so `text` is read whole only up to the last
// read that ended before it.
class FailingBuffer : public std::streambuf {
public:
    // The get area points into `text_` itself, so it is set in the body, after the member has
    // taken over the text. Pointers into the parameter could be left dangling by the move.
    explicit FailingBuffer(std::string text) : text_(std::move(text)) {
        setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

protected:
    // Called when the get area is used up and more is wanted. A read that ends exactly at the last
    // byte of the text therefore still succeeds, and the fault comes with the next one.
    int_type underflow() override { throw StreamFault("the disk went away"); }

private:
    std::string text_;
};

// The error that reading `in` ends with, if any.
std::optional<ExportError> export_error(std::istream& in, const ExportReadOptions& read) {
    // Catches nothing but ExportError, so a StreamFault that escaped the reader would fail the
    // test instead of passing for a reported error.
    try {
        read_bulk_export(in, {}, read);
    } catch (const ExportError& e) {
        return e;
    }
    return std::nullopt;
}

// `text` read through a `FailingBuffer` fails on `line` as not readable.
void expect_read_failure(const std::string& text, std::size_t line, const ExportReadOptions& read) {
    // The buffer is declared before the stream that points to it, so it outlives the stream.
    FailingBuffer buffer(text);
    std::istream in(&buffer);
    const std::optional<ExportError> error = export_error(in, read);
    ASSERT_TRUE(error.has_value());
    // The column is 0 because no character of the line is at fault. The reason is compared in
    // full, which tells this error from the "not valid JSON" that the cut-off fourth line would
    // give on the same line number.
    EXPECT_EQ(std::make_tuple(error->line(), error->column(), error->reason()),
              std::make_tuple(line, std::size_t{0}, std::string("the export could not be read")));
}

// `text` read through a `FailingBuffer` by a stream that throws its faults
// ends with that fault.
void expect_fault_kept(const std::string& text, const ExportReadOptions& read) {
    FailingBuffer buffer(text);
    std::istream in(&buffer);
    // With badbit in the exception mask, the stream rethrows what the buffer threw. The reader
    // must let that through with its own type and not turn it into an ExportError; a caller who
    // asked for exceptions gets the original cause.
    in.exceptions(std::ios::badbit);
    EXPECT_THROW(read_bulk_export(in, {}, read), StreamFault);
}

TEST(BulkExport, AStreamThatFailsIsReportedOnTheLineAfterTheLastWholeOne) {
    // Three whole lines, each read by one read of 34 bytes, then part of a
    // fourth, which the failing read takes and must not be read as a line.
    const std::string text = R"({"id":"gid://shopify/Customer/1"})"
                             "\n"
                             R"({"id":"gid://shopify/Customer/2"})"
                             "\n"
                             R"({"id":"gid://shopify/Customer/3"})"
                             "\n"
                             R"({"id":"gid://shopify/Cus)";
    // Run with one thread and with several, as the fault must reach the caller from either way of
    // reading. The block size of 34 is the 33 characters of a whole line plus its newline, so the
    // first three reads end exactly at line ends and the fourth meets the fault.
    for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const ExportReadOptions read{.threads = threads, .block_bytes = 34};
        expect_read_failure(text, 4, read);
        expect_fault_kept(text, read);
    }
}

TEST(BulkExport, UnopenableFileIsAnExportError) {
    try {
        read_bulk_export(std::filesystem::path(SHOPIFY_TEST_DATA) / "no-such-file.jsonl");
        ADD_FAILURE() << "no error";
    } catch (const ExportError& e) {
        EXPECT_EQ(e.line(), 0U);
        EXPECT_NE(std::string_view(e.what()).find("no-such-file.jsonl: cannot be opened"),
                  std::string_view::npos);
    }
}

}  // namespace
