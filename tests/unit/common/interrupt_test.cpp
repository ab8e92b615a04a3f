#include "common/interrupt.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tev {
namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Interrupt, RequestWakesWaitersUntilCleared) {
    interrupt::init();
    EXPECT_FALSE(readable(interrupt::fd()));
    interrupt::request(SIGTERM);
    EXPECT_TRUE(interrupt::requested());
    EXPECT_TRUE(readable(interrupt::fd()));
    EXPECT_EQ(interrupt::exit_code(), 128 + SIGTERM);
    EXPECT_THROW(interrupt::check(), Interrupted);
    interrupt::clear();
    EXPECT_FALSE(interrupt::requested());
    EXPECT_FALSE(readable(interrupt::fd()));
}

// A child of a multi-destination run that is interrupted must not wake its parent (or its siblings)
// through the descriptor they inherited together.
TEST(Interrupt, AForkedChildInterruptsItselfAlone) {
    interrupt::init();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        interrupt::reinit_after_fork();
        interrupt::request(SIGINT);
        ::_exit(readable(interrupt::fd()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(readable(interrupt::fd()));
    EXPECT_FALSE(interrupt::requested());
}

}  // namespace
}  // namespace tev
