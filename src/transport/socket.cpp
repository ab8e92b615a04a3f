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
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/net_errors.hpp"
#include "common/strformat.hpp"
#include "transport/tls_context.hpp"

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

// TLS records go through this BIO instead of OpenSSL's socket BIO: send() with MSG_NOSIGNAL makes a
// write to a closed peer an EPIPE error instead of a SIGPIPE, without touching the process's signal
// disposition or mask (the old way blocked and swallowed the signal: four syscalls per write).
struct BioState {
    int fd;
    bool eof = false;  // OpenSSL asks (BIO_CTRL_EOF) to tell a peer's close from an error
};

BioState& bio_state(BIO* b) {
    return *static_cast<BioState*>(BIO_get_data(b));
}

int bio_write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(bio_state(b).fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

// Servers that write an answer's head and body separately wait for our acknowledgement of the head
// before the body leaves (Nagle); a delayed acknowledgement then costs 40 ms per answer. The kernel drops
// quick-ack mode on its own, so it is asked for again after every short read. A long read is part of a
// bulk transfer, which the kernel acknowledges promptly anyway; asking there only adds acknowledgements
// (and on loopback the sender's work they trigger runs on our time).
void ack_at_once(int fd, ssize_t got) {
    constexpr ssize_t kBulkRead = 32 * 1024;
    if (got <= 0 || got >= kBulkRead) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

int bio_read(BIO* b, char* buf, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::recv(bio_state(b).fd, buf, static_cast<size_t>(len), 0);
    ack_at_once(bio_state(b).fd, n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    if (n == 0 && len > 0) bio_state(b).eof = true;
    return static_cast<int>(n);
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return bio_state(b).eof ? 1 : 0;
        default:
            return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

int bio_destroy(BIO* b) {
    delete static_cast<BioState*>(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    return 1;
}

BIO* new_socket_bio(int fd) {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tev socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        BIO_meth_set_destroy(m, bio_destroy);
        return m;
    }();
    BIO* b = BIO_new(method);
    if (b) BIO_set_data(b, new BioState{fd});
    return b;
}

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
        // A close_notify keeps the session resumable (OpenSSL spends the session of a connection freed
        // without one) and tells the server the close is deliberate. It never waits: the socket does not
        // block. Not after a fatal TLS error, where OpenSSL forbids it.
        if (!tls_failed_ && SSL_is_init_finished(ssl_)) {
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        tls_failed_ = false;
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    rpos_ = rend_ = 0;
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

void Socket::start_tls(SSL_CTX* ctx, const std::string& sni, const std::string& verify_host,
                       const std::string& session_key) {
    if (fd_ < 0) throw_errno(ENOTCONN, "TLS handshake");
    ERR_clear_error();
    ssl_ = SSL_new(ctx);
    if (!ssl_) throw S3SSLError(openssl_error_text("cannot create TLS session"));
    BIO* bio = new_socket_bio(fd_);
    if (!bio) throw S3SSLError(openssl_error_text("cannot create TLS session"));
    SSL_set_bio(ssl_, bio, bio);
    // A peer that closes without close_notify reads as the end of the stream, as on a plain socket;
    // the HTTP layer then tells a body cut short (IncompleteRead, retried) from one that runs to the close.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!session_key.empty()) resume_tls_session(ssl_, session_key);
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
            ack_at_once(fd_, got);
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
                    // An unclean close arrives as ZERO_RETURN (see start_tls); this is a kernel error.
                    if (errno == 0) return 0;
                    tls_failed_ = true;
                    throw_errno(errno, "read");
                }
                [[fallthrough]];
            default:
                tls_failed_ = true;
                throw S3SSLError(openssl_error_text("TLS read failed"));
        }
    }
}

void Socket::write_all(std::string_view data) {
    write_all(&data, 1);
}

void Socket::write_all(const std::string_view* parts, size_t count) {
    if (fd_ < 0) throw_errno(EPIPE, "write on a closed connection");
    if (ssl_) {
        // TLS copies every payload byte into a record buffer anyway; gathering the parts into one
        // reusable block first keeps a chunk's framing in the records of its data instead of three
        // tiny records (and writes) per chunk, for one memcpy that is cheap beside the cipher.
        if (count == 1) return tls_write(parts[0]);
        if (!wbuf_) wbuf_ = std::make_unique_for_overwrite<char[]>(kWriteBlock);
        size_t used = 0;
        for (size_t i = 0; i < count; ++i) {
            std::string_view part = parts[i];
            while (!part.empty()) {
                size_t take = std::min(part.size(), kWriteBlock - used);
                std::memcpy(wbuf_.get() + used, part.data(), take);
                used += take;
                part.remove_prefix(take);
                if (used == kWriteBlock) {
                    tls_write(std::string_view(wbuf_.get(), used));
                    used = 0;
                }
            }
        }
        if (used > 0) tls_write(std::string_view(wbuf_.get(), used));
        return;
    }
    // Plain sockets gather the parts with one sendmsg; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    constexpr size_t kMaxParts = 8;
    if (count > kMaxParts) throw std::invalid_argument("too many parts for one write");
    iovec iov[kMaxParts];
    size_t first = 0;
    for (size_t i = 0; i < count; ++i) iov[i] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
    while (first < count) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = count - first;
        ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(POLLOUT, "write");
            } else if (errno != EINTR) {
                throw_errno(errno, "write");
            }
            continue;
        }
        for (size_t left = static_cast<size_t>(sent); left > 0 && first < count;) {
            size_t step = std::min(left, iov[first].iov_len);
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
            iov[first].iov_len -= step;
            left -= step;
            if (iov[first].iov_len == 0) ++first;
        }
    }
}

void Socket::tls_write(std::string_view data) {
    while (!data.empty()) {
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
            tls_failed_ = true;
            throw_errno(errno ? errno : EPIPE, "write");
        } else {
            tls_failed_ = true;
            throw S3SSLError(openssl_error_text("TLS write failed"));
        }
    }
}

size_t Socket::fill() {
    if (!rbuf_) rbuf_ = std::make_unique_for_overwrite<char[]>(kReadBlock);
    rpos_ = 0;
    rend_ = raw_read(rbuf_.get(), kReadBlock);
    return rend_;
}

size_t Socket::read_some(char* buf, size_t n) {
    if (n == 0) return 0;
    if (rpos_ == rend_) {
        // Large reads go straight to the caller's buffer; small ones are served from one block read.
        if (n >= kReadBlock) return raw_read(buf, n);
        if (fill() == 0) return 0;
    }
    size_t take = std::min(n, rend_ - rpos_);
    std::memcpy(buf, rbuf_.get() + rpos_, take);
    rpos_ += take;
    return take;
}

std::string Socket::read_line(size_t max_len) {
    std::string line;
    for (;;) {
        if (rpos_ == rend_ && fill() == 0) return line;
        size_t avail = rend_ - rpos_;
        size_t room = max_len - line.size();
        const char* start = rbuf_.get() + rpos_;
        const void* lf = std::memchr(start, '\n', std::min(avail, room));
        size_t take =
            lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : std::min(avail, room);
        line.append(start, take);
        rpos_ += take;
        if (lf || line.size() >= max_len) return line;
    }
}

bool Socket::wait_readable(double seconds) {
    if (rpos_ < rend_) return true;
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
