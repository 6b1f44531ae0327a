// "No core dumps" in a child process, so that this test's own process keeps
// its limits: afterwards the child is undumpable and may dump no core, the
// hard limit included.

#include "service/base/hardening.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child's exit status: 0 when both settings took, a bit for each that
// did not.
int harden_and_check() {
    service::base::no_core_dumps();
    int status = 0;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) status |= 1;
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0)
        status |= 2;
    return status;
}

TEST(Hardening, MakesTheProcessUndumpableWithNoCoreAtAll) {
    // A process starts dumpable, or the check below would prove nothing.
    ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(harden_and_check());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: still dumpable, 2: a core limit above 0";
}

}  // namespace
