/*
 * Joins the scheme, host and path of a pre-signed address: bucket "photos" and key "a%20b" give
 * path "/a%20b" in virtual-host form, "/photos/a%20b" in path form.
 */
#include "signing/presign_target.hpp"

#include "common/bucket_name.hpp"

namespace tev {

PresignTarget presign_target(const std::string& bucket, const std::string& encoded_key,
                             const PresignSettings& cfg) {
    PresignTarget t;
    t.scheme = cfg.use_https ? "https" : "http";
    if (check_bucket_name_dns_support(cfg.host_bucket, bucket)) {
        t.host = bucket + "." + cfg.host_base;
        t.path = "/" + encoded_key;
    } else {
        t.host = cfg.host_base;
        t.path = "/" + bucket + "/" + encoded_key;
    }
    return t;
}

}  // namespace tev
