#include "cli/sync_common.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sync/remote_list.hpp"

namespace tev {
namespace {

int status_of_child(void (*body)()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(SyncChildren, ExitCodesAndSignals) {
    EXPECT_EQ(child_exit_code(status_of_child([] { ::_exit(0); })), 0);
    EXPECT_EQ(child_exit_code(status_of_child([] { ::_exit(2); })), 2);
    // ended by a signal: never a success
    EXPECT_EQ(child_exit_code(status_of_child([] { ::raise(SIGKILL); })), 128 + SIGKILL);
    EXPECT_EQ(child_exit_code(status_of_child([] { ::raise(SIGTERM); })), 128 + SIGTERM);
}

TEST(SyncSubtree, SiblingsOfTheSourceAreDropped) {
    SubtreeRoots roots;
    roots.any = true;
    roots.roots = {"photos"};
    roots.files = {"notes.txt"};
    RemoteList list;
    for (const char* n :
         {"photos/a.jpg", "photos-old/b.jpg", "photos.txt", "photos", "notes.txt", "notes.txt.bak"})
        list.entries[n].size = 1;
    confine_remote(roots, list);
    EXPECT_EQ(list.entries.keys(), (std::vector<std::string>{"notes.txt", "photos/a.jpg"}));

    SubtreeRoots whole;  // a source ending in "/": the listing belongs to it
    EXPECT_TRUE(whole.keeps("anything"));
}

}  // namespace
}  // namespace tev
