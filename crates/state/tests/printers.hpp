// Test support: GoogleTest printers for the library's records, so that a
// failed comparison shows fields rather than bytes.

#ifndef SERVICE_STATE_TESTS_PRINTERS_HPP_
#define SERVICE_STATE_TESTS_PRINTERS_HPP_

#include <ostream>

#include <gtest/gtest.h>
#include <service/customer_linker.hpp>
#include <service/shipment_truth.hpp>

namespace service {

// Found by argument-dependent lookup, as GoogleTest asks.
inline void PrintTo(const Recipient& r, std::ostream* os) {
    using ::testing::PrintToString;
    *os << "Recipient{" << PrintToString(r.recipient_id) << ", user " << PrintToString(r.user_id)
        << ", name " << PrintToString(r.discord_username) << ", " << PrintToString(r.user_detail_1)
        << ", " << PrintToString(r.user_detail_2) << ", " << PrintToString(r.user_detail_3) << ", "
        << PrintToString(r.recipient_detail_1) << ", " << PrintToString(r.recipient_detail_2)
        << ", " << PrintToString(r.recipient_detail_3) << ", "
        << PrintToString(r.recipient_detail_4) << ", " << PrintToString(r.recipient_detail_5)
        << ", " << PrintToString(r.detail_list_1) << ", " << PrintToString(r.detail_list_2) << "}";
}

// PrintToString quotes strings and wraps optionals, so an absent detail prints as (nullopt) and an
// empty one as (""). Streaming the fields directly would lose that difference, and an optional has
// no stream operator.
inline void PrintTo(const ShopifyCustomer& c, std::ostream* os) {
    using ::testing::PrintToString;
    *os << "Customer{" << PrintToString(c.id) << ", " << PrintToString(c.detail) << ", "
        << PrintToString(c.discord_username) << "}";
}

// The order's own customer_id is shown because it need not match the key it is filed under: the
// fixture files o10, with customer_id "someone else", under "c-alice".
inline void PrintTo(const ShopifyOrder& o, std::ostream* os) {
    using ::testing::PrintToString;
    *os << "Order{" << PrintToString(o.id) << ", " << PrintToString(o.customer_id) << ", "
        << PrintToString(o.detail_list) << "}";
}

// Values carry no labels, so their position tells them apart: order_id, status, detail, then the
// list, where {} means empty.
inline void PrintTo(const ShopifyFulfillment& f, std::ostream* os) {
    using ::testing::PrintToString;
    *os << "Fulfillment{" << PrintToString(f.order_id) << ", " << PrintToString(f.status) << ", "
        << PrintToString(f.detail) << ", " << PrintToString(f.detail_list) << "}";
}

// Quoting keeps ids that differ in case or spaces distinct, such as "o2" and "O2".
inline void PrintTo(const ShopifyTracking& t, std::ostream* os) {
    using ::testing::PrintToString;
    *os << "Tracking{" << PrintToString(t.order_id) << ", " << PrintToString(t.status) << "}";
}

// The match keys appear as stored, without case folding, so "bob" and "BOB" read as different here
// although a profile search treats them alike. GoogleTest cuts a container off after 32 elements.
inline void PrintTo(const ShopifyCustomerProfile& p, std::ostream* os) {
    using ::testing::PrintToString;
    *os << "Profile{" << PrintToString(p.profile_detail_1) << ", "
        << PrintToString(p.profile_detail_2) << ", " << PrintToString(p.profile_detail_3) << ", "
        << PrintToString(p.profile_detail_4) << ", " << PrintToString(p.profile_detail_5) << ", "
        << PrintToString(p.profile_detail_6) << ", " << PrintToString(p.profile_detail_7)
        << ", keys " << PrintToString(p.match_keys) << "}";
}

// A recipient without a customer shows (nullopt) as its third value.
inline void PrintTo(const LinkedRecipient& l, std::ostream* os) {
    using ::testing::PrintToString;
    *os << "Link{" << PrintToString(l.recipient_id) << ", " << PrintToString(l.user_id) << ", "
        << PrintToString(l.shopify_customer_id) << ", " << PrintToString(l.missing_fields) << "}";
}

// Also reached through Derived, whose truths are optionals: GoogleTest unwraps a present one and
// calls this overload.
inline void PrintTo(const ShipmentTruth& t, std::ostream* os) {
    using ::testing::PrintToString;
    *os << "Truth{" << PrintToString(t.order_id) << ", " << PrintToString(t.fulfillment_status)
        << ", " << PrintToString(t.tracking_status) << "}";
}

}  // namespace service

namespace service::state {

// Sits in service::state because argument-dependent lookup searches the namespace of Derived,
// while the elements find their printers in service. The two lists are parallel: derive() appends
// one truth per link, so the third truth belongs to the third link, and (nullopt) marks a link
// without a customer.
inline void PrintTo(const Derived& d, std::ostream* os) {
    *os << "Derived{links " << ::testing::PrintToString(d.links) << ", truths "
        << ::testing::PrintToString(d.truths) << "}";
}

}  // namespace service::state

#endif  // SERVICE_STATE_TESTS_PRINTERS_HPP_
