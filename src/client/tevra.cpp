#include "client/tevra.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "client/operations.hpp"
#include "client/transport_settings.hpp"
#include "common/attrs.hpp"
#include "common/bucket_name.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/net_errors.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "common/utils.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"
#include "transport/conn_man.hpp"
#include "transport/socket.hpp"

namespace tev {

namespace {

std::mutex g_learned_mutex;  // one lock for both learned maps

// Repeats of one operation in a row on this thread (redirects, signature and region changes).
thread_local int t_repeat_depth = 0;
// Set while this thread asks for a bucket's location, whose own request must not ask again.
thread_local bool t_discovering_region = false;

// The scheme's own port is left out of signed and proxied host names.
std::string without_default_port(std::string host, bool https) {
    const std::string_view default_port = https ? ":443" : ":80";
    if (host.ends_with(default_port)) host.resize(host.size() - default_port.size());
    return host;
}

// Seconds of real pause per 3 nominal seconds; the test suite shortens it.
double retry_pause_unit() {
    const char* env = std::getenv("TEVCLI_RETRY_PAUSE_UNIT");
    if (!env || !*env) return 3.0;
    char* end = nullptr;
    double v = std::strtod(env, &end);
    return (end && *end == '\0' && v >= 0) ? v : 3.0;
}

// Text of an XML element anywhere in a body; none when missing or the body is no XML.
std::optional<std::string> xml_text_anywhere(const std::string& body, const std::string& name) {
    try {
        return getTextFromXml(body, ".//" + name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A redirect chain that does not end.
class S3TooManyRedirects : public S3Error {
  public:
    S3TooManyRedirects(const Response& response, int count) : S3Error(response) {
        message_ = sformat("%d (%s): Too many redirects (%d) for one request", status,
                           code.empty() ? reason.c_str() : code.c_str(), count);
    }
    const char* class_name() const override { return "S3Error"; }
};

}  // namespace

std::optional<std::string> LearnedMap::get(const std::string& bucket) const {
    std::lock_guard<std::mutex> lock(g_learned_mutex);
    auto it = map_.find(bucket);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void LearnedMap::set(const std::string& bucket, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_learned_mutex);
    map_[bucket] = value;
}

void LearnedMap::erase(const std::string& bucket) {
    std::lock_guard<std::mutex> lock(g_learned_mutex);
    map_.erase(bucket);
}

void LearnedMap::clear() {
    std::lock_guard<std::mutex> lock(g_learned_mutex);
    map_.clear();
}

Tevra::Tevra(Config& cfg) : config(cfg) {}

const std::map<std::string, std::string>& Tevra::codes() {
    static const std::map<std::string, std::string> m{
        {"NoSuchBucket", "Bucket '%s' does not exist"},
        {"AccessDenied", "Access to bucket '%s' was denied"},
        {"BucketAlreadyExists", "Bucket '%s' already exists"},
    };
    return m;
}

std::optional<std::string> Tevra::bucket_error_text(const std::string& code, const std::string& bucket) {
    auto it = codes().find(code);
    if (it == codes().end()) return std::nullopt;
    std::string text = it->second;
    text.replace(text.find("%s"), 2, bucket);
    return text;
}

LearnedMap& Tevra::region_map() {
    static LearnedMap m;
    return m;
}

LearnedMap& Tevra::redir_map() {
    static LearnedMap m;
    return m;
}

S3Request Tevra::create_request(const std::string& operation, const RequestAddress& where,
                                const SortedDict<std::string>& headers, std::string body,
                                QueryParams params) {
    Resource resource;
    if (where.uri && (where.bucket || where.object)) {
        throw std::invalid_argument("Both 'uri' and either 'bucket' or 'object' parameters supplied");
    }
    if (where.uri) {
        try {
            const auto& u = where.uri->as<S3UriS3>();
            if (u.has_bucket()) {
                resource.bucket = u.bucket();
                if (u.has_object()) resource.uri = "/" + u.object();
            }
        } catch (const std::exception&) {
            throw ParameterError("Error: Parameter input error");
        }
    } else {
        if (where.bucket && !where.bucket->empty()) resource.bucket = *where.bucket;
        if (where.object) resource.uri = "/" + *where.object;
    }
    return S3Request(*this, operation_method(operation), std::move(resource), headers, std::move(body),
                     std::move(params));
}

bool Tevra::use_path_style(const std::string& bucket) const {
    if (auto learned = redir_map().get(bucket)) return learned->rfind(bucket + ".", 0) != 0;
    return !check_bucket_name_dns_support(config.host_bucket, bucket);
}

std::string Tevra::get_hostname(const std::optional<std::string>& bucket) const {
    std::string host;
    std::optional<std::string> learned = bucket ? redir_map().get(*bucket) : std::nullopt;
    if (learned) {
        host = *learned;
    } else if (bucket && check_bucket_name_dns_support(config.host_bucket, *bucket)) {
        host = getHostnameFromBucket(config.host_bucket, *bucket);
    } else {
        host = to_lower(config.host_base);
    }
    return without_default_port(std::move(host), config.use_https);
}

std::string Tevra::request_host(const std::optional<std::string>& bucket) const {
    std::string host = get_hostname(bucket);
    host.resize(std::min(host.size(), host.find('/')));
    return without_default_port(std::move(host), config.use_https);
}

void Tevra::set_hostname(const std::string& bucket, const std::string& host) {
    redir_map().set(bucket, to_lower(host));
}

std::string Tevra::format_uri(const Resource& resource, const std::optional<std::string>& base_path) const {
    std::string path = resource.uri;
    if (resource.bucket && use_path_style(*resource.bucket)) {
        path = "/" + s3_quote(*resource.bucket) + resource.uri;
    }
    if (base_path) path = *base_path + path;
    if (!config.proxy_host.empty() && !config.use_https) {
        path = "http://" + request_host(resource.bucket) + path;
    }
    return path;
}

int Tevra::_fail_wait(int retries) const {
    return static_cast<int>((config.max_retries - retries + 1) * 3);
}

void Tevra::pause_before_retry(int retries) const {
    int nominal = _fail_wait(retries);
    log::warning(sformat("Waiting %d sec...", nominal));
    interrupt::sleep_for(nominal * retry_pause_unit() / 3.0);
}

void Tevra::update_region_inner_request(S3Request& request) {
    if (!request.resource.bucket || request.use_signature_v2()) return;
    const std::string& bucket = *request.resource.bucket;
    std::string region = region_map().get(bucket).value_or(config.bucket_location);
    if (region != "US" || t_discovering_region) return;
    t_discovering_region = true;
    struct Unwind {
        ~Unwind() { t_discovering_region = false; }
    } unwind;
    try {
        S3UriS3 uri("tevra://" + bucket);
        std::string location = get_bucket_location(uri, true);
        region_map().set(bucket, location);
    } catch (const std::exception& e) {
        log::debug(sformat("Failed to discover the region of bucket '%s': %s", bucket.c_str(), e.what()));
    }
}

Response Tevra::exchange(S3Request& request) {
    S3Request::Triplet t = request.get_triplet();
    std::string host = get_hostname(t.resource.bucket);
    bool parallel = config.concurrent_threads > 1 || config.multipart_concurrent_threads > 1;
    TransportSettings ts = transport_settings_from(config);
    std::unique_ptr<PooledConnection> conn = parallel ? ConnMan::multi_get(host, ts) : ConnMan::get(host, ts);
    try {
        std::string path = format_uri(t.resource, conn->path);
        HttpHeaders headers;
        for (const auto& name : t.headers.insertion_order()) headers.emplace_back(name, t.headers.at(name));
        HttpBody body = request.body.empty() ? HttpBody{} : HttpBody(std::string_view(request.body));
        conn->c->request(t.method, path, body, headers);
        HttpResponse& r = conn->c->getresponse();
        Response response;
        response.status = r.status;
        response.reason = r.reason;
        response.headers = convertHeaderTupleListToDict(r.getheaders());
        response.data = r.read_all();
        auto attrs = response.headers.find(kAttrsHeader);
        if (attrs != response.headers.end()) response.attrs = parse_attrs_header(attrs->second);
        ConnMan::put(std::move(conn));
        return response;
    } catch (...) {
        ConnMan::close(std::move(conn));
        throw;
    }
}

Response Tevra::repeat_bounded(const Repeat& repeat, const Response& response) {
    if (t_repeat_depth >= kMaxRepeats) throw S3TooManyRedirects(response, t_repeat_depth);
    ++t_repeat_depth;
    struct Unwind {
        ~Unwind() { --t_repeat_depth; }
    } unwind;
    return repeat();
}

Response Tevra::send_request(S3Request& request, int retries) {
    if (retries < 0) retries = static_cast<int>(config.max_retries);
    update_region_inner_request(request);

    Response response;
    std::optional<std::string> failure;  // a retryable transport failure
    try {
        response = exchange(request);
    } catch (const S3SSLError&) {
        throw;
    } catch (const SocketTimeout& e) {
        failure = e.what();
    } catch (const std::system_error& e) {
        // Refused connections, resets, broken pipes and the like are not retried; only time-outs are.
        int err = e.code().value();
        if (err != 0 && err != ETIMEDOUT) throw;
        failure = e.what();
    } catch (const ResolveError&) {
        throw;
    } catch (const std::exception& e) {
        // No error number: the server closed without answering, a malformed answer, a short read.
        failure = e.what();
    }

    if (failure) {
        if (retries > 0) {
            log::warning(
                sformat("Retrying failed request: %s (%s)", request.resource.uri.c_str(), failure->c_str()));
            pause_before_retry(retries);
            return send_request(request, retries - 1);
        }
        throw S3RequestError("Request failed for: " + request.resource.uri);
    }

    Repeat repeat = [this, &request] { return send_request(request); };
    const int status = response.status;
    if (status == 301 || status == 307) return _http_redirection_handler(request, response, repeat);
    if (status == 400) {
        if (auto repeated = _http_400_handler(request, response, repeat)) return *repeated;
        S3Error err(response);
        static const char* kRetryable[] = {"BadDigest", "OperationAborted", "TokenRefreshRequired",
                                           "RequestTimeout"};
        bool retryable =
            std::find(std::begin(kRetryable), std::end(kRetryable), err.code) != std::end(kRetryable);
        if (retries > 0 && retryable) {
            log::warning(
                sformat("Retrying failed request: %s (%s)", request.resource.uri.c_str(), err.what()));
            pause_before_retry(retries);
            return send_request(request, retries - 1);
        }
        throw err;
    }
    if (status == 403) return _http_403_handler(request, response, repeat);
    if (status == 405) throw S3Error(response);
    if (status >= 500 || status == 429) {
        S3Error err(response);
        if (status == 501 || retries <= 0) throw err;
        log::warning(sformat("Retrying failed request: %s (%s)", request.resource.uri.c_str(), err.what()));
        pause_before_retry(retries);
        return send_request(request, retries - 1);
    }
    if (status < 200 || status > 299) throw S3Error(response);
    return response;
}

Response Tevra::send_request_with_progress(S3Request& request, const Progress::Labels& labels, int64_t size) {
    if (!config.progress_meter) {
        log::info("Sending slow request, please wait...");
        return send_request(request);
    }
    Progress::Labels l = labels;
    if (!l.count("action")) l["action"] = "request";
    auto progress = make_progress("ProgressCR", l, size);
    Response response;
    try {
        response = send_request(request);
    } catch (...) {
        progress->done("failed");
        throw;
    }
    progress->update(size);
    progress->done("done");
    return response;
}

Response Tevra::_http_redirection_handler(S3Request& request, const Response& response,
                                          const Repeat& repeat) {
    std::string region = response.header("x-amz-bucket-region");
    auto follow = [&](const std::string& bucket, const std::string& host) {
        set_hostname(bucket, host);
        log::info("Redirected to: " + host);
        if (!region.empty()) {
            region_map().set(bucket, region);
            log::info("Redirected to region: " + region);
        }
        return repeat_bounded(repeat, response);
    };
    if (!response.data.empty()) {
        auto bucket = xml_text_anywhere(response.data, "Bucket");
        auto host = xml_text_anywhere(response.data, "Endpoint");
        if (bucket && host && !bucket->empty() && !host->empty()) return follow(*bucket, *host);
    } else if (request.method_string == "HEAD") {
        std::string location = response.header("location");
        for (const char* scheme : {"http://", "https://"}) {
            if (location.rfind(scheme, 0) == 0) {
                location = location.substr(std::string(scheme).size());
                break;
            }
        }
        // The host part: up to the path, without user information.
        std::string host = location.substr(0, location.find_first_of("/?#"));
        if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
        if (!host.empty() && request.resource.bucket) return follow(*request.resource.bucket, host);
        if (host.empty()) {
            log::warning(
                sformat("Redirection error: No info provided by the server to where should be forwarded "
                        "the request (HEAD request). (Hint target region: %s)",
                        region.c_str()));
        }
    }
    throw S3Error(response);
}

std::optional<Response> Tevra::_http_400_handler(S3Request& request, const Response& response,
                                                 const Repeat& repeat) {
    auto fall_back_to_v2 = [&]() -> std::optional<Response> {
        if (!request.use_signature_v2() && !fallback_to_signature_v2) {
            log::debug("Falling back to signature v2");
            fallback_to_signature_v2 = true;
            return repeat_bounded(repeat, response);
        }
        return std::nullopt;
    };
    if (response.data.empty()) return fall_back_to_v2();

    S3Error err(response);
    if (err.code == "AuthorizationHeaderMalformed") {
        auto it = err.info.find("Region");
        if (it != err.info.end() && it->second && !it->second->empty() && request.resource.bucket) {
            region_map().set(*request.resource.bucket, *it->second);
            log::info("Forwarding request to " + *it->second);
            return repeat_bounded(repeat, response);
        }
        log::warning(
            "Could not determine bucket the location. Please consider using the --region parameter.");
        return std::nullopt;
    }
    if (err.code == "InvalidRequest") {
        if (err.message ==
                "The authorization mechanism you have provided is not supported. Please use "
                "AWS4-HMAC-SHA256." &&
            !endpoint_requires_signature_v4) {
            endpoint_requires_signature_v4 = true;
            return repeat_bounded(repeat, response);
        }
        return std::nullopt;
    }
    if (err.code == "InvalidArgument") return fall_back_to_v2();
    return std::nullopt;
}

Response Tevra::_http_403_handler(S3Request& request, const Response& response, const Repeat& repeat) {
    S3Error err(response);
    if (!response.data.empty() && err.code == "AccessDenied" &&
        err.message == "AWS authentication requires a valid Date or x-amz-date header" &&
        !request.use_signature_v2() && !fallback_to_signature_v2) {
        fallback_to_signature_v2 = true;
        return repeat_bounded(repeat, response);
    }
    throw err;
}

std::string Tevra::storage_class() const {
    const std::string& sc = config.storage_class;
    if (sc.empty()) return "STANDARD";
    if (sc == "STANDARD" || sc == "STANDARD_IA" || sc == "GLACIER") return sc;
    throw ParameterError("the sotrage-class which Tevra accepted contains:STANDARD/STANDARD_IA/GLACIER ");
}

void Tevra::set_canned_acl_header(SortedDict<std::string>& headers) const {
    if (config.acl_public.is_true()) headers["x-amz-acl"] = "public-read";
    if (config.acl_public_write.has_value()) {
        if (config.acl_public.has_value()) {
            throw ParameterError(
                "the acl value is Error, can't set the multiple acls the sametime, please reenter");
        }
        headers["x-amz-acl"] = "public-read-write";
    }
}

}  // namespace tev
