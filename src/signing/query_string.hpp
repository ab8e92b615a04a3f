#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

namespace tev {

// Query parameters of a request: key to value, or to nothing for a bare key such as "acl".
// std::map keeps keys in byte order, the order both signatures and the request line use.
using QueryParams = std::map<std::string, std::optional<std::string>>;

// The query string of params: "" when nothing is written, else text starting with "?". A key without a
// value (or with an empty one) is written percent-encoded and bare ("key=" with always_have_equal); other
// keys are written unchanged with "=" and the percent-encoded value. A non-empty limited_keys keeps only
// those keys.
std::string format_param_str(const QueryParams& params, bool always_have_equal = false,
                             const std::set<std::string>& limited_keys = {});

}  // namespace tev
