// Internal: the one ASCII case fold that the linker and the profile search
// share, so both read "A-Z as a-z" through the same code.

#ifndef SERVICE_SRC_ASCII_HPP_
#define SERVICE_SRC_ASCII_HPP_

namespace service::detail {

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

}  // namespace service::detail

#endif  // SERVICE_SRC_ASCII_HPP_
