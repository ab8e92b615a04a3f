/*
 * Picks out of the configuration and credentials just the values that signing needs.
 */
#include "client/signing_settings.hpp"

namespace tev {

// The access token is not included; signed_for_attempt() puts it into the headers itself.
SigningKeys signing_keys_of(const Credentials& credentials) {
    return {credentials.access_key, credentials.secret_key};
}

PresignSettings presign_settings_from(const Config& cfg) {
    PresignSettings s;
    s.keys = signing_keys_of(cfg.credentials());
    s.use_https = cfg.use_https;
    s.host_base = cfg.host_base;
    s.host_bucket = cfg.host_bucket;
    s.content_disposition = cfg.content_disposition;
    s.content_type = cfg.content_type;
    return s;
}

}  // namespace tev
