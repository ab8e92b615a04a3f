/*
 * Copies the configured access key and secret key into one pair.
 */
#include "signing/signing_keys.hpp"

#include "config/config.hpp"

namespace tev {

SigningKeys keys_from_config() {
    const Config& cfg = Config::instance();
    return {cfg.access_key, cfg.secret_key};
}

}  // namespace tev
