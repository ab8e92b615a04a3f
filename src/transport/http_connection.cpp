/*
 * Speaks the client side of HTTP/1.x over one socket, optionally through a CONNECT tunnel and TLS.
 * A request moves the connection from Idle to RequestStarted, where header lines gather in a
 * buffer, then to RequestSent once the head goes out; reading the response head brings it back to
 * Idle. The body is then pulled on demand by the response object, which reads from the
 * connection's socket and uses its scratch block. The body must be read to its end before the next
 * request, since leftover bytes would be taken for the next status line.
 */
#include "transport/http_connection.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/endpoint.hpp"
#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

// Lines are read with a limit one higher than this, so a line of 65537 bytes shows itself as too
// long while one of exactly 65536 passes.
constexpr size_t kMaxLine = 65536;
constexpr size_t kMaxHeaders = 100;
constexpr size_t kMaxInterim = 100;

// A non-negative decimal length; anything else gives none.
std::optional<uint64_t> parse_length(std::string_view text) {
    return parse_uint64(trim(text));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// HttpResponse

std::optional<std::string> HttpResponse::getheader(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Runs once per response, later calls return at once. When the response is not to be followed by
// another, the socket is closed here, so is_reusable() turns false as soon as the body ends.
void HttpResponse::finish() {
    if (complete_) return;
    complete_ = true;
    if (will_close && conn_) conn_->close();
}

// Needs n > 0 and a connection. in_chunk_ and chunk_left_ carry the position between calls, so a
// chunk may be read in several portions; a return of 0 happens just at the zero-size chunk, after
// finish().
size_t HttpResponse::read_chunked(char* buf, size_t n) {
    Socket& s = conn_->sock_;
    if (!in_chunk_) {
        std::string line = s.read_line(kMaxLine + 1);
        if (line.empty() || line.back() != '\n') {
            conn_->close();
            throw IncompleteRead("chunked body ended early");
        }
        // Drops a chunk extension: "1A;name=x" leaves "1A", which is 26 bytes. Without a ';'
        // find() gives npos and the whole line is kept.
        std::string_view size_text = trim(std::string_view(line).substr(0, line.find(';')));
        uint64_t size = 0;
        // Fifteen hex digits are 60 bits, so an accepted size cannot overflow uint64_t.
        bool ok = !size_text.empty() && size_text.size() <= 15;
        for (char ch : size_text) {
            const int d = hex_value(ch);
            if (d < 0) ok = false;
            size = size * 16 + static_cast<uint64_t>(d < 0 ? 0 : d);
        }
        if (!ok) {
            conn_->close();
            throw IncompleteRead("malformed chunk size");
        }
        if (size == 0) {
            // Trailer section: skip lines up to the empty one.
            for (size_t i = 0; i <= kMaxHeaders; ++i) {
                std::string t = s.read_line(kMaxLine + 1);
                if (t.empty() || t == "\r\n" || t == "\n") break;
            }
            // Completion waits until the trailer has been consumed; otherwise its lines would
            // still be in the stream when the next response is read.
            finish();
            return 0;
        }
        chunk_left_ = size;
        in_chunk_ = true;
    }
    // Stops at the chunk's end so that the line break behind the data is not handed out as body.
    // With 10 bytes left and n = 4, full reads give 4, 4 and 2.
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, chunk_left_));
    size_t got = s.read_some(buf, want);
    if (got == 0) {
        conn_->close();
        throw IncompleteRead("chunked body ended early");
    }
    chunk_left_ -= got;
    // The line break is consumed together with the chunk's last bytes, so the next call starts
    // directly at a size line.
    if (chunk_left_ == 0) {
        std::string crlf = s.read_line(3);
        if (crlf != "\r\n" && crlf != "\n") {
            conn_->close();
            throw IncompleteRead("malformed chunk end");
        }
        in_chunk_ = false;
    }
    return got;
}

// Picks the framing in a fixed order: chunked, then a known length, then reading until the peer
// closes. A result of 0 means the end of the body only if n was above 0.
size_t HttpResponse::read_into(char* buf, size_t n) {
    if (complete_ || n == 0 || !conn_) return 0;
    if (chunked) {
        size_t got = 0;
        // A chunk boundary may give 0 with the body not yet complete only at the end marker.
        while (got == 0 && !complete_) got = read_chunked(buf, n);
        return got;
    }
    if (length) {
        if (*length == 0) {
            finish();
            return 0;
        }
        // Asking for more than the remaining length could swallow bytes that belong to the next
        // response on this connection.
        n = static_cast<size_t>(std::min<uint64_t>(n, *length));
        size_t got = conn_->sock_.read_some(buf, n);
        if (got == 0) {
            uint64_t missing = *length;
            conn_->close();
            throw IncompleteRead(sformat("IncompleteRead(%llu more expected)", (unsigned long long)missing));
        }
        *length -= got;
        // Finishing with the last byte, not on a further read, lets a caller who knows the length
        // stop there and still leave the connection ready for reuse.
        if (*length == 0) finish();
        return got;
    }
    // Neither chunks nor a length: the peer's close is the end marker, so a body cut short cannot
    // be told from a complete one here.
    size_t got = conn_->sock_.read_some(buf, n);
    if (got == 0) finish();
    return got;
}

// Allocates all n bytes up front, then loops because read_into may return less than asked; the
// string is cut to what arrived.
std::string HttpResponse::read(size_t n) {
    std::string out(n, '\0');
    size_t have = 0;
    while (have < n) {
        size_t got = read_into(out.data() + have, n - have);
        if (got == 0) break;
        have += got;
    }
    out.resize(have);
    return out;
}

uint64_t HttpResponse::read_to(BodySink& sink) {
    if (complete_ || !conn_) return 0;
    // The block is overwritten on each pass, so the sink has to consume the bytes before write()
    // returns. If it throws, the body stays incomplete and putrequest refuses the connection.
    char* buf = conn_->block();
    uint64_t total = 0;
    for (;;) {
        size_t got = read_into(buf, kBodyBlock);
        if (got == 0) return total;
        sink.write(buf, got);
        total += got;
    }
}

std::string HttpResponse::read_all() {
    MemorySink sink(SIZE_MAX);
    read_to(sink);
    return sink.take();
}

// ---------------------------------------------------------------------------------------------------
// HttpConnection

HttpConnection::HttpConnection(std::string host, int port, SSL_CTX* ctx, bool check_hostname,
                               double timeout_seconds)
    : host_(std::move(host)),
      port_(port),
      ctx_(ctx),
      check_hostname_(check_hostname),
      sock_(timeout_seconds) {}

HttpConnection::~HttpConnection() = default;

void HttpConnection::set_tunnel(const std::string& host, int port) {
    if (sock_.is_open()) throw std::logic_error("Can't set up tunnel for established connection");
    tunnel_host_ = host;
    tunnel_port_ = port;
}

// Leaves the tunnel target and the last response in place. A later request reconnects by the same
// route, but a response not read to its end still blocks putrequest.
void HttpConnection::close() {
    sock_.close();
    state_ = State::Idle;
}

// The order is fixed: TCP to the given host, CONNECT in plain text, then TLS with the far end. A
// failure in the last two closes the socket, because putrequest takes an open socket for a fully
// set up connection.
void HttpConnection::connect() {
    sock_.connect(idna_encode(host_), port_);
    try {
        if (!tunnel_host_.empty()) {
            std::string target =
                bracketed_host(idna_encode(tunnel_host_)) + ":" + std::to_string(tunnel_port_);
            sock_.write_all("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
            // A local response keeps the proxy's answer out of response_. Only its head is read,
            // as the bytes after it already belong to the tunnel.
            HttpResponse r;
            r.method = "CONNECT";
            read_response_head(r);
            if (r.status != 200) {
                throw HttpException(
                    sformat("Tunnel connection failed: %d %s", r.status, log_safe(r.reason).c_str()));
            }
        }
        if (ctx_) {
            // Inside a tunnel the handshake is with the far host, so its name is used and not the
            // proxy's. For proxy "p" on 3128 and target "h" on 443 with the host check on, the
            // session key becomes "p:3128>h:443|h|h".
            std::string server = idna_encode(tunnel_host_.empty() ? host_ : tunnel_host_);
            std::string verify = check_hostname_ ? server : std::string();
            // Sessions are resumed only with the same route, server name and host check.
            std::string session_key = host_ + ":" + std::to_string(port_) + ">" + tunnel_host_ + ":" +
                                      std::to_string(tunnel_port_) + "|" + server + "|" + verify;
            sock_.start_tls(ctx_, server, verify, session_key);
        }
    } catch (...) {
        sock_.close();
        throw;
    }
}

// One buffer serves both sending and receiving and is kept for the connection's life; its contents
// do not survive the next use.
char* HttpConnection::block() {
    // Not zero-filled: every use writes before it reads.
    if (!block_) block_ = std::make_unique_for_overwrite<char[]>(kBodyBlock);
    return block_.get();
}

bool HttpConnection::wait_readable(double seconds) {
    return sock_.wait_readable(seconds);
}

std::string HttpConnection::host_header_value(const std::string& url) const {
    // An absolute URL (plain HTTP through a proxy) names its own host; only the name is encoded.
    if (split_scheme(url).scheme != Scheme::None) {
        const EndpointParts target = split_endpoint(url);
        std::string value = bracketed_host(idna_encode(target.host));
        if (target.port) value += ":" + std::to_string(*target.port);
        return value;
    }
    // Names the far host when tunnelling. The scheme's default port is left out: TLS on 443 gives
    // "host", plain HTTP on 8080 gives "host:8080".
    bool tunnel = !tunnel_host_.empty();
    const std::string& host = tunnel ? tunnel_host_ : host_;
    int port = tunnel ? tunnel_port_ : port_;
    std::string value = bracketed_host(idna_encode(host));
    if (port != (is_tls() ? 443 : 80)) value += ":" + std::to_string(port);
    return value;
}

// Checks everything before touching the network, then connects if needed and buffers the request
// line; nothing of the request is sent yet. The state changes last, so a failed check or connect
// does not leave a request half started.
void HttpConnection::putrequest(const std::string& method, const std::string& url, bool skip_host,
                                bool skip_accept_encoding) {
    if (response_ && !response_->is_complete() && !response_pending_)
        throw CannotSendRequest("previous response not read completely");
    if (state_ != State::Idle) throw CannotSendRequest("Request-started");
    if (!is_http_token(method))
        throw HttpException(sformat("method can't contain control characters. %s", method.c_str()));
    // A space or line break would split the request line. The unsigned type matters: as signed
    // char, bytes from 0x80 up would be negative and fail the first test.
    for (unsigned char ch : url)
        if (ch <= 0x20 || ch == 0x7f) throw HttpException("URL can't contain control characters.");
    response_.reset();
    response_pending_ = false;
    if (!sock_.is_open()) connect();
    method_ = method;
    url_ = url.empty() ? "/" : url;
    head_ = method + " " + url_ + " HTTP/1.1\r\n";
    has_host_ = has_accept_encoding_ = false;
    interim_wanted_ = false;
    skip_host_ = skip_host;
    skip_accept_encoding_ = skip_accept_encoding;
    state_ = State::RequestStarted;
}

void HttpConnection::putheader(const std::string& name, const std::string& value) {
    if (state_ != State::RequestStarted) throw CannotSendHeader();
    if (!is_http_token(name)) throw HttpException(sformat("Invalid header name '%s'", name.c_str()));
    // A CR or LF in a value would let it add headers of its own.
    for (char ch : value)
        if (ch == '\r' || ch == '\n' || ch == '\0')
            throw HttpException(sformat("Invalid header value for '%s'", name.c_str()));
    // These flags steer later steps: the first two keep endheaders from adding its own copy, the
    // third makes getresponse return a 100 instead of skipping it.
    std::string lname = to_lower(name);
    if (lname == "host") has_host_ = true;
    if (lname == "accept-encoding") has_accept_encoding_ = true;
    if (lname == "expect" && to_lower(value).find("100-continue") != std::string::npos)
        interim_wanted_ = true;
    head_ += name + ": " + value + "\r\n";
}

void HttpConnection::endheaders(const HttpBody& body, bool encode_chunked) {
    if (state_ != State::RequestStarted) throw CannotSendHeader();
    // Set before writing, so after a failed write the connection refuses a new request until
    // close() resets it.
    state_ = State::RequestSent;
    std::string automatic;
    if (!has_host_ && !skip_host_) automatic += "Host: " + host_header_value(url_) + "\r\n";
    if (!has_accept_encoding_ && !skip_accept_encoding_) automatic += "Accept-Encoding: identity\r\n";
    // Puts the automatic headers right behind the request line, ahead of the caller's. For "GET /
    // HTTP/1.1" the line break is at 14 and the insertion at 16. The search cannot miss or stop
    // early, as putrequest wrote the line and rejected control characters in it.
    size_t line_end = head_.find("\r\n") + 2;
    head_.insert(line_end, automatic);
    head_ += "\r\n";
    std::string head;
    head.swap(head_);
    sock_.write_all(head);
    if (body.kind != HttpBody::Kind::None) send_body(body, encode_chunked);
}

void HttpConnection::send(std::string_view data) {
    if (!sock_.is_open()) connect();
    sock_.write_all(data);
}

void HttpConnection::write_piece(std::string_view piece, bool encode_chunked) {
    // Framed as a chunk, an empty piece would have size 0 and end the body too soon.
    if (piece.empty()) return;
    if (!encode_chunked) {
        sock_.write_all(piece);
        return;
    }
    // Room for 16 hex digits, the line break and the terminating null. A piece of 26 bytes goes
    // out as "1A", line break, data, line break.
    char size_line[24];
    int len = std::snprintf(size_line, sizeof size_line, "%zX\r\n", piece.size());
    const std::string_view parts[] = {std::string_view(size_line, static_cast<size_t>(len)), piece, "\r\n"};
    sock_.write_all(parts, 3);
}

void HttpConnection::send_body(const HttpBody& body, bool encode_chunked) {
    encode_chunked = encode_chunked && http_version() == 11;
    switch (body.kind) {
        case HttpBody::Kind::None:
            break;
        case HttpBody::Kind::Bytes:
            write_piece(body.bytes, encode_chunked);
            break;
        case HttpBody::Kind::Pieces:
            for (std::string_view piece : *body.pieces) write_piece(piece, encode_chunked);
            break;
        case HttpBody::Kind::Stream: {
            char* buf = block();
            for (;;) {
                body.stream->read(buf, kBodyBlock);
                // The final short read sets the stream's fail state but still delivers bytes, so
                // gcount() is written out before the stream is tested. bad() then separates a read
                // error from the ordinary end.
                std::streamsize got = body.stream->gcount();
                if (got > 0) write_piece(std::string_view(buf, static_cast<size_t>(got)), encode_chunked);
                if (!*body.stream) {
                    if (body.stream->bad())
                        throw std::system_error(EIO, std::generic_category(), "read body");
                    break;
                }
            }
            break;
        }
        case HttpBody::Kind::Source: {
            char* buf = block();
            const uint64_t size = body.source->size();
            for (uint64_t offset = 0; offset < size;) {
                size_t want = static_cast<size_t>(std::min<uint64_t>(kBodyBlock, size - offset));
                size_t got = body.source->read_at(offset, buf, want);
                // The size may already have been sent as Content-Length, so stopping quietly would
                // leave the server waiting for the rest. Short but non-zero reads are fine: offset
                // advances by what came.
                if (got == 0) throw HttpException("request body ended before its announced size");
                write_piece(std::string_view(buf, got), encode_chunked);
                offset += got;
            }
            break;
        }
    }
    // Written once per call, even for a body of kind None, so a chunked body must be passed whole
    // in a single call.
    if (encode_chunked) sock_.write_all("0\r\n\r\n");
}

void HttpConnection::wrapper_send_body(const HttpBody& body, bool encode_chunked) {
    send_body(body, encode_chunked);
}

void HttpConnection::request(const std::string& method, const std::string& url, const HttpBody& body,
                             const HttpHeaders& headers) {
    // The headers are scanned ahead of time because putrequest must know whether to skip its
    // automatic ones, and the framing depends on what the caller supplies.
    bool has_host = false, has_ae = false, has_length = false, has_te = false, expect = false;
    for (const auto& [name, value] : headers) {
        std::string n = to_lower(name);
        has_host = has_host || n == "host";
        has_ae = has_ae || n == "accept-encoding";
        has_length = has_length || n == "content-length";
        has_te = has_te || n == "transfer-encoding";
        expect = expect || (n == "expect" && to_lower(value).find("100-continue") != std::string::npos);
    }
    if (expect && body.empty()) throw HttpException("A body is required when expecting 100-continue");

    putrequest(method, url, has_host, has_ae);
    bool encode_chunked = false;
    // If the caller sets either header, nothing is added and the body goes out unframed; with its
    // own "Transfer-Encoding: chunked" the caller must supply bytes that are already framed.
    if (!has_length && !has_te) {
        switch (body.kind) {
            case HttpBody::Kind::None: {
                std::string m = to_upper(method);
                if (m == "PATCH" || m == "POST" || m == "PUT") putheader("Content-Length", "0");
                break;
            }
            case HttpBody::Kind::Bytes:
                putheader("Content-Length", std::to_string(body.bytes.size()));
                break;
            case HttpBody::Kind::Source:
                putheader("Content-Length", std::to_string(body.source->size()));
                break;
            case HttpBody::Kind::Pieces:
            case HttpBody::Kind::Stream:
                putheader("Transfer-Encoding", "chunked");
                encode_chunked = true;
                break;
        }
    }
    for (const auto& [name, value] : headers) putheader(name, value);

    if (!expect) {
        endheaders(body, encode_chunked);
        return;
    }
    endheaders();
    HttpResponse& interim = getresponse();
    interim.read_all();
    // getresponse left the state at Idle; RequestSent is needed again so that the final answer can
    // be fetched.
    state_ = State::RequestSent;
    if (interim.status == 417) {
        close();
        throw ExpectationFailed();
    }
    if (interim.status == 100) {
        // Destroys the object that interim refers to, so interim must not be used from here on.
        response_.reset();
        send_body(body, encode_chunked);
        return;
    }
    // A final answer before the body: hand it to the next getresponse(); the unsent body leaves the
    // connection unusable.
    interim.will_close = true;
    response_pending_ = true;
}

// Replaces the previous response object, so references from an earlier call, including one to a
// 100 answer, become invalid.
HttpResponse& HttpConnection::getresponse() {
    if (response_pending_) {
        response_pending_ = false;
        state_ = State::Idle;
        if (sock_.is_open()) sock_.close();
        return *response_;
    }
    if (state_ != State::RequestSent || (response_ && !response_->is_complete()))
        throw ResponseNotReady(state_ == State::Idle ? "Idle" : "Request-started");
    response_ = std::make_unique<HttpResponse>();
    response_->conn_ = this;
    response_->method = method_;
    try {
        // With heads 103, 100, 200 and no expectation, the first two are skipped and 200 is
        // returned; with interim_wanted_ set, the loop stops at the 100 and the next call gets the
        // 200.
        for (size_t interim = 0;; ++interim) {
            // A server that only ever sends interim answers must not keep us reading forever.
            if (interim > kMaxInterim) throw HttpException("got more than 100 interim responses");
            read_response_head(*response_);
            // An interim answer nobody asked for (HTTP/1.1 servers may send 1xx at will): read on to the
            // next one. A 100 answers an expect-continue request once; 101 would switch protocols.
            int st = response_->status;
            if (st < 100 || st > 199 || st == 101 || (st == 100 && interim_wanted_)) break;
            log::debug(sformat("skipping interim response %d", st));
            // read_response_head appends to headers but overwrites the other fields, so only these
            // need clearing.
            response_->headers.clear();
        }
    } catch (...) {
        close();
        throw;
    }
    if (response_->status == 100) interim_wanted_ = false;
    state_ = State::Idle;
    // A response without a body completes here, so the connection is free for reuse, or closed if
    // will_close is set, without a read.
    if (response_->length && *response_->length == 0) response_->finish();
    return *response_;
}

// Expects empty headers and method already set, since the method decides whether a body follows.
// "HTTP/1.1 200 OK" splits at 8 into version and "200 OK", then at 3 into code and reason.
void HttpConnection::read_response_head(HttpResponse& r) {
    std::string line = sock_.read_line(kMaxLine + 1);
    if (line.size() > kMaxLine) throw HttpException("got more than 65536 bytes when reading status line");
    // Not even a line break arrived, as happens when the server has closed an idle connection.
    if (line.empty()) throw BadStatusLine("Remote end closed connection without response");
    std::string_view sv = trim(line);
    size_t sp1 = sv.find_first_of(" \t");
    std::string version(sv.substr(0, sp1));
    if (version.rfind("HTTP/", 0) != 0 || sp1 == std::string_view::npos) throw BadStatusLine(log_safe(sv));
    std::string_view rest = trim(sv.substr(sp1));
    size_t sp2 = rest.find_first_of(" \t");
    std::string_view code = rest.substr(0, sp2);
    r.reason = sp2 == std::string_view::npos ? "" : std::string(trim(rest.substr(sp2)));
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw BadStatusLine(log_safe(sv));
    r.status = static_cast<int>(*parse_int64(code));  // three digits, checked above
    if (r.status < 100) throw BadStatusLine(log_safe(sv));
    if (version == "HTTP/1.0" || version == "HTTP/0.9") {
        r.version = 10;
    } else if (version.rfind("HTTP/1.", 0) == 0) {
        r.version = 11;
    } else {
        throw UnknownProtocol(version);
    }

    for (;;) {
        std::string h = sock_.read_line(kMaxLine + 1);
        if (h.size() > kMaxLine) throw HttpException("got more than 65536 bytes when reading header line");
        if (h.empty() || h == "\r\n" || h == "\n") break;
        if ((h[0] == ' ' || h[0] == '\t') && !r.headers.empty()) {
            // Folded lines count against the same line limit, or a server could grow one header forever.
            std::string& value = r.headers.back().second;
            value += " " + std::string(trim(h));
            if (value.size() > kMaxLine)
                throw HttpException("got more than 65536 bytes when reading header line");
            continue;
        }
        if (r.headers.size() >= kMaxHeaders) throw HttpException("got more than 100 headers");
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        r.headers.emplace_back(std::string(trim(std::string_view(h).substr(0, colon))),
                               std::string(trim(std::string_view(h).substr(colon + 1))));
    }

    r.chunked = to_lower(r.getheader("transfer-encoding").value_or("")) == "chunked";
    std::string conn = to_lower(r.getheader("connection").value_or(""));
    // The defaults are opposite: HTTP/1.1 stays open unless told "close", while 1.0 closes unless
    // a header asks to keep the connection alive.
    if (r.version == 11) {
        r.will_close = conn.find("close") != std::string::npos;
    } else {
        r.will_close = !(r.getheader("keep-alive") || conn.find("keep-alive") != std::string::npos ||
                         to_lower(r.getheader("proxy-connection").value_or("")) == "keep-alive");
    }
    // Cleared because the same object is filled again after a skipped interim answer. Chunked
    // framing wins over a Content-Length sent beside it.
    r.length.reset();
    if (!r.chunked) {
        if (auto cl = r.getheader("content-length")) r.length = parse_length(*cl);
    }
    // These answers have no body even if a header announces one: a HEAD reply with Content-Length
    // 500 gets length 0, while the header itself stays readable.
    if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200) ||
        to_upper(r.method) == "HEAD")
        r.length = 0;
    // Without framing the body ends when the peer closes, so the connection cannot serve another
    // request.
    if (!r.will_close && !r.chunked && !r.length) r.will_close = true;
}

}  // namespace tev
