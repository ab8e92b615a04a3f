#include "config/run_settings.hpp"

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
    const bool parallel = cfg.concurrent_threads > 1 || (uploads && cfg.multipart_concurrent_threads > 1);
    if (parallel) run.progress_meter = false;
    return run;
}

}  // namespace tev
