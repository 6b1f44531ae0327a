// The Discord interactions endpoint: the checks before an interaction is
// read (signature, replay window, ids seen), the answers from the view, and
// the deferred answers, edited on a worker of their own.

#include "service/server/discord_endpoint.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <service/base/worker.hpp>
#include <service/discord/commands.hpp>
#include <service/discord/discord_error.hpp>
#include <service/shopify/mapping.hpp>

namespace service::server {
namespace {

namespace discord = service::discord;
using SystemClock = std::chrono::system_clock;

// The orders shown in one answer: one embed each.
constexpr std::size_t kShownOrders = discord::kEmbedsLimit;
// Deferred answers waiting at once; past this a command is answered "try
// again" at once.
constexpr std::size_t kMostDeferred = 10'000;
constexpr auto kDeferredPoll = std::chrono::milliseconds(200);

std::string problem_body(std::string_view detail) {
    return R"({"type":"about:blank","title":"Unauthorized","status":401,"detail":")" +
           std::string(detail) + "\"}\n";
}

DiscordReply unauthorized(std::string_view detail) { return {401, problem_body(detail)}; }

// Decimal seconds since the epoch, as Discord writes the timestamp.
std::optional<std::int64_t> unix_seconds(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

// The interaction ids answered within the replay window, in one shard of
// `SeenIds`. An id is kept until its timestamp leaves the window, when a
// replay of it would be refused for its age anyway. Past `capacity` the one
// that leaves soonest is forgotten early, and every timestamp up to its own
// refused from then on.
class SeenShard {
public:
    explicit SeenShard(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    // False when `id` was answered already or `timestamp` is at or below the
    // floor; otherwise remembers it until `expires`.
    bool first_time(std::uint64_t id, std::int64_t timestamp, std::int64_t expires,
                    std::int64_t now) {
        const std::scoped_lock lock(mutex_);
        while (!expiry_.empty() && expiry_.top().first < now) {
            ids_.erase(expiry_.top().second.id);
            expiry_.pop();
        }
        if (timestamp <= floor_ || ids_.contains(id)) return false;
        while (ids_.size() >= capacity_) {
            floor_ = std::max(floor_, expiry_.top().second.timestamp);
            ids_.erase(expiry_.top().second.id);
            expiry_.pop();
            if (timestamp <= floor_) return false;
        }
        ids_.insert(id);
        expiry_.push({expires, {id, timestamp}});
        return true;
    }

private:
    struct Entry {
        std::uint64_t id;
        std::int64_t timestamp;
    };
    using Item = std::pair<std::int64_t, Entry>;
    struct Later {
        bool operator()(const Item& a, const Item& b) const { return a.first > b.first; }
    };
    std::mutex mutex_;
    std::size_t capacity_;
    std::unordered_set<std::uint64_t> ids_;
    std::priority_queue<Item, std::vector<Item>, Later> expiry_;
    std::int64_t floor_ = -1;
};

// The shards, each with its own lock, so that answers on many threads do not
// queue for one, and a shard's rehash holds up only its own share.
class SeenIds {
public:
    // One shard per 4096 ids, at most 16.
    explicit SeenIds(std::size_t capacity) {
        const std::size_t shards = std::clamp<std::size_t>(capacity / 4096, 1, kMostShards);
        for (std::size_t i = 0; i < shards; ++i) {
            shards_.push_back(std::make_unique<SeenShard>((capacity + shards - 1) / shards));
        }
    }

    bool first_time(std::uint64_t id, std::int64_t timestamp, std::int64_t expires,
                    std::int64_t now) {
        // Snowflakes' low bits are a counter and a process id: spread well.
        return shards_[(id ^ (id >> 12)) % shards_.size()]->first_time(id, timestamp, expires, now);
    }

private:
    static constexpr std::size_t kMostShards = 16;
    std::vector<std::unique_ptr<SeenShard>> shards_;
};

// One order of a member, as the answer shows it.
struct ShownOrder {
    std::string id;
    std::string name;
    ShipmentTruth truth;
    std::optional<std::string> tracking_number;
    std::optional<std::string> tracking_url;
};

bool delivered(const ShipmentTruth& truth) {
    return truth.fulfillment_status == "Delivered" || truth.tracking_status == "Delivered";
}

// The member's customers: those of the recipient rows of their user id, or
// the one their username links to.
std::vector<std::string> customers_of(const View& view, const discord::User& user,
                                      bool recipients_only) {
    std::vector<std::string> ids;
    const std::vector<std::size_t> rows = view.recipients->list->of_user(user.id);
    if (!rows.empty()) {
        for (const std::size_t i : rows) {
            const auto& customer = view.link(i).shopify_customer_id;
            if (customer && std::find(ids.begin(), ids.end(), *customer) == ids.end()) {
                ids.push_back(*customer);
            }
        }
        return ids;
    }
    if (recipients_only) return ids;
    if (const auto customer = view.customer_for(user.username)) ids.emplace_back(*customer);
    return ids;
}

std::vector<ShownOrder> orders_of(const View& view, const std::vector<std::string>& customers) {
    std::vector<ShownOrder> out;
    for (const std::string& customer : customers) {
        const auto handle = view.customers->handle_of(customer);
        if (!handle) continue;
        for (HeldOrder& order : view.customers->orders_at(*handle)) {
            out.push_back({.id = order.id,
                           .name = order.name.value_or(order.id),
                           .truth = std::move(order.truth),
                           .tracking_number = std::move(order.tracking_number),
                           .tracking_url = std::move(order.tracking_url)});
        }
    }
    // Newest first: the greatest id, as the normalizer picks the latest.
    std::sort(out.begin(), out.end(),
              [](const ShownOrder& a, const ShownOrder& b) { return a.id > b.id; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const ShownOrder& a, const ShownOrder& b) { return a.id == b.id; }),
              out.end());
    return out;
}

discord::Embed embed_of(const ShownOrder& order, std::string_view locale,
                        const discord::Words& words) {
    discord::Embed embed{
        .title = discord::fill(words.text(locale, "order"), {{"order", order.name}}),
        .description = {},
        .fields = {}};
    // No fulfillment yet is not shipped yet; no tracking record, no news.
    embed.fields.push_back(
        {.name = words.text(locale, "shipping"),
         .value = words.label(locale, "fulfillment",
                              order.truth.fulfillment_status.value_or("Pending"))});
    embed.fields.push_back({.name = words.text(locale, "tracking"),
                            .value = words.label(locale, "tracking",
                                                 order.truth.tracking_status.value_or("Unknown"))});
    if (order.tracking_number) {
        embed.fields.push_back(
            {.name = words.text(locale, "tracking_number"), .value = *order.tracking_number});
    }
    return embed;
}

discord::Message text_message(std::string content) {
    return discord::Message{.content = std::move(content), .embeds = {}, .buttons = {}};
}

}  // namespace

discord::Message where_is_my_order(const View& view, const discord::User& user,
                                   std::string_view locale, bool recipients_only,
                                   const discord::Words& words) {
    const std::vector<std::string> customers = customers_of(view, user, recipients_only);
    if (customers.empty()) {
        return text_message(
            discord::fill(words.text(locale, "stranger"), {{"username", user.username}}));
    }
    const std::vector<ShownOrder> orders = orders_of(view, customers);
    if (orders.empty()) return text_message(words.text(locale, "no_orders"));
    std::vector<const ShownOrder*> shown;
    for (const ShownOrder& order : orders) {
        if (!delivered(order.truth)) shown.push_back(&order);
    }
    discord::Message message;
    std::size_t hidden = 0;
    if (shown.empty()) {
        message.content = words.text(locale, "all_delivered");
        shown.push_back(&orders.front());
    } else {
        message.content = shown.size() == 1
                              ? words.text(locale, "undelivered_one")
                              : discord::fill(words.text(locale, "undelivered_many"),
                                              {{"count", std::to_string(shown.size())}});
        if (shown.size() > kShownOrders) {
            hidden = shown.size() - kShownOrders;
            shown.resize(kShownOrders);
        }
    }
    for (const ShownOrder* order : shown) {
        message.embeds.push_back(embed_of(*order, locale, words));
        if (order->tracking_url) {
            message.buttons.push_back({.label = discord::fill(words.text(locale, "track_button"),
                                                              {{"order", order->name}}),
                                       .url = *order->tracking_url});
        }
    }
    if (hidden > 0) {
        message.content += '\n';
        message.content +=
            discord::fill(words.text(locale, "more"), {{"count", std::to_string(hidden)}});
    }
    return message;
}

struct DiscordEndpoint::Impl {
    Impl(Catalog& catalog_, DiscordOptions options_)
        : catalog(catalog_), options(std::move(options_)), seen(options.remembered_ids) {
        if (options.words == nullptr) options.words = &discord::Words::shipped();
        if (!options.now) options.now = [] { return SystemClock::now(); };
        if (options.rest != nullptr) worker.start([this](const std::stop_token&) { run(); });
    }

    // Deferred work: each task is tried until it says it is done, or its
    // deadline passes.
    struct Task {
        std::function<bool(bool last)> step;
        std::chrono::steady_clock::time_point deadline;
    };

    // Queues `step`; false when too much is waiting already.
    bool defer(std::function<bool(bool last)> step) {
        {
            const std::scoped_lock lock(mutex);
            if (closed || tasks.size() >= kMostDeferred) return false;
            tasks.push_back(
                {std::move(step), std::chrono::steady_clock::now() + options.defer_limit});
        }
        worker.wake();
        return true;
    }

    void run() {
        for (;;) {
            std::vector<Task> batch;
            {
                const std::scoped_lock lock(mutex);
                batch.swap(tasks);
            }
            if (batch.empty()) {
                if (!worker.sleep_until(base::Worker::Clock::time_point::max())) return;
                continue;
            }
            std::vector<Task> again;
            for (Task& task : batch) {
                const bool last = std::chrono::steady_clock::now() >= task.deadline;
                bool done = true;
                try {
                    done = task.step(last) || last;
                } catch (const std::exception& e) {
                    options.log.message(
                        std::string("shopify-sync: discord: a deferred answer failed: ") +
                        e.what());
                }
                if (!done) again.push_back(std::move(task));
            }
            {
                const std::scoped_lock lock(mutex);
                for (Task& task : again) tasks.push_back(std::move(task));
            }
            // What is not done yet is tried again after a while, whatever is
            // deferred meanwhile.
            if (!again.empty()) {
                const auto until = base::Worker::Clock::now() + kDeferredPoll;
                while (base::Worker::Clock::now() < until && worker.sleep_until(until)) {
                }
            }
            if (worker.stop_requested()) return;
        }
    }

    // Edits the deferred answer of `interaction` into `message`.
    void edit(const discord::Interaction& interaction, discord::Message message) const {
        // The type-5 answer made it ephemeral already; an edit cannot change that.
        message.ephemeral = false;
        const discord::RestResponse response = options.rest->edit_original(
            interaction.application_id, interaction.token, discord::message_body(message));
        if (!response.ok()) {
            options.log.message("shopify-sync: discord: the edit of a deferred answer failed: " +
                                response.detail);
        }
    }

    DiscordReply command(const discord::Interaction& interaction, const View* view) {
        if (interaction.command == discord::kWhereIsMyOrder) return where(interaction, view);
        if (interaction.command == discord::kOrderUpdates && choice &&
            !interaction.options.empty() &&
            (interaction.options[0].name == "on" || interaction.options[0].name == "off")) {
            return updates(interaction, interaction.options[0].name == "on");
        }
        return {200, discord::message_answer(
                         text_message(options.words->text(interaction.locale, "unknown_command")))};
    }

    // /where-is-my-order: inline from the view, or by an edit once it is loaded.
    DiscordReply where(const discord::Interaction& interaction, const View* view) {
        const discord::Words& words = *options.words;
        if (view != nullptr) {
            return {200, discord::message_answer(
                             where_is_my_order(*view, *interaction.user, interaction.locale,
                                               options.recipients_only, words))};
        }
        const bool deferred =
            options.rest != nullptr && defer([this, interaction](bool last) {
                const std::shared_ptr<const View> now = catalog.view();
                if (!now && !last) return false;
                const discord::Words& table = *options.words;
                edit(interaction,
                     now ? where_is_my_order(*now, *interaction.user, interaction.locale,
                                             options.recipients_only, table)
                         : text_message(table.text(interaction.locale, "not_ready")));
                return true;
            });
        if (deferred) return {200, discord::deferred_answer()};
        return {200,
                discord::message_answer(text_message(words.text(interaction.locale, "not_ready")))};
    }

    discord::Message choice_message(const std::string& locale, bool kept, bool on) const {
        return text_message(options.words->text(
            locale, kept ? (on ? "updates_on" : "updates_off") : "updates_failed"));
    }

    // /order-updates on|off: a write, deferred so that a busy database cannot
    // hold the answer.
    DiscordReply updates(const discord::Interaction& interaction, bool on) {
        const auto step = [this, interaction, on](bool) {
            const bool kept = choose(*interaction.user, on);
            edit(interaction, choice_message(interaction.locale, kept, on));
            return true;
        };
        if (options.rest != nullptr && defer(step)) return {200, discord::deferred_answer()};
        const bool kept = choose(*interaction.user, on);
        return {200, discord::message_answer(choice_message(interaction.locale, kept, on))};
    }

    DiscordReply answer(std::string_view signature, std::string_view timestamp,
                        std::string_view body, const View* view) {
        if (signature.empty() || timestamp.empty()) {
            return unauthorized("X-Signature-Ed25519 and X-Signature-Timestamp are required");
        }
        if (!options.key.verify(signature, timestamp, body)) {
            return unauthorized("the signature is not the application's");
        }
        const auto stamp = unix_seconds(timestamp);
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(options.now().time_since_epoch())
                .count();
        const auto window = options.replay_window.count();
        if (!stamp || *stamp < now - window || *stamp > now + window) {
            return unauthorized("the timestamp is outside the replay window");
        }
        discord::Interaction interaction;
        try {
            interaction = discord::parse_interaction(body);
        } catch (const discord::DiscordError&) {
            return {400, "{\"type\":\"about:blank\",\"title\":\"Bad Request\",\"status\":400}\n"};
        }
        if (options.application_id && interaction.application_id != *options.application_id) {
            return unauthorized("the interaction is for another application");
        }
        const auto id = discord::snowflake_value(interaction.id);
        if (!id || !seen.first_time(*id, *stamp, *stamp + window, now)) {
            return unauthorized("the interaction was answered already");
        }
        switch (interaction.type) {
            case discord::InteractionType::ping:
                return {200, discord::pong_answer()};
            case discord::InteractionType::application_command:
                return command(interaction, view);
            case discord::InteractionType::autocomplete:
                return {200, R"({"type":8,"data":{"choices":[]}})"};
            default:
                return {200, discord::message_answer(text_message(
                                 options.words->text(interaction.locale, "unknown_command")))};
        }
    }

    bool choose(const discord::User& user, bool on) {
        if (!choice(user, on)) return false;
        const std::unique_lock lock(off_mutex);
        if (on) {
            off.erase(user.id);
        } else {
            off.insert(user.id);
        }
        return true;
    }

    void stop() {
        {
            const std::scoped_lock lock(mutex);
            closed = true;
            tasks.clear();
        }
        worker.stop();
    }

    Catalog& catalog;
    DiscordOptions options;
    SeenIds seen;
    NoticeChoice choice{};
    // The members whose notices are off, as kept.
    mutable std::shared_mutex off_mutex;
    std::unordered_set<std::string> off;
    // The deferred work, and whether it is still taken.
    std::mutex mutex;
    bool closed = false;
    std::vector<Task> tasks;
    // Last: started once everything above is ready, joined first.
    base::Worker worker;
};

DiscordEndpoint::DiscordEndpoint(Catalog& catalog, DiscordOptions options)
    : impl_(std::make_unique<Impl>(catalog, std::move(options))) {}

DiscordEndpoint::~DiscordEndpoint() { stop(); }

void DiscordEndpoint::set_notice_choice(NoticeChoice choice, std::vector<std::string> off) {
    impl_->choice = std::move(choice);
    const std::unique_lock lock(impl_->off_mutex);
    impl_->off = {off.begin(), off.end()};
}

std::optional<bool> DiscordEndpoint::notices(std::string_view user_id) const {
    if (!impl_->choice) return std::nullopt;
    const std::shared_lock lock(impl_->off_mutex);
    return !impl_->off.contains(std::string(user_id));
}

DiscordReply DiscordEndpoint::answer(std::string_view signature, std::string_view timestamp,
                                     std::string_view body, const View* view) {
    return impl_->answer(signature, timestamp, body, view);
}

void DiscordEndpoint::stop() { impl_->stop(); }

}  // namespace service::server
