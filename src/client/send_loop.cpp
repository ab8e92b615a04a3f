// The send loop: one exchange over a pooled connection per attempt, retries with growing pauses, the
// throttle after slow-down answers, and repeats after answers that ask for a redirect, another region or
// another signature. Every operation goes through it, with one budget of attempts.

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <variant>

#include "client/operation.hpp"
#include "client/retry_rules.hpp"
#include "client/tevra.hpp"
#include "client/transport_from_config.hpp"
#include "common/attrs.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/utils.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"
#include "transport/body.hpp"
#include "transport/conn_man.hpp"

namespace tev {

namespace {

// Seconds of real pause per 3 nominal seconds; the test suite shortens it.
double retry_pause_unit() {
    const char* env = std::getenv("TEVCLI_RETRY_PAUSE_UNIT");
    if (!env || !*env) return 3.0;
    char* end = nullptr;
    double v = std::strtod(env, &end);
    // The whole value must parse as a number of zero or more: "1.5x" and "-1" both fall back to
    // 3.0, which keeps pauses at their nominal length, while 0 removes them.
    return (end && *end == '\0' && v >= 0) ? v : 3.0;
}

// A chain of redirects (or other repeats) that does not end.
class S3TooManyRedirects : public S3Error {
  public:
    // The base constructor has to run first, since the message is built from the status, code and
    // reason it leaves behind. An answer without an error code shows its reason phrase instead.
    S3TooManyRedirects(const Response& response, int count) : S3Error(response) {
        message_ = sformat("%d (%s): Too many redirects (%d) for one request", status,
                           code.empty() ? reason.c_str() : code.c_str(), count);
    }
    const char* class_name() const override { return "S3Error"; }
};

// Error codes of a 400 answer that another attempt may not get.
bool retryable_code(const std::string& code) {
    static const char* kRetryable[] = {"BadDigest", "OperationAborted", "TokenRefreshRequired",
                                       "RequestTimeout"};
    return std::find(std::begin(kRetryable), std::end(kRetryable), code) != std::end(kRetryable);
}

}  // namespace

// The pause grows by 3 seconds per failed attempt. With max_retries at 5, the first failure
// (retries 5) gives 3, the next (retries 4) gives 6, and retries 1 gives 15. perform() must
// therefore pass the count before lowering it.
int Tevra::_fail_wait(int retries) const {
    return static_cast<int>((config.max_retries - retries + 1) * 3);
}

void Tevra::pause_before_retry(int retries) const {
    int nominal = _fail_wait(retries);
    log::warning(sformat("Waiting %d sec...", nominal));
    // The log shows nominal seconds, the sleep is scaled: with a unit of 0.3, a nominal 6 sleeps
    // for 0.6 seconds.
    interrupt::sleep_for(nominal * retry_pause_unit() / 3.0);
}

// Signing happens here, so each attempt that builds an Exchange gets its own date, credentials
// snapshot and signature.
Exchange::Exchange(Tevra& s3, S3Request& request) {
    S3Request::Triplet t = s3.signed_for_attempt(request);
    TransportSettings settings = transport_settings_from(s3.config);
    method = t.method;
    for (const auto& name : t.headers.insertion_order()) headers.emplace_back(name, t.headers.at(name));
    // A request to another service brings its own host and scheme, and its path is sent without
    // going through format_uri().
    if (const auto& other = request.other_service) {
        settings.use_https = other->https;
        conn_ = ConnMan::get(other->host, settings, other->https);
        path = t.resource.uri;
        return;
    }
    const std::string host = s3.get_hostname(t.resource.bucket, request.via_endpoint);
    const bool parallel = s3.config.concurrent_threads > 1 || s3.config.multipart_concurrent_threads > 1;
    conn_ = parallel ? ConnMan::multi_get(host, settings) : ConnMan::get(host, settings);
    // format_uri() needs the connection's path, so the connection must be obtained before the
    // request path can be built.
    path = s3.format_uri(t.resource, conn_->path, request.via_endpoint);
}

// An exchange that an exception ends before finish() still holds its connection. It is closed,
// because a half-read answer would spoil the next request on it.
Exchange::~Exchange() {
    if (conn_) ConnMan::close(std::move(conn_));
}

HttpConnection& Exchange::connection() {
    return *conn_->c;
}

// The returned answer belongs to the connection, so it must be read before finish() gives the
// connection away.
HttpResponse& Exchange::send(const HttpBody& body) {
    conn_->c->request(method, path, body, headers);
    return conn_->c->getresponse();
}

// Sends only the request line and headers and leaves the body to the caller. Header names are
// compared in lower case, so putrequest() learns of a Host or Accept-Encoding header in whatever
// case it was given.
void Exchange::send_head() {
    bool has_host = false, has_ae = false;
    for (const auto& [name, value] : headers) {
        const std::string lname = to_lower(name);
        has_host = has_host || lname == "host";
        has_ae = has_ae || lname == "accept-encoding";
    }
    conn_->c->putrequest(method, path, has_host, has_ae);
    for (const auto& [name, value] : headers) conn_->c->putheader(name, value);
    conn_->c->endheaders();
}

// Moves the connection out, so nothing else may be sent or read through this exchange afterwards.
void Exchange::finish() {
    if (reuse_) {
        ConnMan::put(std::move(conn_));
    } else {
        ConnMan::close(std::move(conn_));
    }
}

// Leaves response.data empty: the body is still on the connection, and the caller picks where it
// goes.
Response Exchange::head_of(const HttpResponse& r) {
    Response response;
    response.status = r.status;
    response.reason = r.reason;
    response.headers = convertHeaderTupleListToDict(r.getheaders());
    auto attrs = response.headers.find(kAttrsHeader);
    if (attrs != response.headers.end()) response.attrs = parse_attrs_header(attrs->second);
    return response;
}

void Exchange::read_document(HttpResponse& r, Response& response) {
    MemorySink sink(Tevra::kMaxMemoryBody);
    // The length is optional; without it the sink simply grows while reading.
    if (r.length) sink.reserve(*r.length);
    r.read_to(sink);
    response.data = sink.take();
}

// A body source takes precedence over the body string. The string is handed over as a view, so the
// request must not change while it is being sent.
HttpResponse& Operation::send(Exchange& x) {
    HttpBody body = request.body_source    ? HttpBody(*request.body_source)
                    : request.body.empty() ? HttpBody{}
                                           : HttpBody(std::string_view(request.body));
    return x.send(body);
}

// With a sink, response.data stays empty. attempt() calls this for 2xx answers only, so an error
// document never ends up in the caller's sink.
void Operation::receive(HttpResponse& r, Response& response) {
    if (request.response_sink) {
        r.read_to(*request.response_sink);
    } else {
        Exchange::read_document(r, response);
    }
}

Failure Operation::retry(const std::string& why) const {
    return {{sformat("Retrying failed request: %s (%s)", log_safe(label()).c_str(), why.c_str())},
            true,
            exhausted(why),
            {}};
}

// This is the fallback error that names just the URI; refused() and check() replace it with a more
// exact one.
std::exception_ptr Operation::exhausted(const std::string&) const {
    return std::make_exception_ptr(S3RequestError("Request failed for: " + request.resource.uri));
}

Failure Operation::failure(const std::exception_ptr& e) {
    return retry(log_safe(retryable_failure_text(e)));
}

Failure Operation::refused(const S3Error& err) {
    Failure f = retry(log_safe(err.what()));
    // Keeps the server's error for the caller once attempts run out. The copy is a plain S3Error,
    // so a derived error passed in would lose its own part.
    f.last = std::make_exception_ptr(err);
    return f;
}

std::optional<Failure> Operation::check(Response& response) {
    if (!request.expected_root) return std::nullopt;
    std::string root = xml_root_name(response.data);
    // Drops a namespace prefix, so "s3:ListBucketResult" compares as "ListBucketResult".
    if (const size_t colon = root.find(':'); colon != std::string::npos) root.erase(0, colon + 1);
    if (root == request.expected_root) return std::nullopt;
    const std::string what = sformat("the answer is no %s document (%s)", request.expected_root,
                                     root.empty() ? "no XML" : ("root element " + log_safe(root)).c_str());
    Failure f = retry(what);
    f.last = std::make_exception_ptr(
        S3RequestError(sformat("Request failed for: %s: %s", request.resource.uri.c_str(), what.c_str())));
    return f;
}

// Sorts an answer into done, repeat or failure. It runs outside the try block of attempt(), so an
// error thrown here leaves perform() at once instead of being retried.
Verdict Tevra::judge(Operation& op, Response& response) {
    const int status = response.status;
    // The operation is asked first and can claim a status before the general rules see it.
    if (auto own = op.own_status(response)) return std::move(*own);
    if (status == 301 || status == 307) return redirected(op.request, response);
    if (status == 400) {
        // A repeat is tried before the error code is examined, because it costs no retry and no
        // pause.
        if (auto repeat = changed_after_400(op.request, response)) return std::move(*repeat);
        S3Error err(response);
        if (!retryable_code(err.code)) throw err;
        return op.refused(err);
    }
    if (status == 403) return changed_after_403(response);
    // A 503 or 429 raises the throttle from 0 to 0.01, then to 0.05 and 0.25; other transient
    // statuses leave it as it is.
    if (transient_status(status)) {
        // Throttling answers slow the body down from then on.
        if (status == 503 || status == 429) op.throttle = op.throttle > 0 ? op.throttle * 5 : 0.01;
        return op.refused(S3Error(response));
    }
    if (status < 200 || status > 299) throw S3Error(response);
    if (auto failed = op.check(response)) return std::move(*failed);
    return std::move(response);
}

Verdict Tevra::attempt(Operation& op) {
    Response response;
    try {
        op.begin();
        // The exchange lives inside the try block, so on an exception its destructor has closed
        // the connection before op.failed() runs.
        Exchange x(*this, op.outgoing());
        HttpResponse& r = op.send(x);
        response = Exchange::head_of(r);
        if (r.status >= 200 && r.status <= 299) {
            op.receive(r, response);
        } else {
            Exchange::read_document(r, response);
        }
        // Comes only after the body has been read, since unread bytes would be taken for the start
        // of the next answer.
        x.finish();
    } catch (...) {
        op.failed();
        return op.failure(std::current_exception());
    }
    op.answered(response);
    return judge(op, response);
}

// Failures use up retries, while repeats have a separate limit and cause no pause. With retries at
// 2, a request that keeps failing is sent three times, at 2, 1 and 0. A negative count means the
// configured maximum.
Response Tevra::perform(Operation& op, int retries) {
    if (retries < 0) retries = static_cast<int>(config.max_retries);
    op.throttle = 0;
    int repeats = 0;
    for (;;) {
        op.retries = retries;
        update_region_inner_request(op.request);
        Verdict verdict = attempt(op);
        if (auto* done = std::get_if<Response>(&verdict)) return std::move(*done);
        if (auto* repeat = std::get_if<Repeat>(&verdict)) {
            // kMaxRepeats repeats are allowed; the next one throws, with the last answer in the
            // error.
            if (++repeats > kMaxRepeats) throw S3TooManyRedirects(repeat->answer, kMaxRepeats);
            continue;
        }
        const Failure& failure = std::get<Failure>(verdict);
        // Checked before the warnings are logged, so the last failure does not announce a retry
        // that will not happen.
        if (retries <= 0) {
            if (!failure.giving_up.empty()) log::warning(failure.giving_up);
            std::rethrow_exception(failure.last);
        }
        for (const auto& warning : failure.warnings) log::warning(warning);
        if (failure.pause) pause_before_retry(retries);
        --retries;
    }
}

Response Tevra::send_request(S3Request& request, int retries) {
    Operation op(request);
    return perform(op, retries);
}

Response Tevra::send_request_with_progress(S3Request& request, const Progress::Labels& labels, int64_t size) {
    if (!run.progress_meter) {
        log::info("Sending slow request, please wait...");
        return send_request(request);
    }
    Progress::Labels l = labels;
    // Works on a copy of the labels, and an action chosen by the caller wins.
    if (!l.count("action")) l["action"] = "request";
    auto progress = make_progress("ProgressCR", l, size);
    Response response;
    try {
        response = send_request(request);
    } catch (...) {
        progress->done("failed");
        throw;
    }
    // The request reports nothing while it runs, so the meter jumps to the full size at the end.
    progress->update(size);
    progress->done("done");
    return response;
}

}  // namespace tev
