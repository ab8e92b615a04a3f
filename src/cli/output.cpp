#include "cli/output.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "cli/commands.hpp"
#include "common/exit_codes.hpp"
#include "common/text.hpp"

namespace tev {

namespace {
std::mutex g_output_mutex;
}

void output(const std::string& message) {
    const std::string bytes = encode_for_terminal(message);
    std::lock_guard<std::mutex> lock(g_output_mutex);
    errno = 0;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    ok = ok && std::fputc('\n', stdout) != EOF;
    ok = ok && std::fflush(stdout) == 0;
    if (ok) return;
    const int err = errno ? errno : EIO;
    std::clearerr(stdout);
    // A reader that went away (tevcli ls | head) ends the run quietly; any other failure to write
    // results (a full disk) must not look like success.
    if (err == EPIPE) throw ExitRequest(EX_IOERR);
    throw std::system_error(err, std::generic_category(), "Unable to write to standard output");
}

}  // namespace tev
