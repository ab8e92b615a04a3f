// Answers that change where or how a request is sent: redirects, region and signature demands, and the
// discovery of a bucket's region before its first request.

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include "client/operation.hpp"
#include "client/tevra.hpp"
#include "common/endpoint.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"

namespace tev {

namespace {

// Text of an XML element anywhere in a body; none when missing or the body is no XML.
std::optional<std::string> xml_text_anywhere(const std::string& body, const std::string& name) {
    // An exception from the lookup becomes none, so callers test one optional for both a missing
    // element and a body that cannot be parsed.
    try {
        return getTextFromXml(body, ".//" + name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Discovery runs once per bucket for the whole process: one thread asks, the others wait for its answer,
// and a failed discovery is not repeated before every later request for that bucket.
enum class Discovery { Running, Done, Failed };
// Guards g_discoveries. It is held only for looking at the map or changing it, not during the
// location query itself.
std::mutex g_discovery_mutex;
std::condition_variable g_discovery_done;
// A bucket without an entry has not been asked about yet. Done and Failed both stop a further
// query, so only erasing the entry allows another one.
std::map<std::string, Discovery> g_discoveries;

}  // namespace

// The verdicts have to go together with the regions. A Done left behind would keep
// update_region_inner_request from asking again for a bucket whose region is no longer in
// region_map().
void Tevra::forget_learned() {
    region_map().clear();
    redir_map().clear();
    std::lock_guard<std::mutex> lock(g_discovery_mutex);
    g_discoveries.clear();
}

void Tevra::update_region_inner_request(S3Request& request) {
    // A location query that got past this test would find its own bucket marked Running and wait
    // for itself without end.
    if (!request.resource.bucket || signs_v2() || request.discovers_region) return;
    const std::string& bucket = *request.resource.bucket;
    // Only "US" leads to a query, whether learned or configured. With "eu-west-1" learned for the
    // bucket the function returns here; with nothing learned and "US" configured it goes on.
    if (region_map().get(bucket).value_or(config.bucket_location) != "US") return;

    std::unique_lock<std::mutex> lock(g_discovery_mutex);
    // A missing entry ends the wait too: after an interrupted discovery the first waiter to get
    // the lock finds none and becomes the next to ask.
    g_discovery_done.wait(lock, [&] {
        auto it = g_discoveries.find(bucket);
        return it == g_discoveries.end() || it->second != Discovery::Running;
    });
    if (g_discoveries.count(bucket)) return;  // answered (or failed) already
    // Marked under the same lock as the test above, so two threads cannot both find the entry
    // missing and both ask.
    g_discoveries[bucket] = Discovery::Running;
    // The lock must be released before the query: finish_discovery takes the same mutex, which is
    // not recursive, and threads with other buckets need it meanwhile.
    lock.unlock();

    Discovery outcome = Discovery::Failed;
    try {
        S3UriS3 uri("tevra://" + bucket);
        // The region is stored before finish_discovery wakes the waiters, so it is in the map by
        // the time they go on.
        region_map().set(bucket, get_bucket_location(uri, true));
        outcome = Discovery::Done;
    } catch (const Interrupted&) {
        // Without this call the entry would stay Running and every thread waiting for the bucket
        // would hang.
        finish_discovery(bucket, std::nullopt);
        throw;
    } catch (const std::bad_alloc&) {
        finish_discovery(bucket, std::nullopt);
        throw;
    } catch (const std::exception& e) {
        // An ordinary failure does not reach the caller. It is recorded as Failed, and the request
        // goes on with the region settings it had.
        log::debug(sformat("Failed to discover the region of bucket '%s': %s", bucket.c_str(),
                           log_safe(e.what()).c_str()));
    }
    finish_discovery(bucket, outcome == Discovery::Done);
}

void Tevra::finish_discovery(const std::string& bucket, std::optional<bool> succeeded) {
    std::lock_guard<std::mutex> lock(g_discovery_mutex);
    // An interrupted discovery leaves no verdict, so a later request may ask again.
    if (succeeded)
        g_discoveries[bucket] = *succeeded ? Discovery::Done : Discovery::Failed;
    else
        g_discoveries.erase(bucket);
    // All waiters share one condition variable whatever their bucket, so waking a single one could
    // pick a thread that waits for another bucket and leave the right one asleep.
    g_discovery_done.notify_all();
}

// Takes the new host from the body's Bucket and Endpoint or, for a HEAD without a body, from the
// Location header. It either returns a Repeat with the new host recorded or throws the answer as
// S3Error.
Repeat Tevra::redirected(S3Request& request, const Response& response) {
    std::string region = response.header("x-amz-bucket-region");
    auto follow = [&](const std::string& bucket, const std::string& host) {
        set_hostname(bucket, host);
        request.via_endpoint = false;  // the service named the host to use
        log::info("Redirected to: " + log_safe(host));
        if (!region.empty()) {
            region_map().set(bucket, region);
            // The request's own region would take precedence over the bucket's, so it is dropped
            // to let the one just learned count.
            request.region.reset();
            log::info("Redirected to region: " + log_safe(region));
        }
        return Repeat{response};
    };
    if (!response.data.empty()) {
        auto bucket = xml_text_anywhere(response.data, "Bucket");
        auto host = xml_text_anywhere(response.data, "Endpoint");
        if (bucket && host && !bucket->empty() && !host->empty()) return follow(*bucket, *host);
    } else if (request.method_string == "HEAD") {
        // The host and port of the Location; none from an address that cannot be used.
        std::string host;
        try {
            const EndpointParts target = split_endpoint(response.header("location"));
            host = bracketed_host(target.host);
            // The port is added only when the address names one: host "h" with port 9000 gives
            // "h:9000", without a port just "h".
            if (!host.empty() && target.port) host += ":" + std::to_string(*target.port);
        } catch (const std::invalid_argument&) {
            host.clear();
        }
        // The Location gives only a host, so the bucket has to come from the request. Without one
        // the redirect ends in the S3Error below.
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

std::optional<Repeat> Tevra::changed_after_400(S3Request& request, const Response& response) {
    // The switch happens at most once while the flag stays set: a further 400 finds it and gets
    // none, which keeps the two from repeating each other forever.
    auto fall_back_to_v2 = [&]() -> std::optional<Repeat> {
        if (!signs_v2() && !fallback_to_signature_v2) {
            log::debug("Falling back to signature v2");
            fallback_to_signature_v2 = true;
            return Repeat{response};
        }
        return std::nullopt;
    };
    // Without a body there is no error code to go by, so the older signature is the one change
    // left to try.
    if (response.data.empty()) return fall_back_to_v2();

    S3Error err(response);
    if (err.code == "AuthorizationHeaderMalformed") {
        auto it = err.info.find("Region");
        if (it != err.info.end() && it->second && !it->second->empty() && request.resource.bucket) {
            region_map().set(*request.resource.bucket, *it->second);
            // As with a redirect, a region set on the request itself would hide the one just
            // stored for the bucket.
            request.region.reset();
            log::info("Forwarding request to " + log_safe(*it->second));
            return Repeat{response};
        }
        log::warning(
            "Could not determine bucket the location. Please consider using the --region parameter.");
        return std::nullopt;
    }
    if (err.code == "InvalidRequest") {
        // The message is compared in full, so any other wording counts as a plain InvalidRequest.
        // The flag limits this repeat to one as well.
        if (err.message ==
                "The authorization mechanism you have provided is not supported. Please use "
                "AWS4-HMAC-SHA256." &&
            !endpoint_requires_signature_v4) {
            endpoint_requires_signature_v4 = true;
            return Repeat{response};
        }
        return std::nullopt;
    }
    if (err.code == "InvalidArgument") return fall_back_to_v2();
    return std::nullopt;
}

// Only the complaint about a missing date leads to a repeat, signed with version 2, and only if
// that was not in use or tried before. Every other 403 is thrown.
Repeat Tevra::changed_after_403(const Response& response) {
    S3Error err(response);
    if (!response.data.empty() && err.code == "AccessDenied" &&
        err.message == "AWS authentication requires a valid Date or x-amz-date header" && !signs_v2() &&
        !fallback_to_signature_v2) {
        fallback_to_signature_v2 = true;
        return Repeat{response};
    }
    throw err;
}

}  // namespace tev
