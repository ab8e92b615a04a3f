#pragma once

// The one request pipeline of the client: an exchange over a pooled connection, and the small interface
// an operation (a listing, a setting, an upload, a download) fills for the send loop of Tevra::perform,
// which owns the retry policy: what is asked again, the pause, the throttle, and the bounded repeats
// after redirects, region and signature changes, all within one budget of attempts.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/request.hpp"
#include "common/response.hpp"
#include "transport/http_connection.hpp"

namespace tev {

class PooledConnection;
class S3Error;
class Tevra;

// One exchange: the request signed for this attempt on a connection from the pool, the answer's head,
// its body. The connection goes back to the pool after finish(); a failed exchange closes it.
class Exchange {
  public:
    Exchange(Tevra& s3, S3Request& request);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    HttpConnection& connection();
    // The whole request with its body; the answer's head.
    HttpResponse& send(const HttpBody& body);
    // The request head alone; the caller sends the body and asks for the answer.
    void send_head();
    // After an answer that came before the whole body went out: the connection is not reused.
    void forbid_reuse() { reuse_ = false; }
    void finish();

    // Status, reason, headers and the attribute header of an answer.
    static Response head_of(const HttpResponse& r);
    // The rest of a body into memory: documents and error answers only, so a server that sends more
    // cannot fill the memory.
    static void read_document(HttpResponse& r, Response& response);

    std::string method;
    std::string path;
    HttpHeaders headers;  // in the signed order; an operation may add unsigned ones (Range)

  private:
    std::unique_ptr<PooledConnection> conn_;
    bool reuse_ = true;
};

// What a failed attempt leaves to the send loop: the warnings before the next attempt, whether it
// waits first, and what ends the operation when no attempt is left (after the giving_up warning).
struct Failure {
    std::vector<std::string> warnings;
    bool pause = true;
    std::exception_ptr last;
    std::string giving_up;
};

// Another attempt after an answer that changed where or how the request goes (a redirect, the bucket's
// region, the signature version); the change is made already. It costs no attempt of the retry budget,
// but a chain of them is bounded.
struct Repeat {
    Response answer;
};

// What judging an answer decides: done with this result, another attempt after a failure, or a repeat.
using Verdict = std::variant<Response, Failure, Repeat>;

// One operation as the send loop drives it. The defaults are those of a plain request: its body from
// memory or a source, a document (or the request's sink) for the answer, S3RequestError at the end.
class Operation {
  public:
    explicit Operation(S3Request& request) : request(request) {}
    virtual ~Operation() = default;

    S3Request& request;
    // Set by the send loop before each attempt: attempts left after this one, and the pause between
    // body pieces that throttling answers (503, 429) asked for.
    int retries = 0;
    double throttle = 0;

    // Before each attempt: meters, body digests.
    virtual void begin() {}
    // The request this attempt signs and sends.
    virtual S3Request& outgoing() { return request; }
    // Puts the request through and returns the answer's head.
    virtual HttpResponse& send(Exchange& x);
    // The body of a successful answer.
    virtual void receive(HttpResponse& r, Response& response);
    // The answer arrived (any status), before it is judged.
    virtual void answered(Response&) {}
    // The attempt failed with an exception.
    virtual void failed() {}
    // Sorts a failed attempt: rethrows what asking again cannot mend.
    virtual Failure failure(const std::exception_ptr& e);
    // An error status worth another attempt.
    virtual Failure refused(const S3Error& err);
    // A status this operation treats before the shared rules; none: the shared rules.
    virtual std::optional<Failure> own_status(const Response&) { return std::nullopt; }
    // Checks an accepted answer; a failure asks again.
    virtual std::optional<Failure> check(Response& response);

  protected:
    // "Retrying failed request: LABEL (why)" and the operation's error when no attempt is left.
    Failure retry(const std::string& why) const;
    // What the retry warnings call the request: its URI.
    virtual std::string label() const { return request.resource.uri; }
    // What ends the operation when its attempts failed; `why` is the last attempt's failure.
    virtual std::exception_ptr exhausted(const std::string& why) const;
};

}  // namespace tev
