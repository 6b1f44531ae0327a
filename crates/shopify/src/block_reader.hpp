// Cutting an export stream into blocks of whole lines.

#ifndef SERVICE_SHOPIFY_SRC_BLOCK_READER_HPP_
#define SERVICE_SHOPIFY_SRC_BLOCK_READER_HPP_

#include <algorithm>
#include <cstddef>
#include <exception>
#include <istream>
#include <vector>

#include <simdjson.h>

#include "export_block.hpp"

namespace service::shopify::detail {

// Cuts a stream into blocks of whole lines of about `want` bytes. Memory:
// one block, and a longer one for a longer line.
class BlockReader {
public:
    BlockReader(std::istream& in, std::size_t want)
        : in_(in), want_(std::max<std::size_t>(want, 1)) {}

    bool done() const { return eof_; }

    // Fills `block` with the next lines; false when there were none.
    bool next(Block& block) {
        block.read_failed = false;
        block.read_error = nullptr;
        std::vector<char>& text = block.text;
        std::size_t filled = carry_.size();
        std::size_t target = std::max(want_, filled + 1);
        if (text.size() < target + simdjson::SIMDJSON_PADDING)
            text.resize(target + simdjson::SIMDJSON_PADDING);
        std::copy(carry_.begin(), carry_.end(), text.begin());
        carry_.clear();
        for (;;) {
            const std::size_t want = target - filled;
            bool failed = false;
            std::size_t got = 0;
            try {
                in_.read(text.data() + filled, static_cast<std::streamsize>(want));
                got = static_cast<std::size_t>(in_.gcount());
                failed = in_.bad();
            } catch (...) {
                block.read_error = std::current_exception();
                failed = true;
            }
            filled += got;
            if (failed) {
                // The whole lines the stream gave count; the fault is on the next.
                eof_ = true;
                block.read_failed = true;
                block.size = last_line_end(text.data(), filled);
                return true;
            }
            if (got < want) eof_ = true;
            if (eof_) {
                block.size = filled;
                return filled != 0;
            }
            if (const std::size_t end = last_line_end(text.data(), filled); end != 0) {
                carry_.assign(text.data() + end, text.data() + filled);
                block.size = end;
                return true;
            }
            // One unfinished line so far: a longer block.
            target *= 2;
            text.resize(target + simdjson::SIMDJSON_PADDING);
        }
    }

private:
    // The end of the last whole line in `data[0, size)`, past its '\n'; 0
    // when there is none.
    static std::size_t last_line_end(const char* data, std::size_t size) {
        for (std::size_t i = size; i > 0; --i)
            if (data[i - 1] == '\n') return i;
        return 0;
    }

    std::istream& in_;
    std::size_t want_;
    std::vector<char> carry_;
    bool eof_ = false;
};

}  // namespace service::shopify::detail

#endif  // SERVICE_SHOPIFY_SRC_BLOCK_READER_HPP_
