#pragma once

#include "config/config.hpp"
#include "signing/signing_keys.hpp"

namespace tev {

// The signing layer never reads the configuration itself: these hand it what it needs.
SigningKeys signing_keys_of(const Credentials& credentials);
// Keys from one credentials snapshot, with the endpoint and response overrides of cfg.
PresignSettings presign_settings_from(const Config& cfg);

}  // namespace tev
