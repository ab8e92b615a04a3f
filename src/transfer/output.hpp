#pragma once

#include <string>

namespace tev {

// Writes one result line to standard output and flushes at once, so scripts see lines as they happen.
void output(const std::string& message);

// Writes any result lines still buffered; failures are reported as output() reports them.
void output_flush();

// --json: listings print one JSON object per line instead of their text lines. Set once at start-up.
void set_json_lines(bool on);
bool json_lines();
// --dry-run, for the results --json prints. Set once at start-up.
void set_dry_run_results(bool on);
bool dry_run_results();

// While alive, result lines going to a file or pipe are flushed by output_flush() (a listing calls it after
// each page) instead of one write per line; a terminal still sees every line at once.
class OutputBatch {
  public:
    OutputBatch();
    ~OutputBatch();
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;
};

}  // namespace tev
