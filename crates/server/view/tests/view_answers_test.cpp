// Every answer of the view, byte for byte, against the same answers worked
// out straight from the records with the library's own functions (as the
// view once kept them): on generated records with the corners that matter
// (equal usernames, names with capitals or blanks, a customer listed twice,
// orders filed twice or under keys no customer has, padded and gid ids,
// labels no table knows), for a view built from memory, from a database, from
// a database again over an earlier view, and after changes applied one by
// one.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <service/customer_index.hpp>
#include <service/records/json_writer.hpp>
#include <service/records/lookup.hpp>
#include <service/shopify/mapping.hpp>
#include <service/state/database.hpp>

#include "service/server/catalog.hpp"
#include "service/server/view.hpp"
#include "support/temp_dir.hpp"

namespace service::server {
namespace {

// An event's row as its JSON text; "" for none.
std::string text(const std::optional<records::ReportRow>& row) {
    // The empty string stands for a missing row, so that an event with no row before it can still
    // be compared as text.
    return row ? records::to_json(*row) : std::string();
}

// Random records with the corners the view must keep.
class Generator {
public:
    // The seed fixes the records for one standard library. Another library may draw other numbers,
    // since the standard leaves the algorithm of uniform_int_distribution open.
    explicit Generator(unsigned seed) : random_(seed) {}

    // Needs at least three customers and one order, because customers[1], customers[2] and the
    // first filed order are used without a check. Customers come first, as orders and recipients
    // are drawn from them.
    state::Contents contents(std::size_t customers, std::size_t orders, std::size_t recipients) {
        state::Contents out;
        for (std::size_t i = 0; i < customers; ++i) out.customers.push_back(customer(i));
        // One customer listed twice, the second time under another name.
        out.customers.push_back(out.customers[1]);
        // The copy keeps the id of customer 1, so two usernames lead to one customer id, and
        // orders drawn later fall on that id twice as often.
        out.customers.back().discord_username = "second-" + name();
        for (std::size_t i = 0; i < orders; ++i) add_order(out, i);
        // An order filed under two keys, and a key filed with no orders.
        const ShopifyOrder shared = out.store.orders_by_customer.begin()->second.front();
        // The order is copied first, since operator[] may add a key to the map. The copy keeps its
        // old customer_id, so the key it is filed under and the field in the record can disagree.
        out.store.orders_by_customer[out.customers[2].id].push_back(shared);
        // A key with an empty list is still a customer with an answer: its orders are "" and not
        // the "-" of an unknown id.
        out.store.orders_by_customer["gid://shopify/Customer/empty"] = {};
        // Records under ids no order has.
        out.store.fulfillments_by_order["orphan"] = {{.order_id = "orphan", .status = "delivered"}};
        out.store.tracking_by_order["orphan"] = {{.order_id = "orphan", .status = "in_transit"}};
        // Recipients come last because their usernames are taken from the finished customer list,
        // the second listing of customer 1 included.
        for (std::size_t i = 0; i < recipients; ++i) out.recipients.push_back(recipient(out, i));
        return out;
    }

    // Three to nine characters that trimming and ASCII lowering leave as they are. The capitals
    // and blanks are put in by the callers, where a case needs them.
    std::string name() {
        static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789_.";
        std::string out;
        const std::size_t size = pick(3, 9);
        for (std::size_t i = 0; i < size; ++i) out += letters[pick(0, letters.size() - 1)];
        return out;
    }

    // Both ends are included, so callers pass size() - 1 for an index and must not do so for an
    // empty list, where the subtraction wraps to a huge number. Each call advances the one random
    // state, so adding, dropping or reordering a call changes the records drawn after it.
    std::size_t pick(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random_);
    }

    // An order id as the records have them: padded digits, plain digits,
    // now and then a gid.
    static std::string order_id(std::size_t i) {
        // Different i give different ids, as the three forms cannot meet. For i = 0 it is the gid
        // ending in 9000, for i = 1 it is 5000000000001, and for i = 2 it is 1000014 behind 13
        // zeros, 20 digits in all.
        switch (i % 5) {
            case 0:
                return "gid://shopify/Order/" + std::to_string(9000 + i);
            case 1:
                return std::to_string(5000000000000 + i);
            default: {
                std::string id = std::to_string(1000000 + i * 7);
                return std::string(20 - id.size(), '0') + id;
            }
        }
    }

    std::vector<ShopifyFulfillment> fulfillments(const std::string& id) {
        static const std::vector<std::string> statuses = {"delivered", "in_transit", "fulfilled",
                                                          "open",      "pending",    "weird"};
        std::vector<ShopifyFulfillment> out;
        // Zero to three fulfillments; the count is drawn once, at the start of the loop.
        for (std::size_t n = pick(0, 3); n > 0; --n) {
            ShopifyFulfillment f{.order_id = id, .status = statuses[pick(0, statuses.size() - 1)]};
            // A third of them carry a detail, and a quarter of those are empty. A present but
            // empty value is a case of its own: it must not replace a number found in an earlier
            // fulfillment.
            if (pick(0, 2) == 0) f.detail = pick(0, 3) == 0 ? "" : "1Z" + name();
            if (pick(0, 2) == 0) {
                // The same mix for the link: the list may be missing, or hold one entry that is
                // empty.
                f.detail_list = {pick(0, 3) == 0 ? "" : "https://track.example/" + name()};
            }
            out.push_back(f);
        }
        return out;
    }

    // Zero to two entries, where the status itself may be the empty string.
    std::vector<ShopifyTracking> tracking(const std::string& id) {
        static const std::vector<std::string> statuses = {"label_created", "in_transit",
                                                          "delivered", "returned", ""};
        std::vector<ShopifyTracking> out;
        for (std::size_t n = pick(0, 2); n > 0; --n)
            out.push_back({.order_id = id, .status = statuses[pick(0, statuses.size() - 1)]});
        return out;
    }

    // The name is drawn anew in each call, so two calls with the same id will mostly give two
    // records that differ. add_order relies on this for its repeated ids.
    ShopifyOrder order(const std::string& id, const std::string& customer) {
        ShopifyOrder order{.id = id, .customer_id = customer};
        // A name where the record carries its gid and name, as exports do.
        if (pick(0, 1) == 0) {
            order.detail_list = {"gid://shopify/Order/" + std::to_string(pick(1, 99999)),
                                 "#" + std::to_string(pick(1000, 9999))};
            // Where the id yields a gid, it replaces the random one, so that the record agrees
            // with its own id. Otherwise the random gid stays.
            if (auto gid = shopify::order_gid(id)) order.detail_list[0] = *gid;
        }
        return order;
    }

private:
    ShopifyCustomer customer(std::size_t i) {
        // Customers 3, 10, 17 and so on have gid ids, the others 13 plain digits, as 7000000000004
        // for i = 4.
        ShopifyCustomer c{.id = i % 7 == 3 ? "gid://shopify/Customer/" + std::to_string(i)
                                           : std::to_string(7000000000000 + i)};
        // The remainder by 11 picks the kind of username, so each kind comes back in a larger set:
        // "shared" goes to customers 3, 14, 25 and on.
        switch (i % 11) {
            case 0:
                break;  // no username
            case 1:
                c.discord_username = "Capital" + name();  // never found: keys are lowered
                break;
            case 2:
                c.discord_username = " " + name();  // never found: keys are trimmed
                break;
            case 3:
                c.discord_username = "shared";  // the first of these wins
                break;
            case 4:
                // The two bytes are one accented letter in UTF-8, which lowering byte by byte must
                // leave whole.
                c.discord_username = "caf\xc3\xa9" + name();
                break;
            default:
                c.discord_username = name();
        }
        // An empty username is not the same as none: customer 5 has the field set, customer 0 does
        // not.
        if (i == 5) c.discord_username = "";
        return c;
    }

    // About one order in ten goes to a key that no customer record has. There are 13 such keys at
    // most, so some of them gather several orders.
    void add_order(state::Contents& out, std::size_t i) {
        // Mostly listed customers; some keys of their own.
        const std::string customer =
            pick(0, 9) == 0 ? "gid://shopify/Customer/unlisted" + std::to_string(i % 13)
                            : out.customers[pick(0, out.customers.size() - 1)].id;
        const std::string id = order_id(i);
        auto& list = out.store.orders_by_customer[customer];
        list.push_back(order(id, customer));
        // Now and then the same id twice in one list, with another name.
        if (pick(0, 20) == 0) list.push_back(order(id, customer));
        // Empty lists are not stored, so an order without fulfillments or tracking has no entry in
        // the maps at all.
        if (auto f = fulfillments(id); !f.empty()) out.store.fulfillments_by_order[id] = f;
        if (auto t = tracking(id); !t.empty()) out.store.tracking_by_order[id] = t;
    }

    Recipient recipient(const state::Contents& out, std::size_t i) {
        // There are 41 user ids to draw from, so with 100 or more recipients some users have
        // several rows. Recipient 5, and 102 if there are that many, take the id "r0" of the first
        // one, which makes a lookup by id choose among equals.
        Recipient r{.user_id = "u" + std::to_string(pick(0, 40)),
                    .recipient_id = "r" + std::to_string(i % 97 == 5 ? 0 : i)};
        // Drawn before the case is known, and so also where it is not used.
        const auto& named = out.customers[pick(0, out.customers.size() - 1)];
        switch (pick(0, 5)) {
            case 0:
                break;  // no username
            case 1:
                r.discord_username = name();  // most likely no one's
                break;
            case 2:
                // A tab, a blank, capitals and a no-break space in UTF-8 around the shared name.
                // Whether it matches is left to CustomerIndex; the view has to agree with it.
                r.discord_username = "\t SHARED\xc2\xa0";
                break;
            default:
                // The most frequent case, three draws in six: a customer's name typed carelessly.
                // A picked customer without a username leaves the recipient without one too.
                if (named.discord_username) {
                    std::string typed = *named.discord_username;
                    for (char& c : typed) {
                        // Only ASCII letters are raised, so the bytes of the accented letter stay
                        // a valid pair.
                        if (c >= 'a' && c <= 'z' && pick(0, 1) == 0)
                            c = static_cast<char>(c - 'a' + 'A');
                    }
                    r.discord_username = (pick(0, 1) == 0 ? " " : "") + typed;
                }
        }
        return r;
    }

    std::mt19937 random_;
};

// What is asked of a view: every id, user and name the records hold, and
// some they do not.
struct Questions {
    std::vector<std::string> recipient_ids{"nobody"};
    std::vector<std::string> user_ids{"nobody"};
    std::vector<std::string> customer_ids{"nobody", ""};
    // Names that need trimming and lowering before they match, next to some that should find no
    // one. A match answers with the name as it was asked.
    std::vector<std::string> names{"", "nobody", "SHARED", " shared ", "Capital"};
};

// Repeated ids and names are kept. They ask the same question twice, which costs time but changes
// no result, as both sides answer the same list.
Questions questions_of(const state::Contents& contents) {
    Questions q;
    for (const Recipient& r : contents.recipients) {
        q.recipient_ids.push_back(r.recipient_id);
        q.user_ids.push_back(r.user_id);
        if (r.discord_username) q.names.push_back(*r.discord_username);
    }
    for (const ShopifyCustomer& c : contents.customers) {
        q.customer_ids.push_back(c.id);
        if (c.discord_username) q.names.push_back(*c.discord_username);
    }
    // Adds the keys without a customer record. A listed customer with orders is thereby asked
    // about twice.
    for (const auto& [key, orders] : contents.store.orders_by_customer)
        q.customer_ids.push_back(key);
    return q;
}

// The answers, one line per question, worked out straight from the records.
class Expected {
public:
    // Holds a reference to the contents and does not copy them, so they must outlive this object
    // and stay unchanged while it is in use.
    explicit Expected(const state::Contents& contents)
        : contents_(contents), index_(contents.customers) {
        // links_, truths_ and rows_ run in step: entry i of each belongs to the same link. A link
        // without a customer gets no truth and default facts, but still a row.
        links_ = index_.link(contents.recipients);
        for (const LinkedRecipient& link : links_) {
            std::optional<ShipmentTruth> truth;
            shopify::OrderFacts facts;
            if (link.shopify_customer_id) {
                truth = normalize_shipment_truth(contents.store, *link.shopify_customer_id);
                facts = records::order_facts_of(contents.store, *link.shopify_customer_id, *truth);
            }
            rows_.push_back(records::to_json(records::report_row(link, truth, facts)));
            truths_.push_back(truth);
        }
    }

    // The order of the answers is a contract: answers_of must give them in the same order, as they
    // are compared by position, and changed_rows takes the second one for the report's lines.
    std::vector<std::string> answers(const Questions& q) const {
        std::vector<std::string> out;
        const std::vector<std::string_view> rows(rows_.begin(), rows_.end());
        out.push_back("report " + json_array(rows));
        std::string lines;
        // Every row ends in a newline, the last one too, so a report without rows is the empty
        // string.
        for (const std::string& row : rows_) lines.append(row).append("\n");
        out.push_back("lines " + lines);
        for (const std::string& id : q.recipient_ids) out.push_back("recipient " + recipient(id));
        for (const std::string& id : q.user_ids) out.push_back("user " + user(id));
        for (const std::string& id : q.customer_ids) out.push_back("customer " + customer(id));
        for (const std::string& id : q.customer_ids) out.push_back("orders " + orders(id));
        for (const std::string& name : q.names) out.push_back("lookup " + lookup(name));
        return out;
    }

    state::Derived derived() const { return {.links = links_, .truths = truths_}; }

private:
    // The first link with the id wins, which decides the answer for the recipients that share
    // "r0".
    std::string recipient(const std::string& id) const {
        for (std::size_t i = 0; i < links_.size(); ++i)
            if (links_[i].recipient_id == id) return rows_[i];
        return "-";
    }
    // A user without recipients gets an empty JSON array and not the "-" of the other answers.
    std::string user(const std::string& id) const {
        std::vector<std::string_view> rows;
        for (std::size_t i = 0; i < links_.size(); ++i)
            if (links_[i].user_id == id) rows.emplace_back(rows_[i]);
        return json_array(rows);
    }
    // A customer has an answer if it is listed or if orders are filed under its id. Either is
    // enough: a listed customer may have no orders, and a key may have no customer record.
    bool answered(const std::string& id) const {
        return contents_.store.orders_by_customer.contains(id) ||
               std::any_of(contents_.customers.begin(), contents_.customers.end(),
                           [&](const ShopifyCustomer& c) { return c.id == id; });
    }
    std::string customer(const std::string& id) const {
        if (!answered(id)) return "-";
        const ShipmentTruth truth = normalize_shipment_truth(contents_.store, id);
        return records::to_json(
            records::status_row(id, truth, records::order_facts_of(contents_.store, id, truth)));
    }
    // Each order as the Discord answer shows it.
    std::string orders(const std::string& id) const {
        if (!answered(id)) return "-";
        std::string out;
        const auto found = contents_.store.orders_by_customer.find(id);
        // Listed, but with no key in the orders: an empty answer, unlike the "-" for an id nobody
        // knows.
        if (found == contents_.store.orders_by_customer.end()) return out;
        for (const ShopifyOrder& order : found->second) {
            const ShipmentTruth truth = shipment_truth_for_order(contents_.store, order);
            std::optional<std::string> url;
            std::optional<std::string> number;
            if (auto f = contents_.store.fulfillments_by_order.find(order.id);
                f != contents_.store.fulfillments_by_order.end()) {
                for (const ShopifyFulfillment& fulfillment : f->second) {
                    // The last non-empty value wins, for number and link separately, so the two
                    // can come from different fulfillments. Details "1Za", "1Zb" and "" in this
                    // order give "1Zb".
                    if (fulfillment.detail && !fulfillment.detail->empty())
                        number = fulfillment.detail;
                    if (!fulfillment.detail_list.empty() && !fulfillment.detail_list[0].empty()) {
                        url = fulfillment.detail_list[0];
                    }
                }
            }
            out += order.id + "|" + shopify::order_name(order).value_or("-") + "|" +
                   truth.fulfillment_status.value_or("-") + "|" +
                   truth.tracking_status.value_or("-") + "|" + url.value_or("-") + "|" +
                   number.value_or("-") + ";";
        }
        return out;
    }
    // The index gives a position in the customers list, and the row repeats the name as asked: "
    // shared " comes back with its blanks, not as the record spells it.
    std::string lookup(const std::string& name) const {
        const auto position = index_.find(name);
        if (!position) return "-";
        const std::string& id = contents_.customers[*position].id;
        const ShipmentTruth truth = normalize_shipment_truth(contents_.store, id);
        return records::to_json(records::LookupRow{
            .discord_username = name,
            .customer_id = id,
            .shipment =
                records::shipment_of(truth, records::order_facts_of(contents_.store, id, truth))});
    }

    // The positions that index_ returns are places in this customers list, which is one more
    // reason why it must not change meanwhile.
    const state::Contents& contents_;
    CustomerIndex index_;
    std::vector<LinkedRecipient> links_;
    std::vector<std::optional<ShipmentTruth>> truths_;
    std::vector<std::string> rows_;
};

// The same answers from a view.
std::vector<std::string> answers_of(const View& view, const Questions& q) {
    // Missing answers become "-" here, as in Expected, so that an absent row and an empty one stay
    // apart in the comparison.
    std::vector<std::string> out;
    out.push_back("report " + view.report(false));
    out.push_back("lines " + view.report(true));
    for (const std::string& id : q.recipient_ids)
        out.push_back("recipient " + view.recipient_row(id).value_or("-"));
    for (const std::string& id : q.user_ids) out.push_back("user " + view.user_rows(id));
    for (const std::string& id : q.customer_ids)
        out.push_back("customer " + view.status_row(id).value_or("-"));
    for (const std::string& id : q.customer_ids) {
        const auto handle = view.customers->handle_of(id);
        std::string line = "orders ";
        // Without a handle the loop below runs over an empty vector, and the line stays "orders
        // -". A known customer without orders leaves it at "orders ".
        if (!handle) line += "-";
        for (const HeldOrder& order :
             handle ? view.customers->orders_at(*handle) : std::vector<HeldOrder>{}) {
            line += order.id + "|" + order.name.value_or("-") + "|" +
                    order.truth.fulfillment_status.value_or("-") + "|" +
                    order.truth.tracking_status.value_or("-") + "|" +
                    order.tracking_url.value_or("-") + "|" + order.tracking_number.value_or("-") +
                    ";";
        }
        out.push_back(line);
    }
    for (const std::string& name : q.names)
        out.push_back("lookup " + view.lookup_row(name).value_or("-"));
    return out;
}

// The first answer that differs, as a failure.
void expect_same(const std::vector<std::string>& got, const std::vector<std::string>& wanted) {
    // The sizes are checked first because the loop indexes both lists by the length of one. A
    // failed ASSERT leaves this function alone, so the caller goes on with its other checks.
    ASSERT_EQ(got.size(), wanted.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], wanted[i]) << "answer " << i;
    }
}

// The view's answers are those of its records, also to the questions of
// the records before (`asked`: ids no longer there), and its links and
// truths (what the database stores) too.
void expect_answers(const View& view, const state::Contents& contents,
                    const state::Contents* asked = nullptr) {
    // Refers to the contents passed in, which outlive it here.
    const Expected expected(contents);
    Questions questions = questions_of(contents);
    // Ids and names that a change removed are in the earlier contents alone. Asking for them shows
    // that the view has dropped them, or still answers where orders remain under the key.
    if (asked != nullptr) {
        const Questions before = questions_of(*asked);
        const auto add = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
            to.insert(to.end(), from.begin(), from.end());
        };
        add(questions.recipient_ids, before.recipient_ids);
        add(questions.user_ids, before.user_ids);
        add(questions.customer_ids, before.customer_ids);
        add(questions.names, before.names);
    }
    expect_same(answers_of(view, questions), expected.answers(questions));
    EXPECT_TRUE(view.derived() == expected.derived());
    // The size is told apart from the report itself, so it is checked against the real length in
    // both forms.
    EXPECT_EQ(view.report_size(false), view.report(false).size());
    EXPECT_EQ(view.report_size(true), view.report(true).size());
}

// The tests declare this before the Catalog, so it is destroyed after it and the directory
// outlasts the connection to the file inside.
struct TempDatabase {
    service::testing::TempDir directory{"server-answers"};
    std::filesystem::path path() const { return directory.path() / "state.db"; }
};

// All three parts are given, so that an import replaces the recipients, customers and store
// together.
state::Replacement everything(const state::Contents& contents) {
    return {.recipients = contents.recipients,
            .customers = contents.customers,
            .store = contents.store};
}

TEST(ViewAnswers, AreTheRecordsAnswersFromMemoryAndFromTheDatabase) {
    for (const unsigned seed : {1U, 2U, 3U}) {
        SCOPED_TRACE(seed);
        Generator generate(seed);
        const state::Contents contents = generate.contents(150, 300, 120);
        // First the view built straight from memory. If this fails, the records are read wrongly
        // before any database is involved.
        expect_answers(build_view(contents, std::nullopt, 4), contents);

        const TempDatabase file;
        {
            // The inner scope closes this database before the catalog opens its own connection to
            // the file.
            state::Database database(file.path());
            import_into(database.records, everything(contents));
        }
        Catalog catalog(state::Connection(file.path()), 4);
        // An ASSERT, because the view is dereferenced right after it.
        ASSERT_TRUE(catalog.load_stored());
        expect_answers(*catalog.view(), contents);
        // Reads the links and truths back over a fresh connection, so what is on disk is compared
        // and not what the catalog holds.
        EXPECT_TRUE(state::Database(file.path()).records.derived() == catalog.view()->derived());
    }
}

// Another process's import: the view built anew over the one before answers
// as one built from nothing, and keeps the bytes of what did not change.
TEST(ViewAnswers, AReloadOverTheViewBeforeAnswersAsANewOne) {
    Generator generate(7);
    state::Contents contents = generate.contents(150, 300, 120);
    const TempDatabase file;
    Catalog catalog(state::Connection(file.path()), 4);
    catalog.load(everything(contents));
    // Held through all the cases, so that its address cannot be used again and the last check
    // compares two living views.
    const std::shared_ptr<const View> before = catalog.view();

    struct Case {
        const char* name;
        std::function<void(state::Contents&)> change;
    };
    // The cases build on each other, as the contents are carried from one to the next. The last
    // one needs the customer "newbie" that the third one adds.
    const std::vector<Case> cases = {
        {"nothing", [](state::Contents&) {}},
        {"tracking moves on",
         [&](state::Contents& c) {
             // Reaches only orders that already have tracking, about one in four of them, and
             // appends the new status behind the old ones.
             for (auto& [id, list] : c.store.tracking_by_order)
                 if (generate.pick(0, 3) == 0)
                     list.push_back({.order_id = id, .status = "delivered"});
         }},
        {"a customer renamed, one gone, one new",
         [&](state::Contents& c) {
             c.customers[4].discord_username = "renamed";
             // Removing one from the middle moves every later customer up a place, so positions
             // from the earlier view no longer fit. Its orders, if it has any, stay filed under
             // its id.
             c.customers.erase(c.customers.begin() + 9);
             c.customers.push_back(
                 {.id = "gid://shopify/Customer/new", .discord_username = "newbie"});
         }},
        {"orders gone",
         [&](state::Contents& c) {
             // Drops up to 20 keys with their lists, but leaves the fulfillments and tracking of
             // those orders behind as records no order may point to.
             for (int n = 0; n < 20 && !c.store.orders_by_customer.empty(); ++n)
                 c.store.orders_by_customer.erase(c.store.orders_by_customer.begin());
         }},
        {"recipients changed",
         [&](state::Contents& c) {
             c.recipients.pop_back();
             c.recipients.push_back(
                 {.user_id = "u1", .discord_username = "newbie", .recipient_id = "rx"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<const View> previous = catalog.view();
        const state::Contents earlier = contents;
        c.change(contents);
        {
            // Writes through a connection of its own, as another process would, and closes it
            // before the catalog looks for changes.
            state::Database other(file.path());
            import_into(other.records, everything(contents));
        }
        ASSERT_TRUE(catalog.reload_if_changed());
        const std::shared_ptr<const View> now = catalog.view();
        expect_answers(*now, contents, &earlier);
        // The customers whose entries did not change keep their bytes (all
        // but those of pages made anew to drop dead bytes).
        std::size_t same = 0;
        // Both numbers count questions, not customers, so an id that is asked twice counts twice
        // in each.
        std::size_t kept = 0;
        for (const std::string& id : questions_of(contents).customer_ids) {
            const auto was = previous->customers->handle_of(id);
            const auto is = now->customers->handle_of(id);
            // A customer that only one of the two views knows has nothing to compare.
            if (!was || !is) continue;
            const std::string_view a = previous->customers->entries->at(*was);
            const std::string_view b = now->customers->entries->at(*is);
            if (a != b) continue;
            ++same;
            // Equal pointers mean that the new view shares the memory and did not write an equal
            // copy. This holds because the previous view is still alive, so its memory cannot have
            // been given out again.
            kept += a.data() == b.data() ? 1U : 0U;
        }
        // At least half of the unchanged entries must be shared: with 200 the same, 100 or more
        // kept. With none the same the check holds trivially.
        EXPECT_GE(kept * 2, same) << kept << " of " << same << " kept";
    }
    EXPECT_NE(before, catalog.view());
}

// A random change of the store, as the signals and the reconciler bring.
state::StoreChange random_change(Generator& generate, const state::Contents& contents,
                                 std::size_t round) {
    // Nothing is changed here; the caller applies the result both to the plain records and to the
    // catalog. An order filed under two keys is in the list below twice.
    state::StoreChange change;
    std::vector<std::pair<std::string, ShopifyOrder>> orders;
    for (const auto& [key, list] : contents.store.orders_by_customer)
        for (const ShopifyOrder& order : list) orders.emplace_back(key, order);
    // Returns a copy, drawn anew at each call, so the customers within one change usually differ.
    // The customers must not be empty, or pick gets a wrapped upper end.
    const auto some_customer = [&] {
        return contents.customers[generate.pick(0, contents.customers.size() - 1)];
    };
    // The test runs 28 rounds, so each remainder comes up four times, and orders are put in eight
    // rounds.
    switch (round % 7) {
        case 0:
        case 1: {  // orders put: moved on, moved to another customer, new
            for (std::size_t n = generate.pick(1, 4); n > 0 && !orders.empty(); --n) {
                // The draws are independent, so one change can put the same order more than once.
                // One in three gets a customer drawn anew, which may be the one it had.
                ShopifyOrder order = orders[generate.pick(0, orders.size() - 1)].second;
                if (generate.pick(0, 2) == 0) order.customer_id = some_customer().id;
                change.orders.push_back({.order = order,
                                         .fulfillments = generate.fulfillments(order.id),
                                         .tracking = generate.tracking(order.id)});
            }
            // The generated orders number far fewer than 1000, so this id belongs to none of them.
            // Round 1 gives 5000000001001.
            const std::string id = Generator::order_id(1000 + round);
            change.orders.push_back({.order = generate.order(id, some_customer().id),
                                     .fulfillments = generate.fulfillments(id)});
            break;
        }
        case 2:  // orders deleted, one unknown
            if (!orders.empty()) change.deleted_orders.push_back(orders.front().second.id);
            // The unknown id is there to show that it does no harm to the rest of the change.
            change.deleted_orders.emplace_back("no-such-order");
            break;
        case 3: {  // customers put: one as it was, one renamed, one new
            change.customers.push_back({.customer = some_customer()});
            ShopifyCustomer renamed = some_customer();
            renamed.discord_username = generate.name();
            change.customers.push_back({.customer = renamed});
            // The round is part of the id, so each of these rounds brings a customer not seen
            // before.
            change.customers.push_back(
                {.customer = {.id = "gid://shopify/Customer/put" + std::to_string(round),
                              .discord_username = generate.name()}});
            break;
        }
        case 4:  // a customer deleted (its orders stay)
            change.deleted_customers.push_back(some_customer().id);
            break;
        case 5:  // a customer redacted, and orders with it
            change.redacted_customers.push_back(some_customer().id);
            break;
        default:  // a change to a customer's details alone
            change.customers.push_back({.customer = some_customer()});
            change.customers.back().customer.detail = "VIP";
    }
    return change;
}

// The rows an apply tells of: each recipient whose row changed, except one
// linked before to a customer the change redacts.
std::vector<std::string> changed_rows(const state::Contents& before, const state::Contents& after,
                                      const state::StoreChange& change) {
    const Expected was(before);
    const Expected now(after);
    // The second answer is the report as lines. It is copied out, as the vector it comes from is
    // gone at the end of the statement.
    const auto rows_was = was.answers({}).at(1);
    const auto rows_now = now.answers({}).at(1);
    std::vector<std::string> out;
    const auto split = [](std::string_view lines) {
        std::vector<std::string> rows;
        // Relies on every line ending in a newline, so find succeeds each time. For "a\nb\n" it
        // cuts at 1 and 3, then at becomes 4, the size, and the loop ends.
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = lines.find('\n', at);
            rows.emplace_back(lines.substr(at, end - at));
            at = end + 1;
        }
        return rows;
    };
    // Drops the six characters of "lines " ahead of the first row.
    const auto a = split(std::string_view(rows_was).substr(6));
    const auto b = split(std::string_view(rows_now).substr(6));
    const std::set<std::string> redacted(change.redacted_customers.begin(),
                                         change.redacted_customers.end());
    // The links before the change decide what is left out below, as a redacted customer is no
    // longer linked afterwards.
    const state::Derived links = was.derived();
    // Rows are paired by position, which needs both reports to have the same recipients in the
    // same order. The changes made here touch orders and customers, not recipients.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        const auto& customer = links.links[i].shopify_customer_id;
        if (customer && (change.redact_shop || redacted.contains(*customer))) continue;
        out.push_back(a[i] + " -> " + b[i]);
    }
    return out;
}

TEST(ViewAnswers, AfterEachChangeAreTheAnswersOfTheRecordsAfterIt) {
    Generator generate(11);
    state::Contents contents = generate.contents(120, 240, 100);
    const TempDatabase file;
    Catalog catalog(state::Connection(file.path()), 4);
    catalog.set_sinks({"generic"});
    catalog.load(everything(contents));
    for (std::size_t round = 0; round < 28; ++round) {
        SCOPED_TRACE(round);
        // Drawn from the records as they stand before the change, so the orders and customers it
        // names exist at that moment, apart from those meant to be new or unknown.
        const state::StoreChange change = random_change(generate, contents, round);
        const state::Contents before = contents;
        // The plain records take the same change as the catalog and serve as the measure for it.
        // They must not fall out of step, since each round starts from them.
        state::apply_change(contents, change);
        const std::vector<state::Event> written = catalog.apply(change, {});
        std::vector<std::string> told;
        // Written in the same form as changed_rows gives, "before -> after". The lists are
        // compared whole, so a missing event, one too many or another order of them fails.
        for (const state::Event& e : written)
            told.push_back(text(e.data.before_row) + " -> " + records::to_json(e.data.after_row));
        EXPECT_EQ(told, changed_rows(before, contents, change));
        expect_answers(*catalog.view(), contents, &before);
        // The stored links and truths must follow each change, not just the view in memory.
        EXPECT_TRUE(state::Database(file.path()).records.derived() == catalog.view()->derived());
        // Counts filed entries and not distinct ids: an order under two keys, or twice in one
        // list, counts twice.
        EXPECT_EQ(catalog.view()->customers->orders, [&] {
            std::size_t n = 0;
            for (const auto& [key, list] : contents.store.orders_by_customer) n += list.size();
            return n;
        }());
    }
    // Last, the whole shop redacted.
    const state::StoreChange redact{.redact_shop = true};
    const state::Contents before = contents;
    state::apply_change(contents, redact);
    // Redacting the shop tells of no rows, though recipients lose their customers, in line with
    // the exception in changed_rows.
    EXPECT_TRUE(catalog.apply(redact, {}).empty());
    // The questions of the earlier records matter most here, as they ask for customers and orders
    // that the redaction took away.
    expect_answers(*catalog.view(), contents, &before);
}

}  // namespace
}  // namespace service::server
