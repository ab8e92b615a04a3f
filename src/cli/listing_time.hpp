#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tev {

// A listing date as ls shows it: "%Y-%m-%d %H:%M" of the service's UTC time plus 8 hours. A date that even
// the plain formatter cannot read is a value failure (DateParseError), never shown raw.
std::string listing_time(const std::string& text);

// The direct reading of the form every listing date has ("YYYY-MM-DDTHH:MM:SS[.fff]Z"); none for any
// other text or an impossible date, which then take the lenient parser.
std::optional<std::string> fast_listing_time(std::string_view text);

}  // namespace tev
