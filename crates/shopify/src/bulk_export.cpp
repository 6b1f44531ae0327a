// read_bulk_export: one pass over an export, on the calling thread for a
// small one and through the pipeline of parsing threads otherwise.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <service/shopify/bulk_export.hpp>
#include <simdjson.h>

#include "block_reader.hpp"
#include "export_block.hpp"
#include "export_pipeline.hpp"
#include "filer.hpp"
#include "gid.hpp"
#include "line_parser.hpp"

namespace service::shopify {
namespace {

namespace od = simdjson::ondemand;
using detail::Block;
using detail::BlockReader;
using detail::Filer;
using detail::LineParser;
using detail::Pipeline;

std::size_t thread_count(const ExportReadOptions& read) {
    if (read.threads != 0) return read.threads;
    constexpr std::size_t most = 8;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, most);
}

Store read_export(std::istream& in, const MappingOptions& options, const ExportReadOptions& read,
                  std::size_t expected_orders) {
    Filer filer(expected_orders);
    BlockReader reader(in, read.block_bytes);
    Block block;
    if (!reader.next(block)) return filer.finish();
    const std::size_t threads = thread_count(read);
    // An export of one block is read on this thread alone.
    if (threads == 1 || reader.done()) {
        LineParser parser(options);
        for (;;) {
            parser.parse_block(block);
            filer.file(block);
            filer.file_entries(block);
            if (reader.done() || !reader.next(block)) break;
        }
    } else {
        Pipeline pipeline(options, threads);
        pipeline.run(std::move(block), reader, filer);
    }
    return filer.finish();
}

// Tables sized for two orders per KiB of export (an order line with its
// fulfillments is 0.3 to 1 KiB), so that they seldom grow: each growth
// relinks every entry. Their buckets cost about 5 % of the file size, and at
// most some 100 MB.
std::size_t expected_orders(std::uintmax_t bytes) {
    constexpr std::uintmax_t most = std::uintmax_t{1} << 22U;
    return static_cast<std::size_t>(std::min(bytes >> 9U, most));
}

}  // namespace

Store read_bulk_export(std::istream& in, const MappingOptions& options,
                       const ExportReadOptions& read) {
    return read_export(in, options, read, expected_orders(read.size_hint));
}

Store read_bulk_export(const std::filesystem::path& path, const MappingOptions& options,
                       const ExportReadOptions& read) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ExportError(0, 0, path.string() + ": cannot be opened");
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(path, error);
    ExportReadOptions sized = read;
    if (sized.size_hint == 0 && !error) sized.size_hint = static_cast<std::size_t>(bytes);
    return read_bulk_export(in, options, sized);
}

bool looks_like_bulk_export(std::string_view head) {
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(start, end - start);
        start = end + 1;
        if (detail::is_blank(line)) continue;
        const simdjson::padded_string padded(line);
        od::parser parser;
        od::document doc;
        od::object object;
        std::string_view id;
        if (parser.iterate(padded).get(doc) != simdjson::SUCCESS ||
            doc.get_object().get(object) != simdjson::SUCCESS ||
            object.find_field_unordered("id").get_string().get(id) != simdjson::SUCCESS)
            return false;
        return id.starts_with(detail::gid_prefix);
    }
    return false;
}

}  // namespace service::shopify
