/*
 * Drives HttpConnection over real TCP sockets against in-process loopback servers, checking both
 * the bytes it sends and what it makes of the answers. Tests of the sending side read the raw
 * request back from a RecordingServer; tests of the receiving side script the answer in a
 * LoopbackServer handler, which runs on a server thread while the test body plays the client. The
 * server is declared before the connection, so at the end of the scope the client goes first and
 * the server's destructor then joins its threads. Where one connection carries several requests,
 * the earlier response is finished before the next request goes out.
 */
#include "transport/http_connection.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "transport/loopback_server.hpp"

namespace tev {
namespace {

using tevtest::LoopbackServer;
using tevtest::Peer;
using tevtest::RecordingServer;

// Matches a whole header line by its CRLF on both sides, so "Content-Length: 5" is not found
// inside "Content-Length: 50". The first header is found too, because the request line before it
// ends in CRLF. The comparison is case-sensitive.
bool has_header(const std::string& req, const std::string& line) {
    return req.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Without a body, PUT, POST and PATCH must still announce a length of 0, even with the method in
// lower case, while GET, HEAD and DELETE must send no framing header at all.
TEST(HttpConnection, ContentLengthRules) {
    struct Case {
        const char* method;
        std::optional<std::string> body;
        const char* expect_header;  // null: no Content-Length and no Transfer-Encoding
    } cases[] = {
        {"PUT", std::nullopt, "Content-Length: 0"},
        {"POST", std::nullopt, "Content-Length: 0"},
        {"patch", std::nullopt, "Content-Length: 0"},
        {"GET", std::nullopt, nullptr},
        {"HEAD", std::nullopt, nullptr},
        {"DELETE", std::nullopt, nullptr},
        {"POST", std::string("hello"), "Content-Length: 5"},
    };
    RecordingServer srv;
    HttpConnection c("127.0.0.1", srv.server.port());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method);
        // No body at all and a body given as a string take different constructors; only the former
        // leaves the header choice to the method.
        HttpBody body = tc.body ? HttpBody(*tc.body) : HttpBody();
        c.request(tc.method, "/k", body);
        HttpResponse& r = c.getresponse();
        if (std::string(tc.method) != "HEAD") {
            EXPECT_EQ(r.read_all(), "ok");
        }
        std::string req = srv.last();
        if (tc.expect_header) {
            EXPECT_TRUE(has_header(req, tc.expect_header)) << req;
        } else {
            // A request without a body must not fall back to chunked framing either, so both
            // headers have to be missing.
            EXPECT_EQ(req.find("Content-Length"), std::string::npos) << req;
            EXPECT_EQ(req.find("Transfer-Encoding"), std::string::npos) << req;
        }
        if (tc.body) {
            // The body must be the very last bytes of the request, with nothing after it.
            EXPECT_EQ(req.substr(req.size() - tc.body->size()), *tc.body);
        }
        if (std::string(tc.method) == "HEAD") {
            // The answer's Content-Length counts for nothing: the next request still lines up.
            EXPECT_EQ(*r.length, 0u);
            EXPECT_TRUE(r.is_complete());
        }
    }
    // All seven requests must have travelled over one connection. A wrongly framed HEAD answer, or
    // a body left unread, would break this or shift a later answer.
    EXPECT_EQ(srv.server.accepted(), 1);
}

// A stream has no length known in advance, so it goes out chunked unless the caller supplies a
// Content-Length.
TEST(HttpConnection, StreamBodyIsChunkedAndCallerLengthIsNot) {
    RecordingServer srv;
    HttpConnection c("127.0.0.1", srv.server.port());
    // 70000 bytes need two chunks: 65536 is 10000 in hex, and the remaining 4464 is 1170.
    std::istringstream in(std::string(70000, 'x'));
    c.request("PUT", "/s", in);
    c.getresponse().read_all();
    std::string req = srv.last();
    EXPECT_TRUE(has_header(req, "Transfer-Encoding: chunked")) << req;
    EXPECT_NE(req.find("\r\n\r\n10000\r\n"), std::string::npos);  // 64 KiB blocks
    EXPECT_NE(req.find("\r\n1170\r\n"), std::string::npos);
    // The zero-size chunk and the blank line after it end the body; without them the server would
    // keep waiting for more chunks.
    EXPECT_EQ(req.substr(req.size() - 5), "0\r\n\r\n");

    std::istringstream in2("abc");
    c.request("PUT", "/s", in2, {{"Content-Length", "3"}});
    c.getresponse().read_all();
    // The body follows the blank line directly, with no chunk size in between, because the
    // caller's length switches chunking off.
    EXPECT_EQ(srv.last().substr(srv.last().size() - 7), "\r\n\r\nabc");
}

TEST(HttpConnection, ChunkFramingOfPieces) {
    RecordingServer srv;
    HttpConnection c("127.0.0.1", srv.server.port());
    std::string a(10, 'a'), b(300, 'b');
    // The empty piece in the middle must produce no chunk: a chunk of size 0 means the end of the
    // body, and b would then be cut off.
    std::vector<std::string_view> pieces{a, "", b};
    c.putrequest("PUT", "/p");
    c.putheader("Transfer-Encoding", "chunked");
    c.endheaders();
    // With putrequest and putheader the caller declares the chunked framing itself, and passing
    // true asks for the pieces to be framed to match.
    c.wrapper_send_body(pieces, true);
    c.getresponse().read_all();
    std::string req = srv.last();
    std::string body = req.substr(req.find("\r\n\r\n") + 4);
    // Sizes are upper-case hex without padding: 10 becomes A and 300 becomes 12C.
    EXPECT_EQ(body, "A\r\n" + a + "\r\n12C\r\n" + b + "\r\n0\r\n\r\n");
}

TEST(HttpConnection, AutomaticHeadersAndCallerOverrides) {
    RecordingServer srv;
    HttpConnection c("127.0.0.1", srv.server.port());
    // The automatic Host header includes the port, which the server picks afresh on each run.
    std::string host = "Host: 127.0.0.1:" + std::to_string(srv.server.port());
    c.request("GET", "/");
    c.getresponse().read_all();
    EXPECT_TRUE(has_header(srv.last(), host));
    EXPECT_TRUE(has_header(srv.last(), "Accept-Encoding: identity"));

    // Caller headers replace the automatic ones instead of adding to them. The lower-case
    // accept-encoding shows that the name is matched without regard to case.
    c.request("GET", "/", {}, {{"Host", "bucket.example"}, {"accept-encoding", "gzip"}});
    c.getresponse().read_all();
    std::string req = srv.last();
    EXPECT_EQ(req.find(host), std::string::npos);
    EXPECT_EQ(req.find("identity"), std::string::npos);
    EXPECT_TRUE(has_header(req, "Host: bucket.example"));

    // Absolute URIs (plain proxying) name their own host.
    c.request("GET", "http://bucket.example:8080/key");
    c.getresponse().read_all();
    EXPECT_TRUE(has_header(srv.last(), "Host: bucket.example:8080"));
    // Searching backwards from position 0 is a starts-with test: the request line must keep the
    // absolute URI as given.
    EXPECT_EQ(srv.last().rfind("GET http://bucket.example:8080/key HTTP/1.1\r\n", 0), 0u);
}

TEST(HttpConnection, RejectsHeaderAndUrlInjection) {
    RecordingServer srv;
    HttpConnection c("127.0.0.1", srv.server.port());
    c.putrequest("GET", "/");
    // A line break in a value would start a new header line, and a space is not allowed in a
    // header name. Both must throw at putheader, before the head is sent.
    EXPECT_THROW(c.putheader("x-amz-meta-a", "v\r\nInjected: 1"), HttpException);
    EXPECT_THROW(c.putheader("Bad Name", "v"), HttpException);
    // The first connection already has a request under way, so a fresh one is used to make the
    // target itself the reason for the exception.
    HttpConnection c2("127.0.0.1", srv.server.port());
    EXPECT_THROW(c2.putrequest("GET", "/a b HTTP/1.1\r\nX: y"), HttpException);
}

// The head has a fixed order: putrequest, then headers, then endheaders once. Ending it before it
// began, ending it twice or adding a header afterwards must throw CannotSendHeader.
TEST(HttpConnection, EndHeadOutOfOrder) {
    RecordingServer srv;
    HttpConnection c("127.0.0.1", srv.server.port());
    EXPECT_THROW(c.endheaders(), CannotSendHeader);
    c.putrequest("GET", "/");
    c.endheaders();
    EXPECT_THROW(c.endheaders(), CannotSendHeader);
    EXPECT_THROW(c.putheader("a", "b"), CannotSendHeader);
}

// Each body is read three bytes at a time, so that reads meet chunk borders and the end of the
// body at awkward places. The closes flag marks answers after which the connection cannot be used
// again.
TEST(HttpConnection, ResponsesReadInPieces) {
    struct Case {
        const char* name;
        std::string answer;
        std::string body;
        bool closes;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "hello world", false},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n "
         "\r\n5\r\nworld\r\n0\r\nX-T: "
         "1\r\n\r\n",
         "hello world", false},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nto the end", "to the end", true},
        {"junk length", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nto the end", "to the end", true},
        {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold", "old", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        LoopbackServer srv([&](Peer& p) {
            p.read_request();
            p.write(tc.answer);
            // Returning from the handler closes the socket, and that end of stream is what
            // delimits the two bodies with an unusable length.
            if (tc.closes) return;
            p.read_request();
            p.write("HTTP/1.1 204 No Content\r\n\r\n");
        });
        HttpConnection c("127.0.0.1", srv.port());
        c.request("GET", "/");
        HttpResponse& r = c.getresponse();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.reason, "OK");
        if (tc.closes) {
            // An HTTP/1.1 answer with length "-5" or "abc" must not report a positive length. The
            // HTTP/1.0 answer may keep its length of 3, since its version is not 11.
            EXPECT_FALSE(r.length.has_value() && *r.length > 0 && r.version == 11);
        }
        std::string got;
        // An empty piece is the only end signal; shorter pieces before it are fine.
        for (std::string piece; !(piece = r.read(3)).empty();) got += piece;
        EXPECT_EQ(got, tc.body);
        EXPECT_TRUE(r.is_complete());
        EXPECT_EQ(c.is_connected(), !tc.closes);
        if (!tc.closes) {
            // The second request proves that the first answer was consumed to its last byte,
            // including the trailer after the final chunk. Leftover bytes would be taken for the
            // next status line.
            c.request("GET", "/again");
            EXPECT_EQ(c.getresponse().status, 204);
            EXPECT_EQ(srv.accepted(), 1);
        }
    }
}

// Each case carries its own check, because the expected exception type differs and some cases look
// at the state afterwards.
TEST(HttpConnection, BrokenResponses) {
    struct Case {
        const char* name;
        std::string answer;
        std::function<void(HttpConnection&)> check;
    } cases[] = {
        {"http/2", "HTTP/2.0 200 OK\r\n\r\n",
         [](HttpConnection& c) {
             try {
                 c.getresponse();
                 ADD_FAILURE();
             } catch (const UnknownProtocol& e) {
                 // The exception hands over the version text exactly as the server sent it.
                 EXPECT_EQ(e.version, "HTTP/2.0");
             }
         }},
        {"garbage", "SSH-2.0-OpenSSH\r\n\r\n",
         [](HttpConnection& c) { EXPECT_THROW(c.getresponse(), BadStatusLine); }},
        {"nothing", "", [](HttpConnection& c) { EXPECT_THROW(c.getresponse(), BadStatusLine); }},
        {"endless folded header",
         [] {
             std::string a = "HTTP/1.1 200 OK\r\nX-Long: start\r\n";
             // Lines that start with a space continue the header before them, so this builds a
             // single value from 2000 lines of 103 bytes, about 206 kB. The head is properly
             // ended, so the exception cannot come from a cut-off stream.
             for (int i = 0; i < 2000; ++i) a += " " + std::string(100, 'x') + "\r\n";
             return a + "\r\n";
         }(),
         [](HttpConnection& c) { EXPECT_THROW(c.getresponse(), HttpException); }},
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         [](HttpConnection& c) {
             // The head is valid, so getresponse succeeds. Only reading the body finds that 3 of
             // the 10 promised bytes came before the close, and the connection must then be
             // dropped.
             HttpResponse& r = c.getresponse();
             EXPECT_THROW(r.read_all(), IncompleteRead);
             EXPECT_FALSE(c.is_connected());
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        LoopbackServer srv([&](Peer& p) {
            p.read_request();
            p.write(tc.answer);
        });
        HttpConnection c("127.0.0.1", srv.port());
        c.request("GET", "/");
        tc.check(c);
    }
}

TEST(HttpConnection, InterimContinueIsReturnedToTheCaller) {
    std::string got_body;
    LoopbackServer srv([&](Peer& p) {
        // Reads the head alone: read_request would wait for the six body bytes, which the client
        // holds back until it sees the 100.
        p.read_head();
        p.write("HTTP/1.1 100 Continue\r\n\r\n");
        got_body = p.read_exact(6);
        p.write("HTTP/1.1 200 OK\r\nETag: \"x\"\r\nContent-Length: 0\r\n\r\n");
    });
    HttpConnection c("127.0.0.1", srv.port());
    c.putrequest("PUT", "/obj");
    c.putheader("Content-Length", "6");
    c.putheader("Expect", "100-continue");
    c.endheaders();
    ASSERT_TRUE(c.wait_readable(5));
    HttpResponse& interim = c.getresponse();
    EXPECT_EQ(interim.status, 100);
    EXPECT_EQ(interim.read_all(), "");
    // The 100 uses up the response that was due, so asking again must fail until the caller puts
    // the state back.
    EXPECT_THROW(c.getresponse(), ResponseNotReady);
    // Moves the connection back to the state after the head was sent, so that the body can follow
    // and the final response can be fetched.
    c.set_state(HttpConnection::State::RequestSent);
    c.wrapper_send_body(std::string_view("abc"));
    // The body may go out in several calls; together they must add up to the announced 6 bytes.
    c.wrapper_send_body(std::string_view("def"));
    HttpResponse& final_response = c.getresponse();
    EXPECT_EQ(final_response.status, 200);
    EXPECT_EQ(final_response.getheader("etag"), "\"x\"");
    // The handler stores the body before it writes the 200, so it is filled in once the final
    // response has arrived.
    EXPECT_EQ(got_body, "abcdef");
}

// Interim answers that the request did not ask for are read past; the one it asked for is returned.
TEST(HttpConnection, UnaskedInterimAnswersAreSkipped) {
    const std::string interims =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
    const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        const char* name;
        bool expect;
    } cases[] = {{"plain GET", false}, {"expect-continue PUT", true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        LoopbackServer srv([&](Peer& p) {
            p.read_head();
            p.write(interims);
            // The server waits for the two body bytes before the final answer, while the 103 has
            // already been sent along with the 100.
            if (tc.expect) p.read_exact(2);
            p.write(final_answer);
        });
        HttpConnection c("127.0.0.1", srv.port());
        if (tc.expect) {
            c.putrequest("PUT", "/o");
            c.putheader("Content-Length", "2");
            c.putheader("Expect", "100-continue");
            c.endheaders();
            HttpResponse& interim = c.getresponse();
            EXPECT_EQ(interim.status, 100);
            // The Link header belongs to the 103 behind it and must not show up in the 100.
            EXPECT_TRUE(interim.headers.empty());
            c.set_state(HttpConnection::State::RequestSent);
            c.wrapper_send_body(std::string_view("hi"));
        } else {
            c.request("GET", "/");
        }
        HttpResponse& r = c.getresponse();
        EXPECT_EQ(r.status, 200);
        // The skipped 103 must leave no headers behind in the final response either.
        EXPECT_FALSE(r.getheader("link"));
        EXPECT_EQ(r.read_all(), "ok");
        EXPECT_TRUE(c.is_reusable());
    }
}

// Here request() handles the wait itself: a 100 releases the body, a 417 throws ExpectationFailed,
// and another final status is kept for getresponse with the body unsent.
TEST(HttpConnection, WholeRequestExpectContinue) {
    struct Case {
        const char* interim;
        int final_status;  // 0: ExpectationFailed
        bool body_sent;
    } cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\n", 200, true},
        {"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", 0, false},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied", 403, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.interim);
        std::string body;
        LoopbackServer srv([&](Peer& p) {
            p.read_head();
            p.write(tc.interim);
            // For 417 and 403 the handler ends without reading a body, so the string stays empty.
            if (tc.final_status != 200) return;
            body = p.read_exact(4);
            p.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        });
        HttpConnection c("127.0.0.1", srv.port());
        if (tc.final_status == 0) {
            EXPECT_THROW(c.request("PUT", "/o", "data", {{"Expect", "100-Continue"}}), ExpectationFailed);
            continue;
        }
        c.request("PUT", "/o", "data", {{"Expect", "100-Continue"}});
        HttpResponse& r = c.getresponse();
        EXPECT_EQ(r.status, tc.final_status);
        EXPECT_EQ(body, tc.body_sent ? "data" : "");
        // Only restricts the case where the body was held back: after the 403 the announced 4
        // bytes were never sent, so another request on this connection would be read as that body.
        EXPECT_FALSE(c.is_reusable() && !tc.body_sent);
    }
    HttpConnection c("127.0.0.1", 1);
    // Expecting a 100 makes no sense without a body to hold back, so the call must throw
    // HttpException; no server is set up for it.
    EXPECT_THROW(c.request("PUT", "/o", {}, {{"expect", "100-continue"}}), HttpException);
}

TEST(HttpConnection, ConnectionRefusedCarriesErrno) {
    int port;
    {
        // The server lives just long enough to obtain a port number. Its destructor closes the
        // listening socket, so connecting to that port is then refused.
        LoopbackServer srv([](Peer&) {});
        port = srv.port();
    }
    HttpConnection c("127.0.0.1", port);
    try {
        c.connect();
        FAIL() << "connected to a closed port";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECONNREFUSED);
    }
}

TEST(HttpConnection, ReadTimeOutCarriesErrno) {
    LoopbackServer srv([](Peer& p) {
        p.read_request();
        p.read_some(1);  // never answers; returns when the client gives up
    });
    // The time-out of 0.2 seconds is well below the 5 seconds after which the server's own read
    // gives up.
    HttpConnection c("127.0.0.1", srv.port(), nullptr, false, 0.2);
    c.request("GET", "/");
    try {
        c.getresponse();
        FAIL() << "no time-out";
    } catch (const SocketTimeout& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT);
    }
    // A late answer could be mistaken for the reply to a later request, so the connection must not
    // stay open after a time-out.
    EXPECT_FALSE(c.is_connected());
}

TEST(HttpConnection, WriteToClosedPeerCarriesErrno) {
    LoopbackServer srv([](Peer& p) {
        // Lingering for zero seconds makes close send a reset instead of an orderly end of stream.
        linger l{1, 0};  // close with a reset
        ::setsockopt(p.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    HttpConnection c("127.0.0.1", srv.port());
    std::string big(1 << 20, 'x');
    try {
        // The reset may already reach the end of connecting on a fast loopback.
        c.connect();
        // A reset also makes the socket readable, so this waits until it has arrived before
        // anything is written.
        ASSERT_TRUE(c.wait_readable(5));
        c.send(big);
        c.send(big);
        FAIL() << "write to a reset connection succeeded";
    } catch (const std::system_error& e) {
        // Which error appears depends on timing: the first call to meet the reset gets ECONNRESET,
        // and once that has been reported, later writes get EPIPE.
        EXPECT_TRUE(e.code().value() == ECONNRESET || e.code().value() == EPIPE) << e.what();
    }
}

}  // namespace
}  // namespace tev
