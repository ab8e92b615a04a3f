// Several destinations of one upload sync: one child process each, their exit codes combined.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <system_error>

#include "client/tevra.hpp"
#include "common/interrupt.hpp"
#include "common/uri.hpp"
#include "common/utils.hpp"
#include "sync/directions.hpp"
#include "sync/engine.hpp"
#include "sync/invalidate.hpp"
#include "transfer/output.hpp"

namespace tev {

int sync_to_stores(Tevra& s3, const std::vector<std::string>& sources, const std::vector<std::string>& dests,
                   const FailureCode& failure_code) {
    std::vector<pid_t> children;
    for (const auto& dest : dests) {
        check_store_destination(dest);
        output_flush();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
        if (pid == 0) {
            int code;
            try {
                interrupt::reinit_after_fork();
                UploadedKeys none(false);  // children never invalidate
                code = sync_to_store(s3, sources, S3Uri::parse(dest)->uri(), none);
            } catch (...) {
                code = failure_code(std::current_exception());
            }
            output_flush();
            ::_exit(code);
        }
        children.push_back(pid);
    }
    int rc = EX_OK;
    std::set<pid_t> running(children.begin(), children.end());
    auto reaped = [&](pid_t pid, int status) {
        running.erase(pid);
        const int code = child_exit_code(status);
        if (code != EX_OK && rc == EX_OK) rc = code;
    };
    bool passed_on = false;
    while (!running.empty()) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid >= 0) {
            reaped(pid, status);
            continue;
        }
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        if (!interrupt::requested() || passed_on) continue;
        passed_on = true;
        // A signal from the terminal reached the children as well: give them a moment to end on their
        // own, since a second signal would end a child at once, without unwinding. A signal sent to the
        // parent alone is then passed on to the children still running.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!running.empty() && std::chrono::steady_clock::now() < until) {
            const pid_t done = ::waitpid(-1, &status, WNOHANG);
            if (done > 0) {
                reaped(done, status);
            } else {
                ::usleep(20 * 1000);
            }
        }
        for (pid_t child : running) ::kill(child, interrupt::exit_code() - 128);
    }
    return rc;
}

}  // namespace tev
