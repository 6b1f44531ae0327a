// One background thread, started and stopped the same way for every loop
// that needs one: a std::jthread whose stop token its body watches, a wake
// that other threads give it, a sleep that either cuts short, and a stop that
// waits for the body to return, at most until a deadline.
//
// The body runs once on the thread and returns when it sees a stop
// (`sleep_for` and `sleep_until` return false, `stop_requested` true, or the
// token it is given says so). A wake is kept until a sleep takes it, so one
// given while the body is busy is not lost; many wakes before a sleep make
// one.

#ifndef SERVICE_BASE_WORKER_HPP_
#define SERVICE_BASE_WORKER_HPP_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace service::base {

class Worker {
public:
    using Clock = std::chrono::steady_clock;
    using Body = std::function<void(std::stop_token)>;

    // No thread yet: `start` makes it.
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Stops and joins, as `stop` does.
    ~Worker();

    // Runs `body` on a new thread, with the thread's stop token. Does nothing
    // when a thread was started already or a stop was asked for before.
    void start(Body body);
    // Whether `start` made a thread that has not been joined.
    bool started() const;

    // Cuts the body's current or next sleep short; from any thread.
    void wake();
    // On the worker's thread: sleeps until `span` has passed, a wake or a
    // stop; false once a stop has been asked for.
    bool sleep_for(Clock::duration span);
    bool sleep_until(Clock::time_point deadline);

    // Asks the body to return; from any thread, also before `start`.
    void request_stop();
    // Whether a stop has been asked for; from any thread.
    bool stop_requested() const;
    // Asks for a stop and waits until the body has returned or `deadline`
    // has passed; true when it has returned (the thread is then joined).
    // From the owner's thread. A false leaves the thread running: a later
    // `stop_by`, `stop` or the destructor waits for it again.
    bool stop_by(Clock::time_point deadline);
    // `stop_by` without a deadline.
    void stop();

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool woken_ = false;
    bool stopped_ = false;
    bool finished_ = false;
    // The thread's own token, set on it before the body runs; read there only.
    std::stop_token token_;
    // Last: the thread starts once the members above are ready.
    std::jthread thread_;
};

}  // namespace service::base

#endif  // SERVICE_BASE_WORKER_HPP_
