// The list encoding; see lists.hpp.

#include "lists.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace service::state::detail {

namespace {

// Turns a list of texts into one byte string and back. Both encoders share one template, which
// writes each entry as a length followed by its bytes. The decoder walks the same layout from the
// front and gives up at the first piece that does not fit.
constexpr std::size_t length_bytes = 4;

template <typename List>
void encode_entries(const List& list, std::string& out) {
    out.clear();
    for (const std::string_view entry : list) {
        // Entries past 4 GiB cannot be bound to SQLite anyway (its limit is
        // 1 GB per value); the binding refuses the whole blob first.
        const auto size =
            static_cast<std::uint32_t>(entry.size() > std::numeric_limits<std::uint32_t>::max()
                                           ? std::numeric_limits<std::uint32_t>::max()
                                           : entry.size());
        // Lowest byte first: a size of 300 (0x12C) is written as 2C 01 00 00.
        for (std::size_t i = 0; i < length_bytes; ++i)
            out.push_back(static_cast<char>((size >> (8 * i)) & 0xffU));
        out.append(entry.substr(0, size));
    }
}

}  // namespace

void encode_list(std::span<const std::string> list, std::string& out) { encode_entries(list, out); }

void encode_list(const records::PackedTexts& list, std::string& out) { encode_entries(list, out); }

std::optional<std::vector<std::string>> decode_list(std::string_view bytes) {
    std::vector<std::string> list;
    while (!bytes.empty()) {
        if (bytes.size() < length_bytes) return std::nullopt;
        std::size_t size = 0;
        // The cast through unsigned char keeps a byte such as 0x80 from being sign-extended into
        // the higher bits of the size.
        for (std::size_t i = 0; i < length_bytes; ++i)
            size |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
        bytes.remove_prefix(length_bytes);
        if (bytes.size() < size) return std::nullopt;
        list.emplace_back(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    return list;
}

}  // namespace service::state::detail
