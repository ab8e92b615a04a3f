/*
 * Runs a batch of jobs either in the calling thread or on a thread pool and folds their outcomes
 * into one result. In both modes the jobs are made and settled in the calling thread, so only the
 * work itself runs concurrently. With workers, submission alternates with collecting whatever has
 * finished, then a last loop drains the rest. Both paths feed one verdict object, whose stopped
 * state ends the making of jobs.
 */
#include "common/job_runner.hpp"

#include <map>
#include <memory>

#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/thread_pool.hpp"

namespace tev {

std::string JobNumber::label() const {
    return sformat("[%d of %d]", n, total);
}

namespace {

// Counts the failures of a run and remembers the first one under --stop-on-error.
class Verdict {
  public:
    explicit Verdict(bool stop_on_error) : stop_on_error_(stop_on_error) {}

    // Later failures during a drain still set rc but never replace stop_code_, so the first
    // failure settled decides the exit code.
    void settle(const Job& job, const JobNumber& number) {
        const int code = job.settle ? job.settle(number) : EX_OK;
        if (code == EX_OK) return;
        result_.rc = EX_PARTIAL;
        if (stop_on_error_ && !result_.stopped) {
            result_.stopped = true;
            stop_code_ = code;
        }
    }
    bool stopped() const { return result_.stopped; }
    JobRunResult result() const {
        if (!result_.stopped) return result_;
        log::error("Exiting now because of --stop-on-error");
        return {stop_code_, true};
    }

  private:
    bool stop_on_error_;
    JobRunResult result_;
    int stop_code_ = EX_OK;
};

JobRunResult run_in_order(const JobRunSettings& settings, size_t count,
                          const std::function<Job(size_t)>& make, int& number) {
    Verdict verdict(settings.stop_on_error);
    // The stop test comes before make(k), so after a stopping failure the next job isn't even
    // built.
    for (size_t k = 0; k < count && !verdict.stopped(); ++k) {
        const JobNumber position{++number, settings.total};
        Job job = make(k);
        if (job.work) job.work(position.label());
        verdict.settle(job, position);
    }
    return verdict.result();
}

JobRunResult run_on_workers(const JobRunSettings& settings, size_t count,
                            const std::function<Job(size_t)>& make, int& number) {
    Verdict verdict(settings.stop_on_error);
    const int first = number;
    int finished = first;
    auto settle = [&](const Job& job) { verdict.settle(job, {++finished, settings.total}); };
    // Locals are destroyed in reverse order, so the pool goes before this map, also when an
    // exception leaves the function.
    std::map<size_t, std::unique_ptr<Job>> running;  // outlives the pool: workers run these jobs
    const size_t bound = settings.max_unfinished ? settings.max_unfinished : settings.workers * 2;
    ThreadPool pool(settings.workers, bound);
    auto collect = [&](const ThreadPool::Completion& done) {
        auto it = running.find(done.id);
        const std::unique_ptr<Job> job = std::move(it->second);
        running.erase(it);
        // The entry is already out of the map here, and a job that threw is never settled or
        // numbered.
        if (done.error) std::rethrow_exception(done.error);
        settle(*job);
    };
    size_t k = 0;
    for (; k < count && !verdict.stopped(); ++k) {
        auto job = std::make_unique<Job>(make(k));
        if (!job->work) {
            settle(*job);
            continue;
        }
        // Moving the unique_ptr into the map leaves the Job at the same address, so the worker's
        // pointer stays valid.
        Job* j = job.get();
        running.emplace(pool.submit([j] { j->work(""); }), std::move(job));
        while (auto done = pool.try_next()) collect(*done);
    }
    while (auto done = pool.next()) collect(*done);
    // k includes the job that caused a stop: starting at 3 with two jobs made, number becomes 5.
    number = first + static_cast<int>(k);
    return verdict.result();
}

}  // namespace

JobRunResult run_jobs(const JobRunSettings& settings, size_t count, const std::function<Job(size_t k)>& make,
                      int& number) {
    if (settings.workers <= 1) return run_in_order(settings, count, make, number);
    return run_on_workers(settings, count, make, number);
}

}  // namespace tev
