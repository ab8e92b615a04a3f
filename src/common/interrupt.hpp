#pragma once

#include <poll.h>

#include <csignal>

#include <exception>

namespace tev {

// Thrown out of a wait (socket, connect, pause) once the user pressed Ctrl-C (or the run got SIGTERM or
// SIGHUP). The entry point turns it into "See ya!" and 128 + the signal; du catches it to end its walk
// early.
class Interrupted : public std::exception {
  public:
    const char* what() const noexcept override { return "interrupted by the user"; }
};

namespace interrupt {

// Creates the interrupt descriptor; call once before the signal handler is installed and before threads
// start. Later calls do nothing.
void init();
// In a child just forked (single-threaded): a descriptor of its own, so that its interrupt wakes neither
// its parent nor its siblings, which share the inherited one.
void reinit_after_fork();
// Marks the run as interrupted and wakes every wait; `sig` is the signal that ended it (the first one
// counts). Async-signal-safe.
void request(int sig = SIGINT) noexcept;
// The exit code of an interrupted run: 128 + the signal that interrupted it (130 for Ctrl-C).
int exit_code() noexcept;
bool requested() noexcept;
// Forgets a handled interrupt (du goes on with the next bucket; tests) and cancels the fallback alarm
// the signal handler arms.
void clear() noexcept;
// Throws Interrupted when an interrupt is pending.
void check();
// A descriptor that is readable while an interrupt is pending; -1 before init().
int fd() noexcept;

// poll(2) over the caller's descriptors and the interrupt descriptor. Restarts after EINTR with the time
// left; returns what poll returns for the caller's descriptors (0 on time-out); throws Interrupted.
// timeout_ms < 0 waits without limit.
int poll(pollfd* fds, nfds_t count, int timeout_ms);
// Sleeps for the given seconds, or throws Interrupted as soon as one arrives.
void sleep_for(double seconds);

}  // namespace interrupt
}  // namespace tev
