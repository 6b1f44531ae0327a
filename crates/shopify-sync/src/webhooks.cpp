// `shopify-sync webhooks subscribe` and `webhooks list`: the app's webhook
// subscriptions in the live store, through the connector.

#include <algorithm>
#include <array>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <service/records/input.hpp>
#include <unistd.h>

#include "commands.hpp"
#include "live.hpp"
#include "output.hpp"
#include "service/shopify/api_error.hpp"
#include "service/shopify/printable.hpp"
#include "service/shopify/webhook.hpp"
#include "table.hpp"

namespace shopify_sync {

using service::records::InputError;

namespace {

// Shopify delivers to https only; plain http is for a local test endpoint.
void check_address(std::string_view address) {
    const bool local = address.starts_with("http://127.0.0.1") ||
                       address.starts_with("http://[::1]") ||
                       address.starts_with("http://localhost");
    if (!address.starts_with("https://") && !local) {
        throw InputError(
            "--address must be an https URL (where serve answers POST "
            "/webhooks/shopify), or http to a loopback address for tests");
    }
}

// A format named in the options wins. Any other value falls to the default: a table only when the
// results go to a terminal, and JSON when they go to a file or a pipe.
Format format_of(const CommonOptions& options) {
    if (options.format == "table") return Format::table;
    if (options.format == "jsonl") return Format::jsonl;
    if (options.format == "json") return Format::json;
    return !options.output && ::isatty(STDOUT_FILENO) != 0 ? Format::table : Format::json;
}

// The address is checked before the first call to the store, and the existing subscriptions are
// read once for all topics. A refused topic does not stop the ones after it; it only turns the
// exit status to 1.
int subscribe(const LiveStore& live, const std::string& address) {
    check_address(address);
    const auto existing = live.api().webhook_subscriptions();
    int status = 0;
    for (const std::string_view topic : service::shopify::subscribed_topics()) {
        // Topic and address must both match: a topic subscribed at another address counts as
        // missing and gets a second subscription.
        const bool there = std::any_of(existing.begin(), existing.end(), [&](const auto& s) {
            return s.topic == topic && s.address == address;
        });
        if (there) {
            std::cout << topic << ": exists already\n";
            continue;
        }
        try {
            const auto created = live.api().create_webhook_subscription(topic, address);
            std::cout << topic << ": created " << created.id << "\n";
        } catch (const service::shopify::ApiError& e) {
            // Another run may have created it meanwhile.
            if (e.error_code() == "USER_ERRORS" &&
                e.message().find("already been taken") != std::string::npos) {
                // Counts as success, so the status stays as it was. Both the code and the text
                // must match; another user error falls through to the refusal below.
                std::cout << topic << ": exists already\n";
                continue;
            }
            std::cout << topic << ": refused: " << service::shopify::printable(e.message()) << "\n";
            status = 1;
        }
    }
    std::cout << "customers/data_request, customers/redact, shop/redact: not subscribed by API; "
                 "set their URL ("
              << address
              << ") as the app's compliance webhooks in the Partner Dashboard or in "
                 "shopify.app.toml ([webhooks] compliance_topics)\n";
    std::cout.flush();
    return status;
}

// Fetches the subscriptions before `Output` is made, so a failed call throws before the output is
// touched.
int list(const LiveStore& live, const CommonOptions& options) {
    const auto subscriptions = live.api().webhook_subscriptions();
    // The topic is the key and is never cut; address and id may wrap, and in a narrow table the
    // id, being rightmost, is left out first. The order must match the cells returned below.
    static constexpr std::array columns{
        Column{"TOPIC"},
        Column{"ADDRESS", true},
        Column{"ID", true},
    };
    Output out(options.output);
    write_results(
        out, format_of(options), columns, subscriptions.size(),
        [&](std::string& text, std::size_t i) {
            // The ordered type keeps the keys as inserted: topic, address, id. Plain `json` would
            // sort them by name.
            nlohmann::ordered_json row;
            row["topic"] = subscriptions[i].topic;
            row["address"] = subscriptions[i].address;
            row["id"] = subscriptions[i].id;
            text += dump_json(row);
        },
        [&](std::size_t i) -> std::vector<std::optional<std::string>> {
            return {subscriptions[i].topic, subscriptions[i].address, subscriptions[i].id};
        },
        std::to_string(subscriptions.size()) + " subscriptions", options.jobs,
        table_width(options.output));
    // Reached only once all results are written; an exception above skips it.
    out.commit();
    return 0;
}

}  // namespace

// The store is set up before the action is looked at, so its errors come ahead of a complaint
// about the address. Any action but "subscribe" lists.
int run_webhooks(const Arguments& arguments) {
    const LiveStore live(arguments.shop, arguments.options.mapping(),
                         arguments.options.allowed_shop_hosts);
    if (arguments.webhooks_action == "subscribe") return subscribe(live, arguments.webhook_address);
    return list(live, arguments.options);
}

}  // namespace shopify_sync
