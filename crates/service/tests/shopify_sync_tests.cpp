// The shopify_sync_tests executable; the table at the end records where each test stands.

#include <optional>
#include <utility>

#include "service/customer_linker.hpp"
#include "service/shipment_truth.hpp"
#include "support/test_runner.hpp"

namespace {

void shopify_linker_matches_by_discord_username() {
    // Designated initializers must follow the order in which the struct declares its members, so a
    // member moved there has to move here too.
    const std::vector<service::Recipient> recipients{
        {
            .user_id = "1",
            .discord_username = "alice",
            .user_detail_1 = std::nullopt,
            .user_detail_2 = std::nullopt,
            .user_detail_3 = std::nullopt,
            .recipient_id = "r1",
            .recipient_detail_1 = std::nullopt,
            .recipient_detail_2 = std::nullopt,
            .recipient_detail_3 = std::nullopt,
            .recipient_detail_4 = std::nullopt,
            .recipient_detail_5 = std::nullopt,
            .detail_list_1 = {},
            .detail_list_2 = {},
        },
        {
            .user_id = "2",
            .discord_username = "bob",
            .user_detail_1 = std::nullopt,
            .user_detail_2 = std::nullopt,
            .user_detail_3 = std::nullopt,
            .recipient_id = "r2",
            .recipient_detail_1 = std::nullopt,
            .recipient_detail_2 = std::nullopt,
            .recipient_detail_3 = std::nullopt,
            .recipient_detail_4 = std::nullopt,
            .recipient_detail_5 = std::nullopt,
            .detail_list_1 = {},
            .detail_list_2 = {},
        },
    };
    // These ids have nothing in common with the recipients' ids, so "c-alice" in a result can only
    // have come from the matching customer.
    const std::vector<service::ShopifyCustomer> customers{
        {
            .id = "c-alice",
            .detail = std::nullopt,
            .discord_username = "alice",
        },
        {
            .id = "c-bob",
            .detail = std::nullopt,
            .discord_username = "bob",
        },
    };

    const auto linked = service::link_recipients(recipients, customers);
    // Results are read by position, since they come back in the order of the recipients. Comparing
    // with an optional checks in one step that an id is present and that it is the right one.
    REQUIRE_EQ(CHECKED_AT(linked, 0).shopify_customer_id, std::optional<std::string>("c-alice"));
    REQUIRE_EQ(CHECKED_AT(linked, 1).shopify_customer_id, std::optional<std::string>("c-bob"));
}
// Left unformatted so that each assertion below stays on the one line the table expects.
// clang-format off
void shopify_sync_tests_preserve_recipients_with_no_shopify_match() {
    // The outer braces make the vector and the inner ones its single Recipient.
    const std::vector<service::Recipient> recipients{{
        .user_id = "3",
        .discord_username = "nope",
        .user_detail_1 = std::nullopt,
        .user_detail_2 = std::nullopt,
        .user_detail_3 = std::nullopt,
        .recipient_id = "r3",
        .recipient_detail_1 = std::nullopt,
        .recipient_detail_2 = std::nullopt,
        .recipient_detail_3 = std::nullopt,
        .recipient_detail_4 = std::nullopt,
        .recipient_detail_5 = std::nullopt,
        .detail_list_1 = {},
        .detail_list_2 = {},
    }};
    // The empty braces are an empty customer list, so no username can match and the recipient has
    // to survive without a link.
    const auto linked = service::link_recipients(recipients, {});
    // The count comes first because the checks below read element 0.
    REQUIRE_EQ(linked.size(), std::size_t{1});
    REQUIRE(!CHECKED_AT(linked, 0).shopify_customer_id, "assertion failed: linked[0].shopify_customer_id.is_none()");
    // Comparing the whole list requires exactly one missing field, so an extra or repeated name
    // fails too.
    REQUIRE_EQ(CHECKED_AT(linked, 0).missing_fields, std::vector<std::string>{"shopify_customer_id"});
}
// clang-format on

void shopify_sync_tests_normalize_shipment_truth_from_fulfillment_and_tracking() {
    // Each map holds a single key whose list holds a single record.
    service::OrdersByCustomer orders_by_customer{{
        "c1",
        {{
            .id = "o1",
            .customer_id = "c1",
            .detail_list = {},
        }},
    }};

    // The key has to equal the id of the order above: the lookup goes from customer "c1" to order
    // "o1", and from there to this list.
    service::FulfillmentsByOrder fulfillments_by_order{{
        "o1",
        {{
            .order_id = "o1",
            .status = "in_transit",
            .detail = "in_transit",
            .detail_list = {},
        }},
    }};

    // The tracking status differs from the fulfillment status on purpose of the checks below: were
    // the two mixed up, "Delivered" and "In Transit" would change places and both would fail.
    service::TrackingByOrder tracking_by_order{{
        "o1",
        {{
            .order_id = "o1",
            .status = "delivered",
        }},
    }};

    // The maps are moved into the source, so their contents must not be relied on after this
    // point. The fourth argument is left empty because the test needs only orders, fulfillments
    // and tracking.
    const service::InMemoryShopifySource source(std::move(orders_by_customer),
                                                std::move(fulfillments_by_order),
                                                std::move(tracking_by_order), {});

    // The source is lent to the normalizer as a ShopifyDataSource.
    const service::ShipmentTruth truth = service::normalize_shipment_truth(source, "c1");

    // The id comes from the only order of "c1"; the two labels then follow from the records filed
    // under "o1", "in_transit" becoming "In Transit" and "delivered" becoming "Delivered".
    REQUIRE_EQ(truth.order_id, std::optional<std::string>("o1"));
    REQUIRE_EQ(truth.fulfillment_status, std::optional<std::string>("In Transit"));
    REQUIRE_EQ(truth.tracking_status, std::optional<std::string>("Delivered"));
}

}  // namespace

// The rows below share this path, and their start and end fields give each function's place in it.
// Code added or removed above a test shifts that place, so its row has to be updated along with
// it.
constexpr std::string_view kSourcePath = "crates/service/tests/shopify_sync_tests.cpp";

// Ascending byte order of the names, which is not the order of the source.
constexpr test_runner::TestDescriptor kTests[] = {
    {
        .name = "shopify_linker_matches_by_discord_username",
        .ignored = false,
        .ignore_message = std::nullopt,
        .source_path = kSourcePath,
        .start_line = 12,
        .start_column = 6,
        .end_line = 12,
        .end_column = 48,
        .expected_failure = test_runner::ExpectedFailure::none(),
        .compile_fail = false,
        .no_run = false,
        .kind = test_runner::TestKind::integration,
        .test_function = test_runner::run_body<shopify_linker_matches_by_discord_username>,
    },
    {
        .name = "shopify_sync_tests_normalize_shipment_truth_from_fulfillment_and_tracking",
        .ignored = false,
        .ignore_message = std::nullopt,
        .source_path = kSourcePath,
        .start_line = 87,
        .start_column = 6,
        .end_line = 87,
        .end_column = 79,
        .expected_failure = test_runner::ExpectedFailure::none(),
        .compile_fail = false,
        .no_run = false,
        .kind = test_runner::TestKind::integration,
        .test_function = test_runner::run_body<
            shopify_sync_tests_normalize_shipment_truth_from_fulfillment_and_tracking>,
    },
    {
        .name = "shopify_sync_tests_preserve_recipients_with_no_shopify_match",
        .ignored = false,
        .ignore_message = std::nullopt,
        .source_path = kSourcePath,
        .start_line = 64,
        .start_column = 6,
        .end_line = 64,
        .end_column = 66,
        .expected_failure = test_runner::ExpectedFailure::none(),
        .compile_fail = false,
        .no_run = false,
        .kind = test_runner::TestKind::integration,
        .test_function =
            test_runner::run_body<shopify_sync_tests_preserve_recipients_with_no_shopify_match>,
    },
};
// A new test goes in at its sorted place, not at the end, or the build stops here. After the
// shared "shopify_", 'l' sorts before 's', and after "shopify_sync_tests_", 'n' sorts before 'p',
// which gives the order above.
static_assert(test_runner::names_ascending(kTests));
// Columns count from 1 and the end column is exclusive. A name after "void " starts at column 6,
// and the 42 characters of the first name end at 6 + 42 = 48. Renaming a test therefore changes
// its end_column as well as its name.
static_assert(test_runner::name_spans_match(kTests));
// The rows above set ignored, compile_fail and no_run to false, and each supplies a function to
// run.
static_assert(test_runner::all_runnable(kTests));

// The value from run_tests becomes the exit status of the process, which is how the outcome
// reaches whatever started it.
int main(int argc, char** argv) { return test_runner::run_tests(kTests, argc, argv); }
