#include "transfer/transfer_lines.hpp"

#include "common/format_size.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"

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

bool verified_for_deletion(const std::string& uri, const Response& response) {
    if (response.md5match.value_or(false)) return true;
    log::warning(sformat("Not removing '%s': its content could not be verified", log_safe(uri).c_str()));
    return false;
}

}  // namespace tev
