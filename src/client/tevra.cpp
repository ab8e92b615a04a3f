/*
 * Sets up the client and builds the requests that the send loop later signs and sends. The
 * constructors all end in the one that ties together configuration, credentials source and run
 * settings. create_request() then joins a method, an address, headers and a body into one request.
 * The remaining helpers turn error codes into bucket messages and check configured values before
 * they become headers.
 */
#include "client/tevra.hpp"

#include <stdexcept>

#include "client/operations.hpp"
#include "common/errors.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"

namespace tev {

Tevra::Tevra(const Config& cfg) : Tevra(cfg, RunSettings::of(cfg)) {}

// Without a source the client makes its own from the configuration; a given one is shared with
// whoever else holds it.
Tevra::Tevra(const Config& cfg, const RunSettings& settings, std::shared_ptr<CredentialSource> source)
    : config(cfg),
      credentials(source ? std::move(source) : std::make_shared<CredentialSource>(cfg)),
      run(settings) {}

// Builds a client for the same kind of work as another. Credentials are shared only when both use
// the very same Config object, compared by address.
Tevra::Tevra(const Config& cfg, const RunSettings& settings, const Tevra& like)
    : Tevra(cfg, settings, &cfg == &like.config ? like.credentials : nullptr) {
    invoked_as = like.invoked_as;
    line_writer = like.line_writer;
    // The flags below were learned from the endpoint of the other configuration and may not hold
    // for this one.
    if (&cfg != &like.config) return;
    fallback_to_signature_v2 = like.fallback_to_signature_v2.load();
    endpoint_requires_signature_v4 = like.endpoint_requires_signature_v4.load();
    expect_continue_not_supported = like.expect_continue_not_supported.load();
}

// Each text must contain "%s": bucket_error_text() replaces it without checking, and a text
// lacking it would throw std::out_of_range.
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

S3Request Tevra::create_request(Op operation, const RequestAddress& where,
                                const SortedDict<std::string>& headers, std::string body,
                                QueryParams params) {
    Resource resource;
    if (where.uri && (where.bucket || where.object)) {
        throw std::invalid_argument("Both 'uri' and either 'bucket' or 'object' parameters supplied");
    }
    if (where.uri) {
        // A URI that is not an S3 one fails in as<S3UriS3>() and is reported as a ParameterError.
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
        // An empty bucket name counts as none. The object gets a leading slash, so "a/b" becomes
        // "/a/b".
        if (where.bucket && !where.bucket->empty()) resource.bucket = *where.bucket;
        if (where.object) resource.uri = "/" + *where.object;
    }
    S3Request request(std::string(op_method(operation)), std::move(resource), headers, std::move(body),
                      std::move(params));
    const std::string& m = request.method_string;
    // The header is added after construction, so it overrides a value passed in by the caller.
    // DELETE requests do not get it.
    if (config.requester_pays && (m == "GET" || m == "POST" || m == "PUT" || m == "HEAD"))
        request.headers["x-amz-request-payer"] = "requester";
    return request;
}

std::string Tevra::storage_class() const {
    const std::string& sc = config.storage_class;
    if (sc.empty()) return "STANDARD";
    // The comparison is case-sensitive, so "standard" is refused.
    if (sc == "STANDARD" || sc == "STANDARD_IA" || sc == "GLACIER") return sc;
    throw ParameterError("the sotrage-class which Tevra accepted contains:STANDARD/STANDARD_IA/GLACIER ");
}

// Leaves headers unchanged when neither setting applies, which lets the "private" default of
// set_acl() stand.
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
