#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tev {

// Worker threads running submitted tasks; the caller collects finished tasks in the order they finish.
// max_unfinished bounds the tasks queued or running: submit blocks at the bound, so a caller that reads
// its input before submitting holds at most that many pieces (plus the one it is submitting).
class ThreadPool {
  public:
    using Task = std::function<void()>;
    struct Completion {
        size_t id;                 // submission number, from 0
        std::exception_ptr error;  // what the task threw, if anything
    };

    // max_unfinished 0: no bound.
    explicit ThreadPool(size_t workers, size_t max_unfinished = 0);
    // Waits for every submitted task to finish, then stops the workers.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Blocks until submit would not: a caller that reads its input only then holds no piece while waiting.
    void wait_for_slot();
    // Queues a task and returns its id; blocks while max_unfinished tasks are queued or running.
    size_t submit(Task task);
    // The next finished task not yet collected, waiting for one; none once every submitted task has been
    // collected.
    std::optional<Completion> next();
    // The same without waiting: none when no finished task is waiting to be collected.
    std::optional<Completion> try_next();

    size_t workers() const { return threads_.size(); }

  private:
    void run();
    void wait_for_slot(std::unique_lock<std::mutex>& lock);

    size_t max_unfinished_;
    std::mutex mutex_;
    std::condition_variable work_cv_;  // workers: a task is queued or the pool stops
    std::condition_variable slot_cv_;  // submitters: a task finished
    std::condition_variable done_cv_;  // collectors: a completion is ready
    std::deque<std::pair<size_t, Task>> queue_;
    std::deque<Completion> completions_;
    size_t submitted_ = 0;
    size_t unfinished_ = 0;
    size_t collected_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tev
