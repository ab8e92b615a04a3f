#include "transfer/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "common/exit_codes.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

std::mutex g_output_mutex;
std::atomic<bool> g_json_lines{false};
std::atomic<bool> g_dry_run{false};
int g_batch_depth = 0;  // under g_output_mutex

bool stdout_is_tty() {
    static const bool tty = ::isatty(STDOUT_FILENO) == 1;
    return tty;
}

[[noreturn]] void report_write_failure() {
    const int err = errno ? errno : EIO;
    std::clearerr(stdout);
    // A reader that went away (tevcli ls | head) ends the run quietly; any other failure to write
    // results (a full disk) must not look like success.
    if (err == EPIPE) throw ExitRequest(EX_IOERR);
    throw std::system_error(err, std::generic_category(), "Unable to write to standard output");
}

}  // namespace

void output(const std::string& message) {
    // The usual UTF-8 terminal takes the line as it is: no copy per result line.
    std::string converted;
    std::string_view bytes = message;
    if (!terminal_is_utf8()) bytes = converted = encode_for_terminal(message);
    std::lock_guard<std::mutex> lock(g_output_mutex);
    errno = 0;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    ok = ok && std::fputc('\n', stdout) != EOF;
    if (ok && (g_batch_depth == 0 || stdout_is_tty())) ok = std::fflush(stdout) == 0;
    if (!ok) report_write_failure();
}

void set_json_lines(bool on) {
    g_json_lines = on;
}

bool json_lines() {
    return g_json_lines;
}

void set_dry_run_results(bool on) {
    g_dry_run = on;
}

bool dry_run_results() {
    return g_dry_run;
}

void output_flush() {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    errno = 0;
    if (std::fflush(stdout) != 0) report_write_failure();
}

OutputBatch::OutputBatch() {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    ++g_batch_depth;
}

OutputBatch::~OutputBatch() {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    --g_batch_depth;
    // Normally output_flush() already ran; when unwinding, write what is left without throwing again.
    std::fflush(stdout);
}

}  // namespace tev
