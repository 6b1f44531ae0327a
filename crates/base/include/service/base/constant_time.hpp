// A comparison of secrets (tokens, digests, signatures) whose time does not
// tell where they differ.

#ifndef SERVICE_BASE_CONSTANT_TIME_HPP_
#define SERVICE_BASE_CONSTANT_TIME_HPP_

#include <string_view>

namespace service::base {

// Whether `given` and `expected` hold the same bytes. Every byte of
// `expected` is read whatever `given` holds, so the time depends on
// `expected`'s length alone: it tells neither where the texts differ nor
// how long `given` is against it. Never throws.
bool constant_time_equals(std::string_view given, std::string_view expected) noexcept;

}  // namespace service::base

#endif  // SERVICE_BASE_CONSTANT_TIME_HPP_
