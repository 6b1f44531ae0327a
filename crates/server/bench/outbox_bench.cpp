// Times the outbox's delivery to a webhook receiver on 127.0.0.1 (the fake
// receiver of the notification tests), over a real SQLite file:
//
//     server_outbox_bench [EVENTS] [RECIPIENTS] [TRIALS]
//
// - a burst: EVENTS events over RECIPIENTS recipients written in one commit,
//   and the time until the generic sink's worker has delivered them all;
// - latency: TRIALS single events, one after the other, each from its commit
//   having returned (and the feed's wake) to the receiver having it; median
//   and p99.
// Measure in an optimised build.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <service/server/event_feed.hpp>
#include <service/server/outbox_worker.hpp>
#include <service/state/database.hpp>

#include "support/fake_receiver.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using service::server::EventFeed;

std::vector<service::state::NewEvent> events(std::size_t count, std::size_t recipients) {
    std::vector<service::state::NewEvent> made;
    made.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Appended piece by piece: GCC 12's -Wrestrict misreads "r" + text at -O3.
        std::string recipient = std::to_string(i % recipients);
        recipient.insert(recipient.begin(), 'r');
        service::records::ReportRow row{
            .recipient_id = recipient,
            .shipment = {.order_name = "#1001", .fulfillment_status = "Shipped"}};
        made.push_back({.recipient_id = recipient,
                        .user_id = "80351110224678912",
                        .after_row = std::move(row),
                        .time = std::chrono::system_clock::now()});
    }
    return made;
}

std::size_t arg(int argc, char** argv, int i, std::size_t fallback) {
    return argc > i ? static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)) : fallback;
}

int run(int argc, char** argv) {
    const std::size_t count = arg(argc, argv, 1, 2000);
    const std::size_t recipients = std::max<std::size_t>(1, arg(argc, argv, 2, 200));
    const std::size_t trials = std::max<std::size_t>(1, arg(argc, argv, 3, 200));

    const service::testing::TempDir dir{"outbox-bench"};
    const auto path = dir / "state.db";
    service::state::Database writer(path);
    service::notify::testing::FakeReceiver receiver;
    EventFeed feed;
    service::server::OutboxSettings settings;
    settings.window_requests = 0;
    settings.log = [](std::string_view) {};
    service::server::OutboxWorker worker(
        path,
        {.kind = service::server::SinkKind::generic,
         .url = service::notify::WebhookUrl(receiver.base() + "/hook"),
         .secret = "bench-secret"},
        feed, settings);
    const std::vector<std::string> sinks{"generic"};
    auto wait_for = [&](std::size_t total) {
        while (receiver.count() < total) std::this_thread::sleep_for(std::chrono::microseconds(50));
    };

    const auto burst = events(count, recipients);
    const auto start = Clock::now();
    feed.published(writer.records.apply({}, {}, burst, sinks, {}).back().seq);
    wait_for(count);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("burst: %zu events over %zu recipients delivered in %.3f s (%.0f events/s)\n",
                count, recipients, seconds, static_cast<double>(count) / seconds);

    std::vector<double> latencies;
    for (std::size_t i = 0; i < trials; ++i) {
        const auto one = events(1, recipients);
        const auto seq = writer.records.apply({}, {}, one, sinks, {}).back().seq;
        const auto written = Clock::now();
        feed.published(seq);
        wait_for(count + i + 1);
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - written).count());
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("one event, committed to received: median %.2f ms, p99 %.2f ms (%zu trials)\n",
                latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], trials);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "server_outbox_bench: %s\n", e.what());
        return 1;
    }
}
