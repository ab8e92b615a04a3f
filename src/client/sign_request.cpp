// Signing a request for one attempt: the credentials snapshot, the date, the version 2 or 4 signature
// over the host and path the request is addressed to.

#include "client/signing_settings.hpp"
#include "client/tevra.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"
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

bool Tevra::signs_v2() const {
    if (endpoint_requires_signature_v4) return false;
    return config.signature_v2 || fallback_to_signature_v2;
}

void Tevra::sign(S3Request& request, const SigningKeys& keys) const {
    const auto& bucket = request.resource.bucket;
    if (signs_v2()) {
        // The path-style form whatever the addressing, over the same key path that is sent.
        std::string canonical = bucket ? "/" + *bucket + request.resource.uri : request.resource.uri;
        request.headers =
            sign_request_v2(request.method_string, canonical, request.params, request.headers, keys);
        return;
    }
    // The Host header carries neither the endpoint's base path nor a default port.
    const bool via_endpoint = request.via_endpoint;
    std::string host = request_host(bucket, via_endpoint);
    std::string canonical = bucket && (via_endpoint || use_path_style(*bucket))
                                ? "/" + *bucket + request.resource.uri
                                : request.resource.uri;
    std::string region = config.bucket_location;
    if (request.region) {
        region = *request.region;
    } else if (bucket) {
        if (auto learned = region_map().get(*bucket)) region = *learned;
    }
    if (!request.payload_hash) {
        if (request.body_digest) {
            request.payload_hash = payload_hash(*request.body_digest);
        } else if (request.body_source) {
            request.payload_hash = payload_hash(source_digest(*request.body_source));
        } else {
            request.payload_hash = payload_hash(request.body);
        }
    }
    request.headers = sign_request_v4(request.method_string, host, canonical, request.params, region,
                                      request.headers, *request.payload_hash, keys);
}

S3Request::Triplet Tevra::signed_for_attempt(S3Request& request) const {
    // One snapshot per attempt: the token sent and the keys signing it always belong together.
    const Credentials creds = credentials->for_attempt();
    if (!creds.access_token.empty()) request.headers["x-amz-security-token"] = creds.access_token;
    request.update_timestamp();
    const SigningKeys keys = signing_keys_of(creds);
    if (request.other_service) {
        request.headers["Authorization"] =
            "AWS " + keys.access_key + ":" + sign_string_v2(request.headers.at("x-amz-date"), keys);
    } else {
        sign(request, keys);
    }
    S3Request::Triplet t;
    t.method = request.method_string;
    t.resource.bucket = request.resource.bucket;
    t.resource.uri = s3_quote(request.resource.uri, false) + format_param_str(request.params);
    t.headers = request.headers;
    return t;
}

}  // namespace tev
