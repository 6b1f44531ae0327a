#include "service/shopify/admin_api_source.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>
#include <service/shopify/bulk_export.hpp>
#include <simdjson.h>
#include <unistd.h>

#include "graphql_client.hpp"

namespace service::shopify {
namespace {

namespace ondemand = simdjson::ondemand;
using detail::Operation;

// Page sizes: each keeps its query's requested cost well under Shopify's
// 1000-point limit (a connection costs about `first` times its node's
// objects, plus 2).
constexpr int kCustomersPage = 250;   // Customer + metafield: ~502 points
constexpr int kProfilesPage = 100;    // Customer + metafield: ~202 points
constexpr int kOrdersPage = 100;      // Order + customer: ~202 points
constexpr int kEventsPage = 50;       // per fulfillment, in the order's first query
constexpr int kMoreEventsPage = 250;  // FulfillmentEvent: ~252 points

constexpr std::string_view kCustomers =
    R"(query Customers($first: Int!, $after: String, $namespace: String!, $key: String!) {
  customers(first: $first, after: $after) {
    nodes {
      id
      displayName
      metafield(namespace: $namespace, key: $key) {
        value
      }
    }
    pageInfo {
      hasNextPage
      endCursor
    }
  }
})";

constexpr std::string_view kCustomerSearch =
    R"(query CustomerSearch($first: Int!, $after: String, $query: String!, $namespace: String!, $key: String!) {
  customers(first: $first, after: $after, query: $query) {
    nodes {
      id
      displayName
      email
      phone
      createdAt
      metafield(namespace: $namespace, key: $key) {
        value
      }
    }
    pageInfo {
      hasNextPage
      endCursor
    }
  }
})";

constexpr std::string_view kCustomerProfile =
    R"(query CustomerProfile($id: ID!, $namespace: String!, $key: String!) {
  customer(id: $id) {
    id
    displayName
    email
    phone
    createdAt
    metafield(namespace: $namespace, key: $key) {
      value
    }
  }
})";

constexpr std::string_view kCustomerOrders =
    R"(query CustomerOrders($id: ID!, $first: Int!, $after: String) {
  customer(id: $id) {
    orders(first: $first, after: $after) {
      nodes {
        id
        name
        customer {
          id
        }
      }
      pageInfo {
        hasNextPage
        endCursor
      }
    }
  }
})";

constexpr std::string_view kOrderFulfillments = R"(query OrderFulfillments($id: ID!) {
  order(id: $id) {
    id
    fulfillments {
      id
      displayStatus
      createdAt
      inTransitAt
      deliveredAt
      trackingInfo {
        number
        url
      }
    }
  }
})";

constexpr std::string_view kOrderEvents = R"(query OrderEvents($id: ID!, $first: Int!) {
  order(id: $id) {
    id
    fulfillments {
      id
      events(first: $first, sortKey: HAPPENED_AT) {
        nodes {
          id
          status
          happenedAt
        }
        pageInfo {
          hasNextPage
          endCursor
        }
      }
    }
  }
})";

constexpr std::string_view kFulfillmentEvents =
    R"(query FulfillmentEvents($id: ID!, $first: Int!, $after: String) {
  fulfillment(id: $id) {
    events(first: $first, after: $after, sortKey: HAPPENED_AT) {
      nodes {
        id
        status
        happenedAt
      }
      pageInfo {
        hasNextPage
        endCursor
      }
    }
  }
})";

constexpr std::string_view kBulkRun = R"(mutation BulkRun($query: String!) {
  bulkOperationRunQuery(query: $query) {
    bulkOperation {
      id
      status
    }
    userErrors {
      field
      message
    }
  }
})";

constexpr std::string_view kBulkPoll = R"(query BulkPoll($id: ID!) {
  node(id: $id) {
    ... on BulkOperation {
      id
      status
      errorCode
      objectCount
      url
    }
  }
})";

constexpr Operation kOperations[] = {
    {"Customers", kCustomers},
    {"CustomerSearch", kCustomerSearch},
    {"CustomerProfile", kCustomerProfile},
    {"CustomerOrders", kCustomerOrders},
    {"OrderFulfillments", kOrderFulfillments},
    {"OrderEvents", kOrderEvents},
    {"FulfillmentEvents", kFulfillmentEvents},
    {"BulkRun", kBulkRun},
    {"BulkPoll", kBulkPoll},
};

const Operation& operation(std::string_view name) {
    for (const Operation& candidate : kOperations)
        if (candidate.name == name) return candidate;
    throw std::logic_error("unknown operation");
}

constexpr std::string_view kCustomerGid = "gid://shopify/Customer/";

[[noreturn]] void refuse_setting(const std::string& message) {
    throw ApiError("settings", 0, "SETTINGS", message);
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// "http://127.0.0.1:PORT" or "http://[::1]:PORT", optionally with a path.
bool loopback_http(std::string_view url) {
    for (const std::string_view host :
         {std::string_view("http://127.0.0.1:"), std::string_view("http://[::1]:")}) {
        if (!url.starts_with(host)) continue;
        const std::string_view rest = url.substr(host.size());
        const std::string_view port = rest.substr(0, rest.find('/'));
        if (!all_digits(port) || port.size() > 5) return false;
        const unsigned long number = std::stoul(std::string(port));
        return number >= 1 && number <= 65535;
    }
    return false;
}

bool https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string graphql_endpoint(const AdminApiSettings& settings) {
    const std::string& version = settings.api_version;
    const bool dated = version.size() == 7 && all_digits(std::string_view(version).substr(0, 4)) &&
                       version[4] == '-' && all_digits(std::string_view(version).substr(5));
    if (!dated && version != "unstable")
        refuse_setting("the API version must read YYYY-MM (e.g. 2025-01) or \"unstable\"");
    const std::string path = "/admin/api/" + version + "/graphql.json";
    if (settings.endpoint) {
        std::string base = *settings.endpoint;
        while (base.ends_with('/')) base.pop_back();
        if (!loopback_http(base) && !https_url(base))
            refuse_setting(
                "the endpoint must be http://127.0.0.1:PORT, http://[::1]:PORT or an https URL");
        return base + path;
    }
    const std::string& shop = settings.shop;
    constexpr std::string_view suffix = ".myshopify.com";
    const std::string_view name = std::string_view(shop).substr(
        0, shop.ends_with(suffix) ? shop.size() - suffix.size() : shop.size());
    const bool valid = shop.ends_with(suffix) && !name.empty() && name.front() != '-' &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                       });
    if (!valid) refuse_setting("the shop must be NAME.myshopify.com (lower case)");
    return "https://" + shop + path;
}

std::string text_of(ondemand::value value) {
    return std::string(std::string_view(value.get_string()));
}

std::optional<std::string> optional_text(ondemand::value value) {
    if (value.is_null()) return std::nullopt;
    return text_of(value);
}

struct PageInfo {
    bool has_next = false;
    std::optional<std::string> end_cursor{};
};

PageInfo read_page_info(ondemand::value value) {
    PageInfo info;
    for (auto field : value.get_object()) {
        const std::string_view key = field.unescaped_key();
        if (key == "hasNextPage") {
            info.has_next = field.value().get_bool();
        } else if (key == "endCursor") {
            info.end_cursor = optional_text(field.value());
        }
    }
    return info;
}

// Reads a connection's `nodes` (each through `on_node`) and `pageInfo`;
// `nodes` (when given) receives the number of nodes.
PageInfo read_connection(ondemand::value connection,
                         const std::function<void(ondemand::object)>& on_node,
                         std::size_t* nodes = nullptr) {
    PageInfo info;
    for (auto field : connection.get_object()) {
        const std::string_view key = field.unescaped_key();
        if (key == "nodes") {
            for (ondemand::value node : field.value().get_array()) {
                on_node(node.get_object());
                if (nodes != nullptr) ++*nodes;
            }
        } else if (key == "pageInfo") {
            info = read_page_info(field.value());
        }
    }
    return info;
}

// The longest end cursor accepted (Shopify's are about a hundred bytes).
constexpr std::size_t kMaxCursor = 4096;

// Bounds one call's paging, whatever the server answers: no cursor of the
// same connection twice (a server repeating one would be followed for
// ever), at most `max_pages` pages and `max_nodes` nodes in all.
class PageGuard {
public:
    PageGuard(std::string_view what, const AdminApiSettings& settings)
        : what_(what), max_pages_(settings.max_pages), max_nodes_(settings.max_nodes) {}

    // A page of `nodes` nodes arrived. Returns the cursor of the next page,
    // or nothing after the last one; throws `ApiError` when a bound is passed.
    std::optional<std::string> next(const PageInfo& page, std::size_t nodes) {
        nodes_ += nodes;
        if (nodes_ > max_nodes_) {
            throw ApiError(std::string(what_), 200, "TOO_LARGE",
                           "more than " + std::to_string(max_nodes_) +
                               " nodes in one call (AdminApiSettings::max_nodes)");
        }
        if (!page.has_next) return std::nullopt;
        if (!page.end_cursor) detail::malformed(what_, "a next page without an end cursor");
        if (page.end_cursor->size() > kMaxCursor)
            detail::malformed(what_, "an end cursor longer than 4096 bytes");
        if (!seen_.insert(*page.end_cursor).second)
            detail::malformed(what_, "the end cursor of an earlier page came again");
        if (++pages_ >= max_pages_) {
            throw ApiError(std::string(what_), 200, "TOO_LARGE",
                           "more than " + std::to_string(max_pages_) +
                               " pages in one call (AdminApiSettings::max_pages)");
        }
        return page.end_cursor;
    }

    // The next pages belong to another connection (whose cursors may equal
    // the last one's); the counts go on.
    void another_connection() { seen_.clear(); }

private:
    std::string_view what_;
    int max_pages_;
    std::size_t max_nodes_;
    int pages_ = 0;
    std::size_t nodes_ = 0;
    std::unordered_set<std::string> seen_;
};

Customer read_customer(ondemand::object node) {
    Customer customer;
    for (auto field : node) {
        const std::string_view key = field.unescaped_key();
        ondemand::value value = field.value();
        if (key == "id") {
            customer.gid = text_of(value);
        } else if (key == "displayName") {
            customer.display_name = optional_text(value).value_or("");
        } else if (key == "email") {
            customer.email = optional_text(value);
        } else if (key == "phone") {
            customer.phone = optional_text(value);
        } else if (key == "createdAt") {
            customer.created_at = optional_text(value).value_or("");
        } else if (key == "metafield") {
            if (value.is_null()) continue;
            for (auto part : value.get_object()) {
                if (std::string_view(part.unescaped_key()) == "value")
                    customer.discord_username = optional_text(part.value());
            }
        }
    }
    return customer;
}

// An order of CustomerOrders: `id`, `name`, `customer { id }`.
Order read_order_node(ondemand::object node) {
    Order order;
    for (auto field : node) {
        const std::string_view key = field.unescaped_key();
        ondemand::value value = field.value();
        if (key == "id") {
            order.gid = text_of(value);
        } else if (key == "name") {
            order.name = text_of(value);
        } else if (key == "customer" && !value.is_null()) {
            order.customer_gid = text_of(value.find_field_unordered("id"));
        }
    }
    return order;
}

FulfillmentEvent read_event(ondemand::object node) {
    FulfillmentEvent event;
    for (auto field : node) {
        const std::string_view key = field.unescaped_key();
        if (key == "id") {
            event.gid = text_of(field.value());
        } else if (key == "status") {
            event.status = text_of(field.value());
        } else if (key == "happenedAt") {
            event.happened_at = text_of(field.value());
        }
    }
    return event;
}

void read_tracking_info(ondemand::value list, Fulfillment& fulfillment) {
    for (ondemand::value entry : list.get_array()) {
        for (auto field : entry.get_object()) {
            const std::string_view key = field.unescaped_key();
            if (key == "number") {
                if (auto number = optional_text(field.value()))
                    fulfillment.tracking_numbers.push_back(std::move(*number));
            } else if (key == "url") {
                if (auto url = optional_text(field.value()))
                    fulfillment.tracking_urls.push_back(std::move(*url));
            }
        }
    }
}

// A fulfillment of OrderFulfillments or OrderEvents; `events_page` receives
// the page info of its events.
Fulfillment read_fulfillment(ondemand::object node, PageInfo* events_page) {
    Fulfillment fulfillment;
    for (auto field : node) {
        const std::string_view key = field.unescaped_key();
        ondemand::value value = field.value();
        if (key == "id") {
            fulfillment.gid = text_of(value);
        } else if (key == "displayStatus") {
            fulfillment.display_status = optional_text(value);
        } else if (key == "createdAt") {
            fulfillment.created_at = optional_text(value);
        } else if (key == "inTransitAt") {
            fulfillment.in_transit_at = optional_text(value);
        } else if (key == "deliveredAt") {
            fulfillment.delivered_at = optional_text(value);
        } else if (key == "trackingInfo") {
            read_tracking_info(value, fulfillment);
        } else if (key == "events") {
            const PageInfo info = read_connection(value, [&](ondemand::object event) {
                fulfillment.events.push_back(read_event(event));
            });
            if (events_page != nullptr) *events_page = info;
        }
    }
    return fulfillment;
}

// Parses `answer` and hands `data.<root>` to `on_root`, unless it is null
// (then returns false). A shape other than the documented one is an
// `ApiError` naming `what`.
bool read_root(std::string_view what, const simdjson::padded_string& answer, std::string_view root,
               const std::function<void(ondemand::value)>& on_root) {
    try {
        ondemand::parser parser;
        ondemand::document document = parser.iterate(answer);
        ondemand::value data = document.find_field_unordered("data");
        ondemand::value value = data.find_field_unordered(root);
        if (value.is_null()) return false;
        on_root(value);
        return true;
    } catch (const simdjson::simdjson_error& error) {
        detail::malformed(what, std::string("unexpected answer shape: ") + error.what());
    }
}

// A bulk operation as BulkPoll reads it.
struct BulkStatus {
    std::string status{};
    std::string error_code{};
    std::optional<std::string> url{};
};

BulkStatus read_bulk_status(ondemand::value node) {
    BulkStatus bulk;
    for (auto field : node.get_object()) {
        const std::string_view key = field.unescaped_key();
        if (key == "status") bulk.status = text_of(field.value());
        if (key == "errorCode") bulk.error_code = optional_text(field.value()).value_or("");
        if (key == "url") bulk.url = optional_text(field.value());
    }
    return bulk;
}

nlohmann::json metafield_variables(const MappingOptions& options) {
    return nlohmann::json{{"namespace", options.metafield_namespace},
                          {"key", options.metafield_key}};
}

// A value for Shopify's search syntax: quoted, with backslash and double
// quote escaped.
std::string search_value(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool equals_ascii_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// A temporary file, removed with the object.
class TemporaryFile {
public:
    TemporaryFile() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "shopify-bulk-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            throw ApiError("run_bulk_export", 0, "DOWNLOAD", "cannot create a temporary file");
        ::close(fd);
        path_ = pattern;
    }
    ~TemporaryFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile(TemporaryFile&&) = delete;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

std::vector<ApiQuery> admin_api_queries() {
    std::vector<ApiQuery> queries;
    for (const Operation& operation : kOperations)
        queries.push_back(ApiQuery{std::string(operation.name), std::string(operation.text)});
    return queries;
}

struct AdminApiSource::State {
    explicit State(AdminApiSettings given)
        : settings(std::move(given)),
          clock(settings.clock ? settings.clock : std::make_shared<const SystemClock>()),
          client(client_settings(settings), *clock) {}

    static detail::ClientSettings client_settings(const AdminApiSettings& settings) {
        const std::string& token = settings.access_token;
        if (token.empty()) refuse_setting("the access token is empty");
        // It goes into a header line: CR or LF would add headers of its own.
        if (!std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; }))
            refuse_setting(
                "the access token holds a space, a control character or a non-ASCII byte");
        if (settings.max_attempts < 1) refuse_setting("max_attempts must be at least 1");
        const bool positive = settings.max_response_bytes > 0 && settings.max_header_bytes > 0 &&
                              settings.max_wait.count() > 0 && settings.call_deadline.count() > 0 &&
                              settings.max_pages > 0 && settings.max_nodes > 0 &&
                              settings.bulk_deadline.count() > 0 &&
                              settings.max_bulk_result_bytes > 0;
        if (!positive) refuse_setting("every limit must be positive");
        return detail::ClientSettings{.endpoint = graphql_endpoint(settings),
                                      .access_token = settings.access_token,
                                      .connect_timeout = settings.connect_timeout,
                                      .request_timeout = settings.request_timeout,
                                      .max_attempts = settings.max_attempts,
                                      .backoff_base = settings.backoff_base,
                                      .backoff_cap = settings.backoff_cap,
                                      .max_response_bytes = settings.max_response_bytes,
                                      .max_header_bytes = settings.max_header_bytes,
                                      .max_wait = settings.max_wait,
                                      .call_deadline = settings.call_deadline};
    }

    // Pages through `customers` with `operation`, handing every node to
    // `on_customer`.
    void each_customer(std::string_view what, std::string_view name, nlohmann::json variables,
                       const std::function<void(const Customer&)>& on_customer) const {
        PageGuard guard(what, settings);
        std::optional<std::string> after;
        while (true) {
            variables["after"] = after ? nlohmann::json(*after) : nlohmann::json(nullptr);
            const auto answer = client.execute(what, operation(name), variables);
            PageInfo page;
            std::size_t nodes = 0;
            read_root(what, answer, "customers", [&](ondemand::value connection) {
                page = read_connection(
                    connection, [&](ondemand::object node) { on_customer(read_customer(node)); },
                    &nodes);
            });
            after = guard.next(page, nodes);
            if (!after) return;
        }
    }

    // The order with its fulfillments, and their events when `with_events`.
    std::optional<Order> read_order(std::string_view what, const std::string& gid,
                                    bool with_events) const {
        Order order;
        order.gid = gid;
        std::vector<PageInfo> pages;
        const nlohmann::json variables = with_events
                                             ? nlohmann::json{{"id", gid}, {"first", kEventsPage}}
                                             : nlohmann::json{{"id", gid}};
        const auto answer = client.execute(
            what, operation(with_events ? "OrderEvents" : "OrderFulfillments"), variables);
        const bool found = read_root(what, answer, "order", [&](ondemand::value node) {
            for (auto field : node.get_object()) {
                if (std::string_view(field.unescaped_key()) != "fulfillments") continue;
                for (ondemand::value entry : field.value().get_array()) {
                    PageInfo page;
                    order.fulfillments.push_back(read_fulfillment(entry.get_object(), &page));
                    pages.push_back(page);
                }
            }
        });
        if (!found) return std::nullopt;
        if (with_events) {
            PageGuard guard(what, settings);
            for (std::size_t i = 0; i < order.fulfillments.size(); ++i) {
                guard.another_connection();
                read_more_events(what, order.fulfillments[i], pages[i], guard);
            }
        }
        return order;
    }

    // Follows a fulfillment's events from `page` to their end.
    void read_more_events(std::string_view what, Fulfillment& fulfillment, PageInfo page,
                          PageGuard& guard) const {
        std::optional<std::string> after = guard.next(page, fulfillment.events.size());
        while (after) {
            const auto more = client.execute(
                what, operation("FulfillmentEvents"),
                nlohmann::json{
                    {"id", fulfillment.gid}, {"first", kMoreEventsPage}, {"after", *after}});
            page = PageInfo{};
            std::size_t nodes = 0;
            read_root(what, more, "fulfillment", [&](ondemand::value node) {
                page = read_connection(
                    node.find_field_unordered("events"),
                    [&](ondemand::object event) {
                        fulfillment.events.push_back(read_event(event));
                    },
                    &nodes);
            });
            after = guard.next(page, nodes);
        }
    }

    // Starts a bulk operation running `query`; returns its id.
    std::string start_bulk(const std::string& query) const {
        const auto started =
            client.execute(kBulk, operation("BulkRun"), nlohmann::json{{"query", query}});
        std::string id;
        std::string problems;
        read_root(kBulk, started, "bulkOperationRunQuery", [&](ondemand::value payload) {
            for (auto field : payload.get_object()) {
                const std::string_view key = field.unescaped_key();
                ondemand::value value = field.value();
                if (key == "bulkOperation" && !value.is_null()) {
                    id = text_of(value.find_field_unordered("id"));
                } else if (key == "userErrors") {
                    for (ondemand::value error : value.get_array()) {
                        if (!problems.empty()) problems += "; ";
                        problems += text_of(error.find_field_unordered("message"));
                    }
                }
            }
        });
        if (!problems.empty() || id.empty()) {
            throw ApiError(
                std::string(kBulk), 200, "BULK_OPERATION",
                problems.empty() ? "no bulk operation was started" : client.quoted(problems));
        }
        return id;
    }

    // Polls bulk operation `id` until it completes; returns its result URL.
    std::optional<std::string> await_bulk(const std::string& id,
                                          const detail::Deadline& deadline) const {
        while (true) {
            const auto polled =
                client.execute(kBulk, operation("BulkPoll"), nlohmann::json{{"id", id}});
            BulkStatus bulk;
            read_root(kBulk, polled, "node",
                      [&](ondemand::value node) { bulk = read_bulk_status(node); });
            if (bulk.status == "COMPLETED") return bulk.url;
            if (bulk.status != "CREATED" && bulk.status != "RUNNING") {
                std::string ended = bulk.status;
                if (!bulk.error_code.empty()) ended += " (" + bulk.error_code + ")";
                throw ApiError(std::string(kBulk), 200, "BULK_OPERATION",
                               "the bulk operation ended " + client.quoted(ended));
            }
            if (clock->now() + settings.bulk_poll_interval >= deadline.at)
                detail::missed(kBulk, deadline);
            clock->sleep_for(settings.bulk_poll_interval);
        }
    }

    // Downloads the result at `url` straight onto the end of the file at
    // `path`, within the bulk export's deadline and byte cap.
    void append_result(const std::string& url, const std::filesystem::path& path,
                       const detail::Deadline& deadline) const {
        if (!loopback_http(url) && !https_url(url)) {
            throw ApiError(std::string(kBulk), 200, "BULK_OPERATION",
                           "the result URL is neither https nor loopback http");
        }
        std::error_code error;
        const std::uintmax_t before = std::filesystem::file_size(path, error);
        client.download(kBulk, url, path,
                        detail::ByteCap{.bytes = settings.max_bulk_result_bytes,
                                        .setting = "max_bulk_result_bytes"},
                        deadline);
        if (error || std::filesystem::file_size(path, error) == before) return;
        // Results are JSON Lines; the next one starts on a line of its own.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << '\n';
        if (!out)
            throw ApiError(std::string(kBulk), 0, "DOWNLOAD", "cannot write the temporary file");
    }

    static constexpr std::string_view kBulk = "run_bulk_export";

    AdminApiSettings settings;
    std::shared_ptr<const Clock> clock;
    detail::GraphqlClient client;
};

AdminApiSource::AdminApiSource(AdminApiSettings settings)
    : state_(std::make_unique<State>(std::move(settings))) {}

AdminApiSource::~AdminApiSource() = default;

std::vector<ShopifyOrder> AdminApiSource::orders_for_customer(std::string_view customer_id) const {
    constexpr std::string_view what = "orders_for_customer";
    std::vector<ShopifyOrder> orders;
    if (!customer_id.starts_with(kCustomerGid)) return orders;
    PageGuard guard(what, state_->settings);
    std::optional<std::string> after;
    while (true) {
        const auto answer = state_->client.execute(
            what, operation("CustomerOrders"),
            nlohmann::json{{"id", customer_id},
                           {"first", kOrdersPage},
                           {"after", after ? nlohmann::json(*after) : nlohmann::json(nullptr)}});
        PageInfo page;
        std::size_t nodes = 0;
        read_root(what, answer, "customer", [&](ondemand::value customer) {
            page = read_connection(
                customer.find_field_unordered("orders"),
                [&](ondemand::object node) { orders.push_back(map_order(read_order_node(node))); },
                &nodes);
        });
        after = guard.next(page, nodes);
        if (!after) return orders;
    }
}

std::vector<ShopifyFulfillment> AdminApiSource::fulfillments_for_order(
    std::string_view order_id) const {
    const auto gid = order_gid(order_id);
    if (!gid) return {};
    const auto order = state_->read_order("fulfillments_for_order", *gid, false);
    return order ? map_fulfillments(*order) : std::vector<ShopifyFulfillment>{};
}

std::vector<ShopifyTracking> AdminApiSource::tracking_for_order(std::string_view order_id) const {
    const auto gid = order_gid(order_id);
    if (!gid) return {};
    const auto order = state_->read_order("tracking_for_order", *gid, true);
    return order ? tracking_from_events(*order) : std::vector<ShopifyTracking>{};
}

std::vector<ShopifyCustomerProfile> AdminApiSource::find_customer_profiles(
    std::string_view key, std::string_view second) const {
    constexpr std::string_view what = "find_customer_profiles";
    const MappingOptions& mapping = state_->settings.mapping;
    std::unordered_map<std::string, Customer> found;
    std::vector<std::string> order;
    const auto keep = [&](const Customer& customer) {
        if (found.emplace(customer.gid, customer).second) order.push_back(customer.gid);
    };

    nlohmann::json variables = metafield_variables(mapping);
    variables["first"] = kProfilesPage;
    variables["query"] = "email:" + search_value(key) + " OR phone:" + search_value(key);
    state_->each_customer(what, "CustomerSearch", variables, keep);

    if (state_->settings.profile_metafield_scan) {
        // Every customer in the store's order; those whose metafield matches
        // and that the search did not return are read one by one.
        std::vector<std::string> store_order;
        std::vector<std::string> missing;
        nlohmann::json scan = metafield_variables(mapping);
        scan["first"] = kCustomersPage;
        state_->each_customer(what, "Customers", scan, [&](const Customer& customer) {
            store_order.push_back(customer.gid);
            if (customer.discord_username && equals_ascii_folded(*customer.discord_username, key) &&
                !found.contains(customer.gid))
                missing.push_back(customer.gid);
        });
        for (const std::string& gid : missing) {
            nlohmann::json one = metafield_variables(mapping);
            one["id"] = gid;
            const auto answer = state_->client.execute(what, operation("CustomerProfile"), one);
            read_root(what, answer, "customer",
                      [&](ondemand::value node) { keep(read_customer(node.get_object())); });
        }
        std::unordered_map<std::string, std::size_t> rank;
        for (std::size_t i = 0; i < store_order.size(); ++i) rank.emplace(store_order[i], i);
        std::stable_sort(
            order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
                const auto ra = rank.find(a);
                const auto rb = rank.find(b);
                const std::size_t na = ra == rank.end() ? store_order.size() : ra->second;
                const std::size_t nb = rb == rank.end() ? store_order.size() : rb->second;
                return na < nb;
            });
    }

    // The interface's own rule decides among the candidates.
    InMemoryShopifySource candidates;
    for (const std::string& gid : order)
        candidates.customer_profiles.push_back(map_profile(found.at(gid)));
    return candidates.find_customer_profiles(key, second);
}

std::vector<ShopifyCustomer> AdminApiSource::fetch_customers(const MappingOptions& options) const {
    std::vector<ShopifyCustomer> customers;
    nlohmann::json variables = metafield_variables(options);
    variables["first"] = kCustomersPage;
    state_->each_customer("fetch_customers", "Customers", variables, [&](const Customer& customer) {
        customers.push_back(map_customer(customer));
    });
    return customers;
}

std::vector<ShopifyCustomer> AdminApiSource::fetch_customers() const {
    return fetch_customers(state_->settings.mapping);
}

Store AdminApiSource::run_bulk_export() const {
    TemporaryFile combined;
    const auto span = state_->settings.bulk_deadline;
    const detail::Deadline deadline{
        .at = state_->clock->now() + span, .span = span, .setting = "bulk_deadline"};
    for (const BulkQuery& query : bulk_queries(state_->settings.mapping)) {
        const std::string id = state_->start_bulk(query.text);
        // A completed operation without objects has no result file.
        if (const auto url = state_->await_bulk(id, deadline))
            state_->append_result(*url, combined.path(), deadline);
    }
    return read_bulk_export(combined.path(), state_->settings.mapping);
}

std::uint64_t AdminApiSource::rate_limit_waits() const { return state_->client.rate_limit_waits(); }

}  // namespace service::shopify
