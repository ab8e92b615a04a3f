#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tev {

// A gate the test opens task by task, so the order of completion is the test's choice.
class Gates {
  public:
    explicit Gates(size_t n) : open_(n, false) {}
    void wait(size_t i) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return open_[i]; });
    }
    void open(size_t i) {
        {
            std::lock_guard<std::mutex> lock(m_);
            open_[i] = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<bool> open_;
};

}  // namespace tev
