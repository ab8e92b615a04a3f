#pragma once

// The one loop that runs a command's transfers, one after the other or on worker threads. It decides
// the result order, what --stop-on-error does, the exit code and the "[n of total]" labels; what a job
// does and prints is the caller's.

#include <cstddef>
#include <functional>
#include <string>

#include "common/exit_codes.hpp"

namespace tev {

struct JobRunSettings {
    size_t workers = 1;         // 1: every job in the calling thread, in order
    size_t max_unfinished = 0;  // jobs queued or running on workers at once; 0: twice the workers
    bool stop_on_error = false;
    int total = 0;  // the "of total" of the labels
};

// The number of a job in the run and the run's total.
struct JobNumber {
    int n = 0;
    int total = 0;
    std::string label() const;  // "[n of total]"
};

// One job, made in the calling thread just before it runs or is queued.
struct Job {
    // The work: on a worker thread, or in place when sequential. It gets the label of the job's position
    // for meters and part lines when sequential, "" on workers (no meters there, and the result lines are
    // numbered on completion). Empty: nothing to run (a job that failed or was skipped while made).
    std::function<void(const std::string& label)> work;
    // In the calling thread once the work finished without throwing: prints and counts the result, numbered
    // in sequence order when sequential and in completion order on workers. Returns EX_OK or the code of a
    // handled failure (already logged). Empty: EX_OK.
    std::function<int(const JobNumber& number)> settle;
};

struct JobRunResult {
    // EX_OK; EX_PARTIAL after a failure; under --stop-on-error the code of the first failure.
    int rc = EX_OK;
    bool stopped = false;  // --stop-on-error ended the run early
};

// Runs count jobs made by make(k), k in order. `number` counts the jobs of the whole command across runs:
// job k of this run is labelled number + k + 1, and `number` is advanced past the run's jobs. A failure
// makes the run end with EX_PARTIAL; with stop_on_error nothing more is started after it, the jobs already
// running are drained (and settled) and the run ends with its code after "Exiting now because of
// --stop-on-error". What a job's work throws is rethrown in the calling thread, after the running jobs
// finished.
JobRunResult run_jobs(const JobRunSettings& settings, size_t count, const std::function<Job(size_t k)>& make,
                      int& number);

}  // namespace tev
