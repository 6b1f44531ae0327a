/*
 * Makes arbitrary bytes fit to display and finds where a text stops being UTF-8. Both public
 * functions walk the text through one decoder, which reports a sequence's length and code point;
 * the first escapes what it rejects, the second stops there.
 */
#include "service/shopify/printable.hpp"

#include <cstdint>

namespace service::shopify {
namespace {

// The length of the valid UTF-8 sequence at the start of `text` (overlong
// forms, surrogates and code points above U+10FFFF are not valid), or 0;
// `code` receives its code point.
std::size_t sequence(std::string_view text, std::uint32_t& code) {
    // Needs a non-empty `text`; both callers check that before calling.
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    // Only the second byte has special bounds: they shut out overlong forms after E0 and F0,
    // surrogates after ED, and values above U+10FFFF after F4.
    unsigned char low = 0x80;  // bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0FU;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07U;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code = (code << 6U) | (next & 0x3FU);
    }
    return length;
}

// C1 controls, and the bidirectional marks that can reorder displayed text. All fit the four
// digits `printable` writes.
bool shown_as_code(std::uint32_t code) {
    return (code >= 0x80 && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
    constexpr std::string_view hex = "0123456789abcdef";
    // Highest digit first: 0x1B with two digits gives "1b".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += hex[(value >> static_cast<unsigned>(shift)) & 0xFU];
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t code = 0;
        const std::size_t length = sequence(text.substr(i), code);
        // The length is tested first, as `code` means nothing after a failure. Just one byte is
        // escaped, so decoding resumes at the next.
        if (length == 0 || code < 0x20 || code == 0x7F) {
            out += "\\x";
            append_hex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
        } else if (shown_as_code(code)) {
            out += "\\u";
            append_hex(out, code, 4);
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::size_t first_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    std::uint32_t code = 0;
    while (i < text.size()) {
        const std::size_t length = sequence(text.substr(i), code);
        // Control characters pass here, unlike in `printable`; a result equal to the text's size
        // means all of it is valid.
        if (length == 0) return i;
        i += length;
    }
    return text.size();
}

}  // namespace service::shopify
