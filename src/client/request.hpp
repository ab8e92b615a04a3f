#pragma once

#include <optional>
#include <string>

#include "common/sorted_dict.hpp"
#include "config/config.hpp"
#include "signing/digest.hpp"
#include "signing/query_string.hpp"
#include "signing/signing_keys.hpp"
#include "transport/body.hpp"

namespace tev {

class Tevra;

// What a request addresses: a bucket (or none) and "/" or "/" + object key, not yet percent-encoded.
struct Resource {
    std::optional<std::string> bucket;
    std::string uri = "/";
};

// One prepared request; dated and signed afresh on every sending.
class S3Request {
  public:
    S3Request(Tevra& s3, std::string method_string, Resource resource, const SortedDict<std::string>& headers,
              std::string body = {}, QueryParams params = {});

    // Sets x-amz-request-payer when the requester_pays setting asks for it.
    void requester_pays();
    // Replaces a date header by x-amz-date with the current UTC time.
    void update_timestamp();
    bool use_signature_v2() const;
    // Signs the headers (version 2 or 4) with the keys of this attempt.
    void sign(const SigningKeys& keys);
    // The credentials to send now, renewed first when a temporary token is due.
    Credentials credentials_for_attempt() const;

    struct Triplet {
        std::string method;
        Resource resource;  // uri percent-encoded ("/" kept) and followed by the query string
        SortedDict<std::string> headers{true};
    };
    // Dates, signs, and gives what goes on the wire.
    Triplet get_triplet();

    Tevra* s3;
    std::string method_string;
    Resource resource;
    SortedDict<std::string> headers{true};
    QueryParams params;
    std::string body;
    // Set for the location query of region discovery: the endpoint itself, path style, whatever was learned
    // for the bucket; cleared when the service redirects the request elsewhere.
    bool via_endpoint = false;
    // Region to sign for instead of the bucket's; cleared when the service names another.
    std::optional<std::string> region;
    // The location query of region discovery, which must never start a discovery of its own.
    bool discovers_region = false;
    // A body read from a file (or part of one) at each sending instead of body; not owned.
    BodySource* body_source = nullptr;
    // Where a successful answer's body goes instead of Response.data (a download's file); not owned.
    // Error answers always go to memory.
    BodySink* response_sink = nullptr;
    // Root element a successful answer must have (listings): any other document, an HTML page or an
    // empty body is a bad answer, retried and then a failure, never taken for an empty result.
    const char* expected_root = nullptr;
    // For a streamed upload: the SHA-256 state over the bytes to be sent, signed instead of body.
    std::optional<Digest> body_digest;

  private:
    std::optional<std::string> payload_hash_;
};

}  // namespace tev
