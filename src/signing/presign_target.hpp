#pragma once

#include <string>

#include "signing/signing_keys.hpp"

namespace tev {

// Where a pre-signed address points: virtual-host form (bucket.host_base, "/" + key) when the configured
// host_bucket pattern accepts the bucket, else path form (host_base, "/" + bucket + "/" + key).
struct PresignTarget {
    std::string scheme;  // "https" when use_https, else "http"
    std::string host;
    std::string path;
};

// encoded_key is the object key already percent-encoded.
PresignTarget presign_target(const std::string& bucket, const std::string& encoded_key,
                             const PresignSettings& settings);

}  // namespace tev
