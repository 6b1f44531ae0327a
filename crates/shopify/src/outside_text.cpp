#include "outside_text.hpp"

#include <algorithm>

#include "service/shopify/printable.hpp"

namespace service::shopify::detail {

std::string quote_outside(std::string_view text, std::string_view secret, std::size_t limit) {
    // Made printable first: the escapes could otherwise spell out the secret
    // after it was looked for.
    std::string out = printable(text);
    if (!secret.empty()) {
        constexpr std::string_view mark = "[redacted]";
        for (std::size_t at = out.find(secret); at != std::string::npos;
             at = out.find(secret, at + mark.size())) {
            out.replace(at, secret.size(), mark);
        }
    }
    if (out.size() <= limit) return out;
    std::size_t cut = limit;
    // The text is valid UTF-8 now: never cut inside a character.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0U) == 0x80U) --cut;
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
