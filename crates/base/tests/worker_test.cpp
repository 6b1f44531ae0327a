// The worker: a wake ends a sleep and is kept until one takes it, a stop ends
// every sleep and reaches the body's token, a stop by a deadline gives up
// while the body is busy and joins once it has returned, and nothing runs
// after a stop asked for before the start.

#include "service/base/worker.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>

#include <gtest/gtest.h>

namespace service::base {
namespace {

using namespace std::chrono_literals;

TEST(Worker, AWakeEndsASleepAndIsKeptUntilASleepTakesIt) {
    Worker worker;
    // Given before the body sleeps at all: its first sleep takes it.
    worker.wake();
    std::promise<bool> first;
    std::promise<bool> second;
    std::promise<void> asleep;
    worker.start([&](const std::stop_token&) {
        first.set_value(worker.sleep_for(1h));
        asleep.set_value();
        second.set_value(worker.sleep_for(1h));
        while (worker.sleep_for(1h)) {
        }
    });
    EXPECT_TRUE(first.get_future().get());
    asleep.get_future().wait();
    worker.wake();
    EXPECT_TRUE(second.get_future().get());
    EXPECT_TRUE(worker.started());
    worker.stop();
    EXPECT_FALSE(worker.started());
}

TEST(Worker, AStopEndsEverySleepAndReachesTheToken) {
    Worker worker;
    std::promise<void> running;
    std::promise<bool> slept;
    std::promise<bool> after;
    worker.start([&](const std::stop_token& token) {
        running.set_value();
        slept.set_value(worker.sleep_until(Worker::Clock::time_point::max()));
        // Once stopped, a sleep returns at once, however long it asks for.
        after.set_value(!worker.sleep_for(1h) && token.stop_requested());
    });
    running.get_future().wait();
    EXPECT_FALSE(worker.stop_requested());
    worker.request_stop();
    EXPECT_TRUE(worker.stop_requested());
    EXPECT_FALSE(slept.get_future().get());
    EXPECT_TRUE(after.get_future().get());
    EXPECT_TRUE(worker.stop_by(Worker::Clock::now() + 1h));
    EXPECT_FALSE(worker.started());
}

TEST(Worker, AStopByADeadlineGivesUpOnABusyBodyAndJoinsOnceItHasReturned) {
    Worker worker;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned{false};
    worker.start([&](const std::stop_token&) {
        // Deaf to the stop, as a call in flight is.
        released.wait();
        returned = true;
    });
    EXPECT_FALSE(worker.stop_by(Worker::Clock::now() + 20ms));
    EXPECT_TRUE(worker.started());
    EXPECT_FALSE(returned);
    release.set_value();
    EXPECT_TRUE(worker.stop_by(Worker::Clock::now() + 1h));
    EXPECT_TRUE(returned);
    EXPECT_FALSE(worker.started());
    // Stopped for good: a second stop has nothing to wait for.
    EXPECT_TRUE(worker.stop_by(Worker::Clock::now()));
}

TEST(Worker, NothingRunsAfterAStopAskedForBeforeTheStart) {
    bool ran = false;
    {
        Worker worker;
        worker.request_stop();
        worker.start([&](const std::stop_token&) { ran = true; });
        EXPECT_FALSE(worker.started());
    }
    EXPECT_FALSE(ran);
}

TEST(Worker, TheDestructorStopsAndJoins) {
    std::atomic<bool> ended{false};
    {
        Worker worker;
        worker.start([&](const std::stop_token&) {
            while (worker.sleep_for(1h)) {
            }
            ended = true;
        });
    }
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace service::base
