// Filing parsed blocks of an export in the store, in file order.

#ifndef SERVICE_SHOPIFY_SRC_FILER_HPP_
#define SERVICE_SHOPIFY_SRC_FILER_HPP_

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <service/shopify/bulk_export.hpp>
#include <service/shopify/store.hpp>

#include "export_block.hpp"
#include "gid.hpp"
#include "id_set.hpp"

namespace service::shopify::detail {

// Files parsed blocks in the store, in file order: checks parents and
// duplicates against the lines before, and reports the first fault.
class Filer {
public:
    explicit Filer(std::size_t expected_orders) {
        if (expected_orders == 0) return;
        store_.source.fulfillments_by_order.reserve(expected_orders);
        store_.source.tracking_by_order.reserve(expected_orders);
        orders_.reserve(expected_orders);
        // Customers: a few orders each.
        const std::size_t customers = expected_orders / 4;
        store_.source.orders_by_customer.reserve(customers);
        store_.customers.reserve(customers);
        store_.source.customer_profiles.reserve(customers);
        customers_.reserve(customers);
    }

    // Files the records of `block`; throws for the first fault in it.
    void file(Block& block) {
        if (block.crash) std::rethrow_exception(block.crash);
        for (Record& record : block.records) {
            check_parents(block, record);
            const bool last = &record == &block.records.back();
            if (last && block.fault && !block.fault->after_filing) throw fault(*block.fault);
            file(block, record);
        }
        if (block.fault) throw fault(*block.fault);
        lines_ += block.lines;
        if (block.read_failed) {
            if (block.read_error) std::rethrow_exception(block.read_error);
            throw ExportError(lines_ + 1, 0, "the export could not be read");
        }
    }

    // Files the fulfillments and tracking records of the block's orders, as
    // `add_order` does (empty lists are left out: a missing key answers the
    // same). Touches nothing `file` does, so that it may run beside it.
    void file_entries(Block& block) {
        auto& source = store_.source;
        for (Record& record : block.records) {
            if (auto* order = std::get_if<OrderRecord>(&record.kept)) {
                put(source.fulfillments_by_order, std::move(order->fulfillments), order->key);
                put(source.tracking_by_order, std::move(order->tracking), order->key);
            }
        }
    }

    Store finish() { return std::move(store_); }

private:
    ExportError fault(const Fault& f) const { return {lines_ + f.line, f.column, f.reason}; }

    static std::string_view text(const Block& block, Span span) {
        return std::string_view(block.texts).substr(span.offset, span.size);
    }

    // Each parent of a kept type must be on an earlier line.
    void check_parents(const Block& block, const Record& record) const {
        for (std::size_t p = record.parents_begin; p < record.parents_end; ++p) {
            const ParentRef& ref = block.parents[p];
            const std::string_view gid = text(block, ref.gid);
            const std::string_view type = gid_type(gid);
            const bool known =
                type == "Customer" ? customers_.contains(type, gid) : orders_.contains(type, gid);
            if (!known)
                throw ExportError(
                    lines_ + record.line, ref.column,
                    "parent " + std::string(gid) + " did not appear on an earlier line");
        }
    }

    [[noreturn]] void twice(const Record& record, std::string_view gid) const {
        throw ExportError(lines_ + record.line, 0,
                          std::string(gid) + " appeared on an earlier line");
    }

    // Files a customer, or an order under its customer; each once.
    void file(const Block& block, Record& record) {
        const std::string_view gid = text(block, record.gid);
        if (auto* customer = std::get_if<CustomerRecord>(&record.kept)) {
            if (!customers_.insert("Customer", gid)) twice(record, gid);
            store_.customers.push_back(std::move(customer->customer));
            store_.source.customer_profiles.push_back(std::move(customer->profile));
        } else if (auto* order = std::get_if<OrderRecord>(&record.kept)) {
            if (!orders_.insert("Order", gid)) twice(record, gid);
            if (order->order) file(*order->order);
        }
    }

    // Files an order under its customer, as `add_order` does.
    void file(ShopifyOrder& order) {
        // The orders of a customer mostly follow one another.
        const std::string& customer = order.customer_id;
        if (last_orders_ == nullptr || *last_customer_ != customer) {
            const auto it = store_.source.orders_by_customer.try_emplace(customer).first;
            last_customer_ = &it->first;
            last_orders_ = &it->second;
        }
        last_orders_->push_back(std::move(order));
    }

    // Inserts or replaces the entry `node`; without one, erases `key`.
    template <typename Map>
    static void put(Map& map, typename Map::node_type&& node, std::string_view key) {
        if (node.empty()) {
            if (const auto it = map.find(key); it != map.end()) map.erase(it);
            return;
        }
        auto result = map.insert(std::move(node));
        if (!result.inserted) result.position->second = std::move(result.node.mapped());
    }

    Store store_;
    IdSet customers_{false};
    IdSet orders_{true};
    std::size_t lines_ = 0;  // in the blocks filed
    // The list of the last order's customer (nodes do not move).
    const std::string* last_customer_ = nullptr;
    std::vector<ShopifyOrder>* last_orders_ = nullptr;
};

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_FILER_HPP_
