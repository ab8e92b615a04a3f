/*
 * Tracks the position and timing of one transfer at a time and draws them as text. Starting a file
 * resets the counters and prints its label line; each update then moves the position, reads the
 * clock and asks display() for a status line, which is throttled. A final message bypasses the
 * throttle and ends the line. The base class keeps the state, while the derived meter decides what
 * is drawn.
 */
#include "common/progress.hpp"

#include <chrono>
#include <string>

#include "common/epoch.hpp"
#include "common/format_size.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"

namespace tev {

// The arguments go unused because display() is still pure virtual during base construction; the
// derived constructor passes them to init().
Progress::Progress(const Labels& l, int64_t total, std::FILE* out) : clock(epoch_now), out_(out) {
    (void)l;
    (void)total;
}

void Progress::init(const Labels& l, int64_t total) {
    new_file(l, total);
}

// last_redraw_ is kept across files, so a new file's first status line can wait up to a second.
// initial_position returns to 0, so a caller resuming partway has to set it after this call.
void Progress::new_file(const Labels& l, int64_t total) {
    labels = l;
    total_size = total;
    initial_position = 0;
    current_position = 0;
    time_start = time_last = time_current = clock();
    display(true, "");
}

void Progress::update(int64_t position, int64_t delta) {
    time_last = time_current;
    time_current = clock();
    // An absolute position wins over a delta; with neither given, only the times move on.
    if (position >= 0) {
        current_position = position;
    } else if (delta >= 0) {
        current_position += delta;
    }
    display(false, "");
}

// The clock isn't read again, so the final line shows the time and speed as of the last update. An
// empty message draws no more than an ordinary throttled line.
void Progress::done(const std::string& message) {
    display(false, message);
}

void Progress::output_labels() {
    auto get = [this](const char* k) {
        auto it = labels.find(k);
        return it == labels.end() ? std::string() : it->second;
    };
    std::string line = encode_for_terminal(get("action") + ": '" + get("source") + "' -> '" +
                                           get("destination") + "'  " + get("extra"));
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

bool Progress::time_to_redraw() {
    double now = clock();
    // last_redraw_ starts at 0, so with epoch time the first check passes at once.
    if (now - last_redraw_ > 1.0) {
        last_redraw_ = now;
        return true;
    }
    return false;
}

ProgressCR::ProgressCR(const Labels& l, int64_t total, std::FILE* out) : Progress(l, total, out) {
    // The base cannot call the drawing before this object exists.
    init(l, total);
}

std::string ProgressCR::status_line() const {
    // Elapsed time with microsecond precision.
    double elapsed = static_cast<double>(static_cast<int64_t>((time_current - time_start) * 1e6)) / 1e6;
    double speed = 0;
    std::string coeff;
    // Without elapsed time the speed stays 0, avoiding a division by zero. Only bytes past
    // initial_position count: from 1000 to 3000 in 2 s is 1000 bytes per second.
    if (elapsed > 0) {
        auto [value, unit] =
            formatSize(static_cast<double>(current_position - initial_position) / elapsed, true, true);
        speed = value;
        coeff = unit;
    }
    std::string total = std::to_string(total_size);
    // Integer division rounds down, so 999 of 1000 shows 99%; a total of 0 shows 0%.
    long long percent = total_size ? current_position * 100 / total_size : 0;
    // The position is padded to the width of the total, so the columns stay aligned as it grows.
    return sformat(" %*lld of %s   %3lld%% in %4llds  %7.2f %sB/s", static_cast<int>(total.size()),
                   static_cast<long long>(current_position), total.c_str(), percent,
                   static_cast<long long>(elapsed), speed, coeff.c_str());
}

void ProgressCR::display(bool new_file, const std::string& done_message) {
    if (new_file) {
        output_labels();
        return;
    }
    if (done_message.empty() && !time_to_redraw()) return;
    std::string line = "\r" + status_line();
    if (!done_message.empty()) line += "  " + done_message + "\n";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
}

std::unique_ptr<Progress> make_progress(const std::string& progress_class, const Progress::Labels& labels,
                                        int64_t total_size) {
    (void)progress_class;  // ProgressCR is the only meter kind
    return std::make_unique<ProgressCR>(labels, total_size);
}

}  // namespace tev
