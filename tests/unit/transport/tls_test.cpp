/*
 * Runs the HTTP client against loopback TLS servers to check certificate rules, session
 * resumption, body framing and proxy tunnels. Most tests take a connection from ConnMan, send a
 * request, read the answer and hand the connection back with put or close. The connection pool and
 * the shared TLS context outlive a single test, so the fixture resets both before and after each
 * one. A test that changes the TLS settings between connections has to repeat that reset itself.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "common/errors.hpp"
#include "transport/conn_man.hpp"
#include "transport/loopback_server.hpp"
#include "transport/tls_context.hpp"

namespace tev {
namespace {

using tevtest::LoopbackServer;
using tevtest::Peer;
using tevtest::TestCerts;

// Gives a null pointer both when the file can't be opened and when it holds no readable PEM
// certificate, so callers must check the result. The returned X509Ptr owns the certificate.
X509Ptr load_cert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return X509Ptr(cert);
}

class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings.use_https = true;
        settings.tls.ca_certs_file = TestCerts::get().ca;
        settings.host_bucket = "%(bucket)s.test.example";
        settings.bucket_location = "US";
        settings.socket_timeout = 10;
        ConnMan::clear();
        reset_shared_tls_context();
    }
    void TearDown() override {
        ConnMan::clear();
        reset_shared_tls_context();
    }
    // GoogleTest builds a new fixture object for each test, so a change made here by one test
    // never reaches the next.
    TransportSettings settings;
};

// One server with a localhost certificate faces each combination of settings. An unexpected result
// shows up wherever control lands: a connection that should have failed trips the outcome check
// after get, and an unexpected TLS error trips the one in its handler.
TEST_F(TlsTest, VerificationSettings) {
    struct Case {
        const char* name;
        const char* host;  // connected as host:port
        bool use_test_ca, check_cert, check_host;
        int outcome;  // 0 accepted, 1 S3SSLError (not a host mismatch), 2 S3SSLCertificateError
        const char* text;
    } cases[] = {
        {"test CA", "localhost", true, true, true, 0, ""},
        {"system store", "localhost", false, true, true, 1,
         "certificate verify failed: unable to get local issuer certificate"},
        {"no verification", "localhost", false, false, true, 0, ""},
        {"wrong host", "127.0.0.1", true, true, true, 2, ""},
        {"wrong host, host check off", "127.0.0.1", true, true, false, 0, ""},
        {"wrong host, no verification", "127.0.0.1", false, false, true, 0, ""},
    };
    const TestCerts& certs = TestCerts::get();
    LoopbackServer srv(tevtest::keep_alive_ok(), certs.localhost_cert, certs.localhost_key);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        settings.tls.ca_certs_file = tc.use_test_ca ? certs.ca : "";
        settings.tls.check_ssl_certificate = tc.check_cert;
        settings.tls.check_ssl_hostname = tc.check_host;
        // The context must be rebuilt from the settings just changed. Several cases share the same
        // host and port, so the pool is emptied too, which makes each case do its own handshake.
        reset_shared_tls_context();
        ConnMan::clear();
        std::string host = std::string(tc.host) + ":" + std::to_string(srv.port());
        try {
            auto conn = ConnMan::get(host, settings);
            EXPECT_EQ(tc.outcome, 0);
            EXPECT_EQ(conn->id, "https://" + host);
            conn->c->request("GET", "/");
            EXPECT_EQ(conn->c->getresponse().read_all(), "ok");
            // The body was read to its end first; leftover bytes on a kept connection would be
            // taken for the start of the next response.
            ConnMan::put(std::move(conn));
            auto again = ConnMan::get(host, settings);  // reused: no second handshake
            EXPECT_EQ(again->counter, 2);
        } catch (const S3SSLCertificateError& e) {
            // Handlers are tried in order, so a host mismatch is caught here before the S3SSLError
            // handler is considered.
            EXPECT_EQ(tc.outcome, 2) << e.what();
        } catch (const S3SSLError& e) {
            EXPECT_EQ(tc.outcome, 1) << e.what();
            EXPECT_NE(std::string(e.what()).find(tc.text), std::string::npos) << e.what();
        }
    }
}

// A second connection to the same host resumes the first one's session instead of a full handshake;
// another context (other verification settings) starts afresh.
TEST_F(TlsTest, NewConnectionsResumeTheSession) {
    const TestCerts& certs = TestCerts::get();
    LoopbackServer srv(tevtest::keep_alive_ok(), certs.localhost_cert, certs.localhost_key);
    std::string host = "localhost:" + std::to_string(srv.port());
    // Round 0 has no session to resume, round 1 resumes the one from round 0, and round 2 starts
    // afresh because the context was reset.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round == 2) reset_shared_tls_context();
        auto conn = ConnMan::get(host, settings);
        conn->c->request("GET", "/");
        EXPECT_EQ(conn->c->getresponse().read_all(), "ok");  // the session tickets arrive with it
        EXPECT_EQ(SSL_session_reused(conn->c->sock().ssl()), round == 1 ? 1 : 0);
        // With put instead of close, the next round could get this same connection back and no new
        // handshake would take place. The accepted count of 3 confirms one TCP connection per
        // round.
        ConnMan::close(std::move(conn));
    }
    EXPECT_EQ(srv.accepted(), 3);
}

// Chunk framing over TLS, with pieces smaller and larger than one write block.
TEST_F(TlsTest, ChunkFramingOverTls) {
    const TestCerts& certs = TestCerts::get();
    // Filled in by the server's handler before it answers, so it is complete once getresponse
    // returns. It is declared ahead of the server because the handler holds a reference to it.
    std::string received;
    LoopbackServer srv(
        [&received](Peer& p) {
            received = p.read_request();
            p.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        },
        certs.localhost_cert, certs.localhost_key);
    // The chunk sizes expected below are these lengths in hexadecimal: 10 is A, 300 is 12C and
    // 150000 is 249F0. The pieces are only views, so these strings must outlive the request.
    std::string a(10, 'a'), b(300, 'b'), c(150000, 'c');
    std::vector<std::string_view> pieces{a, b, c};
    auto conn = ConnMan::get("localhost:" + std::to_string(srv.port()), settings);
    conn->c->request("PUT", "/p", pieces);
    EXPECT_EQ(conn->c->getresponse().status, 200);
    std::string body = received.substr(received.find("\r\n\r\n") + 4);
    // EXPECT_TRUE on the comparison keeps a failure from printing both bodies of over 150,000
    // bytes.
    EXPECT_TRUE(body == "A\r\n" + a + "\r\n12C\r\n" + b + "\r\n249F0\r\n" + c + "\r\n0\r\n\r\n");
    ConnMan::close(std::move(conn));
}

// A server that closes without close_notify: the end of a close-delimited body, but a body cut short
// (Content-Length or chunk pending) is an IncompleteRead, which the client retries.
TEST_F(TlsTest, CloseWithoutCloseNotify) {
    struct Case {
        const char* name;
        const char* answer;
        const char* body;  // null: IncompleteRead
    } cases[] = {
        {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", "hello"},
        {"length pending", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhell", nullptr},
        {"chunk pending", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe", nullptr},
        {"last chunk missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         nullptr},
    };
    const TestCerts& certs = TestCerts::get();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        LoopbackServer srv(
            [&tc](Peer& p) {
                p.read_request();
                p.write(tc.answer);
                ::shutdown(p.fd(), SHUT_RDWR);  // TCP close with no TLS alert
            },
            certs.localhost_cert, certs.localhost_key);
        auto conn = ConnMan::get("localhost:" + std::to_string(srv.port()), settings);
        conn->c->request("GET", "/");
        HttpResponse& r = conn->c->getresponse();
        if (tc.body) {
            EXPECT_EQ(r.read_all(), tc.body);
            EXPECT_TRUE(r.is_complete());
        } else {
            // The pending cases stop at 4 of 10 bytes and at 2 of 5. In the last case all 5 data
            // bytes arrive, but without the zero-size chunk the body still counts as cut short.
            EXPECT_THROW(r.read_all(), IncompleteRead);
        }
        ConnMan::close(std::move(conn));
    }
}

// Checks the strict match and the tolerant one separately. A certificate wildcard stands for a
// single label, so my.bucket.test.example fails the strict match, yet it is forgiven because it
// fits the host_bucket template with a dotted bucket name. The suffix must end the host: adding
// .evil loses both.
TEST_F(TlsTest, HostNameRules) {
    const TestCerts& certs = TestCerts::get();
    X509Ptr wildcard = load_cert(certs.wildcard_cert);
    X509Ptr other = load_cert(certs.other_cert);
    // Stops the test here if either file failed to load, before the raw pointers in the table are
    // used.
    ASSERT_TRUE(wildcard && other);
    struct Case {
        X509* cert;
        const char* host;
        bool matches, forgiven;
    } cases[] = {
        {wildcard.get(), "bucket.test.example", true, true},
        {wildcard.get(), "my.bucket.test.example", false, true},
        {wildcard.get(), "test.example", false, false},
        {wildcard.get(), "my.bucket.test.example.evil", false, false},
        {other.get(), "other.example", true, false},
        {other.get(), "my.bucket.test.example", false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.host);
        EXPECT_EQ(PooledConnection::cert_matches_host(tc.cert, tc.host), tc.matches);
        EXPECT_EQ(PooledConnection::forgive_wildcard_cert(tc.cert, tc.host, settings), tc.forgiven);
    }
    // A template with a location placeholder takes the configured location.
    settings.host_bucket = "%(bucket)s.s3-%(location)s.test.example";
    // This host also ends in .test.example, like the dotted bucket forgiven above, but the
    // certificate is now judged against the longer template and refused.
    EXPECT_FALSE(PooledConnection::forgive_wildcard_cert(wildcard.get(), "a.b.s3-us.test.example", settings));
}

TEST_F(TlsTest, DottedBucketHostCheckedAfterConnecting) {
    const TestCerts& certs = TestCerts::get();
    struct Case {
        std::string cert, key;
        bool accepted;
    } cases[] = {{certs.wildcard_cert, certs.wildcard_key, true}, {certs.other_cert, certs.other_key, false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.cert);
        LoopbackServer srv(tevtest::keep_alive_ok(), tc.cert, tc.key);
        PooledConnection conn("https://my.bucket.test.example", "my.bucket.test.example", true, settings);
        // The name does not resolve here: aim the same settings at the loopback server.
        conn.c = std::make_unique<HttpConnection>("127.0.0.1", srv.port(),
                                                  shared_tls_context(settings.tls).ctx, false, 10.0);
        // Must succeed for both certificates, as an exception here would fail the test. The
        // verdict on the name is thus left to match_hostname, which compares against the bucket
        // host and not the loopback address.
        conn.c->connect();
        if (tc.accepted) {
            EXPECT_NO_THROW(conn.match_hostname(settings));
        } else {
            EXPECT_THROW(conn.match_hostname(settings), S3SSLCertificateError);
        }
    }
}

TEST_F(TlsTest, ConnectTunnelThroughProxy) {
    const TestCerts& certs = TestCerts::get();
    LoopbackServer srv(tevtest::keep_alive_ok(), certs.localhost_cert, certs.localhost_key);
    tevtest::TinyProxy proxy;
    settings.proxy_host = "127.0.0.1";
    settings.proxy_port = proxy.port();
    std::string host = "localhost:" + std::to_string(srv.port());
    auto conn = ConnMan::get(host, settings);
    EXPECT_EQ(conn->id, "proxy://127.0.0.1:" + std::to_string(proxy.port()));
    conn->c->request("GET", "/key");
    EXPECT_EQ(conn->c->getresponse().read_all(), "ok");
    ConnMan::put(std::move(conn));
    // The id names only the proxy, while a tunnel leads to one particular host. If put kept it
    // idle, a request for another host could be given the wrong tunnel.
    EXPECT_EQ(ConnMan::idle_count("proxy://127.0.0.1:" + std::to_string(proxy.port())), 0u);
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(heads[0].rfind("CONNECT " + host + " HTTP/1.1\r\n", 0), 0u);
}

TEST_F(TlsTest, TunnelRefusedByProxy) {
    tevtest::TinyProxy proxy;
    int closed_port;
    {
        // The server lives just long enough to supply a port number; once the block ends, nothing
        // listens there and the proxy can't reach it.
        LoopbackServer gone([](Peer&) {});
        closed_port = gone.port();
    }
    settings.proxy_host = "127.0.0.1";
    settings.proxy_port = proxy.port();
    // The proxy itself is reachable, and the exception comes from get, before any request is sent:
    // the tunnel is set up while the connection is being made.
    EXPECT_THROW(ConnMan::get("localhost:" + std::to_string(closed_port), settings), HttpException);
}

TEST_F(TlsTest, MissingCaFileIsATlsError) {
    settings.tls.ca_certs_file = TestCerts::get().dir.string() + "/missing.pem";
    // SetUp dropped the shared context, so this call has to build one and load the CA file. The
    // error appears without any connection being opened.
    EXPECT_THROW(shared_tls_context(settings.tls), S3SSLError);
}

}  // namespace
}  // namespace tev
