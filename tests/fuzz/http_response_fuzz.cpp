// The response reader against a loopback peer that answers every request with the fuzz input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "fuzz_common.hpp"
#include "transport/http_connection.hpp"

using namespace tev;

namespace {

int g_listener = -1;
int g_port = 0;

bool wait_fd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Accepts one connection, waits for the first request head, sends `answer`, then closes its sending
// side and drains whatever the client still writes so that the client never sees a reset.
void serve(std::string answer) {
    if (!wait_fd(g_listener, POLLIN, 5000)) return;
    int fd = ::accept(g_listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && wait_fd(fd, POLLIN, 5000)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    size_t off = 0;
    while (off < answer.size()) {
        ssize_t n = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    while (wait_fd(fd, POLLIN, 5000)) {
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(fd);
}

void read_body(HttpResponse& r, bool pieces, size_t piece) {
    if (pieces) {
        while (!r.read(piece).empty()) {
        }
    } else {
        (void)r.read_all();
    }
    (void)r.getheader("content-length");
    (void)r.getheader("ETag");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logs();
    std::signal(SIGPIPE, SIG_IGN);
    g_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (g_listener < 0 || ::bind(g_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(g_listener, 16) != 0 ||
        ::getsockname(g_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    g_port = ntohs(addr.sin_port);
    return 0;
}

// First byte: bit 0 HEAD instead of GET, bit 1 read the body in pieces of (second byte + 1) bytes,
// bit 2 an expect-continue PUT, bit 3 a second request on the same connection. The rest is what the
// peer sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const size_t piece = static_cast<size_t>(data[1]) + 1;
    std::thread peer(serve, fuzz::as_string(data + 2, size - 2));
    try {
        HttpConnection conn("127.0.0.1", g_port, nullptr, false, 10.0);
        const std::string method = mode & 1 ? "HEAD" : "GET";
        const int rounds = mode & 8 ? 2 : 1;
        for (int i = 0; i < rounds; ++i) {
            if (i > 0 && !conn.is_reusable()) break;
            if (mode & 4)
                conn.request("PUT", "/bucket/key", std::string_view("body"), {{"Expect", "100-continue"}});
            else
                conn.request(method, "/bucket/?list-type=2");
            HttpResponse& r = conn.getresponse();
            if (r.status < 100 || r.status > 999) fuzz::fail();
            read_body(r, mode & 2, piece);
        }
    } catch (const HttpException&) {
    } catch (const std::system_error&) {
    }
    peer.join();
    return 0;
}
