// Webhook intake: records deliveries durably by group commit.
//
// Requests from any number of connections hand their delivery to one intake
// thread, which commits whatever has queued in one transaction on its own
// database connection and then tells each request how it went. A request's
// thread never waits for the commit: its completion runs on the intake
// thread and must only hand the answer back (post it to the connection).

#ifndef SERVICE_SERVER_INTAKE_HPP_
#define SERVICE_SERVER_INTAKE_HPP_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <service/base/worker.hpp>
#include <service/state/changes.hpp>
#include <service/state/connection.hpp>
#include <service/state/delivery_log.hpp>

#include "service/server/log.hpp"

namespace service::server {

// How the recording of one delivery ended.
enum class IntakeOutcome : std::uint8_t {
    recorded,   // committed, and new
    duplicate,  // committed before (the same event id)
    failed,     // the database failed, or the intake has stopped: not recorded
};

class Intake {
public:
    // Runs on the intake thread once the delivery's transaction has ended.
    using Completion = std::function<void(IntakeOutcome)>;

    // The most deliveries one transaction records.
    static constexpr std::size_t max_batch = 1024;

    // Starts the intake thread over `connection`. `committed(count)` runs on
    // it after each commit that recorded `count` > 0 new deliveries (to wake
    // their processing); it must not block for long. `write_turn`, when
    // given, is held around each commit (`Catalog::write_turn`). `log` takes
    // a commit's failure.
    Intake(state::Connection connection, std::function<void(std::size_t)> committed,
           std::mutex* write_turn = nullptr, Log log = {});
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;
    // Stops, as `stop` does.
    ~Intake();

    // Queues `delivery`; `done` runs once it is committed or has failed.
    void submit(state::Delivery delivery, Completion done);
    // Commits what is queued, then ends the thread; deliveries submitted
    // after that fail at once.
    void stop();

private:
    struct Item {
        state::Delivery delivery{};
        Completion done{};
    };
    void run();
    void commit(std::vector<Item>& batch);

    state::Connection connection_;
    state::DeliveryLog deliveries_{connection_};
    std::function<void(std::size_t)> committed_;
    std::mutex* write_turn_;
    Log log_;
    // Guards the queue, which requests fill from their threads.
    std::mutex mutex_;
    std::vector<Item> queue_;
    // Set by `stop`: nothing more is queued.
    bool closed_ = false;
    // Last: started once everything above is ready, joined first.
    base::Worker worker_;
};

}  // namespace service::server

#endif  // SERVICE_SERVER_INTAKE_HPP_
