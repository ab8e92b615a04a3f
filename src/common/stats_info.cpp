/*
 * Renders the totals as text, one entry per counter. Each entry starts with a newline instead of
 * ending with one, and the result is empty when no counter qualifies.
 */
#include "common/stats_info.hpp"

#include "common/strformat.hpp"

namespace tev {

namespace {

void add_line(std::string& out, const char* label, const std::optional<int64_t>& count,
              const std::optional<int64_t>& bytes) {
    out += sformat("\nStats: %s: %lld", label, static_cast<long long>(count.value_or(0)));
    if (bytes) out += sformat(" (%lld bytes) ", static_cast<long long>(*bytes));
}

}  // namespace

std::string StatsInfo::format_output() const {
    std::string out;
    // A file count of zero is still printed; the counters below are dropped at zero.
    if (files) add_line(out, "Number of files", files, size);
    if (files_transferred.value_or(0) != 0)
        add_line(out, "Number of files transferred", files_transferred, size_transferred);
    if (files_copied.value_or(0) != 0) add_line(out, "Number of files copied", files_copied, size_copied);
    if (files_deleted.value_or(0) != 0) add_line(out, "Number of files deleted", files_deleted, size_deleted);
    return out;
}

}  // namespace tev
