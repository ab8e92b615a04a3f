#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tev {

// HTTP-level failures. None of them carries an operating-system error number.
class HttpException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// A whole-body expect-continue request was answered with 417.
class ExpectationFailed : public HttpException {
  public:
    ExpectationFailed() : HttpException("") {}
};
// A status line whose version is not HTTP/0.9 or HTTP/1.x; what() is the version text.
class UnknownProtocol : public HttpException {
  public:
    explicit UnknownProtocol(const std::string& version) : HttpException(version), version(version) {}
    std::string version;
};
// End of head out of order.
class CannotSendHeader : public HttpException {
  public:
    CannotSendHeader() : HttpException("CannotSendHeader") {}
};
// A new request while the previous one is unfinished.
class CannotSendRequest : public HttpException {
  public:
    explicit CannotSendRequest(const std::string& what) : HttpException(what) {}
};
// A response asked for in the wrong state.
class ResponseNotReady : public HttpException {
  public:
    explicit ResponseNotReady(const std::string& what) : HttpException(what) {}
};
// The peer closed the connection before a status line (or sent a malformed one).
class BadStatusLine : public HttpException {
  public:
    using HttpException::HttpException;
};
// The body ended before its announced length.
class IncompleteRead : public HttpException {
  public:
    using HttpException::HttpException;
};
// A body bigger than the memory sink that collects it may hold.
class BodyTooLarge : public HttpException {
  public:
    explicit BodyTooLarge(uint64_t cap)
        : HttpException("Response body exceeds " + std::to_string(cap) + " bytes"), cap(cap) {}
    uint64_t cap;
};

}  // namespace tev
