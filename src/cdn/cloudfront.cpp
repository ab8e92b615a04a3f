/*
 * Finds the CloudFront distributions that serve a bucket and asks the distribution API to
 * invalidate paths on them. InvalidateObjects adjusts the paths for the default index file,
 * resolves the URI to distributions, and posts one XML batch to each through send_request, which
 * runs the call under the client's shared retry loop. The bucket lookup reads the distribution
 * list on first use into a process-wide cache that all CloudFront objects share, so distributions
 * created later in the process are not seen. invalidate_uploaded_paths wraps this for finished
 * uploads and reports the accepted requests.
 */
#include "cdn/cloudfront.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <stdexcept>

#include "client/operation.hpp"
#include "client/retry_rules.hpp"
#include "client/tevra.hpp"
#include "common/bucket_name.hpp"
#include "common/endpoint.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/tmpfile.hpp"
#include "common/uri.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"

namespace tev {

namespace {

constexpr const char* kApiBase = "/2010-11-01/distribution";
// The API takes at most this many paths in one batch.
constexpr size_t kMaxPaths = 999;

struct ApiCall {
    const char* name;
    const char* method;
    const char* path;  // after the base; %(dist_id)s filled in
};

constexpr ApiCall kApiCalls[] = {
    {"GetList", "GET", ""},
    {"Invalidate", "POST", "/%(dist_id)s/invalidation"},
};

// An unknown name is a mistake in the calling code, hence invalid_argument and not an API error.
const ApiCall& api_call(const std::string& name) {
    for (const auto& call : kApiCalls)
        if (name == call.name) return call;
    throw std::invalid_argument("unknown CloudFront operation " + name);
}

// A call of the distribution API as the send loop drives it: the shared retry rules, with the call's
// name in the warnings and the API's own error for an answer that is refused.
class CdnCall : public Operation {
  public:
    CdnCall(S3Request& request, const char* name) : Operation(request), name_(name) {}

    void answered(Response& r) override {
        log::debug(sformat("CloudFront: response: %d %s", r.status, log_safe(r.reason).c_str()));
    }
    // Sorts an answer three ways: 2xx is accepted, a transient status becomes a retry, and
    // anything else throws at once, since repeating the request would not help.
    std::optional<Failure> own_status(const Response& r) override {
        if (r.status >= 200 && r.status <= 299) return std::nullopt;
        if (!transient_status(r.status)) throw CloudFrontError(r);
        Failure f = retry(sformat("%d %s", r.status, log_safe(r.reason).c_str()));
        // Keeps the API's own error with the retry, built while the response is still at hand.
        f.last = std::make_exception_ptr(CloudFrontError(r));
        return f;
    }

  protected:
    std::string label() const override { return name_; }

  private:
    // Not copied: it points at a literal in kApiCalls, which lives as long as the process.
    const char* name_;
};

// The distribution list, read once per process.
struct DistCache {
    std::once_flag filled;
    std::map<std::string, std::set<std::string>> by_bucket;  // S3 origins
    // Custom origins: the mapped origin host, compared by the looked-up bucket's length.
    std::vector<std::pair<std::string, std::string>> custom;  // (mapped host, cf://ID)
};

DistCache& cache() {
    static DistCache c;
    return c;
}

std::string local_stamp() {
    const std::time_t t = std::time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

int random_reference_number() {
    static std::mt19937 rng{std::random_device{}()};
    return std::uniform_int_distribution<int>(1000, 9999)(rng);
}

// The root element of a response document, checked against the expected name.
pugi::xml_node expect_root(const pugi::xml_document& tree, const char* expected) {
    // A document without a root yields a null node whose name is empty, so it fails the check
    // below like a wrong name does.
    const pugi::xml_node root = tree.document_element();
    if (std::string(root.name()) != expected)
        throw std::runtime_error(
            sformat("Expected the CloudFront document %s, got %s", expected, root.name()));
    return root;
}

// Turns a missing element into an empty string. GetList calls getTextFromXml directly where it has
// to tell absent from empty.
std::string child_text(const pugi::xml_node& node, const char* path) {
    return getTextFromXml(node, path).value_or("");
}

}  // namespace

std::vector<std::string> apply_default_index(const std::vector<std::string>& paths, const std::string& index,
                                             bool invalidate_default_index_on_cf,
                                             bool invalidate_default_index_root_on_cf) {
    std::vector<std::string> out;
    for (const std::string& path : paths) {
        // A path counts as an index if it equals the index name or ends with it right after a
        // slash. With index.html, docs/index.html matches and docs/myindex.html does not.
        const bool is_index =
            path == index || (path.size() > index.size() &&
                              path.compare(path.size() - index.size(), index.size(), index) == 0 &&
                              path[path.size() - index.size() - 1] == '/');
        if (!is_index) {
            out.push_back(path);
            continue;
        }
        // With both flags set, docs/index.html yields itself and docs/; with neither, the path is
        // dropped.
        if (invalidate_default_index_on_cf) out.push_back(path);
        // Cuts off only the file name and keeps the slash. A bare index.html becomes an empty
        // string, which invalidation_batch_xml writes as "/".
        if (invalidate_default_index_root_on_cf) out.push_back(path.substr(0, path.size() - index.size()));
    }
    return out;
}

std::string invalidation_batch_xml(const std::vector<std::string>& paths, const std::string& reference) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("InvalidationBatch");
    // Paths are sent with a leading slash, while object keys come without one: a/b.jpg becomes
    // /a/b.jpg and an empty path becomes "/". The test for empty comes first, so path[0] is read
    // only when there is a character.
    for (const std::string& path : paths)
        appendXmlTextNode("Path", path.empty() || path[0] != '/' ? "/" + path : path, root);
    appendXmlTextNode("CallerReference", reference, root);
    return xmlToString(root);
}

CloudFront::CloudFront(Tevra& s3) : s3_(s3) {}

CfResponse CloudFront::send_request(const std::string& op_name, const std::string& dist_id,
                                    const std::string& body) {
    const ApiCall& call = api_call(op_name);
    SortedDict<std::string> headers(true);
    if (!body.empty()) headers.set("content-type", "text/plain");
    // For GetList the call's path is empty and dist_id plays no part. For Invalidate with ID E123
    // the result is /2010-11-01/distribution/E123/invalidation.
    const std::string path = std::string(kApiBase) + replace_all(call.path, "%(dist_id)s", dist_id);
    S3Request request(call.method, Resource{std::nullopt, path}, headers, body);
    // The API speaks https unless its host is named with http.
    const std::string& configured = s3_.config.cloudfront_host;
    const SchemeSplit host =
        split_scheme(configured.empty() ? std::string_view(kCloudFrontHost) : configured);
    request.other_service = S3Request::OtherService{std::string(host.rest), host.scheme != Scheme::Http};
    CdnCall op(request, call.name);
    CfResponse r;
    // Assigns only the Response part; dist_id and request_id keep their initial values until
    // InvalidateObjects fills them.
    static_cast<Response&>(r) = s3_.perform(op);
    return r;
}

// Fills the shared cache and returns a copy of the S3 origins only; custom origins are reachable
// just through the cache. Calling it again adds the custom entries a second time, which the result
// set in get_dist_name_for_bucket absorbs.
std::map<std::string, std::set<std::string>> CloudFront::GetList() {
    const CfResponse r = send_request("GetList");
    // The namespace is removed so that the plain element names used below match.
    const pugi::xml_document tree = getTreeFromXml(stripNameSpace(r.data).first);
    const pugi::xml_node root = expect_root(tree, "DistributionList");
    // A partial list would make some buckets look as if they had no distribution, so it is refused
    // before the cache is touched.
    if (to_lower(child_text(root, "IsTruncated")) == "true")
        throw std::runtime_error("List is truncated. Ask tevcli author to add support.");
    DistCache& c = cache();
    for (const pugi::xml_node& summary : root.children("DistributionSummary")) {
        const std::string uri = "cf://" + child_text(summary, "Id");
        // A custom origin is considered only if the summary has no S3 origin; a summary with
        // neither is passed over.
        if (const auto dns = getTextFromXml(summary, "S3Origin/DNSName")) {
            c.by_bucket[getBucketFromHostname(s3_.config.host_bucket, *dns).first].insert(uri);
        } else if (const auto custom = getTextFromXml(summary, "CustomOrigin/DNSName")) {
            c.custom.emplace_back(getBucketFromHostname(s3_.config.host_bucket, *custom).first, uri);
        }
    }
    if (log::enabled(log::DEBUG)) {
        std::string text;
        for (const auto& [bucket, dists] : c.by_bucket)
            for (const auto& d : dists) text += " " + bucket + "=" + d;
        log::debug("dist_list:" + text);
    }
    return c.by_bucket;
}

std::set<std::string> CloudFront::get_dist_name_for_bucket(const S3Uri& uri) {
    if (uri.type() == S3UriCloudFront::kType) return {uri.uri()};
    if (uri.type() != S3UriS3::kType)
        throw ParameterError(sformat("CloudFront or Tevra URI required instead of: %s", uri.uri().c_str()));
    DistCache& c = cache();
    // If GetList throws, the flag stays unset and the next lookup tries again.
    std::call_once(c.filled, [this] { GetList(); });
    const std::string& bucket = uri.as<S3UriS3>().bucket();
    std::set<std::string> out;
    if (auto it = c.by_bucket.find(bucket); it != c.by_bucket.end()) out = it->second;
    // A custom origin matches when its mapped host begins with the bucket name: photos matches
    // photos.site. A host shorter than the bucket name can't match.
    for (const auto& [mapped, dist] : c.custom)
        if (mapped.substr(0, bucket.size()) == bucket) out.insert(dist);
    if (out.empty())
        throw ParameterError(
            sformat("Unable to translate Tevra URI to CloudFront distribution name: %s", uri.uri().c_str()));
    return out;
}

std::vector<CfResponse> CloudFront::InvalidateObjects(const S3Uri& uri, std::vector<std::string> paths,
                                                      const std::optional<std::string>& default_index_file,
                                                      bool invalidate_default_index_on_cf,
                                                      bool invalidate_default_index_root_on_cf) {
    // With the index path kept and no directory added, the expansion would return the list
    // unchanged, so it is skipped.
    if (default_index_file && (!invalidate_default_index_on_cf || invalidate_default_index_root_on_cf))
        paths = apply_default_index(paths, *default_index_file, invalidate_default_index_on_cf,
                                    invalidate_default_index_root_on_cf);
    // Resolved before the size check, so a URI without a distribution is reported first and no
    // path file is written for it.
    const std::set<std::string> dists = get_dist_name_for_bucket(uri);

    // Counted after the expansion: 600 index paths with both flags set become 1200 and are
    // refused, although 600 alone would pass.
    if (paths.size() > kMaxPaths) {
        log::warning(
            sformat("Request to invalidate %d paths (max 999 supported)", static_cast<int>(paths.size())));
        try {
            const std::string name = mktmpfile();
            std::FILE* f = std::fopen(name.c_str(), "w");
            if (f) {
                for (const auto& p : paths) std::fprintf(f, "%s\n", p.c_str());
                std::fclose(f);
                log::warning(sformat("All the paths are now saved in: %s", name.c_str()));
            }
        } catch (const std::exception&) {
            // The file is a convenience; the refusal below is the news.
        }
        throw ParameterError("Too many paths to invalidate");
    }

    std::vector<CfResponse> out;
    // Each distribution gets the full path list in its own request. An exception ends the loop,
    // but batches sent before it remain submitted.
    for (const std::string& dist : dists) {
        const std::string dist_id = dist.substr(5);  // after "cf://"
        // Has the form E123.20240517103000.4821. It is made once per distribution, before sending,
        // so a retry inside send_request repeats the same reference and is not taken for a new
        // batch.
        const std::string reference = (dist_id.empty() ? "0" : dist_id) + "." + local_stamp() + "." +
                                      std::to_string(random_reference_number());
        const std::string body = invalidation_batch_xml(paths, reference);
        log::debug("InvalidateObjects(): request_body: " + body);
        CfResponse r = send_request("Invalidate", dist_id, body);
        r.dist_id = dist_id;
        // Only a 201 is parsed for an Invalidation document; for another 2xx status the request ID
        // is not set.
        if (r.status == 201) {
            const pugi::xml_document tree = getTreeFromXml(stripNameSpace(r.data).first);
            r.request_id = child_text(expect_root(tree, "Invalidation"), "Id");
        }
        log::debug(sformat("InvalidateObjects(): response: %d %s", r.status, r.request_id.c_str()));
        out.push_back(std::move(r));
    }
    return out;
}

void invalidate_uploaded_paths(Tevra& s3, const S3Uri& destination,
                               const std::vector<std::string>& uploaded_keys,
                               const std::optional<std::string>& default_index_file,
                               const std::function<void(const std::string&)>& out) {
    const Config& config = s3.config;
    CloudFront cf(s3);
    const auto responses = cf.InvalidateObjects(destination, uploaded_keys, default_index_file,
                                                config.invalidate_default_index_on_cf,
                                                config.invalidate_default_index_root_on_cf);
    for (const auto& r : responses) {
        if (r.status != 201) continue;
        // Counts the keys passed in, before any default index expansion, because InvalidateObjects
        // works on its own copy.
        out(sformat("Created invalidation request for %d paths", static_cast<int>(uploaded_keys.size())));
        out(sformat("Check progress with: tevcli cfinvalinfo cf://%s/%s", r.dist_id.c_str(),
                    r.request_id.c_str()));
    }
}

}  // namespace tev
