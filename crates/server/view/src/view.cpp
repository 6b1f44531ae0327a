// Building the view: the customers indexed and answered and the recipients
// linked with their rows written, in chunks on up to `jobs` threads, and
// rebuilt from the view before for a change to a few records.

#include "service/server/view.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include <service/records/json_writer.hpp>
#include <service/records/lookup.hpp>
#include <service/records/parallel.hpp>

namespace service::server {
namespace {

// The fewest customers or recipients that a thread's chunk of the answers
// and rows takes.
constexpr std::size_t answer_chunk = 2048;

// Sorts `items`: chunks on up to `jobs` threads, then merged in pairs.
template <class T>
void sort_in_chunks(std::vector<T>& items, unsigned jobs) {
    constexpr std::size_t min_chunk = 16384;
    const std::size_t chunks =
        std::clamp<std::size_t>(items.size() / min_chunk, 1, std::max(1U, jobs));
    const std::size_t chunk = (items.size() + chunks - 1) / std::max<std::size_t>(chunks, 1);
    const auto at = [&](std::size_t offset) {
        return items.begin() + static_cast<std::ptrdiff_t>(std::min(offset, items.size()));
    };
    {
        std::vector<std::jthread> sorters;
        for (std::size_t begin = chunk; begin < items.size(); begin += chunk) {
            sorters.emplace_back([&, begin] { std::sort(at(begin), at(begin + chunk)); });
        }
        std::sort(at(0), at(chunk));
    }
    for (std::size_t width = chunk; width < items.size(); width *= 2) {
        for (std::size_t begin = 0; begin + width < items.size(); begin += 2 * width) {
            std::inplace_merge(at(begin), at(begin + width), at(begin + 2 * width));
        }
    }
}

template <class Map>
std::size_t records_in(const Map& map) {
    std::size_t total = 0;
    for (const auto& [key, list] : map) total += list.size();
    return total;
}

}  // namespace

std::string json_array(std::span<const std::string_view> rows) {
    if (rows.empty()) return "[]\n";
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

const CustomerAnswer* CustomerData::answer(std::string_view customer_id) const {
    const auto found = std::lower_bound(ids.begin(), ids.end(), customer_id);
    if (found == ids.end() || *found != customer_id) return nullptr;
    return &answers[static_cast<std::size_t>(found - ids.begin())];
}

namespace {

std::shared_ptr<const CustomerData> customer_data(std::vector<ShopifyCustomer> customers,
                                                  InMemoryShopifySource store,
                                                  const Unchanged* before, unsigned jobs) {
    auto data = std::make_shared<CustomerData>();
    data->customers = std::move(customers);
    data->store = std::move(store);
    data->index = CustomerIndex(data->customers);
    data->orders = records_in(data->store.orders_by_customer);
    data->fulfillments = records_in(data->store.fulfillments_by_order);
    data->tracking = records_in(data->store.tracking_by_order);

    // Every id answered: the listed customers, then those with orders only.
    std::vector<std::string_view> ids;
    ids.reserve(data->customers.size() + data->store.orders_by_customer.size());
    for (const ShopifyCustomer& customer : data->customers) ids.emplace_back(customer.id);
    for (const auto& [id, orders] : data->store.orders_by_customer) ids.emplace_back(id);
    sort_in_chunks(ids, jobs);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    data->answers.resize(ids.size());
    const InMemoryShopifySource& store_ref = data->store;
    records::for_each_chunk(
        ids.size(), jobs, answer_chunk, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                CustomerAnswer& answer = data->answers[i];
                if (before != nullptr && !before->touched.contains(ids[i])) {
                    // A customer's answer depends on its orders alone.
                    if (const CustomerAnswer* kept = before->customers->answer(ids[i])) {
                        answer = *kept;
                        continue;
                    }
                }
                answer.truth = normalize_shipment_truth(store_ref, ids[i]);
                answer.order = records::order_facts_of(store_ref, ids[i], answer.truth);
                answer.status_row =
                    records::to_json(records::status_row(ids[i], answer.truth, answer.order));
            }
        });
    data->ids = std::move(ids);

    return data;
}

// The whole report of `data`'s rows, as an array and as JSON Lines.
void write_report(RecipientData& data) {
    const std::vector<std::string_view> rows(data.report_rows.begin(), data.report_rows.end());
    data.report_array = json_array(rows);
    std::size_t size = 0;
    for (const std::string& row : data.report_rows) size += row.size() + 1;
    data.report_lines.reserve(size);
    for (const std::string& row : data.report_rows) {
        data.report_lines += row;
        data.report_lines += '\n';
    }
}

// The report row of `link` with `truth` and the answer of its customer
// (null for a recipient not linked).
records::ReportRow row_with(const LinkedRecipient& link, const std::optional<ShipmentTruth>& truth,
                            const CustomerAnswer* answer) {
    return records::report_row(link, truth,
                               answer != nullptr ? answer->order : shopify::OrderFacts{});
}

// Fills the truth and row of recipient `i` from its link.
void answer_recipient(RecipientData& data, const CustomerData& customers, std::size_t i) {
    const LinkedRecipient& link = data.derived.links[i];
    const CustomerAnswer* answer = nullptr;
    if (link.shopify_customer_id) {
        answer = customers.answer(*link.shopify_customer_id);
        data.derived.truths[i] = answer->truth;
    } else {
        data.derived.truths[i].reset();
    }
    data.report_rows[i] = records::to_json(row_with(link, data.derived.truths[i], answer));
}

}  // namespace

records::ReportRow report_row(const RecipientData& recipients, const CustomerData& customers,
                              std::size_t i) {
    const LinkedRecipient& link = recipients.derived.links[i];
    return row_with(
        link, recipients.derived.truths[i],
        link.shopify_customer_id ? customers.answer(*link.shopify_customer_id) : nullptr);
}

std::shared_ptr<const CustomerData> build_customer_data(std::vector<ShopifyCustomer> customers,
                                                        InMemoryShopifySource store,
                                                        unsigned jobs) {
    return customer_data(std::move(customers), std::move(store), nullptr, jobs);
}

std::shared_ptr<const CustomerData> rebuild_customer_data(std::vector<ShopifyCustomer> customers,
                                                          InMemoryShopifySource store,
                                                          const Unchanged& before, unsigned jobs) {
    return customer_data(std::move(customers), std::move(store), &before, jobs);
}

std::shared_ptr<const RecipientData> build_recipient_data(std::vector<Recipient> recipients,
                                                          const CustomerData& customers,
                                                          unsigned jobs) {
    auto data = std::make_shared<RecipientData>();
    data->recipients = std::move(recipients);
    data->derived.links = customers.index.link(data->recipients);
    const std::size_t count = data->recipients.size();
    data->derived.truths.resize(count);
    data->report_rows.resize(count);
    data->by_recipient_id.reserve(count);
    records::for_each_chunk(count, jobs, answer_chunk, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) answer_recipient(*data, customers, i);
    });
    for (std::size_t i = 0; i < count; ++i) {
        const LinkedRecipient& link = data->derived.links[i];
        if (link.shopify_customer_id) ++data->linked;
        data->by_recipient_id.try_emplace(link.recipient_id, i);
        data->by_user_id[link.user_id].push_back(i);
    }
    write_report(*data);
    return data;
}

std::shared_ptr<const RecipientData> rebuild_recipient_data(const CustomerData& customers,
                                                            const Unchanged& before,
                                                            unsigned jobs) {
    const RecipientData& previous = *before.recipients;
    auto data = std::make_shared<RecipientData>();
    data->recipients = previous.recipients;
    data->derived.links = before.customer_list_changed ? customers.index.link(data->recipients)
                                                       : previous.derived.links;
    data->derived.truths = previous.derived.truths;
    data->report_rows = previous.report_rows;
    data->by_recipient_id = previous.by_recipient_id;
    data->by_user_id = previous.by_user_id;
    const std::size_t count = data->recipients.size();
    std::atomic<bool> any_changed{false};
    records::for_each_chunk(count, jobs, answer_chunk, [&](std::size_t begin, std::size_t end) {
        bool changed = false;
        for (std::size_t i = begin; i < end; ++i) {
            const LinkedRecipient& link = data->derived.links[i];
            if (link == previous.derived.links[i] &&
                (!link.shopify_customer_id ||
                 !before.touched.contains(*link.shopify_customer_id))) {
                continue;
            }
            answer_recipient(*data, customers, i);
            changed = changed || data->report_rows[i] != previous.report_rows[i];
        }
        if (changed) any_changed.store(true);
    });
    for (const LinkedRecipient& link : data->derived.links) {
        if (link.shopify_customer_id) ++data->linked;
    }
    if (any_changed.load()) {
        write_report(*data);
    } else {
        data->report_array = previous.report_array;
        data->report_lines = previous.report_lines;
    }
    return data;
}

const std::string* View::recipient_row(std::string_view recipient_id) const {
    const auto found = recipients->by_recipient_id.find(recipient_id);
    return found == recipients->by_recipient_id.end() ? nullptr
                                                      : &recipients->report_rows[found->second];
}

std::string View::user_rows(std::string_view user_id) const {
    const auto found = recipients->by_user_id.find(user_id);
    if (found == recipients->by_user_id.end()) return json_array({});
    std::vector<std::string_view> rows;
    rows.reserve(found->second.size());
    for (const std::size_t i : found->second) rows.emplace_back(recipients->report_rows[i]);
    return json_array(rows);
}

const std::string* View::status_row(std::string_view customer_id) const {
    const CustomerAnswer* answer = customers->answer(customer_id);
    return answer == nullptr ? nullptr : &answer->status_row;
}

std::optional<std::string> View::lookup_row(std::string_view discord_username) const {
    const std::optional<std::size_t> position = customers->index.find(discord_username);
    if (!position) return std::nullopt;
    const std::string& id = customers->customers[*position].id;
    const CustomerAnswer* answer = customers->answer(id);
    return records::to_json(
        records::LookupRow{.discord_username = std::string(discord_username),
                           .customer_id = id,
                           .shipment = records::shipment_of(answer->truth, answer->order)});
}

View build_view(state::Contents contents,
                std::optional<std::chrono::system_clock::time_point> updated_at, unsigned jobs) {
    View view;
    view.customers =
        build_customer_data(std::move(contents.customers), std::move(contents.store), jobs);
    view.recipients = build_recipient_data(std::move(contents.recipients), *view.customers, jobs);
    view.updated_at = updated_at;
    return view;
}

}  // namespace service::server
