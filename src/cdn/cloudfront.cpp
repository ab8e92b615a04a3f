#include "cdn/cloudfront.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include "client/signing_settings.hpp"
#include "client/transport_from_config.hpp"
#include "common/bucket_name.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/tmpfile.hpp"
#include "common/uri.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"
#include "signing/clock.hpp"
#include "signing/sigv2.hpp"
#include "transport/conn_man.hpp"

namespace tev {

namespace {

constexpr const char* kApiBase = "/2010-11-01/distribution";
// The API takes at most this many paths in one batch.
constexpr size_t kMaxPaths = 999;

struct Operation {
    const char* name;
    const char* method;
    const char* path;  // after the base; %(dist_id)s filled in
};

constexpr Operation kOperations[] = {
    {"GetList", "GET", ""},
    {"Invalidate", "POST", "/%(dist_id)s/invalidation"},
};

const Operation& operation(const std::string& name) {
    for (const auto& op : kOperations)
        if (name == op.name) return op;
    throw std::invalid_argument("unknown CloudFront operation " + name);
}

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
    const pugi::xml_node root = tree.document_element();
    if (std::string(root.name()) != expected)
        throw std::runtime_error(
            sformat("Expected the CloudFront document %s, got %s", expected, root.name()));
    return root;
}

std::string child_text(const pugi::xml_node& node, const char* path) {
    return getTextFromXml(node, path).value_or("");
}

}  // namespace

std::vector<std::string> apply_default_index(const std::vector<std::string>& paths, const std::string& index,
                                             bool invalidate_default_index_on_cf,
                                             bool invalidate_default_index_root_on_cf) {
    std::vector<std::string> out;
    for (const std::string& path : paths) {
        const bool is_index =
            path == index || (path.size() > index.size() &&
                              path.compare(path.size() - index.size(), index.size(), index) == 0 &&
                              path[path.size() - index.size() - 1] == '/');
        if (!is_index) {
            out.push_back(path);
            continue;
        }
        if (invalidate_default_index_on_cf) out.push_back(path);
        if (invalidate_default_index_root_on_cf) out.push_back(path.substr(0, path.size() - index.size()));
    }
    return out;
}

std::string invalidation_batch_xml(const std::vector<std::string>& paths, const std::string& reference) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("InvalidationBatch");
    for (const std::string& path : paths)
        appendXmlTextNode("Path", path.empty() || path[0] != '/' ? "/" + path : path, root);
    appendXmlTextNode("CallerReference", reference, root);
    return xmlToString(root);
}

CloudFront::CloudFront(const Config& config)
    : sleep([](double seconds) { interrupt::sleep_for(seconds); }), config_(config) {}

CfResponse CloudFront::send_request(const std::string& op_name, const std::string& dist_id,
                                    const std::string& request_id, const std::string& body,
                                    SortedDict<std::string> headers, int retries) {
    (void)request_id;
    const Operation& op = operation(op_name);
    if (retries < 0) retries = static_cast<int>(config_.max_retries);
    if (!body.empty()) headers.set("content-type", "text/plain");

    // create_request: the date is what gets signed.
    const std::string resource = std::string(kApiBase) + replace_all(op.path, "%(dist_id)s", dist_id);
    if (headers.contains("date")) {
        headers.set("x-amz-date", headers.at("date"));
        headers.erase("date");
    }
    if (!headers.contains("x-amz-date")) headers.set("x-amz-date", clock::http_date_now());
    Credentials creds = config_.credentials();
    if (!creds.access_token.empty()) {
        Config::instance().role_refresh();
        creds = config_.credentials();
        headers.set("x-amz-security-token", creds.access_token);
    }
    const SigningKeys keys = signing_keys_of(creds);
    headers.set("Authorization",
                "AWS " + keys.access_key + ":" + sign_string_v2(headers.at("x-amz-date"), keys));

    std::string host = config_.cloudfront_host.empty() ? kCloudFrontHost : config_.cloudfront_host;
    bool ssl = true;
    if (host.rfind("http://", 0) == 0) {
        ssl = false;
        host.erase(0, 7);
    } else if (host.rfind("https://", 0) == 0) {
        host.erase(0, 8);
    }
    HttpHeaders wire;
    for (const auto& name : headers.keys()) wire.emplace_back(name, headers.at(name));

    CfResponse r;
    TransportSettings settings = transport_settings_from(config_);
    settings.use_https = ssl;
    auto conn = ConnMan::get(host, settings, ssl);
    try {
        conn->c->request(op.method, resource, HttpBody(body), wire);
        HttpResponse& hr = conn->c->getresponse();
        r.status = hr.status;
        r.reason = hr.reason;
        for (const auto& [name, value] : hr.headers) r.headers[to_lower(name)] = value;
        r.data = hr.read_all();
    } catch (...) {
        ConnMan::close(std::move(conn));
        throw;
    }
    ConnMan::put(std::move(conn));
    log::debug(sformat("CloudFront: response: %d %s", r.status, log_safe(r.reason).c_str()));

    if (r.status >= 500) {
        if (retries > 0) {
            const double wait = 3.0 * static_cast<double>(config_.max_retries - retries + 1);
            log::warning(sformat("Retrying failed request: %s (%d %s)", op.name, r.status, r.reason.c_str()));
            log::warning(sformat("Waiting %d sec...", static_cast<int>(wait)));
            sleep(wait);
            return send_request(op_name, dist_id, request_id, body, std::move(headers), retries - 1);
        }
        throw CloudFrontError(r);
    }
    if (r.status < 200 || r.status > 299) throw CloudFrontError(r);
    return r;
}

std::map<std::string, std::set<std::string>> CloudFront::GetList() {
    const CfResponse r = send_request("GetList");
    const pugi::xml_document tree = getTreeFromXml(stripNameSpace(r.data).first);
    const pugi::xml_node root = expect_root(tree, "DistributionList");
    if (to_lower(child_text(root, "IsTruncated")) == "true")
        throw std::runtime_error("List is truncated. Ask tevcli author to add support.");
    DistCache& c = cache();
    for (const pugi::xml_node& summary : root.children("DistributionSummary")) {
        const std::string uri = "cf://" + child_text(summary, "Id");
        if (const auto dns = getTextFromXml(summary, "S3Origin/DNSName")) {
            c.by_bucket[getBucketFromHostname(config_.host_bucket, *dns).first].insert(uri);
        } else if (const auto custom = getTextFromXml(summary, "CustomOrigin/DNSName")) {
            c.custom.emplace_back(getBucketFromHostname(config_.host_bucket, *custom).first, uri);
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
    std::call_once(c.filled, [this] { GetList(); });
    const std::string& bucket = uri.as<S3UriS3>().bucket();
    std::set<std::string> out;
    if (auto it = c.by_bucket.find(bucket); it != c.by_bucket.end()) out = it->second;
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
    if (default_index_file && (!invalidate_default_index_on_cf || invalidate_default_index_root_on_cf))
        paths = apply_default_index(paths, *default_index_file, invalidate_default_index_on_cf,
                                    invalidate_default_index_root_on_cf);
    const std::set<std::string> dists = get_dist_name_for_bucket(uri);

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
    for (const std::string& dist : dists) {
        const std::string dist_id = dist.substr(5);  // after "cf://"
        const std::string reference = (dist_id.empty() ? "0" : dist_id) + "." + local_stamp() + "." +
                                      std::to_string(random_reference_number());
        const std::string body = invalidation_batch_xml(paths, reference);
        log::debug("InvalidateObjects(): request_body: " + body);
        CfResponse r = send_request("Invalidate", dist_id, "", body);
        r.dist_id = dist_id;
        if (r.status == 201) {
            const pugi::xml_document tree = getTreeFromXml(stripNameSpace(r.data).first);
            r.request_id = child_text(expect_root(tree, "Invalidation"), "Id");
        }
        log::debug(sformat("InvalidateObjects(): response: %d %s", r.status, r.request_id.c_str()));
        out.push_back(std::move(r));
    }
    return out;
}

void invalidate_uploaded_paths(const Config& config, const S3Uri& destination,
                               const std::vector<std::string>& uploaded_keys,
                               const std::optional<std::string>& default_index_file,
                               const std::function<void(const std::string&)>& out) {
    CloudFront cf(config);
    const auto responses = cf.InvalidateObjects(destination, uploaded_keys, default_index_file,
                                                config.invalidate_default_index_on_cf,
                                                config.invalidate_default_index_root_on_cf);
    for (const auto& r : responses) {
        if (r.status != 201) continue;
        out(sformat("Created invalidation request for %d paths", static_cast<int>(uploaded_keys.size())));
        out(sformat("Check progress with: tevcli cfinvalinfo cf://%s/%s", r.dist_id.c_str(),
                    r.request_id.c_str()));
    }
}

}  // namespace tev
