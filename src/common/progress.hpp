#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tev {

// One transfer's meter: a label line, then a status line redrawn in place about once a second.
class Progress {
  public:
    using Labels = std::map<std::string, std::string>;  // action, source, destination, extra

    Progress(const Labels& labels, int64_t total_size, std::FILE* out = stdout);
    virtual ~Progress() = default;

    void new_file(const Labels& labels, int64_t total_size);
    // Absolute position and/or delta; -1 means "not given".
    void update(int64_t current_position = -1, int64_t delta_position = -1);
    void done(const std::string& message);
    void output_labels();

    Labels labels;
    int64_t total_size = 0;
    int64_t initial_position = 0;
    int64_t current_position = 0;
    double time_start = 0;
    double time_last = 0;
    double time_current = 0;

    // Wall-clock seconds since the epoch; replaceable so the drawing can be checked without waiting.
    std::function<double()> clock;

  protected:
    // Draws the label line (new_file), a throttled status line, or the final line (message given).
    virtual void display(bool new_file, const std::string& done_message) = 0;
    bool time_to_redraw();

    std::FILE* out_;
    double last_redraw_ = 0;

    void init(const Labels& labels, int64_t total);
};

// The meter that redraws its status line with a carriage return.
class ProgressCR : public Progress {
  public:
    ProgressCR(const Labels& labels, int64_t total_size, std::FILE* out = stdout);

    // The status line as drawn (without the leading carriage return and the final message).
    std::string status_line() const;

  protected:
    void display(bool new_file, const std::string& done_message) override;
};

// The meter of the configured class (the configuration names ProgressCR).
std::unique_ptr<Progress> make_progress(const std::string& progress_class, const Progress::Labels& labels,
                                        int64_t total_size);

}  // namespace tev
