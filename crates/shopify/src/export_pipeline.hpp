// Reading an export on several threads: blocks parsed in parallel, filed in
// order.

#ifndef SERVICE_SHOPIFY_SRC_EXPORT_PIPELINE_HPP_
#define SERVICE_SHOPIFY_SRC_EXPORT_PIPELINE_HPP_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <service/shopify/mapping.hpp>

#include "block_reader.hpp"
#include "export_block.hpp"
#include "filer.hpp"
#include "line_parser.hpp"

namespace service::shopify::detail {

// Blocks parsed on `threads` threads while the calling thread reads the
// stream and files them in order, and one more thread files their map
// entries in order (`Filer::file_entries`). At most a few blocks per thread
// are held.
class Pipeline {
public:
    Pipeline(const MappingOptions& options, std::size_t threads) : slots_(threads * 3) {
        workers_.reserve(threads);
        try {
            for (std::size_t i = 0; i < threads; ++i)
                workers_.emplace_back([this, &options] { work(options); });
        } catch (...) {
            stop();
            throw;
        }
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    ~Pipeline() { stop(); }

    // Reads `first`, then the rest of `reader`, into `filer`.
    void run(Block first, BlockReader& reader, Filer& filer) {
        mapper_ = std::thread([this, &filer] { map(filer); });
        const std::size_t count = slots_.size();
        slots_[0].block = std::move(first);
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(slots_.data());
            handed_ = 1;
        }
        work_ready_.notify_one();
        std::size_t read = 1;   // blocks handed out
        std::size_t filed = 0;  // blocks filed by this thread
        for (;;) {
            // A slot is free again once both filers are done with it.
            while (!reader.done() && read - std::min(filed, mapped()) < count) {
                Slot& slot = slots_[read % count];
                if (!reader.next(slot.block)) break;
                {
                    const std::lock_guard lock(mutex_);
                    slot.parsed = false;
                    queue_.push_back(&slot);
                    handed_ = ++read;
                }
                work_ready_.notify_one();
            }
            if (filed < read) {
                Slot& slot = slots_[filed % count];
                {
                    std::unique_lock lock(mutex_);
                    parsed_.wait(lock, [&] { return slot.parsed; });
                }
                filer.file(slot.block);
                ++filed;
                continue;
            }
            // All filed here: wait for the map entries to free a slot, or all.
            std::unique_lock lock(mutex_);
            if (reader.done()) {
                progress_.wait(lock, [&] { return mapped_ == read || map_error_; });
                if (map_error_) std::rethrow_exception(map_error_);
                return;
            }
            progress_.wait(lock, [&] { return read - mapped_ < count || map_error_; });
            if (map_error_) std::rethrow_exception(map_error_);
        }
    }

private:
    struct Slot {
        Block block;
        bool parsed = false;
    };

    std::size_t mapped() {
        const std::lock_guard lock(mutex_);
        if (map_error_) std::rethrow_exception(map_error_);
        return mapped_;
    }

    // Ends the threads once they are done with their blocks.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        parsed_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
        if (mapper_.joinable()) mapper_.join();
    }

    void work(const MappingOptions& options) {
        LineParser parser(options);
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                slot = queue_.front();
                queue_.pop_front();
            }
            parser.parse_block(slot->block);
            {
                const std::lock_guard lock(mutex_);
                slot->parsed = true;
            }
            parsed_.notify_all();
        }
    }

    // Files the map entries of the blocks in order.
    void map(Filer& filer) {
        const std::size_t count = slots_.size();
        for (std::size_t next = 0;; ++next) {
            Slot* slot = &slots_[next % count];
            {
                std::unique_lock lock(mutex_);
                parsed_.wait(lock, [&] { return stopping_ || (next < handed_ && slot->parsed); });
                if (stopping_) return;
            }
            try {
                filer.file_entries(slot->block);
            } catch (...) {
                const std::lock_guard lock(mutex_);
                map_error_ = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex_);
                if (!map_error_) ++mapped_;
            }
            progress_.notify_one();
            if (map_error_) return;
        }
    }

    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable parsed_;
    std::condition_variable progress_;
    std::deque<Slot*> queue_;
    std::size_t handed_ = 0;  // blocks handed out
    std::size_t mapped_ = 0;  // blocks whose map entries are filed
    std::exception_ptr map_error_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::thread mapper_;
};

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_EXPORT_PIPELINE_HPP_
