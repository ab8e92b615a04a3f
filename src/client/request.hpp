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

// What a request addresses: a bucket (or none) and "/" or "/" + object key, not yet percent-encoded.
struct Resource {
    std::optional<std::string> bucket;
    std::string uri = "/";
};

// One prepared request, a plain value: the send loop dates and signs it afresh for every attempt.
class S3Request {
  public:
    S3Request(std::string method_string, Resource resource, const SortedDict<std::string>& headers,
              std::string body = {}, QueryParams params = {});

    // Replaces a date header by x-amz-date with the current UTC time.
    void update_timestamp();

    struct Triplet {
        std::string method;
        Resource resource;  // uri percent-encoded ("/" kept) and followed by the query string
        SortedDict<std::string> headers{true};
    };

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
    // Another service of the same account (the CDN's API) instead of the storage: its "host[:port]" and
    // scheme; the path goes as it is and the date alone is signed (version 2).
    struct OtherService {
        std::string host;
        bool https = true;
    };
    std::optional<OtherService> other_service;
    // Root element a successful answer must have (listings): any other document, an HTML page or an
    // empty body is a bad answer, retried and then a failure, never taken for an empty result.
    const char* expected_root = nullptr;
    // For a streamed upload: the SHA-256 state over the bytes to be sent, signed instead of body.
    std::optional<Digest> body_digest;
    // The body's digest as signed, taken at the first signing: the body is fixed once the request is built.
    std::optional<std::string> payload_hash;
};

}  // namespace tev
