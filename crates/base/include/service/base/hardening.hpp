// Process hardening for a process that holds secrets in memory.

#ifndef SERVICE_BASE_HARDENING_HPP_
#define SERVICE_BASE_HARDENING_HPP_

namespace service::base {

// Makes this process undumpable (prctl PR_SET_DUMPABLE 0: no other process
// of the user may attach to it or read its memory) and its core dumps empty
// (RLIMIT_CORE 0), so that no token, secret or webhook URL it holds ends up
// in a core file. Idempotent; cannot be undone by the process' own code that
// runs later without privileges. Never throws.
void no_core_dumps() noexcept;

}  // namespace service::base

#endif  // SERVICE_BASE_HARDENING_HPP_
