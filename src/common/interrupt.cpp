/*
 * Lets a signal end blocking waits: request sets a flag and makes an eventfd readable, and poll
 * watches that descriptor beside the caller's and throws once the flag is set. The flag decides
 * whether an interrupt is pending; the descriptor only wakes sleepers. Both stay set until clear
 * resets them.
 */
#include "common/interrupt.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

namespace tev::interrupt {

namespace {

std::atomic<int> g_fd{-1};
std::atomic<bool> g_requested{false};
std::atomic<int> g_signal{0};

}  // namespace

void init() {
    if (g_fd.load() >= 0) return;
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    int expected = -1;
    // If another thread stored its descriptor first, that one stays and this one is closed.
    if (!g_fd.compare_exchange_strong(expected, fd)) ::close(fd);
}

void reinit_after_fork() {
    // The slot must go back to -1, or init would return early. Closing affects this process's copy
    // only.
    const int inherited = g_fd.exchange(-1);
    if (inherited >= 0) ::close(inherited);
    init();
}

void request(int sig) noexcept {
    int none = 0;
    // Succeeds only while no signal is recorded, so a later one cannot replace the first.
    g_signal.compare_exchange_strong(none, sig);
    // Set before the write, so a waiter woken by the descriptor finds the flag already true.
    g_requested.store(true);
    const int fd = g_fd.load();
    if (fd >= 0) {
        // The counter stays non-zero, so the descriptor stays readable for every waiter.
        uint64_t one = 1;
        ssize_t n = ::write(fd, &one, sizeof one);
        (void)n;
    }
}

int exit_code() noexcept {
    const int sig = g_signal.load();
    return 128 + (sig > 0 ? sig : SIGINT);
}

bool requested() noexcept {
    return g_requested.load();
}

void clear() noexcept {
    // The handled interrupt no longer needs the signal handler's fallback exit.
    ::alarm(0);
    g_requested.store(false);
    g_signal.store(0);
    const int fd = g_fd.load();
    if (fd >= 0) {
        uint64_t value = 0;
        // One read resets the whole counter, however many requests added to it; being
        // non-blocking, it returns at once when there were none.
        ssize_t n = ::read(fd, &value, sizeof value);
        (void)n;
    }
}

void check() {
    if (requested()) throw Interrupted();
}

int fd() noexcept {
    return g_fd.load();
}

int poll(pollfd* fds, nfds_t count, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    // Small fixed sets are the rule (one socket); keep them off the heap.
    pollfd local[4];
    std::vector<pollfd> heap;
    pollfd* all = local;
    // Up to three caller descriptors fit beside the interrupt one.
    if (count + 1 > 4) {
        heap.resize(count + 1);
        all = heap.data();
    }
    for (;;) {
        check();
        for (nfds_t i = 0; i < count; ++i) {
            all[i] = fds[i];
            all[i].revents = 0;
        }
        all[count] = pollfd{fd(), POLLIN, 0};
        int wait_ms = timeout_ms;
        if (timeout_ms >= 0) {
            // Recomputed on each pass, so restarts do not lengthen the total wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        int rc = ::poll(all, count + 1, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        check();
        // The caller's count must not include the interrupt descriptor.
        if (all[count].revents != 0) --rc;  // a descriptor of -1 never reports
        for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
        if (rc > 0) return rc;
        if (timeout_ms >= 0 && Clock::now() >= deadline) return 0;
        // Otherwise an interrupt was cleared between poll and check: wait on.
    }
}

void sleep_for(double seconds) {
    if (seconds <= 0) {
        check();
        return;
    }
    double ms = seconds * 1000.0;
    // Rounds to the nearest millisecond and caps the wait at 2000000000 ms, about 23 days, to stay
    // within int.
    interrupt::poll(nullptr, 0, ms > 2e9 ? 2000000000 : static_cast<int>(ms + 0.5));
}

}  // namespace tev::interrupt
