#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "config/config.hpp"
#include "transport/conn_man.hpp"

namespace tev {
namespace {

// A loopback HTTP server answering each request with the next scripted answer ("" closes without one).
class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> request_lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    void serve() {
        for (size_t i = 0; i < answers_.size() && !stop_; ++i) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char ch;
            while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(head.substr(0, head.find("\r\n")));
            }
            const std::string& a = answers_[i];
            if (!a.empty()) {
                ssize_t n = ::write(c, a.data(), a.size());
                (void)n;
            }
            ::close(c);
        }
    }

    std::vector<std::string> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string answer(int status, const std::string& reason, const std::string& body = "",
                   const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
}

std::string error_doc(const std::string& code, const std::string& extra = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message></Message>" +
           extra + "</Error>";
}

const std::string kOk = answer(200, "OK", "<ListAllMyBucketsResult/>");

class SendRequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TEVCLI_RETRY_PAUSE_UNIT", "0", 1);
        Tevra::region_map().clear();
        Tevra::redir_map().clear();
        ConnMan::clear();
        Config& cfg = Config::instance();
        cfg.access_key = "AKIDTEST";
        cfg.secret_key = "secret";
        cfg.use_https = false;
        cfg.proxy_host = "";
        cfg.signature_v2 = false;
        cfg.max_retries = 5;
        cfg.bucket_location = "us-east-1";
        cfg.host_bucket = "nobucket.test";
    }
    void TearDown() override {
        ::unsetenv("TEVCLI_RETRY_PAUSE_UNIT");
        Tevra::region_map().clear();
        Tevra::redir_map().clear();
        ConnMan::clear();
    }
    Response send(ScriptedServer& server, Tevra& s3, const std::string& bucket = "") {
        Config::instance().host_base = "127.0.0.1:" + std::to_string(server.port());
        S3Request r = s3.create_request(bucket.empty() ? "LIST_ALL_BUCKETS" : "BUCKET_LIST",
                                        RequestAddress::of(bucket));
        return s3.send_request(r);
    }
};

TEST_F(SendRequestTest, RetryableStatusesAreRetried) {
    for (const std::string& failure :
         {answer(503, "Service Unavailable"), answer(500, "Internal Server Error"),
          answer(429, "Too Many Requests"), answer(400, "Bad Request", error_doc("RequestTimeout")),
          std::string()}) {
        ScriptedServer server({failure, kOk});
        Tevra s3(Config::instance());
        EXPECT_EQ(send(server, s3).status, 200);
        EXPECT_EQ(server.request_lines().size(), 2u);
    }
}

TEST_F(SendRequestTest, FinalErrorsAreNotRetried) {
    for (int status : {501, 404, 405, 409}) {
        ScriptedServer server({answer(status, "No", error_doc("Nope")), kOk});
        Tevra s3(Config::instance());
        try {
            send(server, s3);
            FAIL() << status;
        } catch (const S3Error& e) {
            EXPECT_EQ(e.status, status);
            EXPECT_EQ(e.code, "Nope");
        }
        EXPECT_EQ(server.request_lines().size(), 1u) << status;
    }
}

TEST_F(SendRequestTest, RetriesRunOut) {
    Config::instance().max_retries = 2;
    {
        ScriptedServer server({answer(503, "Service Unavailable"), answer(503, "Service Unavailable"),
                               answer(503, "Service Unavailable")});
        Tevra s3(Config::instance());
        EXPECT_THROW(send(server, s3), S3Error);
        EXPECT_EQ(server.request_lines().size(), 3u);
    }
    {
        ScriptedServer server({"", "", ""});
        Tevra s3(Config::instance());
        try {
            send(server, s3);
            FAIL();
        } catch (const S3RequestError& e) {
            EXPECT_STREQ(e.what(), "Request failed for: /");
        }
    }
}

TEST_F(SendRequestTest, RefusedConnectionIsNotRetried) {
    int port;
    {
        ScriptedServer probe({});
        port = probe.port();
    }
    Config::instance().host_base = "127.0.0.1:" + std::to_string(port);
    Tevra s3(Config::instance());
    S3Request r = s3.create_request("LIST_ALL_BUCKETS", RequestAddress::of(std::string()));
    try {
        s3.send_request(r);
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECONNREFUSED);
    }
}

TEST_F(SendRequestTest, BodylessBadRequestFallsBackToSignatureV2Once) {
    ScriptedServer server({answer(400, "Bad Request"), answer(400, "Bad Request")});
    Tevra s3(Config::instance());
    EXPECT_THROW(send(server, s3), S3Error);
    EXPECT_TRUE(s3.fallback_to_signature_v2);
    EXPECT_EQ(server.request_lines().size(), 2u);
}

TEST_F(SendRequestTest, RedirectTeachesTheHostAndRepeats) {
    ScriptedServer target(
        {answer(200, "OK", "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")});
    const std::string host = "127.0.0.1:" + std::to_string(target.port());
    ScriptedServer server(
        {answer(301, "Moved Permanently",
                error_doc("PermanentRedirect", "<Bucket>photos</Bucket><Endpoint>" + host + "</Endpoint>"),
                "x-amz-bucket-region: eu-west-3\r\n")});
    Tevra s3(Config::instance());
    EXPECT_EQ(send(server, s3, "photos").status, 200);
    EXPECT_EQ(Tevra::redir_map().get("photos"), host);
    EXPECT_EQ(Tevra::region_map().get("photos"), "eu-west-3");
    EXPECT_EQ(target.request_lines().at(0).rfind("GET /photos/", 0), 0u);
}

TEST_F(SendRequestTest, RegionDiscoveryAsksOnceEvenWhenTheServiceNamesUS) {
    // A redirect that teaches the region "US" must not make the location query ask for itself.
    ScriptedServer target(
        {answer(200, "OK", "<LocationConstraint>eu-west-3</LocationConstraint>"),
         answer(200, "OK", "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")});
    const std::string host = "127.0.0.1:" + std::to_string(target.port());
    ScriptedServer server(
        {answer(301, "Moved Permanently",
                error_doc("PermanentRedirect", "<Bucket>photos</Bucket><Endpoint>" + host + "</Endpoint>"),
                "x-amz-bucket-region: US\r\n")});
    Tevra s3(Config::instance());
    EXPECT_EQ(send(server, s3, "photos").status, 200);
    EXPECT_EQ(Tevra::region_map().get("photos"), "eu-west-3");
    const auto lines = target.request_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("GET /photos/?location ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("GET /photos/ ", 0), 0u) << lines[1];
}

TEST_F(SendRequestTest, AttributeHeaderIsParsedAndAMalformedOneRetried) {
    ScriptedServer server({answer(200, "OK", "", "x-amz-meta-tevcli-attrs: md5/oops\r\n"),
                           answer(200, "OK", "", "x-amz-meta-tevcli-attrs: md5:abc/mode:420\r\n")});
    Tevra s3(Config::instance());
    Response r = send(server, s3);
    ASSERT_TRUE(r.attrs);
    EXPECT_EQ(*r.attrs, (std::map<std::string, std::string>{{"md5", "abc"}, {"mode", "420"}}));
    EXPECT_EQ(server.request_lines().size(), 2u);
}

}  // namespace
}  // namespace tev
