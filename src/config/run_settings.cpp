/*
 * Copies what a run needs from the configuration into plain values, adjusted to how much work runs
 * in parallel.
 */
#include "config/run_settings.hpp"

#include <algorithm>

#include "config/config.hpp"

namespace tev {

RunSettings RunSettings::of(const Config& cfg) {
    RunSettings run;
    run.progress_meter = cfg.progress_meter;
    run.delete_removed = cfg.delete_removed;
    run.delete_after = cfg.delete_after;
    run.restore_priority = cfg.restore_priority;
    return run;
}

RunSettings RunSettings::for_transfers(const Config& cfg, bool uploads) {
    RunSettings run = of(cfg);
    // Multipart threads count for uploads alone, so a download with one concurrent thread keeps
    // the configured meter.
    const bool parallel = cfg.concurrent_threads > 1 || (uploads && cfg.multipart_concurrent_threads > 1);
    if (parallel) run.progress_meter = false;
    return run;
}

JobRunSettings job_run_settings(const Config& cfg, int total, const JobRunNeeds& needs) {
    JobRunSettings settings;
    // Raised to at least 1 before the cast, since a negative count would turn into a huge unsigned
    // one.
    settings.workers =
        needs.one_at_a_time ? 1 : static_cast<size_t>(std::max<int64_t>(cfg.concurrent_threads, 1));
    // Four workers give a limit of 5, one worker gives 2.
    if (needs.few_ahead) settings.max_unfinished = settings.workers + 1;
    settings.stop_on_error = cfg.stop_on_error;
    settings.total = total;
    return settings;
}

}  // namespace tev
