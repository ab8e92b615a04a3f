#pragma once

#include <string>

namespace tev {

// The key pair a signature is made with.
struct SigningKeys {
    std::string access_key;
    std::string secret_key;
};

// The configured access_key and secret_key, read at the moment of the call (roles may renew them).
SigningKeys keys_from_config();

}  // namespace tev
