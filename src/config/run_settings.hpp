#pragma once

// What one run decides for itself on top of the configuration. The configuration is read-only once
// loaded; a handler makes one of these and hands it to its client and its transfers.

#include <string>

#include "common/job_runner.hpp"

namespace tev {

class Config;

struct RunSettings {
    // Meters of transfers running at once would overwrite each other's line: such runs print result
    // lines instead.
    bool progress_meter = false;
    // sync: delete what the source no longer has, and whether that waits until after the transfers.
    bool delete_removed = false;
    bool delete_after = false;
    std::string restore_priority;

    // The settings as configured.
    static RunSettings of(const Config& cfg);
    // For a run of transfers: no meter when transfers, or the parts of an upload, run at once.
    static RunSettings for_transfers(const Config& cfg, bool uploads);
};

// What a command's jobs need beyond what the configuration says of every run of transfers.
struct JobRunNeeds {
    // One job after the other whatever concurrent_threads says (their bytes share one stream).
    bool one_at_a_time = false;
    // Each job holds an open file from when it is made: at most one more than the workers is made ahead.
    bool few_ahead = false;
};

// The job runner's settings for `total` transfers: concurrent_threads workers (at least one) and
// --stop-on-error, shaped by what the command's jobs need.
JobRunSettings job_run_settings(const Config& cfg, int total, const JobRunNeeds& needs = {});

}  // namespace tev
