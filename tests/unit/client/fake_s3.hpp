/*
 * Answers upload requests by looking at the method and query of each one, and keeps them for the
 * test to examine afterwards. For every request on a connection, serve() splits the raw text,
 * records it under the mutex, lets answer() choose the reply and writes it. Tests steer the
 * replies through the public fields, which are read without the lock and so should be set before
 * the client starts. The query methods work on a copy of the recorded list.
 */
#pragma once

// A loopback stand-in for the storage service's upload answers: single PUTs, multipart initiation, parts,
// part copies, listings of uploads and parts, and completion. Keeps every request.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.hpp"
#include "config/config.hpp"
#include "signing/digest.hpp"
#include "transport/loopback_server.hpp"

namespace tev::clienttest {

// Upload settings the tests start from: no meter, no expect-continue, 1 MiB parts, one thread, no resume.
inline void configure_for_uploads(Config& cfg) {
    // Overwrites these fields, so a test that wants several threads or a resumed upload sets them
    // after this call.
    cfg.progress_meter = false;
    cfg.use_http_expect = false;
    cfg.multipart_chunk_size_mb = 1;
    cfg.multipart_copy_chunk_size_mb = 1;
    cfg.multipart_concurrent_threads = 1;
    cfg.concurrent_threads = 1;
    cfg.put_continue = false;
    cfg.upload_id = "";
}

// Bytes that differ from part to part, so a part sent twice or out of place shows.
inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    // 1 MiB is a multiple of 256, so i * 7 alone would make all parts equal. The i / 4099 term
    // breaks this: part 1 starts with byte 0, part 2 with 255.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
    return s;
}

struct SeenRequest {
    std::string method;
    std::string target;  // path and query
    std::string head;
    std::string body;
    bool has(const std::string& text) const { return target.find(text) != std::string::npos; }
};

class FakeS3 {
  public:
    FakeS3() : server_([this](tevtest::Peer& peer) { serve(peer); }) {}
    int port() const { return server_.port(); }

    std::vector<SeenRequest> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Includes part copies and refused parts, in the order recorded; a part sent twice is listed
    // twice.
    std::vector<SeenRequest> part_puts() {
        std::vector<SeenRequest> out;
        for (const auto& r : requests())
            if (r.method == "PUT" && r.has("partNumber=")) out.push_back(r);
        return out;
    }
    std::vector<SeenRequest> aborts() {
        std::vector<SeenRequest> out;
        for (const auto& r : requests())
            if (r.method == "DELETE" && r.has("uploadId=")) out.push_back(r);
        return out;
    }
    std::string completion_body() {
        for (const auto& r : requests())
            if (r.method == "POST" && r.has("uploadId=")) return r.body;
        return "";
    }

    std::string uploads_listing = "<ListMultipartUploadsResult></ListMultipartUploadsResult>";
    std::string parts_listing = "<ListPartsResult></ListPartsResult>";
    std::set<int> failing_parts;              // answered with a final error
    std::chrono::milliseconds part_delay{0};  // before answering a part
    // Also counts refused and overridden parts, and goes up just before the answer is written.
    std::atomic<int> parts_answered{0};
    // Called with the request before it is answered; may return a whole answer of its own.
    std::function<std::string(const SeenRequest&)> override_answer;

  private:
    // Has no "Connection: close", so the client may reuse the connection and relies on
    // Content-Length to find the end of the body. `extra` must bring its own CRLF.
    static std::string reply(int status, const std::string& body, const std::string& extra = "") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n" + extra + "\r\n" + body;
    }

    std::string answer(const SeenRequest& r) {
        // Runs without the mutex held and after the request was recorded, so the hook may call
        // requests() and will find this request there. An empty string falls through to the
        // standard answers.
        if (override_answer) {
            std::string own = override_answer(r);
            if (!own.empty()) return own;
        }
        if (r.method == "HEAD") return reply(404, "");
        if (r.method == "POST" && r.has("?uploads"))
            return reply(
                200,
                "<InitiateMultipartUploadResult><UploadId>UP1</UploadId></InitiateMultipartUploadResult>");
        if (r.method == "GET" && r.has("uploads")) return reply(200, uploads_listing);
        if (r.method == "GET" && r.has("uploadId=")) return reply(200, parts_listing);
        if (r.method == "DELETE" && r.has("uploadId=")) return reply(204, "");
        if (r.method == "POST" && r.has("uploadId="))
            return reply(
                200, "<CompleteMultipartUploadResult><ETag>\"abc-3\"</ETag></CompleteMultipartUploadResult>");
        if (r.method == "PUT") {
            size_t at = r.target.find("partNumber=");
            if (at != std::string::npos) {
                // The 11 skips "partNumber=", and atoi stops at the first non-digit:
                // "partNumber=3&uploadId=UP1" gives 3.
                int part = std::atoi(r.target.c_str() + at + 11);
                if (part_delay.count()) std::this_thread::sleep_for(part_delay);
                if (failing_parts.count(part))
                    return reply(400, "<Error><Code>InvalidPart</Code><Message>no</Message></Error>");
                // A copied part has no body to hash, so it gets a tag made from its number, such
                // as "c3".
                if (to_lower(r.head).find("x-amz-copy-source:") != std::string::npos)
                    return reply(200, "<CopyPartResult><ETag>\"c" + std::to_string(part) +
                                          "\"</ETag></CopyPartResult>");
            }
            // Reached by single PUTs and uploaded parts alike; the tag is the MD5 of the bytes
            // received.
            return reply(200, "", "ETag: \"" + md5_hex(r.body) + "\"\r\n");
        }
        return reply(400, "<Error><Code>Unexpected</Code></Error>");
    }

    void serve(tevtest::Peer& peer) {
        for (;;) {
            std::string raw = peer.read_request();
            // An empty read means that no further request came, which ends the loop.
            if (raw.empty()) return;
            SeenRequest r;
            size_t head_end = raw.find("\r\n\r\n");
            r.head = raw.substr(0, head_end + 4);
            r.body = raw.substr(head_end + 4);
            size_t sp1 = raw.find(' '), sp2 = raw.find(' ', sp1 + 1);
            r.method = raw.substr(0, sp1);
            r.target = raw.substr(sp1 + 1, sp2 - sp1 - 1);
            {
                // The lock covers only the recording, so a delayed part does not block other
                // threads that record or read requests.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(r);
            }
            std::string a = answer(r);
            if (r.has("partNumber=")) ++parts_answered;
            if (!peer.write(a)) return;
        }
    }

    std::mutex mutex_;
    std::vector<SeenRequest> requests_;
    // Declared last, so it is built after the mutex and list that serve() uses and destroyed
    // before them.
    tevtest::LoopbackServer server_;
};

}  // namespace tev::clienttest
