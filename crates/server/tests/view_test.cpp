// The view's indexes, what an import stores beside it, and the listen-address
// parser, on small fixtures.

#include "service/server/view.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/server/catalog.hpp"
#include "service/server/server.hpp"
#include "support/temp_dir.hpp"

namespace service::server {
namespace {

// The smallest set with the awkward cases: c1 and c2 share a name, c3's name starts with a space,
// c4 has none, and c9 has an order but no customer entry. Among the recipients, r1 appears twice
// and u1 owns two rows that are not adjacent. The tests below count on this order and these
// numbers, so a change here shifts their expected values.
state::Contents fixture() {
    state::Contents contents;
    contents.customers = {{.id = "c1", .discord_username = "ann"},
                          {.id = "c2", .discord_username = "ann"},
                          {.id = "c3", .discord_username = " Bob"},
                          {.id = "c4"}};
    contents.store.orders_by_customer["c1"] = {{.id = "o1", .customer_id = "c1"}};
    contents.store.orders_by_customer["c9"] = {{.id = "o9", .customer_id = "c9"}};
    contents.store.fulfillments_by_order["o1"] = {{.order_id = "o1", .status = "delivered"}};
    contents.recipients = {{.user_id = "u1", .discord_username = "ANN", .recipient_id = "r1"},
                           {.user_id = "u2", .discord_username = "x", .recipient_id = "r2"},
                           {.user_id = "u1", .discord_username = "nobody", .recipient_id = "r3"},
                           {.user_id = "u3", .discord_username = "ann", .recipient_id = "r1"}};
    return contents;
}

TEST(View, AnswersByIdUserAndName) {
    const View view = build_view(fixture(), std::nullopt, 2);
    const RecipientData& recipients = *view.recipients;
    // "ANN" and "ann" both match c1 regardless of case; "x" and "nobody" match no customer, which
    // leaves 2 of 4 linked.
    EXPECT_EQ(recipients.linked, 2U);
    ASSERT_EQ(recipients.report_rows.size(), 4U);
    // A repeated recipient id answers with the first.
    ASSERT_NE(view.recipient_row("r1"), nullptr);
    EXPECT_EQ(*view.recipient_row("r1"), recipients.report_rows[0]);
    EXPECT_EQ(view.recipient_row("r4"), nullptr);
    // Rows 0 and 2 belong to u1, with another user's row between them; they come out in recipient
    // order.
    EXPECT_EQ(view.user_rows("u1"),
              "[\n  " + recipients.report_rows[0] + ",\n  " + recipients.report_rows[2] + "\n]\n");
    // "nobody" is a Discord name in the fixture, not a user id, so it selects no rows and gives an
    // empty array.
    EXPECT_EQ(view.user_rows("nobody"), "[]\n");
    // The array holds all four rows, the repeated r1 included: only the look-up by id settles on
    // the first.
    EXPECT_EQ(recipients.report_array,
              json_array(std::vector<std::string_view>(recipients.report_rows.begin(),
                                                       recipients.report_rows.end())));

    // Status rows for listed customers and for those with orders only.
    for (const char* id : {"c1", "c2", "c3", "c4", "c9"}) {
        SCOPED_TRACE(id);
        EXPECT_NE(view.status_row(id), nullptr);
    }
    EXPECT_EQ(view.status_row("c5"), nullptr);
    // The stored "delivered" of o1's fulfillment is shown capitalized in the row.
    EXPECT_NE(view.status_row("c1")->find("\"Delivered\""), std::string::npos);

    // Look-ups: the first customer with the key; a stored name that is not
    // a key (" Bob") is never found.
    struct Case {
        const char* typed;
        // Null where the look-up must find nothing.
        const char* customer;
    };
    // The typed text is trimmed and lowercased before the search: " ANN\t" becomes "ann" and finds
    // c1, not c2. " Bob" becomes "bob", which still misses c3, because its stored name keeps the
    // leading space.
    for (const Case& c : {Case{"ann", "c1"}, Case{" ANN\t", "c1"}, Case{"bob", nullptr},
                          Case{" Bob", nullptr}, Case{"", nullptr}}) {
        SCOPED_TRACE(c.typed);
        const std::optional<std::string> row = view.lookup_row(c.typed);
        if (c.customer == nullptr) {
            EXPECT_EQ(row, std::nullopt);
            continue;
        }
        ASSERT_TRUE(row.has_value());
        // The name as typed, then the customer's status row.
        const std::string typed = nlohmann::json(c.typed).dump();
        // substr(1) drops the opening brace of the status row, so that its fields continue the
        // object begun with the typed name.
        EXPECT_EQ(*row,
                  "{\"discord_username\":" + typed + "," + view.status_row(c.customer)->substr(1));
    }
}

TEST(View, EmptyContents) {
    const View view = build_view({}, std::nullopt, 1);
    // With no rows the array is still valid JSON, while the line form is empty text.
    EXPECT_EQ(view.recipients->report_array, "[]\n");
    EXPECT_EQ(view.recipients->report_lines, "");
    EXPECT_EQ(view.lookup_row("ann"), std::nullopt);
}

// A database file in a fresh temporary directory, removed with it.
struct TempDatabase {
    service::testing::TempDir directory{"server"};
    std::filesystem::path path() const { return directory.path() / "state.db"; }
};

// An import stores the links and truths that a served view derives, also
// when it replaces one part and keeps the others.
TEST(Catalog, ImportDerivesAsTheViewDoes) {
    // Declared before the databases, so that it is destroyed after them and the directory outlives
    // their use of the file.
    const TempDatabase file;
    state::Contents contents = fixture();
    {
        // Scoped so that this database is closed before the file is opened again; what is read
        // below then comes from the file.
        state::Database database(file.path());
        // The 2 orders are o1 and o9: an order counts even when its customer is not listed.
        const ImportSummary summary = import_into(database, {.recipients = contents.recipients,
                                                             .customers = contents.customers,
                                                             .store = contents.store});
        EXPECT_EQ(summary,
                  (ImportSummary{.recipients = 4, .linked = 2, .customers = 4, .orders = 2}));
        // A recipient's name is trimmed too, so " Ann" matches c1 and the linked count goes from 2
        // to 3.
        contents.recipients.push_back(
            {.user_id = "u4", .discord_username = " Ann", .recipient_id = "r5"});
        // Only the recipients are given. The 3 links can be found only if the customers of the
        // first import are still there.
        EXPECT_EQ(import_into(database, {.recipients = contents.recipients}).linked, 3U);
    }
    state::Database database(file.path());
    // Read before the database is moved into the catalog on the next line.
    const state::Derived stored = database.derived();
    Catalog catalog(std::move(database), 2);
    ASSERT_TRUE(catalog.load_stored());
    EXPECT_EQ(catalog.view()->recipients->derived, stored);
    // The same values derived from the contents in memory, with the fifth recipient, without going
    // through the file.
    EXPECT_EQ(catalog.view()->recipients->derived,
              build_view(contents, std::nullopt, 1).recipients->derived);
}

// A tracking link and number that appear without any status changing
// change the report rows, and so are an event whose row after is the row
// served; a later fulfillment without tracking leaves them, and no event.
TEST(Catalog, TrackingThatAppearsAloneIsAnEventOfTheServedRow) {
    const TempDatabase file;
    {
        state::Database database(file.path());
        const state::Contents contents = fixture();
        import_into(database, {.recipients = contents.recipients,
                               .customers = contents.customers,
                               .store = contents.store});
    }
    Catalog catalog(state::Database(file.path()), 1);
    ASSERT_TRUE(catalog.load_stored());
    const ShopifyOrder order{.id = "o1", .customer_id = "c1"};
    // The status is the one the fixture already has for o1, so the tracking number and link are
    // all that changes.
    const ShopifyFulfillment tracked{.order_id = "o1",
                                     .status = "delivered",
                                     .detail = "1Z9",
                                     .detail_list = {"https://track.example/1Z9"}};
    // The part of the row that must be the same before and after; the searches below add the
    // tracking values and the closing brace.
    const std::string ends =
        R"("fulfillment_status":"Delivered","tracking_status":null,"tracking_url":)";

    const std::vector<state::Event> written =
        catalog.apply({.orders = {{.order = order, .fulfillments = {tracked}}}}, {});
    // Taken after the apply, so it holds the new rows. The shared pointer keeps this view for the
    // comparison after the second apply.
    const std::shared_ptr<const View> view = catalog.view();
    // Both recipients linked to c1 (the first and the last).
    ASSERT_EQ(written.size(), 2U);
    // The events follow recipient order: the first is for row 0, the second for row 3, although
    // both rows carry the id r1.
    for (const auto& [event, i] : {std::pair{written[0], 0U}, std::pair{written[1], 3U}}) {
        SCOPED_TRACE(i);
        EXPECT_NE(event.data.before_row.find(ends + R"(null,"tracking_number":null})"),
                  std::string::npos)
            << event.data.before_row;
        EXPECT_EQ(event.data.after_row, view->recipients->report_rows[i]);
        EXPECT_NE(event.data.after_row.find(
                      ends + R"("https://track.example/1Z9","tracking_number":"1Z9"})"),
                  std::string::npos)
            << event.data.after_row;
    }
    EXPECT_NE(view->status_row("c1")->find(R"("tracking_number":"1Z9")"), std::string::npos);

    const ShopifyFulfillment untracked{.order_id = "o1", .status = "delivered"};
    EXPECT_EQ(
        catalog.apply({.orders = {{.order = order, .fulfillments = {tracked, untracked}}}}, {})
            .size(),
        0U);
    // Compares the current rows with those of the view kept from before this apply.
    EXPECT_EQ(catalog.view()->recipients->report_rows, view->recipients->report_rows);
}

TEST(ParseListen, HostsAndPorts) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
    };
    for (const Case& c :
         {Case{"127.0.0.1:8080", "127.0.0.1", 8080}, Case{"[::1]:0", "::1", 0},
          Case{"localhost:65535", "localhost", 65535}, Case{"0.0.0.0:1", "0.0.0.0", 1}}) {
        SCOPED_TRACE(c.text);
        // Fresh for each case, so that a host or port left by the case before cannot satisfy the
        // checks.
        ServerOptions options;
        parse_listen(c.text, options);
        EXPECT_EQ(options.host, c.host);
        EXPECT_EQ(options.port, c.port);
    }
    // In turn: no port, an empty port, an empty host, one above the greatest port 65535, trailing
    // text after the digits, and a number too large even for 32 bits.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":8080", "127.0.0.1:65536", "127.0.0.1:80a",
                            "127.0.0.1:99999999999"}) {
        SCOPED_TRACE(bad);
        ServerOptions options;
        EXPECT_THROW(parse_listen(bad, options), ServerError);
    }
}

}  // namespace
}  // namespace service::server
