#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tev {

// One answer of the storage service (or of the CDN API).
struct Response {
    int status = 0;
    std::string reason;
    // Lower-cased header name to value; a repeated header keeps its last value.
    std::map<std::string, std::string> headers;
    // Body bytes; empty when the body was streamed elsewhere or there is none.
    std::string data;
    // Parsed x-amz-meta-tevcli-attrs header, when the object carries it.
    std::optional<std::map<std::string, std::string>> attrs;
    // Transfer figures (uploads and downloads).
    std::optional<int64_t> size;
    std::optional<double> elapsed;
    std::optional<double> speed;
    // Downloads: the MD5 computed while receiving and whether it matched the ETag.
    std::optional<std::string> md5;
    std::optional<bool> md5match;

    std::string header(const std::string& lower_name, const std::string& fallback = "") const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? fallback : it->second;
    }
};

}  // namespace tev
