#include "transfer/transfer_lines.hpp"

#include "common/format_size.hpp"
#include "common/strformat.hpp"

namespace tev {

std::string transfer_line(const std::string& verb, const std::string& from, const std::string& to,
                          const Response& response, const std::string& suffix) {
    const auto [speed, unit] = formatSize(response.speed.value_or(0.0), true, true);
    std::string line = sformat("%s: '%s' -> '%s' (%lld bytes in %0.1f seconds, %0.2f %sB/s)", verb.c_str(),
                               from.c_str(), to.c_str(), static_cast<long long>(response.size.value_or(0)),
                               response.elapsed.value_or(0.0), speed, unit.c_str());
    if (!suffix.empty()) line += " " + suffix;
    return line;
}

}  // namespace tev
