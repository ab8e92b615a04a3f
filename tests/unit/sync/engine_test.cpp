/*
 * Tests the stages of a sync run separately and without a network: reading how a child process
 * ended, confining listings to the named sources, planning, settling whether deletions go ahead,
 * and running the transfers. Listings are small and built by hand. Transfers are fakes made by a
 * factory that returns the job for index k, so labels, byte totals and return codes can be worked
 * out by arithmetic. The exit code test forks real children to obtain genuine wait statuses.
 */
#include "sync/engine.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/file_dict.hpp"
#include "config/config.hpp"
#include "config/run_settings.hpp"
#include "sync/compare.hpp"
#include "sync/plan.hpp"
#include "sync/remote_list.hpp"

namespace tev {
namespace {

// The child starts from the default signal dispositions: an earlier test in the same process may have
// run the program's start-up, which installs its interrupt handlers.
int status_of_child(void (*body)()) {
    // Returns the raw wait status, not an exit code, since decoding it is the job of
    // child_exit_code.
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
        // If body returns, the child leaves through _exit, so it neither goes on with the parent's
        // tests nor flushes stdio buffers copied from it.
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
    // 128 plus the signal number is the shell's convention: SIGTERM is 15, so the code is 143 and
    // cannot pass for success.
    EXPECT_EQ(child_exit_code(status_of_child([] { ::raise(SIGTERM); })), 128 + SIGTERM);
}

TEST(SyncSubtree, SiblingsOfTheSourceAreDropped) {
    SubtreeRoots roots;
    // With any set, names must belong to one of the roots or files. A default object leaves it
    // unset and keeps everything, as the check on "whole" shows.
    roots.any = true;
    roots.roots = {"photos"};
    roots.files = {"notes.txt"};
    RemoteList list;
    // "photos-old/b.jpg" and "photos.txt" merely share the root's first letters, and
    // "notes.txt.bak" those of a file. The entry "photos" goes too: in the remote list a root
    // stands for what lies below it.
    for (const char* n :
         {"photos/a.jpg", "photos-old/b.jpg", "photos.txt", "photos", "notes.txt", "notes.txt.bak"})
        list.entries[n].size = 1;
    confine_remote(roots, list);
    EXPECT_EQ(list.entries.keys(), (std::vector<std::string>{"notes.txt", "photos/a.jpg"}));

    SubtreeRoots whole;  // a source ending in "/": the listing belongs to it
    EXPECT_TRUE(whole.keeps("anything"));
}

// A source naming one existing object owns that name only; a prefix source keeps its subtree.
TEST(SyncSubtree, ANamedObjectOwnsItsNameAlone) {
    const std::vector<std::string> sources = {"tevra://b/dir/name", "tevra://b/dir/folder", "tevra://b/all/"};
    SubtreeRoots roots;
    // Each source contributes its last path component. At this point both count as prefixes, since
    // the text alone does not show whether an object of that name exists.
    EXPECT_EQ(remote_source_roots({sources[0], sources[1]}, roots),
              (std::vector<std::string>{"name", "folder"}));
    RemoteListing listing;
    // The first entry's key is exactly the one its source names, so "name" is a single object.
    // "folder" only has an entry below it and stays a prefix.
    listing.list.entries["name"].set_object("tevra://b/dir/name", "dir/name");
    listing.list.entries["folder/x"].set_object("tevra://b/dir/folder/x", "dir/folder/x");
    // Takes "name" out of the roots while keeps() still accepts it, so a local "name/old.txt" is
    // no longer taken for part of the source.
    own_named_objects({sources[0], sources[1]}, listing, roots);
    EXPECT_EQ(roots.roots, std::vector<std::string>{"folder"});
    for (const auto& [name, kept] : std::vector<std::pair<std::string, bool>>{{"name", true},
                                                                              {"name/old.txt", false},
                                                                              {"name.txt", false},
                                                                              {"folder/x", true},
                                                                              {"folder", true}})
        EXPECT_EQ(roots.keeps(name), kept) << name;

    FileDict local(false);
    // "name/" and "name/old.txt" are left out because the object "name" owns no subtree, whereas
    // "folder/" and "folder/y" lie under a prefix that does.
    for (const char* n : {"name", "name/", "name/old.txt", "folder/", "folder/y", "other"})
        local[n].is_dir = false;
    confine_local(roots, local);
    EXPECT_EQ(local.keys(), (std::vector<std::string>{"folder/", "folder/y", "name"}));
}

TEST(SyncSubtree, NothingBelowAnUnreadDirectoryIsDeleted) {
    const std::vector<std::string> all = {"a.txt", "sub/", "sub/deep/x", "sub2/y", "z"};
    const struct {
        std::vector<std::string> unread;
        std::vector<std::string> left;
    } cases[] = {
        {{}, all},
        {{"sub/"}, {"a.txt", "sub2/y", "z"}},
        {{"sub/deep/"}, {"a.txt", "sub2/y", "z"}},  // nor the directory holding it, which is not empty
        {{"sub/deep/", "sub2/"}, {"a.txt", "z"}},
        {{"sub2/"}, {"a.txt", "sub/", "sub/deep/x", "z"}},  // "sub/" only shares the first letters
        {{""}, {}},                                         // the source itself could not be read
    };
    for (const auto& c : cases) {
        std::vector<std::string> deletes = all;
        // A true answer takes the name off the deletion list, so what remains is what a sync would
        // still delete.
        std::erase_if(deletes, [&](const std::string& name) { return below_unread(c.unread, name); });
        EXPECT_EQ(deletes, c.left);
    }
}

// A copy whose source and target are two spellings of one entry is dropped and that entry kept; a
// rename (another entry) still copies and deletes.
TEST(SyncPlanChecks, NoDeletionOfAnEntryCopiedOntoItself) {
    ::testing::internal::CaptureStderr();
    const std::string same(32, 'a'), other(32, 'b');
    SyncLists lists;
    lists.src_side = SyncSide::remote;
    lists.dst_side = SyncSide::remote;
    // In caret notation a newline is ^J, so this name and the destination's "a^Jb.txt" spell one
    // entry. With equal content under two spellings, comparing names alone would ask for a copy
    // from the second to the first and a deletion of the second.
    lists.src.add("a\nb.txt", 4, same);
    lists.src.add("new.txt", 4, other);
    lists.dst.add("a^Jb.txt", 4, same);
    lists.dst.add("old.txt", 4, other);
    const SyncPlan plan = plan_sync(std::move(lists), CompareSettings{});
    std::vector<std::string> copies, deletes;
    // A reader walks the decisions of one kind, and next() returns null at the end. The names are
    // put into strings at once, so the checks do not depend on how long a decision stays valid.
    PlanReader c(plan, PlanReader::kCopies);
    while (const SyncDecision* d = c.next())
        copies.push_back(std::string(d->from) + " -> " + std::string(d->name));
    PlanReader del(plan, PlanReader::kDeletes);
    while (const SyncDecision* d = del.next()) deletes.emplace_back(d->name);
    EXPECT_EQ(copies, std::vector<std::string>{"old.txt -> new.txt"});
    EXPECT_EQ(deletes, std::vector<std::string>{"old.txt"});
    // The counters must agree with what the readers deliver, so the dropped copy and deletion are
    // missing here too.
    EXPECT_EQ(plan.copies, 1u);
    EXPECT_EQ(plan.delete_count(), 1u);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("the two names stand for one entry"),
              std::string::npos);
}

// Every refusal is decided before a dry run could print the deletions, into the plan's policy.
TEST(SyncPlanChecks, DeletionRefusalsAreSettledInThePlan) {
    const struct {
        const char* name;
        int64_t source_count;
        size_t candidates;
        bool force;
        // -1 means no limit. Otherwise the limit is inclusive: three candidates against 2 are
        // refused, two against 2 are carried out.
        int64_t max_delete;
        bool has_copies;
        DeletionPolicy policy;
    } cases[] = {
        {"empty source", 0, 3, false, -1, false, {false, false}},
        {"empty source, --force", 0, 3, true, -1, false, {true, false}},
        {"more than --max-delete", 5, 3, false, 2, false, {false, false}},
        {"as many as --max-delete", 5, 2, false, 2, false, {true, false}},
        {"nothing to delete", 0, 0, false, 1, false, {true, false}},
        {"copies wait for nothing deleted first", 5, 2, false, -1, true, {true, true}},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.force = c.force;
        cfg.max_delete = c.max_delete;
        RunSettings run;
        run.delete_removed = true;
        // carry_out says whether the deletions happen, and after whether they wait for the copies,
        // which may read from a name about to be deleted. An empty source blocks them unless
        // forced, but with no candidates there is nothing to block.
        const DeletionPolicy policy = settle_deletions(cfg, run, c.has_copies, c.source_count, c.candidates);
        EXPECT_EQ(policy.carry_out, c.policy.carry_out) << c.name;
        EXPECT_EQ(policy.after, c.policy.after) << c.name;
    }
}

// Transfer k fails when k is in `failing`; the others send k bytes.
std::function<TransferJob(size_t)> jobs(std::vector<std::string>& labels, std::set<size_t> failing,
                                        std::atomic<int>* started = nullptr) {
    // labels is captured by reference, so the vector must outlive the returned factory and its
    // jobs. failing is copied into each of them.
    return [&labels, failing, started](size_t k) -> TransferJob {
        return [&labels, failing, started, k](const std::string& label) {
            if (started) ++*started;
            // Being static, the mutex is one for all jobs, which is needed because worker threads
            // append to the same vector.
            static std::mutex labels_mutex;
            std::lock_guard<std::mutex> lock(labels_mutex);
            labels.push_back(label);
            TransferOutcome out;
            if (failing.count(k)) {
                out.failure = EX_DATAERR;
                return out;
            }
            out.done = true;
            out.bytes = static_cast<int64_t>(k);
            return out;
        };
    };
}

TEST(SyncTransfers, SequentialLabelsTotalsAndFailures) {
    Config cfg;
    cfg.concurrent_threads = 1;
    std::vector<std::string> labels;
    PassTotals totals;
    totals.number = 1;  // an earlier pass of the same run
    // Three transfers run, but the labels count to 5, the total of the whole run. With number
    // starting at 1, the first label is "[2 of 5]".
    EXPECT_TRUE(run_transfers(cfg, 3, jobs(labels, {1}), 5, totals));
    EXPECT_EQ(labels, (std::vector<std::string>{"[2 of 5]", "[3 of 5]", "[4 of 5]"}));
    // Without stop_on_error a failure lets the others run, and the code becomes EX_PARTIAL rather
    // than the failure's own EX_DATAERR.
    EXPECT_EQ(totals.rc, EX_PARTIAL);
    EXPECT_EQ(totals.files, 2);
    // Transfers 0 and 2 succeed and send 0 and 2 bytes; transfer 1 fails and adds nothing.
    EXPECT_EQ(totals.bytes, 0 + 2);
    // The failed transfer uses up a number as well: 1 + 3 = 4.
    EXPECT_EQ(totals.number, 4);
}

TEST(SyncTransfers, StopOnErrorEndsWithTheFailuresCode) {
    // One thread takes the sequential path, three the concurrent one; both must stop early and
    // report the same code.
    for (int threads : {1, 3}) {
        Config cfg;
        cfg.concurrent_threads = threads;
        cfg.stop_on_error = true;
        std::vector<std::string> labels;
        std::atomic<int> started{0};
        PassTotals totals;
        EXPECT_FALSE(run_transfers(cfg, 50, jobs(labels, {0}, &started), 50, totals)) << threads;
        EXPECT_EQ(totals.rc, EX_DATAERR) << threads;
        EXPECT_LT(started.load(), 50) << threads;  // nothing more is started once the failure is seen
    }
}

TEST(SyncTransfers, ConcurrentRunsEveryTransferOnce) {
    Config cfg;
    cfg.concurrent_threads = 4;
    std::atomic<int> started{0};
    std::vector<std::string> unused;
    PassTotals totals;
    auto make = [&](size_t k) -> TransferJob {
        return [&started, k](const std::string& label) {
            ++started;
            TransferOutcome out;
            // A job that received a label would not count as done, so the check for 100 files
            // below also proves that no worker got one.
            out.done = label.empty();  // workers get no label: lines are numbered on completion
            out.bytes = static_cast<int64_t>(k);
            return out;
        };
    };
    EXPECT_TRUE(run_transfers(cfg, 100, make, 100, totals));
    EXPECT_EQ(started.load(), 100);
    EXPECT_EQ(totals.files, 100);
    // The sum of 0 to 99 is 4950; a skipped or repeated job other than number 0 would change it,
    // and the started counter covers that one.
    EXPECT_EQ(totals.bytes, 99 * 100 / 2);
}

}  // namespace
}  // namespace tev
