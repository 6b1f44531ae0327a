// What each of the tool's subcommands does once its command line is parsed:
// the values of all options, and one run function per subcommand.

#ifndef SHOPIFY_SYNC_COMMANDS_HPP_
#define SHOPIFY_SYNC_COMMANDS_HPP_

#include <optional>
#include <string>
#include <vector>

#include <service/records/formats.hpp>

#include "serve.hpp"
#include "service/shopify/mapping.hpp"

namespace shopify_sync {

// Options that every subcommand takes.
struct CommonOptions {
    std::string format;
    std::optional<std::string> output;
    unsigned jobs = 1;
    // The Discord metafield of bulk exports, NAMESPACE.KEY.
    std::string metafield = "custom.discord_username";
    // What the customers and store files hold (--customers-format,
    // --store-format).
    service::records::InputForm customers_form = service::records::InputForm::automatic;
    service::records::InputForm store_form = service::records::InputForm::automatic;
    // Hosts besides the store's that an https --shop may name
    // (--allow-shop-host).
    std::vector<std::string> allowed_shop_hosts;

    // The mapping options that `metafield` names.
    service::shopify::MappingOptions mapping() const;
};

// The values of a parsed command line; each subcommand reads its own.
struct Arguments {
    CommonOptions options;
    std::string recipients_path;
    std::string customers_path;
    std::string store_path;
    std::vector<std::string> customer_ids;
    std::vector<std::string> discord_usernames;
    std::string shop;
    // serve and import (with the HTTP service built); backup's --database too.
    ServeOptions serve;
    // backup: where the copy goes.
    std::string backup_file;
    // webhooks: "subscribe" or "list", and subscribe's --address.
    std::string webhooks_action;
    std::string webhook_address;
    // discord register.
    DiscordCommandOptions discord{};
};

// Each returns the exit status; bad input throws `InputError`, a live
// store's failure `service::shopify::ApiError`.
int run_link(const Arguments& arguments);
int run_status(const Arguments& arguments);
int run_report(const Arguments& arguments);
int run_lookup(const Arguments& arguments);
int run_customers(const Arguments& arguments);
int run_demo(const Arguments& arguments);
int run_bulk_query(const Arguments& arguments);
// webhooks subscribe / webhooks list (webhooks.cpp).
int run_webhooks(const Arguments& arguments);

}  // namespace shopify_sync

#endif  // SHOPIFY_SYNC_COMMANDS_HPP_
