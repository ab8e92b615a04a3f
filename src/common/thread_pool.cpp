/*
 * Runs tasks on a fixed set of threads. submit numbers a task and queues it, a worker in run
 * executes it and records a completion, and next or try_next collects that. One mutex guards the
 * queues and counters, but tasks run outside it.
 */
#include "common/thread_pool.hpp"

namespace tev {

ThreadPool::ThreadPool(size_t workers, size_t max_unfinished) : max_unfinished_(max_unfinished) {
    // Without a worker, queued tasks would never finish and the destructor would wait forever.
    if (workers == 0) workers = 1;
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        slot_cv_.wait(lock, [this] { return unfinished_ == 0; });
        // Changed under the mutex, so a worker about to wait cannot miss it.
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void ThreadPool::wait_for_slot(std::unique_lock<std::mutex>& lock) {
    slot_cv_.wait(lock, [this] { return max_unfinished_ == 0 || unfinished_ < max_unfinished_; });
}

void ThreadPool::wait_for_slot() {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_for_slot(lock);
}

size_t ThreadPool::submit(Task task) {
    size_t id;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wait_for_slot(lock);
        id = submitted_++;
        ++unfinished_;
        queue_.emplace_back(id, std::move(task));
    }
    work_cv_.notify_one();
    return id;
}

void ThreadPool::run() {
    for (;;) {
        std::pair<size_t, Task> item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Reached with an empty queue only when stopping.
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        std::exception_ptr error;
        // An exception leaving a thread function would terminate the process, so it travels to the
        // collector instead.
        try {
            item.second();
        } catch (...) {
            error = std::current_exception();
        }
        // The task and whatever it holds (a part's bytes) go before its slot is given back.
        item.second = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            completions_.push_back({item.first, error});
            --unfinished_;
        }
        // Submitters and the destructor wait here on different conditions; waking just one could
        // pick a waiter that cannot proceed.
        slot_cv_.notify_all();
        done_cv_.notify_all();
    }
}

std::optional<ThreadPool::Completion> ThreadPool::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The second condition ends the wait when nothing is outstanding.
    done_cv_.wait(lock, [this] { return !completions_.empty() || collected_ == submitted_; });
    if (completions_.empty()) return std::nullopt;
    Completion c = completions_.front();
    completions_.pop_front();
    ++collected_;
    return c;
}

std::optional<ThreadPool::Completion> ThreadPool::try_next() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (completions_.empty()) return std::nullopt;
    Completion c = completions_.front();
    completions_.pop_front();
    ++collected_;
    return c;
}

}  // namespace tev
