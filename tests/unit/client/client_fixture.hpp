#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "client/tevra.hpp"
#include "config/config.hpp"
#include "transport/conn_man.hpp"
#include "transport/loopback_server.hpp"

namespace tev::clienttest {

// A loopback HTTP server answering the n-th request with the n-th scripted answer ("" closes without
// one; after the script it repeats the last answer). Keeps every raw request.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<std::string> answers)
        : answers_(std::move(answers)), server_([this](tevtest::Peer& peer) { serve(peer); }) {}
    int port() const { return server_.port(); }
    // A new script, for answers that name the server's own address.
    void script(std::vector<std::string> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_ = std::move(answers);
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<std::string> request_lines() {
        std::vector<std::string> lines;
        for (const auto& r : requests()) lines.push_back(r.substr(0, r.find("\r\n")));
        return lines;
    }

  private:
    void serve(tevtest::Peer& peer) {
        std::string request = peer.read_request();
        std::string reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            if (!answers_.empty()) reply = answers_[std::min(requests_.size(), answers_.size()) - 1];
        }
        if (!reply.empty()) peer.write(reply);
    }

    std::vector<std::string> answers_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    tevtest::LoopbackServer server_;
};

inline std::string answer(int status, const std::string& reason, const std::string& body = "",
                          const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
}

// Fresh client state for every test: no learned hosts or regions, no pooled connections, retries without
// pauses, path-style addressing over plain HTTP; the configuration is restored afterwards.
class LoopbackClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TEVCLI_RETRY_PAUSE_UNIT", "0", 1);
        reset_client_state();
        saved_ = Config::instance();
        Config& cfg = Config::instance();
        cfg.access_key = "AKIDTEST";
        cfg.secret_key = "secret";
        cfg.use_https = false;
        cfg.proxy_host = "";
        cfg.signature_v2 = false;
        cfg.max_retries = 5;
        cfg.bucket_location = "us-east-1";
        cfg.host_bucket = "nobucket.test";  // path style for every bucket
    }
    void TearDown() override {
        Config::instance() = saved_;
        ::unsetenv("TEVCLI_RETRY_PAUSE_UNIT");
        reset_client_state();
    }
    void point_at(int port) { Config::instance().host_base = "127.0.0.1:" + std::to_string(port); }

  private:
    static void reset_client_state() {
        Tevra::forget_learned();
        ConnMan::clear();
    }
    Config saved_;
};

}  // namespace tev::clienttest
