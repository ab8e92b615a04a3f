#include "client/request.hpp"

#include "client/signing_settings.hpp"
#include "client/tevra.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"
#include "signing/clock.hpp"
#include "signing/sigv2.hpp"
#include "signing/sigv4.hpp"

namespace tev {

namespace {

// SHA-256 state over a whole source, read in blocks.
Digest source_digest(BodySource& source) {
    Digest d(DigestKind::SHA256);
    const ReadAt read = [&](uint64_t offset, char* buf, size_t n) { return source.read_at(offset, buf, n); };
    digest_reads(read, source.size(), kBodyBlock, {&d});
    return d;
}

}  // namespace

S3Request::S3Request(Tevra& client, std::string method, Resource res, const SortedDict<std::string>& hdrs,
                     std::string request_body, QueryParams query)
    : s3(&client),
      method_string(std::move(method)),
      resource(std::move(res)),
      params(std::move(query)),
      body(std::move(request_body)) {
    for (const auto& name : hdrs.insertion_order()) headers[name] = hdrs.at(name);
    requester_pays();
}

void S3Request::requester_pays() {
    const std::string& m = method_string;
    if (s3->config.requester_pays && (m == "GET" || m == "POST" || m == "PUT" || m == "HEAD")) {
        headers["x-amz-request-payer"] = "requester";
    }
}

void S3Request::update_timestamp() {
    headers.erase("date");
    headers["x-amz-date"] = clock::http_date_now();
}

bool S3Request::use_signature_v2() const {
    if (s3->endpoint_requires_signature_v4) return false;
    return s3->config.signature_v2 || s3->fallback_to_signature_v2;
}

void S3Request::sign(const SigningKeys& keys) {
    const auto& bucket = resource.bucket;
    if (use_signature_v2()) {
        // The path-style form whatever the addressing, over the same key path that is sent.
        std::string canonical = bucket ? "/" + *bucket + resource.uri : resource.uri;
        headers = sign_request_v2(method_string, canonical, params, headers, keys);
        return;
    }
    // The Host header carries neither the endpoint's base path nor a default port.
    std::string host = s3->request_host(bucket, via_endpoint);
    std::string canonical =
        bucket && (via_endpoint || s3->use_path_style(*bucket)) ? "/" + *bucket + resource.uri : resource.uri;
    std::string region = s3->config.bucket_location;
    if (this->region) {
        region = *this->region;
    } else if (bucket) {
        if (auto learned = Tevra::region_map().get(*bucket)) region = *learned;
    }
    // The body is fixed once the request is built, so its digest is taken once, not on every attempt.
    if (!payload_hash_) {
        if (body_digest) {
            payload_hash_ = payload_hash(*body_digest);
        } else if (body_source) {
            payload_hash_ = payload_hash(source_digest(*body_source));
        } else {
            payload_hash_ = payload_hash(body);
        }
    }
    headers = sign_request_v4(method_string, host, canonical, params, region, headers, *payload_hash_, keys);
}

Credentials S3Request::credentials_for_attempt() const {
    Config& cfg = s3->config;
    Credentials creds = cfg.credentials();
    if (!creds.access_token.empty()) {
        // Temporary credentials may be due for renewal; the refresh publishes a new snapshot.
        cfg.role_refresh();
        creds = cfg.credentials();
    }
    return creds;
}

S3Request::Triplet S3Request::get_triplet() {
    // One snapshot per attempt: the token sent and the keys signing it always belong together.
    const Credentials creds = credentials_for_attempt();
    if (!creds.access_token.empty()) headers["x-amz-security-token"] = creds.access_token;
    update_timestamp();
    sign(signing_keys_of(creds));
    Triplet t;
    t.method = method_string;
    t.resource.bucket = resource.bucket;
    t.resource.uri = s3_quote(resource.uri, false) + format_param_str(params);
    t.headers = headers;
    return t;
}

}  // namespace tev
