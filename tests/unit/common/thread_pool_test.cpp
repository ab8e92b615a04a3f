/*
 * Tests a pool that runs submitted tasks on worker threads and hands back one completion each,
 * with the task's exception if it threw. Completions come in the order tasks finish, and submit
 * blocks at an optional bound.
 */
#include "common/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/gates.hpp"

namespace tev {
namespace {

TEST(ThreadPool, ResultsComeInCompletionOrderWithErrors) {
    Gates gates(3);
    ThreadPool pool(3);
    pool.submit([&] { gates.wait(0); });
    pool.submit([&] {
        gates.wait(1);
        throw std::runtime_error("part 2");
    });
    pool.submit([&] { gates.wait(2); });
    // Opening the gates backwards forces the finishing order 2, 1, 0. All three tasks wait at
    // once, hence three workers. Ids count submissions from 0.
    for (size_t i : {2, 1, 0}) {
        gates.open(i);
        auto c = pool.next();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->id, i);
        EXPECT_EQ(static_cast<bool>(c->error), i == 1);
    }
    EXPECT_FALSE(pool.next());
    EXPECT_FALSE(pool.try_next());
}

TEST(ThreadPool, SubmitWaitsAtTheBound) {
    constexpr int kBound = 3;
    std::atomic<int> finished{0};
    int most_unfinished = 0;
    ThreadPool pool(2, kBound);
    for (int submitted = 1; submitted <= 40; ++submitted) {
        pool.submit([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++finished;
        });
        // A task raises finished before it ends, so this difference cannot overstate the
        // unfinished tasks.
        most_unfinished = std::max(most_unfinished, submitted - finished.load());
    }
    int collected = 0;
    while (pool.next()) ++collected;
    EXPECT_EQ(collected, 40);
    EXPECT_LE(most_unfinished, kBound);
}

TEST(ThreadPool, DestructorWaitsForEverySubmittedTask) {
    std::atomic<int> done{0};
    {
        ThreadPool pool(2);
        // No result is collected, so leaving the block must run what is still queued.
        for (int i = 0; i < 20; ++i) pool.submit([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace tev
