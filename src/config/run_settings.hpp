#pragma once

// What one run decides for itself on top of the configuration. The configuration is read-only once
// loaded; a handler makes one of these and hands it to its client and its transfers.

#include <string>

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

}  // namespace tev
