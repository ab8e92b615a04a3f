#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tev {

// Shown times (ls, info) are the service's UTC time plus this many seconds, labelled "UTC+8" where a
// label is shown.
constexpr int64_t kShownTimeOffset = 8 * 3600;

// A listing date as ls shows it: "%Y-%m-%d %H:%M" of the service's UTC time plus 8 hours. A date that even
// the plain formatter cannot read is a value failure (DateParseError), never shown raw.
std::string listing_time(const std::string& text);

// The direct reading of the form every listing date has ("YYYY-MM-DDTHH:MM:SS[.fff]Z"); none for any
// other text or an impossible date, which then take the lenient parser.
std::optional<std::string> fast_listing_time(std::string_view text);

// A service date (listing or HTTP header) as ISO 8601 UTC with milliseconds, "2026-12-16T09:24:44.000Z";
// none when it is not a date.
std::optional<std::string> iso_utc_time(std::string_view text);

// The same for a listing date, which must read: DateParseError otherwise, as listing_time.
std::string listing_iso_time(std::string_view text);

}  // namespace tev
