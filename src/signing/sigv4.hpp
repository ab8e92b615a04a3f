#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/sorted_dict.hpp"
#include "signing/clock.hpp"
#include "signing/digest.hpp"
#include "signing/query_string.hpp"
#include "signing/signing_keys.hpp"

namespace tev {

class S3UriS3;

// HMAC-SHA256 of msg keyed with the raw bytes of key; the raw 32-byte digest.
std::string sign(std::string_view key, std::string_view msg);
// HMAC-SHA256 as lower-case hexadecimal.
std::string hmac_sha256(std::string_view key, std::string_view msg);
// The version 4 signing key derived from the secret key for one day, region and service (raw bytes).
std::string getSignatureKey(std::string_view key, std::string_view dateStamp, std::string_view regionName,
                            std::string_view serviceName);

// Hexadecimal signature of string_to_sign with the key of current_date (YYYYMMDD), us-east-1 and s3.
std::string sign_string_v4(std::string_view string_to_sign, std::string_view current_date,
                           const SigningKeys& keys);

// The x-amz-content-sha256 value of a body held in memory, or of a SHA-256 state that already covers a
// streamed body.
std::string payload_hash(std::string_view body);
std::string payload_hash(const Digest& body_state);

// Signs one request. host is the host name the request goes to (no default port); canonical_path is the
// path before percent-encoding ("/" + bucket + key for path style, "/" + key for virtual-host style);
// headers carry lower-case names. Returns a copy of headers with x-amz-date, x-amz-content-sha256 and
// Authorization set; every header of the request is signed. service names the credential scope's service
// ("sts" for role requests).
SortedDict<std::string> sign_request_v4(const std::string& method, const std::string& host,
                                        const std::string& canonical_path, const QueryParams& params,
                                        const std::string& region, const SortedDict<std::string>& headers,
                                        const std::string& payload_hash, const SigningKeys& keys,
                                        clock::TimePoint when = clock::now(),
                                        const std::string& service = "s3");

// Pre-signed GET address of an object valid for expiry seconds from now (time from clock::now()). The
// lifetime is not bounded here.
std::string sign_url_v4(const S3UriS3& uri, int64_t expiry, const PresignSettings& settings);
std::string sign_url_base_v4(const std::string& bucket, const std::string& object, int64_t expiry,
                             const PresignSettings& settings);

}  // namespace tev
