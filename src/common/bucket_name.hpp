#pragma once

#include <string>
#include <utility>

namespace tev {

// The placeholder a host_bucket pattern holds for virtual-host addressing.
inline constexpr const char* kBucketPlaceholder = "%(bucket)s";

// True when the name passes the rules; otherwise throws ParameterError with the first violation.
// Strict rules are the DNS-compatible ones (lower case, 3-63 characters); relaxed ones allow upper case,
// "_" and up to 255 characters.
bool check_bucket_name(const std::string& bucket, bool dns_strict = true);
// The strict check as a truth value; never throws.
bool check_bucket_name_dns_conformity(const std::string& bucket);
// Whether the bucket can be addressed as a virtual host under this host_bucket pattern.
bool check_bucket_name_dns_support(const std::string& host_bucket, const std::string& bucket);

// The host name of a bucket: the lower-cased pattern with the placeholder replaced by the name.
std::string getHostnameFromBucket(const std::string& host_bucket, const std::string& bucket);
// (bucket, true) when the host name matches the pattern (the placeholder captures the bucket);
// (hostname, false) otherwise.
std::pair<std::string, bool> getBucketFromHostname(const std::string& host_bucket,
                                                   const std::string& hostname);

}  // namespace tev
