// The rows the tool and the service write, as plain values: a recipient's
// report row, a customer's status row and a username's look-up row. Their
// JSON text, written by json_writer.hpp, is the wire format of the tool's
// `report`, `status` and `lookup`, of the service's answers and of its
// events; the store keeps events' rows in these fields.
//
// Needs only the core library, so that the store, below the service, holds
// them too.

#ifndef SERVICE_RECORDS_ROWS_HPP_
#define SERVICE_RECORDS_ROWS_HPP_

#include <optional>
#include <string>
#include <vector>

namespace service::records {

// Where a shipment stands, as each row shows it; every field is absent for
// a row without an order. The JSON keys are the field names, in this order.
struct Shipment {
    // The chosen order (`ShipmentTruth::order_id`).
    std::optional<std::string> order_id{};
    // Its name, e.g. "#1001", when the store names its orders.
    std::optional<std::string> order_name{};
    // The normalizer's labels, e.g. "In Transit" and "Delivered".
    std::optional<std::string> fulfillment_status{};
    std::optional<std::string> tracking_status{};
    // Where a member can follow the parcel: the carrier's page and number.
    std::optional<std::string> tracking_url{};
    std::optional<std::string> tracking_number{};

    bool operator==(const Shipment&) const = default;
};

// One recipient's row of the report: its link (the fields of
// `service::LinkedRecipient`, in that order) and the shipment of the
// customer it is linked to.
struct ReportRow {
    std::string recipient_id{};
    std::string user_id{};
    // The customer linked to; absent for a recipient not linked.
    std::optional<std::string> shopify_customer_id{};
    std::vector<std::string> missing_fields{};
    Shipment shipment{};

    bool operator==(const ReportRow&) const = default;
};

// One customer's row of `status`.
struct StatusRow {
    std::string customer_id{};
    Shipment shipment{};

    bool operator==(const StatusRow&) const = default;
};

// The row of a look-up of a Discord username: the name as it was asked for,
// and the customer a recipient of that name is linked to with its shipment.
struct LookupRow {
    std::string discord_username{};
    // Absent when no customer has the name; the shipment is then empty.
    std::optional<std::string> customer_id{};
    Shipment shipment{};

    bool operator==(const LookupRow&) const = default;
};

}  // namespace service::records

#endif  // SERVICE_RECORDS_ROWS_HPP_
