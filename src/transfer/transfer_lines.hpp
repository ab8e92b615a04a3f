#pragma once

#include <string>

#include "common/response.hpp"

namespace tev {

// "<verb>: '<from>' -> '<to>' (N bytes in S seconds, R XB/s)" followed by " <suffix>" when one is given:
// the result line of one upload or download.
std::string transfer_line(const std::string& verb, const std::string& from, const std::string& to,
                          const Response& response, const std::string& suffix = "");

// Whether a downloaded object may be deleted from the store (--delete-after-fetch): only once its content
// was verified; otherwise a warning says why it stays.
bool verified_for_deletion(const std::string& uri, const Response& response);

}  // namespace tev
