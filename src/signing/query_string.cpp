/*
 * Builds a query string in one pass over the sorted parameters, skipping unwanted keys before
 * anything is written.
 */
#include "signing/query_string.hpp"

#include "common/text.hpp"

namespace tev {

std::string format_param_str(const QueryParams& params, bool always_have_equal,
                             const std::set<std::string>& limited_keys) {
    std::string out;
    for (const auto& [key, value] : params) {
        if (!limited_keys.empty() && limited_keys.count(key) == 0) continue;
        out += '&';
        if (!value || value->empty()) {
            out += s3_quote(key);
            if (always_have_equal) out += '=';
        } else {
            out += key;
            out += '=';
            out += s3_quote(*value);
        }
    }
    // Each parameter was written with a leading '&', so only the first needs changing:
    // "&acl&partNumber=2" becomes "?acl&partNumber=2".
    if (!out.empty()) out[0] = '?';
    return out;
}

}  // namespace tev
