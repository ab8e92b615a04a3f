// Sending a large request body over TLS: 64 MiB in 64 KiB pieces to a loopback TLS sink, with a
// Content-Length and chunk-framed. The sink runs in a forked child, so `strace -c` on this process
// (without -f) counts the sender's system calls only; see bench/README.md.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "transport/http_connection.hpp"
#include "transport/tls_context.hpp"

namespace {

constexpr size_t kPiece = 64 * 1024;
// Has to stay a multiple of kPiece: the body is sent as kTotal / kPiece = 1024 whole pieces, and a
// remainder would make the bytes sent differ from the announced Content-Length.
constexpr size_t kTotal = 64 * 1024 * 1024;

// Buffered reads from the sink's TLS session.
class SinkReader {
  public:
    explicit SinkReader(SSL* ssl) : ssl_(ssl), buf_(256 * 1024, '\0') {}
    // Makes sure at least one unread byte is buffered. SSL_read is called only once the buffer is
    // used up, so overwriting it from the start loses nothing. A closed session and an error both
    // return false.
    bool fill() {
        if (pos_ < end_) return true;
        int n = SSL_read(ssl_, buf_.data(), static_cast<int>(buf_.size()));
        if (n <= 0) return false;
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
    }
    // Collects one line including its newline. It asks fill for each byte, so a line may span
    // several reads; false means the stream ended before the newline.
    bool line(std::string& out) {
        out.clear();
        while (out.empty() || out.back() != '\n') {
            if (!fill()) return false;
            out += buf_[pos_++];
        }
        return true;
    }
    // Discards n bytes by moving the read position, one buffer at a time. With 16384 bytes
    // buffered, skip(65538) takes those and refills for the remaining 49154; skip(0) succeeds
    // without reading.
    bool skip(uint64_t n) {
        while (n > 0) {
            if (!fill()) return false;
            size_t take = std::min<uint64_t>(n, end_ - pos_);
            pos_ += take;
            n -= take;
        }
        return true;
    }

  private:
    SSL* ssl_;
    std::string buf_;
    size_t pos_ = 0, end_ = 0;
};

// Reads requests and throws their bodies away, answering each with an empty 200.
void serve(SSL* ssl) {
    SinkReader in(ssl);
    std::string line;
    // One pass per request on a kept-alive connection. The body must be consumed to its exact end,
    // or the next pass would read body bytes as a request line.
    for (;;) {
        uint64_t length = 0;
        bool chunked = false;
        for (;;) {
            if (!in.line(line)) return;
            if (line == "\r\n") break;
            // Header names are case-insensitive, so the line is lowered before it is compared.
            for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The prefix is 15 characters long; stoull skips the space after it and stops at the
            // carriage return.
            if (line.rfind("content-length:", 0) == 0) length = std::stoull(line.substr(15));
            if (line.rfind("transfer-encoding: chunked", 0) == 0) chunked = true;
        }
        if (chunked) {
            for (;;) {
                if (!in.line(line)) return;
                // Chunk sizes are hexadecimal: a line of 10000 means 65536 bytes.
                uint64_t size = std::stoull(line, nullptr, 16);
                // The extra 2 bytes are the CR LF after the chunk's data. For the last chunk, of
                // size 0, they are the empty line that ends the body.
                if (!in.skip(size + 2)) return;
                if (size == 0) break;
            }
        } else if (!in.skip(length)) {
            return;
        }
        // The explicit zero length tells the client that the answer is complete while the
        // connection stays open. The array's closing NUL is left out of the write.
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        if (SSL_write(ssl, answer, sizeof answer - 1) <= 0) return;
    }
}

struct Sink {
    int port = 0;
    pid_t pid = -1;
    std::filesystem::path dir;
};

void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Starts the sink on the first call and returns the same one afterwards, so both benchmarks share
// one child process, port and certificate.
const Sink& sink() {
    static Sink s = [] {
        Sink s;
        char tmpl[] = "/tmp/tev-tls-bench-XXXXXX";
        s.dir = ::mkdtemp(tmpl);
        std::string d = s.dir.string();
        // The key is written without a passphrase, so the child can load it without a prompt.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
            "/key.pem -out " + d + "/cert.pem -days 2 -subj /CN=localhost");
        int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at 0, so the kernel picks a free one. Listening before the fork lets
        // the parent connect at once: connections wait in the backlog until the child accepts.
        if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 8) != 0)
            throw std::runtime_error("sink bind");
        socklen_t len = sizeof addr;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
        s.port = ntohs(addr.sin_port);
        s.pid = ::fork();
        if (s.pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(ctx, (d + "/cert.pem").c_str());
            SSL_CTX_use_PrivateKey_file(ctx, (d + "/key.pem").c_str(), SSL_FILETYPE_PEM);
            // The child never leaves this loop, so the code after the block runs in the parent
            // only.
            for (;;) {
                int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                // Context and descriptor are captured by value, because the thread is detached and
                // fd changes with the next accept.
                std::thread([ctx, fd] {
                    SSL* ssl = SSL_new(ctx);
                    SSL_set_fd(ssl, fd);
                    if (SSL_accept(ssl) == 1) serve(ssl);
                    SSL_free(ssl);
                    ::close(fd);
                }).detach();
            }
        }
        ::close(lfd);
        std::atexit([] {
            ::kill(sink().pid, SIGKILL);
            ::waitpid(sink().pid, nullptr, 0);
            std::filesystem::remove_all(sink().dir);
        });
        return s;
    }();
    return s;
}

void BM_TlsSend(benchmark::State& state, bool chunked) {
    const Sink& s = sink();
    tev::TlsSettings settings;
    // The sink's certificate is self-signed, so verification would reject it.
    settings.check_ssl_certificate = false;
    tev::TlsContext tls = tev::build_tls_context(settings);
    const std::string piece(kPiece, 'x');
    // All 1024 views point at the same 64 KiB string, so the 64 MiB body takes little memory;
    // piece has to outlive them.
    const std::vector<std::string_view> pieces(kTotal / kPiece, piece);
    tev::HttpConnection conn("127.0.0.1", s.port, tls.ctx, false, 30.0);
    for (auto _ : state) {
        conn.putrequest("PUT", "/bench/object");
        if (chunked) {
            conn.putheader("Transfer-Encoding", "chunked");
        } else {
            conn.putheader("Content-Length", std::to_string(kTotal));
        }
        conn.endheaders();
        if (chunked) {
            conn.wrapper_send_body(pieces, true);  // framed pieces, then the last-chunk marker
        } else {
            // One call per piece, whereas the chunked branch hands over all the pieces in a single
            // call.
            for (size_t sent = 0; sent < kTotal; sent += kPiece) conn.wrapper_send_body(piece);
        }
        tev::HttpResponse& r = conn.getresponse();
        if (r.status != 200) state.SkipWithError("sink did not answer 200");
        // The answer is read to its end before the connection carries another request.
        r.read_all();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
    conn.close();
    SSL_CTX_free(tls.ctx);
}

}  // namespace

BENCHMARK_CAPTURE(BM_TlsSend, content_length_64MiB, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TlsSend, chunked_64MiB, true)->Iterations(1)->Unit(benchmark::kMillisecond);
