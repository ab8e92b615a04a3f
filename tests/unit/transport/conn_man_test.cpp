/*
 * Checks the connection pool against servers on the loopback interface: how an endpoint is split,
 * which key a connection is filed under, and when a returned connection is handed out again. A
 * typical test gets a connection, runs one request on it, puts it back and gets another. Reuse
 * shows in three places: the same object address, a counter that goes on instead of starting at 1,
 * and the number of connections the server accepted. Pool, clock and TLS context are shared by the
 * whole process, so the fixture resets them around each test.
 */
#include "transport/conn_man.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "transport/loopback_server.hpp"
#include "transport/tls_context.hpp"

namespace tev {
namespace {

using tevtest::LoopbackServer;
using tevtest::Peer;

class ConnManTest : public ::testing::Test {
  protected:
    // Plain HTTP lets the loopback servers answer without TLS, and the maximum age of 5 is the
    // limit that the idle times in MaxAgeExpiry are chosen around.
    void SetUp() override {
        settings.use_https = false;
        settings.connection_max_age = 5;
        settings.socket_timeout = 10;
        ConnMan::clear();
        reset_shared_tls_context();
    }
    // The clock goes back to the default first, so that no later call can reach a test's lambda
    // and the local variable it refers to.
    void TearDown() override {
        ConnMan::set_clock(nullptr);
        ConnMan::clear();
        reset_shared_tls_context();
    }
    // Reads the body to its end, which a connection needs before put() will keep it.
    static void exchange(PooledConnection& conn) {
        conn.c->request("GET", "/");
        EXPECT_EQ(conn.c->getresponse().read_all(), "ok");
    }
    TransportSettings settings;
};

// The host comes out in lower case and without IPv6 brackets, and the path loses its trailing
// slashes: /a/b// gives /a/b, and a lone / gives no path at all. Construction opens no socket, so
// the example hosts are never contacted.
TEST_F(ConnManTest, EndpointParsing) {
    struct Case {
        const char* endpoint;
        const char* host;
        std::optional<int> port;
        std::optional<std::string> path;
    } cases[] = {
        {"Tevra.Example:8443/tenant/", "tevra.example", 8443, "/tenant"},
        {"tevra.example/", "tevra.example", std::nullopt, std::nullopt},
        {"tevra.example", "tevra.example", std::nullopt, std::nullopt},
        {"tevra.example/a/b//", "tevra.example", std::nullopt, "/a/b"},
        {"[::1]:9000", "::1", 9000, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.endpoint);
        PooledConnection conn("id", tc.endpoint, false, settings);
        EXPECT_EQ(conn.hostname, tc.host);
        EXPECT_EQ(conn.port, tc.port);
        EXPECT_EQ(conn.path, tc.path);
        EXPECT_EQ(conn.counter, 0);
        EXPECT_FALSE(conn.c->is_connected());
    }
    // 99999 is above 65535, the highest TCP port.
    EXPECT_THROW(PooledConnection("id", "host:99999", false, settings), std::invalid_argument);
}

TEST_F(ConnManTest, PoolKeys) {
    EXPECT_EQ(ConnMan::pool_key("h.example:81/p", false, false, settings), "http://h.example:81/p");
    EXPECT_EQ(ConnMan::pool_key("h.example", true, false, settings), "https://h.example");
    // The per-thread key adds # and a part that differs between threads, so two threads asking for
    // the same host get separate stacks.
    std::string per_thread = ConnMan::pool_key("h.example", true, true, settings);
    EXPECT_EQ(per_thread.rfind("https://h.example#", 0), 0u);
    std::string other_thread;
    std::thread([&] { other_thread = ConnMan::pool_key("h.example", true, true, settings); }).join();
    EXPECT_NE(per_thread, other_thread);
    // With a proxy set, the key names the proxy alone: different hosts, with or without HTTPS,
    // share it.
    settings.proxy_host = "proxy.local";
    settings.proxy_port = 3128;
    EXPECT_EQ(ConnMan::pool_key("a.example", true, false, settings), "proxy://proxy.local:3128");
    EXPECT_EQ(ConnMan::pool_key("b.example", false, false, settings), "proxy://proxy.local:3128");
}

TEST_F(ConnManTest, KeepAliveReuseThroughThePool) {
    LoopbackServer srv(tevtest::keep_alive_ok());
    std::string host = "127.0.0.1:" + std::to_string(srv.port());
    auto conn = ConnMan::get(host, settings);
    EXPECT_EQ(conn->counter, 1);
    EXPECT_EQ(conn->id, "http://" + host);
    exchange(*conn);
    // Kept only to compare addresses after ownership has moved into the pool.
    PooledConnection* first = conn.get();
    ConnMan::put(std::move(conn));
    EXPECT_EQ(ConnMan::idle_count("http://" + host), 1u);

    auto again = ConnMan::get(host, settings);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(again->counter, 2);
    exchange(*again);
    ConnMan::put(std::move(again));
    EXPECT_EQ(srv.accepted(), 1);
}

// The clock starts at 1000 and is moved by hand. Put at 1000 and fetched at 1004.5, a connection
// is reused; at 1005 it has reached the limit of 5 and is replaced. A clock that has gone back to
// 999 also ends reuse.
TEST_F(ConnManTest, MaxAgeExpiry) {
    struct Case {
        double idle;  // seconds between put and the next get
        bool reused;
    } cases[] = {{4.5, true}, {5.0, false}, {60.0, false}, {-1.0, false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.idle);
        LoopbackServer srv(tevtest::keep_alive_ok());
        std::string host = "127.0.0.1:" + std::to_string(srv.port());
        double clock = 1000.0;
        ConnMan::set_clock([&clock] { return clock; });
        auto conn = ConnMan::get(host, settings);
        exchange(*conn);
        ConnMan::put(std::move(conn));
        clock += tc.idle;
        auto next = ConnMan::get(host, settings);
        exchange(*next);
        EXPECT_EQ(next->counter, tc.reused ? 2 : 1);
        // Closed rather than put back, so nothing stays pooled for the next case.
        ConnMan::close(std::move(next));
        EXPECT_EQ(srv.accepted(), tc.reused ? 1 : 2);
        // The lambda holds a reference to this iteration's clock, so it must be removed before
        // that variable goes out of scope.
        ConnMan::set_clock(nullptr);
    }
}

// put() sees only the connection, so the decision rests on what that carries: its counter, the
// settings it was made with and whether its last response was read to the end. The limit is exact:
// 799 is still pooled, 800 is not.
TEST_F(ConnManTest, PutClosesInsteadOfPooling) {
    struct Case {
        const char* name;
        bool pooling;  // the setting the connection is made with
        std::function<void(PooledConnection&)> prepare;
        bool pooled;
    } cases[] = {
        {"799 hand-outs", true, [](PooledConnection& c) { c.counter = 799; }, true},
        {"800 hand-outs", true, [](PooledConnection& c) { c.counter = ConnMan::conn_max_counter; }, false},
        {"pooling off", false, [](PooledConnection&) {}, false},
        {"body left unread", true, [](PooledConnection& c) { c.c->request("GET", "/"), c.c->getresponse(); },
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        LoopbackServer srv(tevtest::keep_alive_ok());
        std::string host = "127.0.0.1:" + std::to_string(srv.port());
        settings.connection_pooling = tc.pooling;
        auto conn = ConnMan::get(host, settings);
        tc.prepare(*conn);
        ConnMan::put(std::move(conn));
        EXPECT_EQ(ConnMan::idle_count("http://" + host), tc.pooled ? 1u : 0u);
        ConnMan::clear();
    }
    // Both calls must accept a null connection.
    ConnMan::put(nullptr);
    ConnMan::close(nullptr);
}

TEST_F(ConnManTest, ServerClosedIdleConnectionIsNotReused) {
    // One request per connection, then the server hangs up.
    LoopbackServer srv([](Peer& p) {
        p.read_request();
        p.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    std::string host = "127.0.0.1:" + std::to_string(srv.port());
    auto conn = ConnMan::get(host, settings);
    exchange(*conn);
    HttpConnection* idle = conn->c.get();
    ConnMan::put(std::move(conn));
    // The server's close makes the idle socket readable. Without this wait, get() could run before
    // the close arrives and hand out the dying connection.
    ASSERT_TRUE(idle->wait_readable(5));  // the hang-up has arrived
    auto again = ConnMan::get(host, settings);
    EXPECT_EQ(again->counter, 1);
    exchange(*again);
    EXPECT_EQ(srv.accepted(), 2);
}

TEST_F(ConnManTest, WorkerThreadsUseTheirOwnStacks) {
    LoopbackServer srv(tevtest::keep_alive_ok());
    std::string host = "127.0.0.1:" + std::to_string(srv.port());
    PooledConnection* seen[2] = {nullptr, nullptr};
    std::string keys[2];
    // Each thread writes only its own slot of seen and keys, and the main thread reads them after
    // the joins, so no lock is needed.
    auto worker = [&](int i) {
        auto conn = ConnMan::multi_get(host, settings);
        exchange(*conn);
        seen[i] = conn.get();
        keys[i] = conn->id;
        ConnMan::put(std::move(conn));
        auto again = ConnMan::multi_get(host, settings);
        EXPECT_EQ(again.get(), seen[i]);  // back from this thread's own stack
        ConnMan::put(std::move(again));
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(keys[0], keys[1]);
    // The stacks outlive their threads: each connection is still idle under its key after the
    // join.
    EXPECT_EQ(ConnMan::idle_count(keys[0]), 1u);
    EXPECT_EQ(ConnMan::idle_count(keys[1]), 1u);
}

// Both hosts map to the same proxy key, yet put() leaves nothing idle under it, so each request
// reaches the proxy on a new connection.
TEST_F(ConnManTest, PlainProxyGetsAbsoluteUrisAndIsNeverReused) {
    tevtest::TinyProxy proxy;
    settings.proxy_host = "127.0.0.1";
    settings.proxy_port = proxy.port();
    for (const char* host : {"bucket.example", "other.example:8080"}) {
        auto conn = ConnMan::get(host, settings);
        EXPECT_EQ(conn->id, "proxy://127.0.0.1:" + std::to_string(proxy.port()));
        conn->c->request("GET", std::string("http://") + host + "/key");
        EXPECT_EQ(conn->c->getresponse().read_all(), "proxy");
        ConnMan::put(std::move(conn));
        EXPECT_EQ(ConnMan::idle_count("proxy://127.0.0.1:" + std::to_string(proxy.port())), 0u);
    }
    auto heads = proxy.heads();
    // Stops here unless both requests were recorded, since the checks below index them.
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].rfind("GET http://bucket.example/key HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(heads[0].find("\r\nHost: bucket.example\r\n"), std::string::npos);
    // A port given in the endpoint is repeated in the Host header.
    EXPECT_NE(heads[1].find("\r\nHost: other.example:8080\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tev
