// "No core dumps": the two system calls that keep a process' secrets out of
// core files and away from the user's other processes.

#include "service/base/hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace service::base {

void no_core_dumps() noexcept {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
}

}  // namespace service::base
