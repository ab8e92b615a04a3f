#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/body.hpp"
#include "transport/http_errors.hpp"
#include "transport/socket.hpp"

namespace tev {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A request body: none, bytes, a sequence of pieces, a stream, or a rewindable source
// (sent from its start on every sending), both in kBodyBlock blocks. Nothing is owned: the
// data must outlive the call.
struct HttpBody {
    enum class Kind { None, Bytes, Pieces, Stream, Source };
    Kind kind = Kind::None;
    std::string_view bytes;
    const std::vector<std::string_view>* pieces = nullptr;
    std::istream* stream = nullptr;
    BodySource* source = nullptr;

    HttpBody() = default;
    HttpBody(std::string_view b) : kind(Kind::Bytes), bytes(b) {}
    HttpBody(const std::string& b) : kind(Kind::Bytes), bytes(b) {}
    HttpBody(const char* b) : kind(Kind::Bytes), bytes(b) {}
    HttpBody(const std::vector<std::string_view>& p) : kind(Kind::Pieces), pieces(&p) {}
    HttpBody(std::istream& s) : kind(Kind::Stream), stream(&s) {}
    HttpBody(BodySource& s) : kind(Kind::Source), source(&s) {}
    bool empty() const {
        return kind == Kind::None || (kind == Kind::Bytes && bytes.empty()) ||
               (kind == Kind::Pieces && pieces->empty()) || (kind == Kind::Source && source->size() == 0);
    }
};

class HttpConnection;

// The status line and headers of one response, and its body read on demand from the connection.
class HttpResponse {
  public:
    int status = 0;
    std::string reason;
    int version = 11;     // 10 for HTTP/1.0 and HTTP/0.9, 11 for other HTTP/1.x
    HttpHeaders headers;  // in the order received, names as sent
    bool chunked = false;
    std::optional<uint64_t> length;  // remaining body bytes, when known
    bool will_close = false;
    std::string method;  // of the request this answers

    // First header with this name (any case).
    std::optional<std::string> getheader(std::string_view name) const;
    const HttpHeaders& getheaders() const { return headers; }

    // Reads at most n body bytes into buf (possibly fewer); 0 once the body is complete. A body cut short
    // throws IncompleteRead; socket failures propagate.
    size_t read_into(char* buf, size_t n);
    // Reads n body bytes, fewer only at the end of the body.
    std::string read(size_t n);
    // Streams the rest of the body into the sink in kBodyBlock pieces; returns the bytes written.
    uint64_t read_to(BodySink& sink);
    // Reads the rest of the body into memory (small internal answers; use read_to for anything large).
    std::string read_all();
    // True once the whole body has been read.
    bool is_complete() const { return complete_; }

  private:
    friend class HttpConnection;
    void finish();
    size_t read_chunked(char* buf, size_t n);

    HttpConnection* conn_ = nullptr;
    bool complete_ = false;
    uint64_t chunk_left_ = 0;  // bytes left in the current chunk
    bool in_chunk_ = false;
};

// One HTTP/1.1 client connection with stepwise requests and interim answers returned to the caller.
// A single thread uses it at a time.
class HttpConnection {
  public:
    enum class State { Idle, RequestStarted, RequestSent };

    // host is the server to connect to (for a proxy: the proxy), port its port; ctx non-null makes it a
    // TLS connection, and check_hostname lets the TLS library check the certificate against the host.
    HttpConnection(std::string host, int port, SSL_CTX* ctx = nullptr, bool check_hostname = false,
                   double timeout_seconds = 300.0);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Opens a CONNECT tunnel to host:port through the server given at construction; call before connect.
    void set_tunnel(const std::string& host, int port);
    // Connects (and tunnels, and handshakes); requests connect on their own when needed.
    void connect();
    void close();

    // Whole request: automatic Host and Accept-Encoding, Content-Length rules, expect-continue handling.
    // The response is then read with getresponse().
    void request(const std::string& method, const std::string& url, const HttpBody& body = {},
                 const HttpHeaders& headers = {});

    // Stepwise request. The automatic Host and Accept-Encoding headers are added at end of head unless
    // the caller put its own (or asked to skip them).
    void putrequest(const std::string& method, const std::string& url, bool skip_host = false,
                    bool skip_accept_encoding = false);
    void putheader(const std::string& name, const std::string& value);
    // Sends the head in one write; a body, if given, follows as in wrapper_send_body.
    void endheaders(const HttpBody& body = {}, bool encode_chunked = false);
    // Writes one body piece (or a whole stream) after the head; with encode_chunked each piece is framed
    // and the last-chunk marker follows.
    void wrapper_send_body(const HttpBody& body, bool encode_chunked = false);
    // Writes raw bytes.
    void send(std::string_view data);

    // Reads the status line and headers of the next response. The 100 Continue an expect-continue
    // request asked for is returned; other 1xx answers are skipped. The response stays owned by the
    // connection until the next request.
    HttpResponse& getresponse();

    State state() const { return state_; }
    // The upload code puts the connection back into RequestSent after consuming a 100 answer.
    void set_state(State s) { state_ = s; }

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    bool is_tls() const { return ctx_ != nullptr; }
    int http_version() const { return 11; }
    Socket& sock() { return sock_; }
    bool is_connected() const { return sock_.is_open(); }
    // Connected, no request in progress and the last response read to its end: safe to reuse.
    bool is_reusable() const {
        return sock_.is_open() && state_ == State::Idle && !response_pending_ &&
               (!response_ || response_->is_complete());
    }
    // True when a response can be read without blocking, waiting at most the given seconds.
    bool wait_readable(double seconds);
    X509Ptr peer_certificate() const { return sock_.peer_certificate(); }

  private:
    friend class HttpResponse;
    void read_response_head(HttpResponse& r);
    void send_body(const HttpBody& body, bool encode_chunked);
    void write_piece(std::string_view piece, bool encode_chunked);
    std::string host_header_value(const std::string& url) const;
    // A kBodyBlock scratch buffer for streamed bodies, allocated on first use.
    char* block();

    std::string host_;
    int port_;
    SSL_CTX* ctx_;
    bool check_hostname_;
    std::string tunnel_host_;
    int tunnel_port_ = 0;
    Socket sock_;
    State state_ = State::Idle;
    std::string method_;
    std::string head_;  // buffered request line and header lines
    std::string url_;
    bool has_host_ = false, has_accept_encoding_ = false;
    bool skip_host_ = false, skip_accept_encoding_ = false;
    bool interim_wanted_ = false;  // the request expects a 100 Continue, which getresponse returns
    std::unique_ptr<HttpResponse> response_;
    bool response_pending_ = false;  // a response already read by request() awaits getresponse()
    std::unique_ptr<char[]> block_;
};

}  // namespace tev
