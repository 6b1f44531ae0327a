// The webhook intake: one thread that commits whatever deliveries have
// queued, in one transaction, then tells each request how it went.

#include "service/server/intake.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace service::server {

Intake::Intake(state::Connection connection, std::function<void(std::size_t)> committed,
               std::mutex* write_turn, Log log)
    : connection_(std::move(connection)),
      committed_(std::move(committed)),
      write_turn_(write_turn),
      log_(std::move(log)) {
    worker_.start([this](const std::stop_token&) { run(); });
}

Intake::~Intake() { stop(); }

void Intake::submit(state::Delivery delivery, Completion done) {
    {
        std::unique_lock lock(mutex_);
        if (!closed_) {
            queue_.push_back({std::move(delivery), std::move(done)});
            const bool first = queue_.size() == 1;
            lock.unlock();
            if (first) worker_.wake();
            return;
        }
    }
    done(IntakeOutcome::failed);
}

void Intake::stop() {
    {
        const std::scoped_lock lock(mutex_);
        closed_ = true;
    }
    // What is queued is committed before the thread ends.
    worker_.stop();
}

void Intake::run() {
    std::vector<Item> batch;
    for (;;) {
        {
            const std::scoped_lock lock(mutex_);
            // What queued while the last transaction ran goes in the next.
            if (queue_.size() <= max_batch) {
                batch.swap(queue_);
            } else {
                const auto split = queue_.begin() + static_cast<std::ptrdiff_t>(max_batch);
                batch.assign(std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(split));
                queue_.erase(queue_.begin(), split);
            }
        }
        if (!batch.empty()) {
            commit(batch);
            batch.clear();
            continue;
        }
        // Stopped, with nothing left: every delivery queued is committed.
        if (worker_.stop_requested()) return;
        worker_.sleep_until(base::Worker::Clock::time_point::max());
    }
}

void Intake::commit(std::vector<Item>& batch) {
    std::vector<state::Delivery> deliveries;
    deliveries.reserve(batch.size());
    for (Item& item : batch) deliveries.push_back(std::move(item.delivery));
    std::vector<bool> fresh;
    try {
        std::unique_lock<std::mutex> turn;
        if (write_turn_ != nullptr) turn = std::unique_lock(*write_turn_);
        fresh = deliveries_.record_deliveries(deliveries);
    } catch (const std::exception& e) {
        log_.message(std::string("shopify-sync: cannot record ")
                         .append(std::to_string(batch.size()))
                         .append(" webhook deliveries: ")
                         .append(e.what()));
        for (Item& item : batch) item.done(IntakeOutcome::failed);
        return;
    }
    const auto recorded = static_cast<std::size_t>(std::count(fresh.begin(), fresh.end(), true));
    // Processing is woken before any request is answered, so that whoever
    // got the answer finds the processor busy.
    if (recorded > 0 && committed_) committed_(recorded);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const bool is_new = i < fresh.size() && fresh[i];
        batch[i].done(is_new ? IntakeOutcome::recorded : IntakeOutcome::duplicate);
    }
}

}  // namespace service::server
