#pragma once

#include <string>

#include "common/sorted_dict.hpp"

namespace tev {

// The text with every occurrence of the request's x-amz-security-token value masked, for debug lines.
std::string mask_security_token(std::string text, const SortedDict<std::string>& headers);
// The text with the access key masked where it follows "Credential=" (header or query form), so that debug
// lines never show it in full.
std::string mask_credential(std::string text, const std::string& access_key);
// {'name': 'value', ...} in listing order, the security token masked.
std::string headers_for_log(const SortedDict<std::string>& headers);

}  // namespace tev
