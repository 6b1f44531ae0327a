// The view's indexes, what an import stores beside it, and catalog writes
// racing another process's, on small fixtures.

#include "service/server/view.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <service/records/json_writer.hpp>
#include <service/state/database.hpp>

#include "service/server/catalog.hpp"
#include "support/temp_dir.hpp"

namespace service::server {
namespace {

// An event's row as the service serves it ("" for none).
std::string text(const std::optional<records::ReportRow>& row) {
    return row ? records::to_json(*row) : std::string();
}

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
    EXPECT_EQ(recipients.linked, 2U);
    ASSERT_EQ(recipients.size(), 4U);
    std::vector<std::string> report_rows;
    for (std::size_t i = 0; i < recipients.size(); ++i) report_rows.push_back(view.report_row(i));
    // A repeated recipient id answers with the first.
    ASSERT_TRUE(view.recipient_row("r1").has_value());
    EXPECT_EQ(*view.recipient_row("r1"), report_rows[0]);
    EXPECT_EQ(view.recipient_row("r4"), std::nullopt);
    EXPECT_EQ(view.user_rows("u1"), "[\n  " + report_rows[0] + ",\n  " + report_rows[2] + "\n]\n");
    EXPECT_EQ(view.user_rows("nobody"), "[]\n");
    EXPECT_EQ(view.report(false),
              json_array(std::vector<std::string_view>(report_rows.begin(), report_rows.end())));

    // Status rows for listed customers and for those with orders only.
    for (const char* id : {"c1", "c2", "c3", "c4", "c9"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(view.status_row(id).has_value());
    }
    EXPECT_EQ(view.status_row("c5"), std::nullopt);
    EXPECT_NE(view.status_row("c1")->find("\"Delivered\""), std::string::npos);

    // Look-ups: the first customer with the key; a stored name that is not
    // a key (" Bob") is never found.
    struct Case {
        const char* typed;
        const char* customer;
    };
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
        EXPECT_EQ(*row,
                  "{\"discord_username\":" + typed + "," + view.status_row(c.customer)->substr(1));
    }
}

TEST(View, EmptyContents) {
    const View view = build_view({}, std::nullopt, 1);
    EXPECT_EQ(view.report(false), "[]\n");
    EXPECT_EQ(view.report(true), "");
    EXPECT_EQ(view.lookup_row("ann"), std::nullopt);
}

// The customers' ids, and the customer each link names ("-": none), to
// compare in a form that prints; and what a view holds of the customers of
// `contents`: how many are listed, the customer each one's username finds,
// and every order of each customer answered (the listed ones and those the
// store files orders under), id, name and labels.
std::vector<std::string> ids(const std::vector<ShopifyCustomer>& customers) {
    std::vector<std::string> out;
    for (const ShopifyCustomer& c : customers) out.push_back(c.id);
    return out;
}
std::vector<std::string> held(const View& view, const state::Contents& contents) {
    std::size_t present = 0;
    for (std::uint32_t h = 0; h < view.customers->entries->size(); ++h)
        present += view.customers->entries->has(h) ? 1U : 0U;
    std::vector<std::string> out{"listed " + std::to_string(view.customers->listed_count()),
                                 "answered " + std::to_string(present)};
    std::vector<std::string> answered;
    for (const ShopifyCustomer& c : contents.customers) {
        answered.push_back(c.id);
        if (c.discord_username) {
            out.push_back(c.id + " found " +
                          std::string(view.customer_for(*c.discord_username).value_or("-")));
        }
    }
    for (const auto& [key, orders] : contents.store.orders_by_customer) answered.push_back(key);
    std::sort(answered.begin(), answered.end());
    answered.erase(std::unique(answered.begin(), answered.end()), answered.end());
    for (const std::string& id : answered) {
        const auto handle = view.customers->handle_of(id);
        if (!handle) {
            out.push_back(id + " not answered");
            continue;
        }
        for (const HeldOrder& order : view.customers->orders_at(*handle)) {
            out.push_back(id + " " + order.id + " " + order.name.value_or("-") + " " +
                          order.truth.fulfillment_status.value_or("-") + " " +
                          order.truth.tracking_status.value_or("-"));
        }
    }
    return out;
}
std::vector<std::string> linked_to(const state::Derived& derived) {
    std::vector<std::string> out;
    for (const LinkedRecipient& l : derived.links)
        out.push_back(l.shopify_customer_id.value_or("-"));
    return out;
}

// A database file in a fresh temporary directory, removed with it.
struct TempDatabase {
    service::testing::TempDir directory{"server"};
    std::filesystem::path path() const { return directory.path() / "state.db"; }
};

// An import stores the links and truths that a served view derives, also
// when it replaces one part and keeps the others.
TEST(Catalog, ImportDerivesAsTheViewDoes) {
    const TempDatabase file;
    state::Contents contents = fixture();
    {
        state::Database database(file.path());
        const ImportSummary summary =
            import_into(database.records, {.recipients = contents.recipients,
                                           .customers = contents.customers,
                                           .store = contents.store});
        EXPECT_EQ(summary,
                  (ImportSummary{.recipients = 4, .linked = 2, .customers = 4, .orders = 2}));
        contents.recipients.push_back(
            {.user_id = "u4", .discord_username = " Ann", .recipient_id = "r5"});
        EXPECT_EQ(import_into(database.records, {.recipients = contents.recipients}).linked, 3U);
    }
    state::Connection connection(file.path());
    state::Derived stored;
    {
        state::Outbox outbox(connection);
        stored = state::RecordStore(connection, outbox).derived();
    }
    Catalog catalog(std::move(connection), 2);
    ASSERT_TRUE(catalog.load_stored());
    EXPECT_EQ(catalog.view()->derived(), stored);
    EXPECT_EQ(catalog.view()->derived(), build_view(contents, std::nullopt, 1).derived());
}

// Another process writes the database after a catalog write has read its
// base and before its transaction: the write is refused, built again from the
// new state, and what is served and stored then agree with that state (so
// the periodic reload has nothing left to bring in).
TEST(Catalog, WriteWhoseBaseMovedIsBuiltAnew) {
    const state::StoreChange change{.deleted_orders = {"o1"}};
    struct Case {
        const char* name;
        std::function<void(Catalog&)> write;
        // What the write leaves of the contents it is built from.
        std::function<void(state::Contents&)> effect;
    };
    const Recipient added{.user_id = "u5", .discord_username = "x", .recipient_id = "r5"};
    const std::vector<Case> cases = {
        {"replace_recipients", [&](Catalog& c) { c.replace_recipients({added}); },
         [&](state::Contents& c) { c.recipients = {added}; }},
        {"add_recipients", [&](Catalog& c) { c.add_recipients({added}); },
         [&](state::Contents& c) {
             c.recipients = state::recipients_after_put(c.recipients, std::vector{added});
         }},
        {"delete_recipient", [&](Catalog& c) { EXPECT_TRUE(c.delete_recipient("r2")); },
         [&](state::Contents& c) {
             c.recipients = state::recipients_after_delete(c.recipients, "r2");
         }},
        {"apply", [&](Catalog& c) { c.apply(change, {}); },
         [&](state::Contents& c) { state::apply_change(c, change); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDatabase file;
        const state::Contents contents = fixture();
        Catalog catalog(state::Connection(file.path()), 2);
        catalog.load({.recipients = contents.recipients,
                      .customers = contents.customers,
                      .store = contents.store});
        // The other process's first write (c4 takes the name "x") leaves the
        // catalog's view behind: the write starts by serving the database
        // anew, which moves the catalog's generation once its base is read.
        state::Database other(file.path());
        state::Contents renamed = contents;
        renamed.customers[3].discord_username = "x";
        import_into(other.records, {.customers = renamed.customers});
        const std::uint64_t seen = catalog.generation();

        std::string failure;
        bool reloaded = false;
        {
            std::unique_lock turn(catalog.write_turn());
            std::thread writer([&] {
                try {
                    c.write(catalog);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!reloaded && std::chrono::steady_clock::now() < deadline) {
                reloaded = catalog.generation() != seen;
                if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The second write, while the catalog's waits for its turn: c1
            // goes, and "ann" links to c2.
            state::Contents fewer = renamed;
            fewer.customers.erase(fewer.customers.begin());
            if (reloaded) import_into(other.records, {.customers = fewer.customers});
            turn.unlock();
            writer.join();
        }
        ASSERT_TRUE(reloaded) << "the write never read its base";
        ASSERT_EQ(failure, "");

        state::Contents expected = renamed;
        expected.customers.erase(expected.customers.begin());
        c.effect(expected);
        const View wanted = build_view(expected, std::nullopt, 1);
        const std::shared_ptr<const View> served = catalog.view();
        EXPECT_EQ(held(*served, expected), held(wanted, expected));
        EXPECT_EQ(served->report(false), wanted.report(false));
        EXPECT_TRUE(served->derived() == wanted.derived());
        EXPECT_EQ(served->generation, other.records.generation());
        const state::Snapshot stored = other.records.snapshot();
        EXPECT_EQ(ids(stored.contents.customers), ids(expected.customers));
        EXPECT_TRUE(stored.contents.recipients == expected.recipients);
        EXPECT_EQ(linked_to(stored.derived), linked_to(wanted.derived()));
        EXPECT_TRUE(stored.derived == wanted.derived());
        EXPECT_EQ(served->updated_at, stored.updated_at);
        EXPECT_FALSE(catalog.reload_if_changed());
    }
}

// A tracking link and number that appear without any status changing
// change the report rows, and so are an event whose row after is the row
// served; a later fulfillment without tracking leaves them, and no event.
TEST(Catalog, TrackingThatAppearsAloneIsAnEventOfTheServedRow) {
    const TempDatabase file;
    {
        state::Database database(file.path());
        const state::Contents contents = fixture();
        import_into(database.records, {.recipients = contents.recipients,
                                       .customers = contents.customers,
                                       .store = contents.store});
    }
    Catalog catalog(state::Connection(file.path()), 1);
    ASSERT_TRUE(catalog.load_stored());
    const ShopifyOrder order{.id = "o1", .customer_id = "c1"};
    const ShopifyFulfillment tracked{.order_id = "o1",
                                     .status = "delivered",
                                     .detail = "1Z9",
                                     .detail_list = {"https://track.example/1Z9"}};
    const std::string ends =
        R"("fulfillment_status":"Delivered","tracking_status":null,"tracking_url":)";

    const std::vector<state::Event> written =
        catalog.apply({.orders = {{.order = order, .fulfillments = {tracked}}}}, {});
    const std::shared_ptr<const View> view = catalog.view();
    // Both recipients linked to c1 (the first and the last).
    ASSERT_EQ(written.size(), 2U);
    for (const auto& [event, i] : {std::pair{written[0], 0U}, std::pair{written[1], 3U}}) {
        SCOPED_TRACE(i);
        const std::string before = text(event.data.before_row);
        const std::string after = text(event.data.after_row);
        EXPECT_NE(before.find(ends + R"(null,"tracking_number":null})"), std::string::npos)
            << before;
        EXPECT_EQ(after, view->report_row(i));
        EXPECT_NE(after.find(ends + R"("https://track.example/1Z9","tracking_number":"1Z9"})"),
                  std::string::npos)
            << after;
    }
    EXPECT_NE(view->status_row("c1")->find(R"("tracking_number":"1Z9")"), std::string::npos);

    const ShopifyFulfillment untracked{.order_id = "o1", .status = "delivered"};
    EXPECT_EQ(
        catalog.apply({.orders = {{.order = order, .fulfillments = {tracked, untracked}}}}, {})
            .size(),
        0U);
    EXPECT_EQ(catalog.view()->report(true), view->report(true));
}

// A whole write (an import, a load at start) tells of each recipient whose
// row changed, with the rows served before and after; the first write into
// a file is the baseline; the same contents again tell nothing. An import's
// events wait for the serving process's sinks; a load's have their
// deliveries.
TEST(Catalog, WholeWritesTellWhatChangedSinceTheFileWasWritten) {
    const TempDatabase file;
    state::Contents contents = fixture();
    const state::Replacement everything{.recipients = contents.recipients,
                                        .customers = contents.customers,
                                        .store = contents.store};
    {
        state::Database database(file.path());
        EXPECT_EQ(import_into(database.records, everything).events, 0U);
    }
    Catalog catalog(state::Connection(file.path()), 1);
    catalog.set_sinks({"discord"});
    ASSERT_TRUE(catalog.load_stored());
    const std::string r1_before = *catalog.view()->recipient_row("r1");

    // o1 is in transit now: r1 and its second row (the first row counts)
    // see it; r2 and r3 are not linked to c1.
    state::Contents moved = contents;
    moved.store.fulfillments_by_order["o1"] = {{.order_id = "o1", .status = "in_transit"}};
    {
        state::Database other(file.path());
        EXPECT_EQ(import_into(other.records, {.store = moved.store}).events, 1U);
    }
    ASSERT_TRUE(catalog.reload_if_changed());
    state::Database reader(file.path());
    const std::vector<state::Event> imported = reader.outbox.events_after(0, 10);
    ASSERT_EQ(imported.size(), 1U);
    EXPECT_EQ(imported[0].data.recipient_id, "r1");
    EXPECT_EQ(imported[0].data.user_id, "u1");
    EXPECT_EQ(text(imported[0].data.before_row), r1_before);
    EXPECT_EQ(text(imported[0].data.after_row), *catalog.view()->recipient_row("r1"));
    EXPECT_TRUE(
        reader.outbox.due_deliveries("discord", std::chrono::system_clock::now(), 10).empty());

    // A load links r2 to c1 ("x" -> "ann") and brings back the delivered o1.
    state::Contents next = moved;
    next.recipients[1].discord_username = "ann";
    next.store = contents.store;
    catalog.load({.recipients = next.recipients, .store = next.store});
    const std::vector<state::Event> loaded = reader.outbox.events_after(imported[0].seq, 10);
    ASSERT_EQ(loaded.size(), 2U);
    EXPECT_EQ(loaded[0].data.recipient_id, "r1");
    EXPECT_EQ(loaded[0].data.before_row, imported[0].data.after_row);
    EXPECT_EQ(loaded[1].data.recipient_id, "r2");
    EXPECT_EQ(text(loaded[1].data.after_row), *catalog.view()->recipient_row("r2"));
    EXPECT_EQ(reader.outbox.due_deliveries("discord", std::chrono::system_clock::now(), 10).size(),
              2U);

    catalog.load({.recipients = next.recipients, .store = next.store});
    EXPECT_EQ(reader.outbox.events_after(loaded.back().seq, 10).size(), 0U);
}

}  // namespace
}  // namespace service::server
