#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/response.hpp"

namespace tev {

class S3Uri;
class Tevra;

// Default address of the CDN's API; the setting cloudfront_host overrides it ("host[:port]" over
// HTTPS, or an "http://" address for a local stand-in).
inline constexpr const char* kCloudFrontHost = "cloudfront.amazonaws.com";

// One answer of the distribution API, with the distribution and invalidation it concerns.
struct CfResponse : Response {
    std::string dist_id;
    std::string request_id;  // set for a created invalidation (status 201)
};

// Client of the CDN's 2010-11-01 distribution API: finds the distributions serving a bucket and posts
// invalidation batches to them. Single-threaded.
class CloudFront {
  public:
    // Calls go through the client's send loop, with its retry policy and credentials.
    explicit CloudFront(Tevra& s3);

    // One response per distribution of the URI's bucket. ParameterError for more than 999 paths (they
    // are saved to a temporary file first) and for a bucket no distribution serves.
    std::vector<CfResponse> InvalidateObjects(const S3Uri& uri, std::vector<std::string> paths,
                                              const std::optional<std::string>& default_index_file,
                                              bool invalidate_default_index_on_cf,
                                              bool invalidate_default_index_root_on_cf);
    // "cf://ID" names of the distributions serving the URI's bucket (a cf:// URI stands for itself).
    std::set<std::string> get_dist_name_for_bucket(const S3Uri& uri);
    // The distribution list as bucket -> distribution names (fills the process-wide cache).
    std::map<std::string, std::set<std::string>> GetList();

    // One call of the API ("GetList", "Invalidate"); CloudFrontError for an answer it refuses.
    CfResponse send_request(const std::string& op_name, const std::string& dist_id = "",
                            const std::string& body = "");

  private:
    Tevra& s3_;
};

// The paths to invalidate after the default-index rules; exposed for tests.
std::vector<std::string> apply_default_index(const std::vector<std::string>& paths, const std::string& index,
                                             bool invalidate_default_index_on_cf,
                                             bool invalidate_default_index_root_on_cf);

// The invalidation batch document for one distribution.
std::string invalidation_batch_xml(const std::vector<std::string>& paths, const std::string& reference);

// After an upload sync with invalidate_on_cf: invalidates the uploaded keys under the destination on
// every distribution of its bucket and reports each created request through `out`. default_index_file
// is the bucket's website index document, when it has one.
void invalidate_uploaded_paths(Tevra& s3, const S3Uri& destination,
                               const std::vector<std::string>& uploaded_keys,
                               const std::optional<std::string>& default_index_file,
                               const std::function<void(const std::string&)>& out);

}  // namespace tev
