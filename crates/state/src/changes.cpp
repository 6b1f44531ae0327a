// `apply_change`: a `StoreChange` applied to contents in memory. The
// database's targeted writes (apply.cpp) follow the same steps in the same
// order, so both leave the same records.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <service/state/changes.hpp>
#include <service/state/database.hpp>

namespace service::state {

namespace {

// Replaces the first element of `list` that `same` matches with `value` and
// removes the other matches; false (and `list` unchanged) when none matches.
template <typename T, typename Same>
bool replace_first(std::vector<T>& list, const T& value, Same same) {
    const auto first = std::find_if(list.begin(), list.end(), same);
    if (first == list.end()) return false;
    *first = value;
    auto out = first + 1;
    for (auto it = first + 1; it != list.end(); ++it)
        if (!same(*it)) {
            if (out != it) *out = std::move(*it);
            ++out;
        }
    list.erase(out, list.end());
    return true;
}

// As `replace_first`, or appends `value` when nothing matches.
template <typename T, typename Same>
void put_one(std::vector<T>& list, const T& value, Same same) {
    if (!replace_first(list, value, same)) list.push_back(value);
}

// Where each order id of a change (at least) is filed.
using OrderIndex = decltype(OrderFiling::keys);

// The index of the orders with the ids in `ids`, from one pass over every
// order that copies nothing but what it finds.
// (every order when `ids` is absent).
OrderIndex index_orders(const OrdersByCustomer& orders, const OrderIndex* ids) {
    OrderIndex index;
    for (const auto& [key, list] : orders) {
        for (const ShopifyOrder& order : list) {
            if (ids != nullptr && !ids->contains(order.id)) continue;
            auto& keys = index[order.id];
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        }
    }
    return index;
}

// Removes every order with `id` from the list under `key`; the key goes
// when its list is left empty.
void remove_from(OrdersByCustomer& orders, const std::string& key, std::string_view id) {
    const auto it = orders.find(key);
    if (it == orders.end()) return;
    std::erase_if(it->second, [&](const ShopifyOrder& o) { return o.id == id; });
    if (it->second.empty()) orders.erase(it);
}

void put_order(InMemoryShopifySource& store, OrderIndex& index, const OrderPut& put) {
    const std::string& id = put.order.id;
    const std::string& target = put.order.customer_id;
    auto& keys = index[id];  // every id of the change is indexed
    bool placed = false;
    for (const std::string& key : keys) {
        if (key != target) {
            remove_from(store.orders_by_customer, key, id);
            continue;
        }
        // Filed under its customer already: replaced in its place, any
        // further copy in that list removed.
        auto& list = store.orders_by_customer[key];
        placed = replace_first(list, put.order, [&](const ShopifyOrder& o) { return o.id == id; });
    }
    if (!placed) store.orders_by_customer[target].push_back(put.order);
    keys.assign(1, target);
    if (put.fulfillments.empty())
        store.fulfillments_by_order.erase(id);
    else
        store.fulfillments_by_order[id] = put.fulfillments;
    if (put.tracking.empty())
        store.tracking_by_order.erase(id);
    else
        store.tracking_by_order[id] = put.tracking;
}

void delete_order(InMemoryShopifySource& store, OrderIndex& index, const std::string& id) {
    if (const auto it = index.find(id); it != index.end()) {
        for (const std::string& key : it->second) remove_from(store.orders_by_customer, key, id);
        index.erase(it);
    }
    store.fulfillments_by_order.erase(id);
    store.tracking_by_order.erase(id);
}

void remove_customer(Contents& contents, const std::string& gid) {
    std::erase_if(contents.customers, [&](const ShopifyCustomer& c) { return c.id == gid; });
    std::erase_if(contents.store.customer_profiles,
                  [&](const ShopifyCustomerProfile& p) { return p.profile_detail_1 == gid; });
}

// Removes every order filed under `gid` or naming it as its customer, with
// every other order of the same id and their lists, and the key `gid`.
void redact_orders(InMemoryShopifySource& store, OrderIndex& index, const std::string& gid) {
    OrderIndex ids;
    for (const auto& [key, list] : store.orders_by_customer)
        for (const ShopifyOrder& order : list)
            if (key == gid || order.customer_id == gid) ids.try_emplace(order.id);
    if (!ids.empty()) {
        for (auto& [id, keys] : index_orders(store.orders_by_customer, &ids)) index[id] = keys;
        for (const auto& [id, keys] : ids) delete_order(store, index, id);
    }
    store.orders_by_customer.erase(gid);
}

// The steps of a change, with `index` filing at least the orders it names.
void apply_with(Contents& contents, const StoreChange& change, OrderIndex& index) {
    InMemoryShopifySource& store = contents.store;
    for (const OrderPut& put : change.orders) put_order(store, index, put);
    for (const std::string& id : change.deleted_orders) delete_order(store, index, id);
    for (const CustomerPut& put : change.customers) {
        put_one(contents.customers, put.customer,
                [&](const ShopifyCustomer& c) { return c.id == put.customer.id; });
        put_one(store.customer_profiles, put.profile, [&](const ShopifyCustomerProfile& p) {
            return p.profile_detail_1 == put.profile.profile_detail_1;
        });
    }
    for (const std::string& gid : change.deleted_customers) remove_customer(contents, gid);
    for (const std::string& gid : change.redacted_customers) {
        remove_customer(contents, gid);
        redact_orders(store, index, gid);
    }
    if (change.redact_shop) {
        contents.customers.clear();
        store = InMemoryShopifySource{};
        index.clear();
    }
}

}  // namespace

bool StoreChange::empty() const {
    return orders.empty() && deleted_orders.empty() && customers.empty() &&
           deleted_customers.empty() && redacted_customers.empty() && !redact_shop;
}

void apply_change(Contents& contents, const StoreChange& change) {
    // Only the orders the change names are looked for.
    OrderIndex index;
    if (!change.orders.empty() || !change.deleted_orders.empty()) {
        OrderIndex ids;
        for (const OrderPut& put : change.orders) ids.try_emplace(put.order.id);
        for (const std::string& id : change.deleted_orders) ids.try_emplace(id);
        index = index_orders(contents.store.orders_by_customer, &ids);
    }
    apply_with(contents, change, index);
}

OrderFiling file_orders(const OrdersByCustomer& orders) {
    return {.keys = index_orders(orders, nullptr)};
}

void apply_change(Contents& contents, const StoreChange& change, OrderFiling& filing) {
    apply_with(contents, change, filing.keys);
}

}  // namespace service::state
