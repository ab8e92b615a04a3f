#include "transport/socket.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/interrupt.hpp"
#include "transport/loopback_server.hpp"

namespace tev {
namespace {

using tevtest::LoopbackServer;
using tevtest::Peer;

class SocketInterruptTest : public ::testing::Test {
  protected:
    void SetUp() override { interrupt::init(); }
    void TearDown() override { interrupt::clear(); }
};

// A read, or a TLS handshake, with a server that never answers ends with Interrupted once another thread
// asks for it, long before the socket's own time-out.
TEST_F(SocketInterruptTest, BlockedWaitsWakeOnInterrupt) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    struct Case {
        const char* name;
        std::function<void(Socket&)> wait;
    } cases[] = {
        {"read",
         [](Socket& s) {
             char buf[16];
             s.read_some(buf, sizeof buf);
         }},
        {"TLS handshake", [ctx](Socket& s) { s.start_tls(ctx, "localhost", ""); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::promise<void> done;
        std::shared_future<void> released = done.get_future().share();
        LoopbackServer srv([released](Peer&) { released.wait_for(std::chrono::seconds(30)); });
        Socket sock(30.0);
        sock.connect("127.0.0.1", srv.port());
        std::thread waker([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            interrupt::request();
        });
        EXPECT_THROW(tc.wait(sock), Interrupted);
        waker.join();
        done.set_value();
        interrupt::clear();
    }
    SSL_CTX_free(ctx);
}

// A pending interrupt stops a readiness wait at once; once cleared, the socket works again.
TEST_F(SocketInterruptTest, PendingInterruptStopsEveryWait) {
    LoopbackServer srv([](Peer& p) { p.write("x"); });
    Socket sock(30.0);
    sock.connect("127.0.0.1", srv.port());
    interrupt::request();
    EXPECT_THROW(sock.wait_readable(30.0), Interrupted);
    interrupt::clear();
    char c = 0;
    EXPECT_EQ(sock.read_some(&c, 1), 1u);
    EXPECT_EQ(c, 'x');
}

}  // namespace
}  // namespace tev
