#include "transport/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/net_errors.hpp"
#include "common/strformat.hpp"

namespace tev {

void X509Deleter::operator()(X509* cert) const {
    X509_free(cert);
}

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

int timeout_ms(double seconds) {
    if (seconds <= 0) return 0;
    double ms = seconds * 1000.0;
    return ms > 2e9 ? 2000000000 : static_cast<int>(ms + 0.5);
}

// Text of the oldest queued OpenSSL error, or the fallback.
std::string openssl_error_text(const char* fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return fallback;
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : fallback;
}

// SSL_write goes through write(2), which raises SIGPIPE on a closed peer; keep it from killing the
// process by blocking it in this thread and swallowing one that we caused.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                sigtimedwait(&pipe_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    sigset_t pipe_, old_;
    bool was_pending_ = false;
};

}  // namespace

bool is_ip_literal(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string idna_encode(const std::string& host) {
    bool ascii = true;
    for (unsigned char ch : host) ascii = ascii && ch < 0x80;
    if (ascii) return host;
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_TRANSITIONAL);
    if (rc != IDN2_OK) throw std::invalid_argument(sformat("Invalid host name: %s", idn2_strerror(rc)));
    std::string result(out);
    idn2_free(out);
    return result;
}

Socket::~Socket() {
    close();
}

void Socket::close() {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    rbuf_.clear();
    rpos_ = 0;
}

void Socket::wait_for(short events, const char* what) {
    pollfd p{fd_, events, 0};
    if (interrupt::poll(&p, 1, timeout_ms(timeout_)) == 0) throw SocketTimeout(sformat("%s timed out", what));
}

void Socket::connect(const std::string& host, int port) {
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) throw_errno(errno, "getaddrinfo");
        throw ResolveError(gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
    int last_err = ECONNREFUSED;
    bool timed_out = false;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last_err = errno;
            continue;
        }
        fd_ = fd;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int prc;
            try {
                prc = interrupt::poll(&p, 1, timeout_ms(timeout_));
            } catch (...) {
                ::close(fd);
                fd_ = -1;
                throw;
            }
            if (prc > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0) return;
                last_err = err;
            } else {
                timed_out = true;
            }
        } else {
            last_err = errno;
        }
        ::close(fd);
        fd_ = -1;
    }
    if (timed_out) throw SocketTimeout("connect timed out");
    throw_errno(last_err, sformat("connect to %s:%d", host.c_str(), port));
}

void Socket::start_tls(SSL_CTX* ctx, const std::string& sni, const std::string& verify_host) {
    if (fd_ < 0) throw_errno(ENOTCONN, "TLS handshake");
    ERR_clear_error();
    ssl_ = SSL_new(ctx);
    if (!ssl_) throw S3SSLError(openssl_error_text("cannot create TLS session"));
    SSL_set_fd(ssl_, fd_);
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    if (!sni.empty() && !is_ip_literal(sni)) SSL_set_tlsext_host_name(ssl_, sni.c_str());
    if (!verify_host.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int ok = is_ip_literal(verify_host) ? X509_VERIFY_PARAM_set1_ip_asc(param, verify_host.c_str())
                                            : SSL_set1_host(ssl_, verify_host.c_str());
        if (ok != 1) throw S3SSLError("cannot set the host name to verify");
    }
    for (;;) {
        int rc = SSL_connect(ssl_);
        if (rc == 1) return;
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ) {
            wait_for(POLLIN, "TLS handshake");
        } else if (err == SSL_ERROR_WANT_WRITE) {
            wait_for(POLLOUT, "TLS handshake");
        } else {
            long vr = SSL_get_verify_result(ssl_);
            if (vr != X509_V_OK) {
                ERR_clear_error();
                std::string text =
                    sformat("certificate verify failed: %s", X509_verify_cert_error_string(vr));
                if (vr == X509_V_ERR_HOSTNAME_MISMATCH || vr == X509_V_ERR_IP_ADDRESS_MISMATCH)
                    throw S3SSLCertificateError(text);
                throw S3SSLError(text);
            }
            if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                int e = errno;
                if (rc == 0 || e == 0) throw S3SSLError("EOF occurred in violation of protocol");
                throw_errno(e, "TLS handshake");
            }
            throw S3SSLError(openssl_error_text("TLS handshake failed"));
        }
    }
}

size_t Socket::raw_read(char* buf, size_t n) {
    if (fd_ < 0) throw_errno(EBADF, "read on a closed connection");
    if (!ssl_) {
        for (;;) {
            ssize_t got = ::recv(fd_, buf, n, 0);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(POLLIN, "read");
            } else if (errno != EINTR) {
                throw_errno(errno, "read");
            }
        }
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        size_t got = 0;
        int rc = SSL_read_ex(ssl_, buf, n, &got);
        if (rc == 1) return got;
        int err = SSL_get_error(ssl_, rc);
        switch (err) {
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_WANT_READ:
                wait_for(POLLIN, "read");
                break;
            case SSL_ERROR_WANT_WRITE:
                wait_for(POLLOUT, "read");
                break;
            case SSL_ERROR_SYSCALL:
                if (ERR_peek_error() == 0) {
                    // A peer that closes without close_notify: treat as the end of the stream, as
                    // plain sockets do, unless the kernel reported an error.
                    if (errno == 0 || errno == EAGAIN) return 0;
                    throw_errno(errno, "read");
                }
                [[fallthrough]];
            default:
                throw S3SSLError(openssl_error_text("TLS read failed"));
        }
    }
}

void Socket::write_all(std::string_view data) {
    if (fd_ < 0) throw_errno(EPIPE, "write on a closed connection");
    while (!data.empty()) {
        if (!ssl_) {
            ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent >= 0) {
                data.remove_prefix(static_cast<size_t>(sent));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(POLLOUT, "write");
            } else if (errno != EINTR) {
                throw_errno(errno, "write");
            }
            continue;
        }
        SigpipeGuard guard;
        ERR_clear_error();
        size_t sent = 0;
        errno = 0;
        int rc = SSL_write_ex(ssl_, data.data(), data.size(), &sent);
        if (rc == 1) {
            data.remove_prefix(sent);
            continue;
        }
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_WRITE) {
            wait_for(POLLOUT, "write");
        } else if (err == SSL_ERROR_WANT_READ) {
            wait_for(POLLIN, "write");
        } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            throw_errno(errno ? errno : EPIPE, "write");
        } else {
            throw S3SSLError(openssl_error_text("TLS write failed"));
        }
    }
}

size_t Socket::read_some(char* buf, size_t n) {
    if (n == 0) return 0;
    if (rpos_ < rbuf_.size()) {
        size_t take = std::min(n, rbuf_.size() - rpos_);
        std::memcpy(buf, rbuf_.data() + rpos_, take);
        rpos_ += take;
        return take;
    }
    return raw_read(buf, n);
}

std::string Socket::read_line(size_t max_len) {
    std::string line;
    for (;;) {
        if (rpos_ >= rbuf_.size()) {
            rbuf_.resize(16384);
            rpos_ = 0;
            size_t got = raw_read(rbuf_.data(), rbuf_.size());
            rbuf_.resize(got);
            if (got == 0) return line;
        }
        size_t avail = rbuf_.size() - rpos_;
        size_t room = max_len - line.size();
        const char* start = rbuf_.data() + rpos_;
        const void* lf = std::memchr(start, '\n', std::min(avail, room));
        size_t take =
            lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : std::min(avail, room);
        line.append(start, take);
        rpos_ += take;
        if (lf || line.size() >= max_len) return line;
    }
}

bool Socket::wait_readable(double seconds) {
    if (rpos_ < rbuf_.size()) return true;
    if (fd_ < 0) return false;
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return interrupt::poll(&p, 1, timeout_ms(seconds)) > 0;
}

X509Ptr Socket::peer_certificate() const {
    if (!ssl_) return nullptr;
    return X509Ptr(SSL_get1_peer_certificate(ssl_));
}

}  // namespace tev
