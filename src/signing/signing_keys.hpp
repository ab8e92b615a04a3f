#pragma once

#include <string>

namespace tev {

// The key pair a signature is made with; the caller takes it from one credentials snapshot so that a
// role refresh in another thread can never mix an old access key with a new secret.
struct SigningKeys {
    std::string access_key;
    std::string secret_key;
};

// What a pre-signed address needs besides the object: keys, endpoint and the response overrides.
struct PresignSettings {
    SigningKeys keys;
    bool use_https = true;
    std::string host_base;
    std::string host_bucket;
    std::string content_disposition;  // version 2 only
    std::string content_type;         // version 2 only
};

}  // namespace tev
