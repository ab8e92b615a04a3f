#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/sorted_dict.hpp"
#include "signing/query_string.hpp"
#include "signing/signing_keys.hpp"

namespace tev {

class S3UriS3;

// Base64 HMAC-SHA1 of the bytes with the secret key (28 characters).
std::string sign_string_v2(std::string_view string_to_sign, const SigningKeys& keys);

// Signs one request. canonical_path is the path before percent-encoding, always "/" + bucket + key when
// the request names a bucket; headers carry lower-case names (x-amz-date rather than date). Returns a copy
// of headers with Authorization set.
SortedDict<std::string> sign_request_v2(const std::string& method, const std::string& canonical_path,
                                        const QueryParams& params, const SortedDict<std::string>& headers,
                                        const SigningKeys& keys);

// Pre-signed GET address of an object valid until expiry (epoch seconds).
std::string sign_url_v2(const S3UriS3& uri, int64_t expiry, const PresignSettings& settings);
std::string sign_url_base_v2(const std::string& bucket, const std::string& object, int64_t expiry,
                             const PresignSettings& settings);

}  // namespace tev
