#pragma once

#include <openssl/types.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tev {

// A connect, read or write that did not finish within the socket's time-out. Carries ETIMEDOUT, and is
// its own type so callers can tell a time-out from the kernel's ETIMEDOUT.
class SocketTimeout : public std::system_error {
  public:
    explicit SocketTimeout(const std::string& what)
        : std::system_error(ETIMEDOUT, std::generic_category(), what) {}
};

struct X509Deleter {
    void operator()(X509* cert) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// One TCP connection, optionally wrapped in TLS, with its own read buffer. Every connect, read and
// write waits at most timeout() seconds.
// Errors: ResolveError (common/net_errors.hpp) for a name that does not resolve; std::system_error with
// errno (ECONNREFUSED, ECONNRESET, EPIPE, ...) for socket failures; SocketTimeout for time-outs;
// S3SSLError / S3SSLCertificateError (common/errors.hpp) for TLS failures; Interrupted
// (common/interrupt.hpp) out of any wait once the user pressed Ctrl-C.
class Socket {
  public:
    explicit Socket(double timeout_seconds = 300.0) : timeout_(timeout_seconds) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Resolves host (already IDNA-encoded) and connects to the first address that answers.
    void connect(const std::string& host, int port);
    // TLS handshake over the connected socket. sni is sent unless it is empty or an IP literal;
    // verify_host, when not empty, is the name (or IP) the library itself checks the certificate against.
    // A non-empty session_key names the peer for session resumption (see enable_session_resumption).
    void start_tls(SSL_CTX* ctx, const std::string& sni, const std::string& verify_host,
                   const std::string& session_key = {});
    void close();

    bool is_open() const { return fd_ >= 0; }
    bool is_tls() const { return ssl_ != nullptr; }
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }
    double timeout() const { return timeout_; }

    // Writes every byte or throws.
    void write_all(std::string_view data);
    // Writes the parts in order as one stream, without joining them in a new string (at most 8 parts).
    void write_all(const std::string_view* parts, size_t count);
    // Reads at most n bytes, buffered bytes first; 0 only at the end of the stream.
    size_t read_some(char* buf, size_t n);
    // Reads up to and including the next LF, at most max_len bytes; shorter without LF at the end of the
    // stream (empty when nothing was left).
    std::string read_line(size_t max_len);
    // True when a read would not block: buffered or TLS-pending bytes, or the socket turns readable
    // within the given seconds.
    bool wait_readable(double seconds);
    // The peer's certificate, or null (plain connection, or none presented).
    X509Ptr peer_certificate() const;

    static constexpr size_t kReadBlock = 64 * 1024;
    static constexpr size_t kWriteBlock = 64 * 1024;

  private:
    size_t raw_read(char* buf, size_t n);
    // Refills the read buffer (not zero-filled); returns the bytes read, 0 at the end of the stream.
    size_t fill();
    void tls_write(std::string_view data);
    void wait_for(short events, const char* what);

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    double timeout_;
    std::unique_ptr<char[]> rbuf_;  // buffered bytes are [rpos_, rend_)
    size_t rpos_ = 0, rend_ = 0;
    std::unique_ptr<char[]> wbuf_;  // TLS gather buffer
    bool tls_failed_ = false;       // a fatal TLS or socket error: no close_notify
};

// True for an IPv4 or IPv6 literal (brackets not included).
bool is_ip_literal(const std::string& host);
// IDNA (2008, with transitional fallback) ASCII form of a host name; ASCII names come back unchanged.
// Throws std::invalid_argument for a name that cannot be encoded.
std::string idna_encode(const std::string& host);

}  // namespace tev
