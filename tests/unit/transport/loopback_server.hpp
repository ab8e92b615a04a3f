/*
 * Runs real sockets inside the test process. LoopbackServer accepts on a background thread and
 * gives each connection a worker thread, which wraps the socket in a Peer and passes it to the
 * handler; returning from the handler closes the connection. RecordingServer and TinyProxy are
 * such handlers plus a log guarded by a mutex, since handlers for different connections can run at
 * the same time. Destroying a server shuts down its open sockets and joins its threads, so
 * whatever a handler refers to must outlive the server. TestCerts stands apart and supplies file
 * paths for the TLS constructor arguments.
 */
#pragma once

// In-process loopback servers for the transport tests: a TCP server on 127.0.0.1:0 whose connections
// are handled one by one by a callback (optionally over TLS), a tiny HTTP proxy, and certificates made
// with the openssl command in a temporary directory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tevtest {

// One accepted connection, plain or TLS, with line and exact-count reads.
class Peer {
  public:
    // Borrows the socket and the TLS session; serve() creates both and releases them after the
    // handler returns.
    Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // Loops because a single send may take only part of the data. Returns false once the
    // connection fails; an empty string sends nothing and succeeds.
    bool write(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            int n = ssl_ ? SSL_write(ssl_, s.data() + off, int(s.size() - off))
                         : int(::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL));
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }
    // Up to n bytes; empty at end of stream.
    std::string read_some(size_t n) {
        // Bytes left over from read_head come first, and are returned without touching the socket
        // even if there are fewer than n.
        if (!buf_.empty()) {
            std::string out = buf_.substr(0, n);
            buf_.erase(0, out.size());
            return out;
        }
        std::string out(n, '\0');
        int got = ssl_ ? SSL_read(ssl_, out.data(), int(n)) : int(::recv(fd_, out.data(), n, 0));
        // An error or a receive time-out also gives an empty string, so callers treat these like
        // the end of the stream.
        out.resize(got > 0 ? size_t(got) : 0);
        return out;
    }
    std::string read_exact(size_t n) {
        std::string out;
        while (out.size() < n) {
            std::string part = read_some(n - out.size());
            // At the end of the stream the result is shorter than n; callers have to compare the
            // size if that matters.
            if (part.empty()) break;
            out += part;
        }
        return out;
    }
    // Through the blank line ending a request head.
    std::string read_head() {
        std::string head;
        for (;;) {
            size_t end = head.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The read may have run past the blank line. The surplus goes in front of what is
                // still buffered, so the byte order holds: after a head followed by "abc", the
                // next read returns "abc".
                buf_ = head.substr(end + 4) + buf_;
                head.resize(end + 4);
                return head;
            }
            std::string part = read_some(4096);
            // The stream ended before the blank line. The result is empty if nothing came at all,
            // which the handler loops use as their signal to stop.
            if (part.empty()) return head;
            head += part;
        }
    }
    std::string read_line() {
        std::string line;
        while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
            // Reads one byte at a time so that nothing after the CRLF is consumed. The CRLF stays
            // in the result.
            std::string c = read_some(1);
            if (c.empty()) break;
            line += c;
        }
        return line;
    }
    // A request head and its body (Content-Length or chunked), as the raw bytes received.
    std::string read_request() {
        std::string head = read_head();
        // Lowering the case keeps every position, so an offset found in this copy is valid in the
        // original head.
        std::string lower = head;
        for (char& ch : lower) ch = char(std::tolower((unsigned char)ch));
        size_t cl = lower.find("\r\ncontent-length:");
        // The searched text is 17 characters long, so parsing starts right after the colon; stoul
        // skips the space and stops at the CR.
        if (cl != std::string::npos) return head + read_exact(std::stoul(head.substr(cl + 17)));
        if (lower.find("transfer-encoding: chunked") != std::string::npos) {
            std::string body;
            for (;;) {
                std::string line = read_line();
                body += line;
                // Parsing as hex stops at the first character that is not a digit, so "12C\r\n"
                // gives 300.
                size_t size = std::stoul(line, nullptr, 16);
                // The two extra bytes are the CRLF after the chunk data. For the last chunk, of
                // size 0, they are the blank line that ends the body, so trailers are not expected
                // here.
                body += read_exact(size + 2);
                if (size == 0) return head + body;
            }
        }
        return head;
    }
    int fd() const { return fd_; }

  private:
    int fd_;
    SSL* ssl_;
    std::string buf_;
};

class LoopbackServer {
  public:
    using Handler = std::function<void(Peer&)>;

    // With cert and key files the server speaks TLS.
    explicit LoopbackServer(Handler handler, const std::string& cert = "", const std::string& key = "")
        : handler_(std::move(handler)) {
        // Without a certificate ctx_ stays null, which is what tells serve() to speak plain TCP.
        if (!cert.empty()) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("test server certificate");
        }
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing the address leaves port 0, so the system picks a free port; getsockname reads it
        // back below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("test server bind");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because the thread uses the listening socket and the TLS context at once.
        // The socket already listens, so a client may connect as soon as the constructor returns.
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        // Must be set before the list is walked: run() checks it under the same lock for a socket
        // it adds later.
        stop_ = true;
        {
            // Unblock handlers still waiting on connections the client keeps open.
            std::lock_guard<std::mutex> l(fds_lock_);
            // Only shuts the sockets down, which wakes blocked reads; closing them is left to the
            // worker that owns each one.
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        // run() joins the workers before it ends, so after this no thread uses the listening
        // socket or the TLS context.
        thread_.join();
        ::close(listen_fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    // Counts TCP connections, not requests, so a value of 1 after several requests shows that the
    // connection was reused.
    int accepted() const { return accepted_; }

  private:
    void run() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // Waits 20 ms at most, so that stop_ is noticed soon even when no client connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            {
                std::lock_guard<std::mutex> l(fds_lock_);
                open_fds_.push_back(fd);
                // Covers a connection accepted while the destructor runs: either the destructor
                // finds the socket in the list, or this check sees stop_ already set.
                if (stop_) ::shutdown(fd, SHUT_RDWR);
            }
            // Each connection on its own thread so a kept-alive one does not block the next.
            workers_.emplace_back([this, fd] { serve(fd); });
        }
        for (auto& w : workers_) w.join();
    }
    void serve(int fd) {
        // Writes to a client that went away must fail here, not kill the test process.
        sigset_t pipe;
        // Plain sends suppress the signal with MSG_NOSIGNAL, but SSL_write has no such flag, so
        // SIGPIPE is blocked for this worker thread as a whole.
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        timeval tv{5, 0};  // a stuck test fails instead of hanging
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = nullptr;
        if (ctx_) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                ERR_clear_error();
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        Peer peer(fd, ssl);
        handler_(peer);
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        {
            std::lock_guard<std::mutex> l(fds_lock_);
            // Removed before the close, because the system may reuse the number at once and the
            // destructor would then shut down an unrelated socket.
            std::erase(open_fds_, fd);
        }
        ::close(fd);
    }

    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the accepting thread reads it.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    // Touched only by the accepting thread, so it needs no lock.
    std::vector<std::thread> workers_;
    std::mutex fds_lock_;
    // Sockets whose handlers may still be running; guarded by fds_lock_.
    std::vector<int> open_fds_;
};

// A keep-alive handler answering every request with the body "ok".
inline LoopbackServer::Handler keep_alive_ok() {
    return [](Peer& p) {
        // An empty request means that the client has closed the connection or stayed silent until
        // the receive time-out.
        while (!p.read_request().empty())
            if (!p.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    };
}

// Records each request received on each connection and answers it with a fixed response.
struct RecordingServer {
    explicit RecordingServer(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        : answer(std::move(answer)), server([this](Peer& p) {
              for (;;) {
                  std::string req = p.read_request();
                  if (req.empty()) return;
                  {
                      // The request is stored before the answer is written, so a client that has
                      // read the answer finds its own request in last().
                      std::lock_guard<std::mutex> l(lock);
                      requests.push_back(req);
                  }
                  // A HEAD answer carries the length of the body it leaves out.
                  std::string out = req.rfind("HEAD ", 0) == 0
                                        ? this->answer.substr(0, this->answer.find("\r\n\r\n") + 4)
                                        : this->answer;
                  if (!p.write(out)) return;
              }
          }) {}
    // Returns a copy made under the lock, or an empty string if nothing has been recorded.
    std::string last() {
        std::lock_guard<std::mutex> l(lock);
        return requests.empty() ? "" : requests.back();
    }
    std::string answer;
    std::mutex lock;
    std::vector<std::string> requests;
    // Declared last so that it is built after the members its handler uses and destroyed before
    // them, which joins the threads while those members still exist.
    LoopbackServer server;
};

// Connects to 127.0.0.1:port; -1 on failure.
inline int connect_loopback(int port) {
    // On success the caller owns the returned socket and has to close it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A proxy that answers plain requests itself (recording them) and tunnels CONNECT to 127.0.0.1.
class TinyProxy {
  public:
    TinyProxy() : server_([this](Peer& p) { handle(p); }) {}
    int port() const { return server_.port(); }
    // Returns a copy, since a handler may be adding to the list at the same time.
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> l(lock_);
        return heads_;
    }

  private:
    void handle(Peer& p) {
        for (;;) {
            std::string head = p.read_head();
            if (head.empty()) return;
            {
                std::lock_guard<std::mutex> l(lock_);
                heads_.push_back(head);
            }
            if (head.rfind("CONNECT ", 0) == 0) {
                // Skips the 8 characters of "CONNECT " and takes the text up to the next space:
                // "CONNECT a.test.example:4433 HTTP/1.1" gives "a.test.example:4433".
                std::string target = head.substr(8, head.find(' ', 8) - 8);
                // Only the port is used and the host name is ignored, so a made-up name still
                // reaches a server on this machine.
                int fd = connect_loopback(std::stoi(target.substr(target.rfind(':') + 1)));
                if (fd < 0) {
                    p.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                    return;
                }
                p.write("HTTP/1.1 200 Connection established\r\n\r\n");
                // Works on the raw socket and bypasses the Peer's buffer, so the client must wait
                // for the 200 before it sends tunnel data.
                pump(p.fd(), fd);
                ::close(fd);
                return;
            }
            // Only the head has been read, so plain requests are expected to come without a body.
            // The fixed body "proxy" shows that the proxy answered and not the target.
            p.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
        }
    }
    static void pump(int a, int b) {
        char buf[16384];
        for (;;) {
            pollfd ps[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            // Five seconds without traffic in either direction end the tunnel.
            if (::poll(ps, 2, 5000) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                // Hang-ups and errors also go on to recv, which then reports the end or the
                // failure.
                if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, 0);
                // The end of either side ends the whole tunnel; there is no half-closed state.
                if (n <= 0) return;
                // Index 1 - i is the opposite side. A partial send counts as a failure and ends
                // the tunnel.
                if (::send(ps[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    std::mutex lock_;
    std::vector<std::string> heads_;
    // Last for the same reason as in RecordingServer: its threads must be joined before the list
    // and the lock go away.
    LoopbackServer server_;
};

// A test CA and server certificates signed by it, made once per process.
struct TestCerts {
    std::filesystem::path dir;
    std::string ca, localhost_cert, localhost_key, wildcard_cert, wildcard_key, other_cert, other_key;

    static const TestCerts& get() {
        static TestCerts certs = make();
        // A static initialiser runs once, so the directory is registered for removal once; the
        // comma operator merely supplies the value. Registration happens after certs is built, so
        // at exit the removal runs before certs is destroyed.
        static bool cleanup = (std::atexit([] { std::filesystem::remove_all(get().dir); }), true);
        (void)cleanup;
        return certs;
    }

  private:
    static void run(const std::string& cmd) {
        // The output is discarded, so a failure is reported only by the exit status and the
        // command text in the exception.
        if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    }
    static void leaf(const std::filesystem::path& d, const std::string& name, const std::string& cn,
                     const std::string& san) {
        // All files of one certificate share this prefix: name.key, name.csr, name.ext and
        // name.pem.
        std::string p = (d / name).string();
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + p +
            ".key -out " + p + ".csr -subj '/CN=" + cn + "'");
        {
            FILE* f = std::fopen((p + ".ext").c_str(), "w");
            // The alternative name is passed in an extension file, which the signing command below
            // reads, and so ends up in the signed certificate.
            std::fprintf(f, "subjectAltName=%s\n", san.c_str());
            std::fclose(f);
        }
        run("openssl x509 -req -in " + p + ".csr -CA " + (d / "ca.pem").string() + " -CAkey " +
            (d / "ca.key").string() + " -CAcreateserial -days 2 -out " + p + ".pem -extfile " + p + ".ext");
    }
    static TestCerts make() {
        TestCerts c;
        // A writable array is needed, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tev-transport-certs-XXXXXX";
        c.dir = ::mkdtemp(tmpl);
        std::string d = c.dir.string();
        // The CA has to exist before the calls to leaf, which sign with its key.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
            "/ca.key -out " + d +
            "/ca.pem -days 2 -subj '/CN=Transport Test CA' -addext "
            "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        leaf(c.dir, "localhost", "localhost", "DNS:localhost");
        leaf(c.dir, "wildcard", "*.test.example", "DNS:*.test.example");
        // Signed by the same CA as the others, so a client that rejects it for localhost can
        // object only to the name.
        leaf(c.dir, "other", "other.example", "DNS:other.example");
        c.ca = d + "/ca.pem";
        // These paths must match the names passed to leaf above.
        c.localhost_cert = d + "/localhost.pem";
        c.localhost_key = d + "/localhost.key";
        c.wildcard_cert = d + "/wildcard.pem";
        c.wildcard_key = d + "/wildcard.key";
        c.other_cert = d + "/other.pem";
        c.other_key = d + "/other.key";
        return c;
    }
};

}  // namespace tevtest
