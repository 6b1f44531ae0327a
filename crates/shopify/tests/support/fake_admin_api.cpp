#include "fake_admin_api.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace service::shopify::testing {
namespace {

namespace ondemand = simdjson::ondemand;
using nlohmann::json;

// JSON null becomes nullopt, while a value that is neither null nor a string throws
// simdjson_error. The text is copied because the view points into the parser's buffer, which the
// next document reuses.
std::optional<std::string> optional_text(ondemand::value value) {
    if (value.is_null()) return std::nullopt;
    return std::string(std::string_view(value.get_string()));
}

std::string_view gid_type(std::string_view gid) {
    constexpr std::string_view prefix = "gid://shopify/";
    if (!gid.starts_with(prefix)) return {};
    gid.remove_prefix(prefix.size());
    return gid.substr(0, gid.find('/'));
}

// Numbers and URLs go into two separate lists, and null entries are left out of both.
void read_tracking_info(ondemand::array list, Fulfillment& fulfillment) {
    for (ondemand::value info : list) {
        for (auto part : info.get_object()) {
            const std::string_view name = part.unescaped_key();
            auto text = optional_text(part.value());
            if (name == "number" && text) fulfillment.tracking_numbers.push_back(*text);
            if (name == "url" && text) fulfillment.tracking_urls.push_back(*text);
        }
    }
}

// Walks the fields once, in whatever order they come, and skips keys it does not know. The id must
// be a string; the other texts may be null. Events are not read here, add_events derives them
// later from the three timestamps.
Fulfillment read_fulfillment(ondemand::object object) {
    Fulfillment fulfillment;
    for (auto field : object) {
        const std::string_view key = field.unescaped_key();
        ondemand::value value = field.value();
        if (key == "id") {
            fulfillment.gid = *optional_text(value);
        } else if (key == "displayStatus") {
            fulfillment.display_status = optional_text(value);
        } else if (key == "createdAt") {
            fulfillment.created_at = optional_text(value);
        } else if (key == "inTransitAt") {
            fulfillment.in_transit_at = optional_text(value);
        } else if (key == "deliveredAt") {
            fulfillment.delivered_at = optional_text(value);
        } else if (key == "trackingInfo") {
            read_tracking_info(value.get_array(), fulfillment);
        }
    }
    return fulfillment;
}

// An export line carries timestamps but no events, so one event is made for each stage that has a
// time. The order of the stages matters: it is the order in which sorted_events leaves events with
// equal times.
void add_events(Order& order, std::size_t order_index) {
    for (std::size_t f = 0; f < order.fulfillments.size(); ++f) {
        Fulfillment& fulfillment = order.fulfillments[f];
        const std::pair<const std::optional<std::string>*, const char*> stages[] = {
            {&fulfillment.created_at, "LABEL_PURCHASED"},
            {&fulfillment.in_transit_at, "IN_TRANSIT"},
            {&fulfillment.delivered_at, "DELIVERED"},
        };
        for (std::size_t stage = 0; stage < 3; ++stage) {
            if (!*stages[stage].first) continue;
            // Builds an id from order, stage and fulfillment, so that the same export gives the
            // same ids on each run. The first order's first fulfillment in transit gets 1 * 100000
            // + 1 * 1000 + 0 + 1 = 101001. Ids stay distinct for up to 1000 fulfillments in an
            // order; one more would run into the next stage's numbers.
            const std::size_t number = (order_index + 1) * 100000 + stage * 1000 + f + 1;
            fulfillment.events.push_back(
                FulfillmentEvent{.gid = "gid://shopify/FulfillmentEvent/" + std::to_string(number),
                                 .status = stages[stage].second,
                                 .happened_at = **stages[stage].first});
        }
    }
}

// The value of `name:"..."` in a Shopify search query, unescaped.
std::optional<std::string> search_term(std::string_view query, std::string_view name) {
    // The opening quote is part of the text searched for, so an unquoted term counts as absent.
    const std::string opening = std::string(name) + ":\"";
    const std::size_t at = query.find(opening);
    if (at == std::string_view::npos) return std::nullopt;
    std::string value;
    for (std::size_t i = at + opening.size(); i < query.size(); ++i) {
        // A backslash makes the next character literal, so email:"a\"b" yields a"b instead of
        // ending at the inner quote. A backslash at the very end of the query has nothing to
        // escape and is kept as it is.
        if (query[i] == '\\' && i + 1 < query.size()) {
            value += query[++i];
        } else if (query[i] == '"') {
            return value;
        } else {
            value += query[i];
        }
    }
    // The closing quote never came, so the unfinished term is treated as absent.
    return std::nullopt;
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts are needed since tolower is undefined for negative char values.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// One line of an export, read both as a customer and as an order.
struct Line {
    // Only one of customer and order is filled beyond its gid; store_from_export looks at the
    // gid's type to decide which one to keep.
    Customer customer{};
    Order order{};
    // The __parentId of a nested line, for an order the gid of the customer it was listed under.
    std::optional<std::string> parent{};
};

// Handles one key of a customer line. Display name and creation time fall back to empty text on
// null, while email, phone and Discord name stay optional so that customer_json can send null for
// them.
void read_customer_field(std::string_view key, ondemand::value value, Customer& customer) {
    if (key == "displayName") {
        customer.display_name = optional_text(value).value_or("");
    } else if (key == "email") {
        customer.email = optional_text(value);
    } else if (key == "defaultEmailAddress" && !value.is_null()) {
        // Exports of later API versions name the email so.
        customer.email = optional_text(value.find_field_unordered("emailAddress"));
    } else if (key == "phone") {
        customer.phone = optional_text(value);
    } else if (key == "createdAt") {
        customer.created_at = optional_text(value).value_or("");
    } else if (key == "metafield" && !value.is_null()) {
        // The metafield is an object and only its inner value is kept. A null metafield fails the
        // check above and leaves the name unset.
        customer.discord_username = optional_text(value.find_field_unordered("value"));
    }
}

// The type checks let a null or differently shaped name or fulfillments pass without an exception,
// leaving the order's default in place. Only the id is taken from the customer object.
void read_order_field(std::string_view key, ondemand::value value, Order& order) {
    if (key == "name" && value.type() == ondemand::json_type::string) {
        order.name = *optional_text(value);
    } else if (key == "customer" && !value.is_null()) {
        order.customer_gid = *optional_text(value.find_field_unordered("id"));
    } else if (key == "fulfillments" && value.type() == ondemand::json_type::array) {
        for (ondemand::value entry : value.get_array())
            order.fulfillments.push_back(read_fulfillment(entry.get_object()));
    }
}

// Precondition: id comes before the other fields of a line. Until it has been read the gid is
// empty, so the fields of a customer line would be handed to read_order_field. The parser is
// passed in so that its buffers are reused from line to line.
Line read_line(ondemand::parser& parser, std::string_view text) {
    // simdjson reads past the end of its input, so the line is copied into a padded buffer, which
    // has to live as long as the document.
    const simdjson::padded_string padded(text);
    ondemand::document document = parser.iterate(padded);
    Line line;
    for (auto field : document.get_object()) {
        const std::string_view key = field.unescaped_key();
        ondemand::value value = field.value();
        if (key == "id") {
            // The type is not known to the caller yet, so the gid is stored in both records.
            line.customer.gid = *optional_text(value);
            line.order.gid = line.customer.gid;
        } else if (key == "__parentId") {
            line.parent = optional_text(value);
        } else if (gid_type(line.customer.gid) == "Customer") {
            read_customer_field(key, value, line.customer);
        } else {
            read_order_field(key, value, line.order);
        }
    }
    return line;
}

json customer_json(const Customer& customer) {
    return json{
        {"id", customer.gid},
        {"displayName", customer.display_name},
        {"email", customer.email ? json(*customer.email) : json(nullptr)},
        {"phone", customer.phone ? json(*customer.phone) : json(nullptr)},
        {"createdAt", customer.created_at},
        {"metafield",
         customer.discord_username ? json{{"value", *customer.discord_username}} : json(nullptr)}};
}

json optional_json(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Turns the two tracking lists back into rows of number and url. The longer list sets the row
// count: two numbers and one URL give two rows, the second with a null url.
json fulfillment_json(const Fulfillment& fulfillment) {
    json tracking = json::array();
    for (std::size_t i = 0;
         i < std::max(fulfillment.tracking_numbers.size(), fulfillment.tracking_urls.size()); ++i) {
        tracking.push_back(
            {{"number", i < fulfillment.tracking_numbers.size()
                            ? json(fulfillment.tracking_numbers[i])
                            : json(nullptr)},
             {"url", i < fulfillment.tracking_urls.size() ? json(fulfillment.tracking_urls[i])
                                                          : json(nullptr)}});
    }
    return json{{"id", fulfillment.gid},
                {"displayStatus", optional_json(fulfillment.display_status)},
                {"createdAt", optional_json(fulfillment.created_at)},
                {"inTransitAt", optional_json(fulfillment.in_transit_at)},
                {"deliveredAt", optional_json(fulfillment.delivered_at)},
                {"trackingInfo", tracking}};
}

// One page of `items` after cursor `after` ("<index>"), `first` at most.
template <typename T, typename ToJson>
json page(const std::vector<T>& items, const std::optional<std::string>& after, int first, int cap,
          ToJson to_json) {
    // The cursor is the index of the next item to send, and no cursor means the start. Text that
    // does not begin with a number makes stoul throw.
    const std::size_t start = after ? std::stoul(*after) : 0;
    // A negative first counts as 0, which gives no nodes and a null endCursor.
    const std::size_t count = static_cast<std::size_t>(std::max(0, std::min(first, cap)));
    json nodes = json::array();
    std::size_t i = start;
    // With 5 items, cap 2, first 10 and after "2", this sends items 2 and 3 and stops at i = 4.
    // Since 4 < 5 there is a next page, and the endCursor "4" makes the following request start at
    // the last item. A cursor past the end sends nothing and reports no next page.
    for (; i < items.size() && i < start + count; ++i) nodes.push_back(to_json(items[i]));
    const bool more = i < items.size();
    return json{{"nodes", nodes},
                {"pageInfo",
                 {{"hasNextPage", more},
                  {"endCursor", nodes.empty() ? json(nullptr) : json(std::to_string(i))}}}};
}

// Sorts a copy, so the store keeps its own order. The sort is stable: events with the same time
// stay in the order they were added, which keeps cursors consistent between requests as long as
// the store is unchanged.
std::vector<FulfillmentEvent> sorted_events(const Fulfillment& fulfillment) {
    std::vector<FulfillmentEvent> events = fulfillment.events;
    std::stable_sort(events.begin(), events.end(),
                     [](const FulfillmentEvent& a, const FulfillmentEvent& b) {
                         return earlier(a.happened_at, b.happened_at);
                     });
    return events;
}

json event_json(const FulfillmentEvent& event) {
    return json{{"id", event.gid}, {"status", event.status}, {"happenedAt", event.happened_at}};
}

}  // namespace

// Each nonblank line is parsed on its own and sorted by the type in its gid; lines of other types
// are dropped. Invalid JSON throws simdjson_error to the caller.
FakeStore store_from_export(std::string_view text) {
    FakeStore store;
    // The raw text is what the bulk result URL serves. Nothing here rebuilds it from customers or
    // orders, so an edit to those alone does not show in the download.
    store.bulk_result = std::string(text);
    ondemand::parser parser;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a newline. Then end is the text's size, start moves one past it
        // and the loop ends.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        Line record = read_line(parser, line);
        if (gid_type(record.customer.gid) == "Customer") {
            store.customers.push_back(std::move(record.customer));
        } else if (gid_type(record.order.gid) == "Order") {
            // A customer parent takes precedence over the customer field read from the order
            // itself, because nested order lines are tied to their customer only by __parentId.
            if (record.parent && gid_type(*record.parent) == "Customer")
                record.order.customer_gid = record.parent;
            // This must run before the order is pushed: the current size is the index the order is
            // about to get, and the event ids are built from it.
            add_events(record.order, store.orders.size());
            store.orders.push_back(std::move(record.order));
        }
    }
    return store;
}

// The port is bound before the thread starts, so endpoint() is valid as soon as the constructor
// returns. The handlers capture this, hence the object has to stay in place while the server runs.
// A held request occupies one of the workers too, so holds and open connections share the same 48.
FakeAdminApi::FakeAdminApi(FakeStore store)
    : store_(std::move(store)), server_(std::make_unique<httplib::Server>()) {
    server_->set_tcp_nodelay(true);
    // Keep-alive connections hold a worker each: room for many clients.
    server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
    server_->Post("/admin/api/2025-01/graphql.json",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      const Reply reply =
                          answer(request.body, request.get_header_value("X-Shopify-Access-Token"));
                      response.status = reply.status;
                      if (reply.retry_after) response.set_header("Retry-After", *reply.retry_after);
                      response.set_content(reply.body, "application/json");
                  });
    server_->Get("/bulk/result.jsonl",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     // The result URL must be fetched without the access token; a client that
                     // sends it along gets a 400 and no data.
                     if (request.has_header("X-Shopify-Access-Token")) {
                         response.status = 400;
                         return;
                     }
                     std::string result;
                     {
                         // The text is copied under the lock and sent after it, so an edit cannot
                         // change it halfway.
                         const std::lock_guard lock(store_mutex_);
                         result = store_.bulk_result;
                     }
                     response.set_content(result, "application/jsonl");
                 });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Thrown before the thread exists, so there is nothing to join.
    if (port_ <= 0) throw std::runtime_error("the fake Admin API cannot listen on 127.0.0.1");
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        // Set once listening has ended, for whatever reason; the destructor's loop waits for it.
        stopped_ = true;
    });
}

FakeAdminApi::~FakeAdminApi() {
    // Held requests go first: a worker still waiting in answer would keep the server from shutting
    // down, and the join below would never return.
    release();
    // A stop before the thread has begun to listen does nothing: ask again
    // until it has left.
    while (!stopped_) {
        server_->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
}

std::string FakeAdminApi::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Requests with this operation name wait in answer once their reply is built. Only one name is
// held at a time and a new call replaces it, but requests already waiting stay until release().
void FakeAdminApi::hold(std::string operation) {
    const std::lock_guard lock(mutex_);
    hold_ = std::move(operation);
}

void FakeAdminApi::release() {
    {
        const std::lock_guard lock(mutex_);
        hold_.reset();
        // Waiters watch this counter and not hold_, so they leave even if hold() is called again
        // before they wake.
        ++releases_;
    }
    released_.notify_all();
}

// The number of requests waiting at this moment. A test can poll it to learn that a request has
// reached the hold before it goes on.
std::size_t FakeAdminApi::held() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

// Pushed answers are used once each, in the order pushed. They come before the always answer and
// before the bucket, but after the token check.
void FakeAdminApi::push(CannedAnswer answer) {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(answer));
}

// Stays in force for later requests with a valid token whenever the queue is empty. Such requests
// reach neither the bucket nor the store.
void FakeAdminApi::always(CannedAnswer answer) {
    const std::lock_guard lock(mutex_);
    always_ = std::move(answer);
}

// The upper limit on nodes in a page, whatever first asks for. A small cap forces a client to
// follow cursors even with little data.
void FakeAdminApi::set_page_cap(int cap) {
    const std::lock_guard lock(mutex_);
    page_cap_ = cap;
}

// Starts with a full bucket, and calling it again refills it. Costs set by set_actual_cost and
// set_node_cost, and the totals counted so far, are kept.
void FakeAdminApi::enforce_bucket(double maximum, double restore_rate, double cost) {
    const std::lock_guard lock(mutex_);
    bucket_on_ = true;
    bucket_max_ = maximum;
    bucket_rate_ = restore_rate;
    bucket_cost_ = cost;
    bucket_level_ = maximum;
    bucket_at_ = std::chrono::steady_clock::now();
}

// Sets what an admitted request deducts. Admission still compares the requested cost with the
// level, so the two can differ. It has an effect only once enforce_bucket has been called.
void FakeAdminApi::set_actual_cost(double actual) {
    const std::lock_guard lock(mutex_);
    bucket_actual_ = actual;
}

// Makes OrderNodes and CustomerNodes cost this much per id in place of the flat cost: at 0.5 per
// id, 40 ids request 20. It too needs the bucket to be on.
void FakeAdminApi::set_node_cost(double per_id) {
    const std::lock_guard lock(mutex_);
    node_cost_ = per_id;
}

// The change runs with store_mutex_ held, so a request sees the store either before or after the
// whole change, and store requests wait until it returns.
void FakeAdminApi::edit(const std::function<void(FakeStore&)>& change) {
    const std::lock_guard lock(store_mutex_);
    change(store_);
}

// Returns a copy, a snapshot that later requests and edits do not touch.
FakeStore FakeAdminApi::store() const {
    const std::lock_guard lock(store_mutex_);
    return store_;
}

std::vector<std::string> FakeAdminApi::searches() const {
    const std::lock_guard lock(mutex_);
    return searches_;
}

std::vector<std::vector<std::string>> FakeAdminApi::node_requests() const {
    const std::lock_guard lock(mutex_);
    return node_requests_;
}

// The total deducted so far. Throttled requests, canned answers and bad tokens add nothing;
// without a bucket each admitted request adds 10.
double FakeAdminApi::charged() const {
    const std::lock_guard lock(mutex_);
    return charged_;
}

// Counts requests whose body could be parsed, including those then refused for their token or by
// the bucket.
std::size_t FakeAdminApi::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

// Counts refusals by the bucket only. A canned answer that looks like throttling is not included.
std::size_t FakeAdminApi::throttled() const {
    const std::lock_guard lock(mutex_);
    return throttled_;
}

std::vector<std::string> FakeAdminApi::queries() const {
    const std::lock_guard lock(mutex_);
    return queries_;
}

std::vector<std::string> FakeAdminApi::operations() const {
    const std::lock_guard lock(mutex_);
    return operations_;
}

// Counts by the operationName sent, whatever the answer was, so retries and refused attempts are
// included.
std::size_t FakeAdminApi::count(std::string_view operation) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(operations_.begin(), operations_.end(), operation));
}

// Bad JSON and fields of the wrong type both end as nullopt, which answer turns into a 400. The
// request owns copies of its texts, since the parser and its buffer are gone on return.
std::optional<FakeAdminApi::Request> FakeAdminApi::parse_request(std::string_view body) {
    Request request;
    try {
        const simdjson::padded_string padded(body);
        ondemand::parser parser;
        ondemand::document document = parser.iterate(padded);
        for (auto field : document.get_object()) {
            const std::string_view key = field.unescaped_key();
            if (key == "query") request.query = *optional_text(field.value());
            if (key == "operationName") request.name = *optional_text(field.value());
            if (key == "variables") request.vars = parse_variables(field.value().get_object());
        }
    } catch (const simdjson::simdjson_error&) {
        return std::nullopt;
    }
    return request;
}

// Variables that are not sent keep their defaults and unknown names are skipped. A wrong type
// throws simdjson_error, which parse_request catches.
FakeAdminApi::Variables FakeAdminApi::parse_variables(simdjson::ondemand::object object) {
    Variables vars;
    for (auto variable : object) {
        const std::string_view var = variable.unescaped_key();
        ondemand::value value = variable.value();
        if (var == "id") vars.id = optional_text(value);
        if (var == "after") vars.after = optional_text(value);
        if (var == "query") vars.query = optional_text(value);
        if (var == "first") vars.first = static_cast<int>(value.get_int64());
        if (var == "events") vars.events = static_cast<int>(value.get_int64());
        if (var == "topic") vars.topic = optional_text(value);
        if (var == "callbackUrl") vars.callback_url = optional_text(value);
        if (var == "ids") {
            for (ondemand::value id : value.get_array()) vars.ids.push_back(*optional_text(id));
        }
    }
    return vars;
}

// The extensions object that reports cost and bucket state. A missing actual cost becomes null, as
// for a throttled query that never ran.
json cost_json(double requested, std::optional<double> actual, double maximum, double available,
               double rate) {
    return json{{"cost",
                 {{"requestedQueryCost", requested},
                  {"actualQueryCost", actual ? json(*actual) : json(nullptr)},
                  {"throttleStatus",
                   {{"maximumAvailable", maximum},
                    {"currentlyAvailable", available},
                    {"restoreRate", rate}}}}}};
}

// The caller must hold mutex_. Returns a refusal, or nullopt once the request is paid for, and
// fills extensions only in the second case.
std::optional<FakeAdminApi::Reply> FakeAdminApi::charge_locked(const Request& request,
                                                               json* extensions) {
    // Without a bucket nothing is refused, and the reply always reports the same full bucket.
    if (!bucket_on_) {
        charged_ += 10;
        *extensions = cost_json(10, 10, 2000, 2000, 100);
        return std::nullopt;
    }
    const bool by_ids = request.name == "OrderNodes" || request.name == "CustomerNodes";
    const double cost = node_cost_ && by_ids
                            ? *node_cost_ * static_cast<double>(request.vars.ids.size())
                            : bucket_cost_;
    const auto now = std::chrono::steady_clock::now();
    // Refills lazily, for the time since the last request, and never above the maximum. With
    // maximum 100, rate 50 and cost 60, the first request leaves 40. One 0.2 s later finds 50 and
    // is refused; another 0.3 s after that finds 65 and passes.
    bucket_level_ = std::min(
        bucket_max_,
        bucket_level_ + bucket_rate_ * std::chrono::duration<double>(now - bucket_at_).count());
    // Moved forward on refusals too, because the refill above is already in the level and would
    // otherwise be added twice.
    bucket_at_ = now;
    if (bucket_level_ < cost) {
        ++throttled_;
        const json refused{{"errors",
                            {{{"message", "Throttled"},
                              {"extensions",
                               {{"code", "THROTTLED"},
                                {"documentation", "https://shopify.dev/api/usage/rate-limits"}}}}}},
                           {"extensions", cost_json(cost, std::nullopt, bucket_max_, bucket_level_,
                                                    bucket_rate_)}};
        // Throttling comes with HTTP status 200, so a client has to look for the THROTTLED code in
        // the body. Nothing is deducted.
        return Reply{200, refused.dump(), std::nullopt};
    }
    const double charged = bucket_actual_.value_or(cost);
    bucket_level_ -= charged;
    charged_ += charged;
    *extensions = cost_json(cost, charged, bucket_max_, bucket_level_, bucket_rate_);
    return std::nullopt;
}

// Runs on the server's worker threads, several at a time. An unreadable body is answered before
// anything is recorded.
FakeAdminApi::Reply FakeAdminApi::answer(std::string_view body, std::string_view token) {
    const std::optional<Request> request = parse_request(body);
    if (!request) return Reply{400, R"({"errors":"bad request body"})", std::nullopt};

    json extensions;
    {
        const std::lock_guard lock(mutex_);
        // Recording comes before the checks below, so the counters and lists also show requests
        // that are then refused or get a canned answer.
        ++requests_;
        queries_.push_back(request->query);
        operations_.push_back(request->name);
        if (request->vars.query) searches_.push_back(*request->vars.query);
        if (request->name == "OrderNodes" || request->name == "CustomerNodes")
            node_requests_.push_back(request->vars.ids);
        if (token != kFakeToken) {
            return Reply{
                401,
                R"x({"errors":"[API] Invalid API key or access token (unrecognized login or wrong password)"})x",
                std::nullopt};
        }
        if (!queue_.empty()) {
            // Copied before pop_front, which destroys the queued element.
            const CannedAnswer canned = queue_.front();
            queue_.pop_front();
            return Reply{canned.status, canned.body, canned.retry_after};
        }
        if (always_) return Reply{always_->status, always_->body, always_->retry_after};
        // The last gate, so only requests that will be answered from the store or by bulk are
        // charged.
        if (auto refused = charge_locked(*request, &extensions)) return *refused;
    }
    // Built after mutex_ is released, because answer_operation locks it again.
    const json reply{{"data", answer_operation(request->name, request->vars)},
                     {"extensions", extensions}};
    // The reply is complete before the wait, so a held request returns the data from before the
    // hold, even if the store is edited in the meantime.
    std::unique_lock lock(mutex_);
    if (hold_ && *hold_ == request->name) {
        // Remembers the current count and waits for it to change, so one release frees all
        // requests that were waiting by then, and a spurious wakeup goes back to waiting.
        const std::uint64_t round = releases_;
        ++held_;
        released_.wait(lock, [&] { return releases_ != round; });
        --held_;
    }
    return Reply{200, reply.dump(), std::nullopt};
}

// Without a query it lists everyone, with an updated_at: query it filters by change time, and
// otherwise it searches by email and phone. Filtering happens before paging, so cursors are
// positions in the filtered list.
json FakeAdminApi::customers_page(const Variables& vars, int cap) const {
    if (!vars.query) return page(store_.customers, vars.after, vars.first, cap, customer_json);
    if (vars.query->starts_with("updated_at:")) {
        std::vector<Customer> updated;
        for (const Customer& customer : store_.customers)
            if (updated_since(customer.gid, *vars.query)) updated.push_back(customer);
        return page(updated, vars.after, vars.first, cap, customer_json);
    }
    // Shopify's search: equality ignoring case on the terms given.
    const auto email = search_term(*vars.query, "email");
    const auto phone = search_term(*vars.query, "phone");
    const auto matches = [](const std::optional<std::string>& field,
                            const std::optional<std::string>& term) {
        // A missing field or term never matches, so customers without an email are not hits for a
        // phone-only search. One matching term is enough, and a query with neither term finds
        // nobody.
        return field && term && same_ignoring_case(*field, *term);
    };
    std::vector<Customer> hits;
    for (const Customer& customer : store_.customers)
        if (matches(customer.email, email) || matches(customer.phone, phone))
            hits.push_back(customer);
    return page(hits, vars.after, vars.first, cap, customer_json);
}

// vars.id must be set. An unknown customer gives a null customer, while a known one without orders
// gives an empty page.
json FakeAdminApi::customer_orders(const Variables& vars, int cap) const {
    const bool known = std::any_of(store_.customers.begin(), store_.customers.end(),
                                   [&](const Customer& c) { return c.gid == *vars.id; });
    if (!known) return json{{"customer", nullptr}};
    std::vector<Order> mine;
    std::copy_if(store_.orders.begin(), store_.orders.end(), std::back_inserter(mine),
                 [&](const Order& order) { return order.customer_gid == vars.id; });
    const auto order_json = [](const Order& order) {
        return json{
            {"id", order.gid},
            {"name", order.name},
            {"customer", order.customer_gid ? json{{"id", *order.customer_gid}} : json(nullptr)}};
    };
    return json{{"customer", {{"orders", page(mine, vars.after, vars.first, cap, order_json)}}}};
}

// vars.id must be set. With events, each fulfillment carries its id and first page of events;
// without, its status, times and tracking. Fulfillments themselves are not paged.
json FakeAdminApi::order_fulfillments(const Variables& vars, int cap, bool events) const {
    const auto order =
        std::find_if(store_.orders.begin(), store_.orders.end(),
                     [&](const Order& candidate) { return candidate.gid == *vars.id; });
    if (order == store_.orders.end()) return json{{"order", nullptr}};
    json fulfillments = json::array();
    for (const Fulfillment& fulfillment : order->fulfillments) {
        // The page always starts at the first event, since one cursor could not serve several
        // fulfillments. Later pages come from fulfillment_events, whose cursors index the same
        // sorted list.
        fulfillments.push_back(events
                                   ? json{{"id", fulfillment.gid},
                                          {"events", page(sorted_events(fulfillment), std::nullopt,
                                                          vars.first, cap, event_json)}}
                                   : fulfillment_json(fulfillment));
    }
    return json{{"order", {{"id", order->gid}, {"fulfillments", fulfillments}}}};
}

// Continues the events of a single fulfillment from vars.after. Its gid is looked for across all
// orders, and null is the answer when none has it.
json FakeAdminApi::fulfillment_events(const Variables& vars, int cap) const {
    for (const Order& order : store_.orders) {
        for (const Fulfillment& fulfillment : order.fulfillments) {
            if (fulfillment.gid != *vars.id) continue;
            return json{{"fulfillment",
                         {{"events", page(sorted_events(fulfillment), vars.after, vars.first, cap,
                                          event_json)}}}};
        }
    }
    return json{{"fulfillment", nullptr}};
}

// The pointer leads into store_, so it may be used only while store_mutex_ is held; an edit could
// move or remove the order.
const Order* FakeAdminApi::find_order(std::string_view gid) const {
    for (const Order& order : store_.orders)
        if (order.gid == gid) return &order;
    return nullptr;
}

const Customer* FakeAdminApi::find_customer(std::string_view gid) const {
    for (const Customer& customer : store_.customers)
        if (customer.gid == gid) return &customer;
    return nullptr;
}

// A whole order in one object: the fields of fulfillment_json plus the first page of events for
// each fulfillment. The events argument is the page size asked for, still limited by cap.
json FakeAdminApi::order_state(const Order& order, int events, int cap) {
    json fulfillments = json::array();
    for (const Fulfillment& fulfillment : order.fulfillments) {
        json entry = fulfillment_json(fulfillment);
        entry["events"] = page(sorted_events(fulfillment), std::nullopt, events, cap, event_json);
        fulfillments.push_back(std::move(entry));
    }
    return json{
        {"id", order.gid},
        {"name", order.name},
        {"customer", order.customer_gid ? json{{"id", *order.customer_gid}} : json(nullptr)},
        {"fulfillments", fulfillments}};
}

// Names other than OrderNodes are looked up as customers, so callers pass only the two node
// operations. An id asked for twice appears twice.
json FakeAdminApi::nodes(std::string_view name, const Variables& vars, int cap) const {
    // Every id asked for, found or not (null), in the order asked.
    json list = json::array();
    for (const std::string& id : vars.ids) {
        if (name == "OrderNodes") {
            const Order* order = find_order(id);
            list.push_back(order != nullptr ? order_state(*order, vars.events, cap)
                                            : json(nullptr));
        } else {
            const Customer* customer = find_customer(id);
            list.push_back(customer != nullptr ? customer_json(*customer) : json(nullptr));
        }
    }
    return json{{"nodes", list}};
}

// An item without an entry in updated_at never matches, and the form of the query is checked only
// for items that have one.
bool FakeAdminApi::updated_since(std::string_view gid, std::string_view query) const {
    const auto found = store_.updated_at.find(std::string(gid));
    if (found == store_.updated_at.end()) return false;
    // updated_at:>='TIME'
    const std::size_t open = query.find('\'');
    const std::size_t close = query.rfind('\'');
    // Two different quotes are required: with a single one, find and rfind return the same
    // position and close <= open rejects it.
    if (!query.starts_with("updated_at:>=") || open == std::string_view::npos || close <= open)
        throw std::runtime_error("the fake reads only updated_at:>='TIME'");
    // Not earlier means that a change at exactly the given time is included, as >= asks.
    return !earlier(found->second, query.substr(open + 1, close - open - 1));
}

// vars.query must be set. Here vars.first limits the orders in the page and vars.events the events
// within each fulfillment.
json FakeAdminApi::orders_updated(const Variables& vars, int cap) const {
    std::vector<Order> updated;
    for (const Order& order : store_.orders)
        if (updated_since(order.gid, *vars.query)) updated.push_back(order);
    return json{{"orders", page(updated, vars.after, vars.first, cap, [&](const Order& order) {
                     return order_state(order, vars.events, cap);
                 })}};
}

json FakeAdminApi::subscriptions_page(const Variables& vars, int cap) const {
    return page(store_.subscriptions, vars.after, vars.first, cap,
                [](const FakeSubscription& subscription) {
                    return json{{"id", subscription.id},
                                {"topic", subscription.topic},
                                {"endpoint",
                                 {{"__typename", "WebhookHttpEndpoint"},
                                  {"callbackUrl", subscription.callback_url}}}};
                });
}

// Topic and callback URL together must be unique. Both the check and the insert run under the
// store_mutex_ taken by answer_operation, so two equal requests at once cannot both succeed.
json FakeAdminApi::create_subscription(const Variables& vars) {
    const auto taken = std::find_if(
        store_.subscriptions.begin(), store_.subscriptions.end(), [&](const FakeSubscription& s) {
            return s.topic == vars.topic && s.callback_url == vars.callback_url;
        });
    if (taken != store_.subscriptions.end()) {
        // A duplicate is reported through userErrors with a null subscription and no top-level
        // error, so the client has to read that list. A success sends the same list empty.
        return json{{"webhookSubscriptionCreate",
                     {{"webhookSubscription", nullptr},
                      {"userErrors",
                       {{{"field", {"webhookSubscription", "callbackUrl"}},
                         {"message", "Address for this topic has already been taken"}}}}}}};
    }
    FakeSubscription created{.id = "gid://shopify/WebhookSubscription/" +
                                   std::to_string(store_.subscriptions.size() + 1),
                             .topic = vars.topic.value_or(""),
                             .callback_url = vars.callback_url.value_or("")};
    store_.subscriptions.push_back(created);
    return json{
        {"webhookSubscriptionCreate",
         {{"webhookSubscription",
           {{"id", created.id},
            {"topic", created.topic},
            {"endpoint",
             {{"__typename", "WebhookHttpEndpoint"}, {"callbackUrl", created.callback_url}}}}},
          {"userErrors", json::array()}}}};
}

// Takes mutex_ itself, as bulk_polls_ belongs to it, so the caller must not hold it. The first run
// gets id 1, and polls are counted per id, so several runs progress separately.
json FakeAdminApi::bulk(std::string_view name, const Variables& vars) {
    const std::lock_guard lock(mutex_);
    if (name == "BulkRun") {
        const std::string id =
            "gid://shopify/BulkOperation/" + std::to_string(bulk_polls_.size() + 1);
        bulk_polls_[id] = 0;
        return json{{"bulkOperationRunQuery",
                     {{"bulkOperation", {{"id", id}, {"status", "CREATED"}}},
                      {"userErrors", json::array()}}}};
    }
    // Running at the first poll, completed from the second on.
    const bool done = ++bulk_polls_[*vars.id] >= 2;
    // The download URL is null until the operation has completed, and it points to this server's
    // own bulk route.
    return json{{"node",
                 {{"id", *vars.id},
                  {"status", done ? "COMPLETED" : "RUNNING"},
                  {"errorCode", nullptr},
                  {"objectCount", "0"},
                  {"url", done ? json(endpoint() + "/bulk/result.jsonl") : json(nullptr)}}}};
}

// Dispatches on the operation name alone; the query text is recorded but not interpreted. A name
// not listed gives a null field called unknown, still with status 200.
json FakeAdminApi::answer_operation(std::string_view name, const Variables& vars) {
    int cap = 1;
    {
        const std::lock_guard lock(mutex_);
        // Copied so that mutex_ is free again before store_mutex_ is taken. Holding both here
        // would create a lock order for all other code to follow.
        cap = page_cap_;
    }
    // Bulk operations come before the store lock because they use only state under mutex_.
    if (name == "BulkRun" || name == "BulkPoll") return bulk(name, vars);
    // Held until the JSON is built. The helpers below read store_ without locking and rely on
    // this, and an edit cannot land in the middle of an answer.
    const std::lock_guard lock(store_mutex_);
    if (name == "Customers" || name == "CustomerSearch")
        return json{{"customers", customers_page(vars, cap)}};
    if (name == "CustomerProfile") {
        for (const Customer& customer : store_.customers)
            if (customer.gid == *vars.id) return json{{"customer", customer_json(customer)}};
        return json{{"customer", nullptr}};
    }
    if (name == "CustomerOrders") return customer_orders(vars, cap);
    if (name == "OrderFulfillments") return order_fulfillments(vars, cap, false);
    if (name == "OrderEvents") return order_fulfillments(vars, cap, true);
    if (name == "FulfillmentEvents") return fulfillment_events(vars, cap);
    if (name == "OrderState") {
        const Order* order = find_order(*vars.id);
        return json{
            {"order", order != nullptr ? order_state(*order, vars.events, cap) : json(nullptr)}};
    }
    if (name == "OrderNodes" || name == "CustomerNodes") return nodes(name, vars, cap);
    if (name == "OrdersUpdated") return orders_updated(vars, cap);
    if (name == "WebhookSubscriptions")
        return json{{"webhookSubscriptions", subscriptions_page(vars, cap)}};
    if (name == "WebhookSubscriptionCreate") return create_subscription(vars);
    return json{{"unknown", nullptr}};
}

// The time stands still between sleeps, so tests that depend on it do not vary with the speed of
// the machine.
Clock::time_point FakeClock::now() const {
    const std::lock_guard lock(mutex_);
    return now_;
}

// Returns at once: it records the span and moves now_ forward by it, so waiting code sees the time
// pass without a real delay.
void FakeClock::sleep_for(duration span) const {
    const std::lock_guard lock(mutex_);
    sleeps_.push_back(span);
    now_ += span;
}

std::vector<Clock::duration> FakeClock::sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
}

// The sum of the spans recorded so far, zero if there were none.
Clock::duration FakeClock::slept() const {
    const std::lock_guard lock(mutex_);
    duration total{};
    for (const duration span : sleeps_) total += span;
    return total;
}

}  // namespace service::shopify::testing
