// The send loop: one exchange over a pooled connection, retries with growing pauses, and the dispatch of
// answers that ask for a redirect or another signature.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

#include "client/retry_rules.hpp"
#include "client/tevra.hpp"
#include "client/transport_settings.hpp"
#include "common/attrs.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/net_errors.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/utils.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"
#include "transport/body.hpp"
#include "transport/conn_man.hpp"
#include "transport/socket.hpp"

namespace tev {

namespace {

// Seconds of real pause per 3 nominal seconds; the test suite shortens it.
double retry_pause_unit() {
    const char* env = std::getenv("TEVCLI_RETRY_PAUSE_UNIT");
    if (!env || !*env) return 3.0;
    char* end = nullptr;
    double v = std::strtod(env, &end);
    return (end && *end == '\0' && v >= 0) ? v : 3.0;
}

}  // namespace

int Tevra::_fail_wait(int retries) const {
    return static_cast<int>((config.max_retries - retries + 1) * 3);
}

void Tevra::pause_before_retry(int retries) const {
    int nominal = _fail_wait(retries);
    log::warning(sformat("Waiting %d sec...", nominal));
    interrupt::sleep_for(nominal * retry_pause_unit() / 3.0);
}

Response Tevra::exchange(S3Request& request) {
    S3Request::Triplet t = request.get_triplet();
    std::string host = get_hostname(t.resource.bucket, request.via_endpoint);
    bool parallel = config.concurrent_threads > 1 || config.multipart_concurrent_threads > 1;
    const TransportSettings settings = transport_settings_from(config);
    std::unique_ptr<PooledConnection> conn =
        parallel ? ConnMan::multi_get(host, settings) : ConnMan::get(host, settings);
    try {
        std::string path = format_uri(t.resource, conn->path, request.via_endpoint);
        HttpHeaders headers;
        for (const auto& name : t.headers.insertion_order()) headers.emplace_back(name, t.headers.at(name));
        HttpBody body = request.body_source    ? HttpBody(*request.body_source)
                        : request.body.empty() ? HttpBody{}
                                               : HttpBody(std::string_view(request.body));
        conn->c->request(t.method, path, body, headers);
        HttpResponse& r = conn->c->getresponse();
        Response response;
        response.status = r.status;
        response.reason = r.reason;
        response.headers = convertHeaderTupleListToDict(r.getheaders());
        if (request.response_sink && r.status >= 200 && r.status <= 299) {
            r.read_to(*request.response_sink);
        } else {
            // Documents and error answers only: a server that sends more cannot fill the memory.
            MemorySink sink(kMaxMemoryBody);
            if (r.length) sink.reserve(*r.length);
            r.read_to(sink);
            response.data = sink.take();
        }
        auto attrs = response.headers.find(kAttrsHeader);
        if (attrs != response.headers.end()) response.attrs = parse_attrs_header(attrs->second);
        ConnMan::put(std::move(conn));
        return response;
    } catch (...) {
        ConnMan::close(std::move(conn));
        throw;
    }
}

Response Tevra::send_request(S3Request& request, int retries) {
    if (retries < 0) retries = static_cast<int>(config.max_retries);
    update_region_inner_request(request);

    Response response;
    std::optional<std::string> failure;  // a retryable transport failure
    try {
        response = exchange(request);
    } catch (...) {
        failure = retryable_failure_text(std::current_exception());
    }

    if (failure) {
        if (retries > 0) {
            log::warning(sformat("Retrying failed request: %s (%s)", request.resource.uri.c_str(),
                                 log_safe(*failure).c_str()));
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
            log::warning(sformat("Retrying failed request: %s (%s)", request.resource.uri.c_str(),
                                 log_safe(err.what()).c_str()));
            pause_before_retry(retries);
            return send_request(request, retries - 1);
        }
        throw err;
    }
    if (status == 403) return _http_403_handler(request, response, repeat);
    if (status == 405) throw S3Error(response);
    if (transient_status(status)) {
        S3Error err(response);
        if (retries <= 0) throw err;
        log::warning(sformat("Retrying failed request: %s (%s)", request.resource.uri.c_str(),
                             log_safe(err.what()).c_str()));
        pause_before_retry(retries);
        return send_request(request, retries - 1);
    }
    if (status < 200 || status > 299) throw S3Error(response);
    if (request.expected_root) {
        std::string root = xml_root_name(response.data);
        if (const size_t colon = root.find(':'); colon != std::string::npos) root.erase(0, colon + 1);
        if (root != request.expected_root) {
            const std::string what =
                sformat("the answer is no %s document (%s)", request.expected_root,
                        root.empty() ? "no XML" : ("root element " + log_safe(root)).c_str());
            if (retries <= 0)
                throw S3RequestError(
                    sformat("Request failed for: %s: %s", request.resource.uri.c_str(), what.c_str()));
            log::warning(
                sformat("Retrying failed request: %s (%s)", request.resource.uri.c_str(), what.c_str()));
            pause_before_retry(retries);
            return send_request(request, retries - 1);
        }
    }
    return response;
}

Response Tevra::send_request_with_progress(S3Request& request, const Progress::Labels& labels, int64_t size) {
    if (!run.progress_meter) {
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

}  // namespace tev
