#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tev {

// Totals that delete and sync print with --stats.
struct StatsInfo {
    std::optional<int64_t> files;
    std::optional<int64_t> size;
    std::optional<int64_t> files_transferred;
    std::optional<int64_t> size_transferred;
    std::optional<int64_t> files_copied;
    std::optional<int64_t> size_copied;
    std::optional<int64_t> files_deleted;
    std::optional<int64_t> size_deleted;

    std::string format_output() const;
};

}  // namespace tev
