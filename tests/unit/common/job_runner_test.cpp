#include "common/job_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/gates.hpp"

namespace tev {
namespace {

using namespace std::chrono_literals;

// What a run did, recorded under a lock (work runs on workers).
struct Record {
    std::mutex m;
    std::condition_variable cv;
    size_t made = 0;
    std::map<size_t, std::string> work_labels;  // job -> the label its work got
    std::vector<size_t> settled;                // jobs in settle order
    std::vector<JobNumber> numbers;             // what settle got, in settle order

    bool wait_settled(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return settled.size() >= n; });
    }
};

struct JobPlan {
    std::map<size_t, int> failures;  // job -> the code its settle returns (EX_OK when absent)
    size_t without_work = SIZE_MAX;  // a job made without work
    Gates* gates = nullptr;          // when given, job k's work waits for gate k
};

std::function<Job(size_t)> jobs(Record& rec, const JobPlan& plan) {
    return [&rec, plan](size_t k) {
        {
            std::lock_guard<std::mutex> lock(rec.m);
            ++rec.made;
        }
        auto settle = [&rec, plan, k](const JobNumber& number) -> int {
            {
                std::lock_guard<std::mutex> lock(rec.m);
                rec.settled.push_back(k);
                rec.numbers.push_back(number);
            }
            rec.cv.notify_all();
            auto it = plan.failures.find(k);
            return it == plan.failures.end() ? EX_OK : it->second;
        };
        if (k == plan.without_work) return Job{{}, settle};
        return Job{[&rec, plan, k](const std::string& label) {
                       if (plan.gates) plan.gates->wait(k);
                       std::lock_guard<std::mutex> lock(rec.m);
                       rec.work_labels[k] = label;
                   },
                   settle};
    };
}

struct RunCase {
    const char* name;
    size_t workers;
    bool stop_on_error;
    std::map<size_t, int> failures;
    int rc;
    bool stopped;
    std::vector<size_t> settled;  // in order; threaded runs compare as a set
};

const RunCase kRunCases[] = {
    {"sequential_all_succeed", 1, false, {}, EX_OK, false, {0, 1, 2, 3}},
    {"sequential_failure_goes_on", 1, false, {{1, EX_DATAERR}}, EX_PARTIAL, false, {0, 1, 2, 3}},
    {"sequential_failure_stops", 1, true, {{1, EX_OSFILE}, {2, EX_DATAERR}}, EX_OSFILE, true, {0, 1}},
    {"threaded_all_succeed", 3, false, {}, EX_OK, false, {0, 1, 2, 3}},
    {"threaded_failures_go_on", 3, false, {{1, EX_DATAERR}, {3, EX_IOERR}}, EX_PARTIAL, false, {0, 1, 2, 3}},
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class JobRunnerRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(JobRunnerRun, DecidesTheCodeTheOrderAndTheLabels) {
    const RunCase& c = GetParam();
    Record rec;
    int number = 5;  // earlier runs of the command numbered five jobs
    const JobRunResult result = run_jobs({.workers = c.workers, .stop_on_error = c.stop_on_error, .total = 9},
                                         4, jobs(rec, {.failures = c.failures}), number);
    EXPECT_EQ(result.rc, c.rc);
    EXPECT_EQ(result.stopped, c.stopped);
    EXPECT_EQ(rec.made, c.settled.size());
    EXPECT_EQ(number, 5 + static_cast<int>(c.settled.size()));
    if (c.workers == 1) {
        EXPECT_EQ(rec.settled, c.settled);
    } else {
        EXPECT_EQ(std::multiset<size_t>(rec.settled.begin(), rec.settled.end()),
                  std::multiset<size_t>(c.settled.begin(), c.settled.end()));
    }
    for (const auto& [k, label] : rec.work_labels)  // work is labelled by its position; on workers not at all
        EXPECT_EQ(label, c.workers == 1 ? "[" + std::to_string(6 + k) + " of 9]" : "");
    for (size_t i = 0; i < rec.numbers.size(); ++i) {  // results are numbered in the order they come
        EXPECT_EQ(rec.numbers[i].n, 6 + static_cast<int>(i));
        EXPECT_EQ(rec.numbers[i].label(), "[" + std::to_string(6 + i) + " of 9]");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JobRunnerRun, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JobRunner, ThreadedResultsComeInCompletionOrder) {
    Record rec;
    Gates gates(3);
    std::thread opener([&] {
        // Finish the jobs 2, 0, 1: each gate opens once the job before it was settled.
        gates.open(2);
        // Every gate opens in the end, so a wrong order fails the test rather than hanging it.
        rec.wait_settled(1);
        gates.open(0);
        rec.wait_settled(2);
        gates.open(1);
    });
    int number = 0;
    const JobRunResult result = run_jobs({.workers = 3, .total = 3}, 3,
                                         jobs(rec, {.failures = {{0, EX_DATAERR}}, .gates = &gates}), number);
    opener.join();
    EXPECT_EQ(result.rc, EX_PARTIAL);
    EXPECT_EQ(rec.settled, (std::vector<size_t>{2, 0, 1}));
    EXPECT_EQ(rec.work_labels[2], "");
    EXPECT_EQ(rec.numbers[0].label(), "[1 of 3]");
    EXPECT_EQ(rec.numbers[2].label(), "[3 of 3]");
}

TEST(JobRunner, ThreadedStopStartsNothingMoreAndDrains) {
    Record rec;
    int number = 0;
    // One job at a time queued or running: the failure of job 0 is seen before job 2 is made.
    const JobRunResult result =
        run_jobs({.workers = 2, .max_unfinished = 1, .stop_on_error = true, .total = 20}, 20,
                 jobs(rec, {.failures = {{0, EX_OSFILE}}}), number);
    EXPECT_EQ(result.rc, EX_OSFILE);
    EXPECT_TRUE(result.stopped);
    EXPECT_LE(rec.made, 2u);
    EXPECT_EQ(rec.settled.size(), rec.made);  // what was started is settled
    EXPECT_EQ(rec.settled.front(), 0u);
}

TEST(JobRunner, AJobWithoutWorkIsSettledInItsTurn) {
    for (const size_t workers : {1u, 3u}) {
        Record rec;
        int number = 0;
        const JobRunResult result =
            run_jobs({.workers = workers, .stop_on_error = true, .total = 3}, 3,
                     jobs(rec, {.failures = {{0, EX_DATAERR}}, .without_work = 0}), number);
        EXPECT_EQ(result.rc, EX_DATAERR) << workers;
        EXPECT_EQ(rec.settled, (std::vector<size_t>{0})) << workers;  // nothing more started after it
        EXPECT_TRUE(rec.work_labels.empty()) << workers;
    }
}

TEST(JobRunner, WhatWorkThrowsReachesTheCaller) {
    for (const size_t workers : {1u, 3u}) {
        int number = 0;
        auto make = [](size_t k) {
            return Job{[k](const std::string&) {
                           if (k == 1) throw std::runtime_error("boom");
                       },
                       {}};
        };
        EXPECT_THROW(run_jobs({.workers = workers, .total = 3}, 3, make, number), std::runtime_error)
            << workers;
    }
}

}  // namespace
}  // namespace tev
