// libFuzzer target for the input readers: any bytes, read as recipients,
// customers and a store, must give records or an `InputError` whose message
// names the input and a line and column inside it; nothing else may escape,
// and the reading must not depend on the number of threads. The packed store
// reader must give the sequential one's records, or its message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <service/records/input.hpp>
#include <service/records/json_records.hpp>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "check failed: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The message must be "input:LINE:COLUMN: ..." with a place inside the input
// (or just past its end).
void check_message(std::string_view message, std::string_view bytes) {
    constexpr std::string_view name = "input:";
    if (message.substr(0, name.size()) != name)
        fail("message names the input", std::string(message));
    std::size_t at = name.size();
    std::size_t numbers[2] = {0, 0};
    for (std::size_t& number : numbers) {
        const std::size_t begin = at;
        while (at < message.size() && message[at] >= '0' && message[at] <= '9') {
            number = number * 10 + static_cast<std::size_t>(message[at] - '0');
            ++at;
        }
        if (at == begin || at >= message.size() || message[at] != ':' || number == 0) {
            fail("message has line:column", std::string(message));
        }
        ++at;
    }
    std::size_t lines = 1;
    for (const char c : bytes) lines += c == '\n' ? 1 : 0;
    if (numbers[0] > lines) fail("line inside the input", std::string(message));
}

// The outcome of one read: the records, or the message.
template <class Read>
auto outcome(const Read& read, std::string_view bytes) {
    using Records = decltype(read());
    std::optional<Records> records;
    std::string message;
    try {
        records = read();
    } catch (const service::records::InputError& e) {
        message = e.what();
        check_message(message, bytes);
    } catch (const std::exception& e) {
        fail("only InputError escapes", e.what());
    }
    return std::make_pair(std::move(records), message);
}

// Every record of a packed store in the order its maps walk them, as text.
std::string walk(const service::records::PackedStore& store) {
    std::string out;
    const auto text = [&](std::string_view t) {
        out.append(std::to_string(t.size())).append(":").append(t);
    };
    const auto list = [&](const service::records::PackedTexts& texts) {
        out.append("[");
        for (const std::string_view t : texts) text(t);
        out.append("]");
    };
    const auto empty = [&](std::string_view key) {
        out.append("E");
        text(key);
    };
    store.orders.for_each(
        [&](std::string_view key, const service::records::OrderView& o) {
            out.append("O");
            text(key);
            text(o.id);
            text(o.customer_id);
            list(o.detail_list);
        },
        empty);
    store.fulfillments.for_each(
        [&](std::string_view key, const service::records::FulfillmentView& f) {
            out.append("F");
            text(key);
            text(f.order_id);
            text(f.status);
            if (f.detail)
                text(*f.detail);
            else
                out.append("-");
            list(f.detail_list);
        },
        empty);
    store.tracking.for_each(
        [&](std::string_view key, const service::records::TrackingView& t) {
            out.append("T");
            text(key);
            text(t.order_id);
            text(t.status);
        },
        empty);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const service::records::InputFile file = service::records::input_from_bytes("input", bytes);

    const auto one =
        outcome([&] { return service::records::read_recipients_json(file, 1); }, bytes);
    const auto many =
        outcome([&] { return service::records::read_recipients_json(file, 4); }, bytes);
    if (one != many)
        fail("recipients read alike on 1 and 4 threads", one.second + " | " + many.second);
    const auto customers =
        outcome([&] { return service::records::read_customers_json(file, 3); }, bytes);
    const auto store = outcome([&] { return service::records::read_store_json(file); }, bytes);
    (void)customers;
    const auto packed =
        outcome([&] { return service::records::read_packed_store_json(file, 3); }, bytes);
    if (store.second != packed.second)
        fail("the packed reader reports the sequential one's fault",
             store.second + " | " + packed.second);
    if (store.first.has_value() != packed.first.has_value())
        fail("the packed reader reads when the sequential one does", packed.second);
    if (store.first) {
        const service::records::PackedStore maps(*store.first);
        if (walk(maps) != walk(*packed.first) || maps.profiles() != packed.first->profiles())
            fail("the packed reader reads the sequential one's records", walk(*packed.first));
    }
    return 0;
}
