// Runs work over index ranges on several threads.

#ifndef SERVICE_RECORDS_PARALLEL_HPP_
#define SERVICE_RECORDS_PARALLEL_HPP_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace service::records {

// Splits [0, count) into consecutive chunks of at least `min_chunk` indices
// and calls `work(begin, end)` once for each, on up to `jobs` threads (the
// calling thread among them). The first exception thrown by any call is
// rethrown once all threads have stopped; chunks not yet started are then
// skipped.
template <class Work>
void for_each_chunk(std::size_t count, unsigned jobs, std::size_t min_chunk, const Work& work) {
    if (count == 0) return;
    min_chunk = std::max<std::size_t>(min_chunk, 1);
    // A few chunks per thread even out uneven ones.
    const std::size_t wanted = std::max<std::size_t>(jobs, 1) * 4;
    const std::size_t chunk = std::max(min_chunk, (count + wanted - 1) / wanted);
    const std::size_t chunks = (count + chunk - 1) / chunk;
    const auto threads = static_cast<unsigned>(std::min<std::size_t>(std::max(jobs, 1U), chunks));

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto drain = [&] {
        for (;;) {
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= chunks || failed.load(std::memory_order_relaxed)) return;
            try {
                work(index * chunk, std::min(count, (index + 1) * chunk));
            } catch (...) {
                const std::scoped_lock lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(drain);
        drain();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace service::records

#endif  // SERVICE_RECORDS_PARALLEL_HPP_
