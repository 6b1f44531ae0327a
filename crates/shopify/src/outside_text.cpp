#include "outside_text.hpp"

#include <algorithm>

#include "service/shopify/printable.hpp"

namespace service::shopify::detail {

std::string quote_outside(std::string_view text, std::string_view secret, std::size_t limit) {
    // Only a head of a long text can show (an answer may be 64 MiB): escapes
    // only lengthen, so what ends up within `limit` comes from the first
    // `limit` bytes, and a secret that reaches into them, escaped or not,
    // from at most 4 bytes per byte of it further on.
    const std::size_t head = limit + 4 * secret.size() + 4;
    const bool longer = text.size() > head;
    // Made printable first: the escapes could otherwise spell out the secret
    // after it was looked for.
    std::string out = printable(text.substr(0, head));
    if (!secret.empty()) {
        constexpr std::string_view mark = "[redacted]";
        for (std::size_t at = out.find(secret); at != std::string::npos;
             at = out.find(secret, at + mark.size())) {
            out.replace(at, secret.size(), mark);
        }
    }
    if (out.size() <= limit && !longer) return out;
    std::size_t cut = std::min(limit, out.size());
    // The text is valid UTF-8 now: never cut inside a character.
    while (cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0U) == 0x80U)
        --cut;
    out.resize(cut);
    // The longest end of the text that is a beginning of the secret.
    for (std::size_t length = std::min(secret.size() - (secret.empty() ? 0 : 1), out.size());
         length > 0; --length) {
        if (std::string_view(out).substr(out.size() - length) == secret.substr(0, length)) {
            out.resize(out.size() - length);
            break;
        }
    }
    return out + "...";
}

}  // namespace service::shopify::detail
