// Internal: the ways the linear linker can run its word scan, so that tests
// and fuzzers can run every way in one binary and compare them.

#ifndef SERVICE_SRC_SCAN_PATH_HPP_
#define SERVICE_SRC_SCAN_PATH_HPP_

#include <span>
#include <vector>

#include "service/customer_linker.hpp"

namespace service::detail {

// How the scan compares a key's word with the customers' words, slowest
// first. Only x86-64 has the vector paths.
enum class ScanPath { kScalar, kAvx2, kAvx512 };

// The fastest path that this CPU (and its operating system) runs, asked of the
// CPU on every call.
ScanPath fastest_scan_path();

// `link_recipients` with its scan done by `path`, or by the fastest path this
// CPU runs when it does not run `path`. Every path gives the same result.
// `ran`, when given, is set to the path of the word search the scan calls,
// so that tests see which one runs.
std::vector<LinkedRecipient> link_recipients_on(ScanPath path,
                                                std::span<const Recipient> recipients,
                                                std::span<const ShopifyCustomer> customers,
                                                ScanPath* ran = nullptr);

}  // namespace service::detail

#endif  // SERVICE_SRC_SCAN_PATH_HPP_
