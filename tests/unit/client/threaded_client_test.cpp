// One client shared by eight threads, as worker pools will use it: credentials renewed under their feet,
// a region discovered once for all of them, and the connection pool. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "config/config.hpp"
#include "config/credentials.hpp"
#include "signing/sigv2.hpp"

namespace tev {
namespace {

constexpr int kThreads = 8;

using clienttest::answer;

// Runs body(thread index) on kThreads threads at once.
template <typename Body>
void on_threads(Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { body(t); });
    for (auto& th : threads) th.join();
}

std::string header_of(const std::string& raw, const std::string& name) {
    const std::string marker = "\r\n" + name + ": ";
    const size_t at = raw.find(marker);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    return raw.substr(start, raw.find("\r\n", start) - start);
}

class ThreadedClientTest : public clienttest::LoopbackClientTest {};

TEST_F(ThreadedClientTest, EverySignatureUsesOneCredentialSnapshot) {
    // Every attempt finds the token expired, so refreshes race with signing all the time. Each answer of
    // the fake role source is a consistent triple with its own number.
    std::atomic<int> issued{0};
    set_role_fetcher([&](const RoleRequest&) {
        const std::string n = std::to_string(++issued);
        return RoleCredentials{"AK" + n, "SK" + n, "TOK" + n, std::chrono::system_clock::now(), std::nullopt};
    });
    ::setenv("AWS_ROLE_ARN", "arn:aws:iam::000000000000:role/test", 1);
    Config& cfg = Config::instance();
    cfg.signature_v2 = true;  // a deterministic signature that can be checked again below
    cfg.token_refresh_allowed = true;
    cfg.role_config();
    Tevra s3(cfg);

    std::atomic<int> mismatches{0};
    on_threads([&](int) {
        for (int i = 0; i < 300; ++i) {
            S3Request r =
                s3.create_request(Op::ObjectGet, RequestAddress::of(std::string("b"), std::string("k")));
            // A first attempt and its retry: each must carry a matching pair, even when others refreshed
            // in between.
            for (int attempt = 0; attempt < 2; ++attempt) {
                S3Request::Triplet t = s3.signed_for_attempt(r);
                const std::string auth = *t.headers.find("Authorization");
                const std::string ak = auth.substr(4, auth.find(':') - 4);
                const std::string n = ak.substr(2);
                if (*t.headers.find("x-amz-security-token") != "TOK" + n) ++mismatches;
                SortedDict<std::string> unsigned_headers = t.headers;
                unsigned_headers.erase("Authorization");
                const auto again = sign_request_v2("GET", "/b/k", {}, unsigned_headers, {ak, "SK" + n});
                if (again.at("Authorization") != auth) ++mismatches;
            }
        }
    });
    set_role_fetcher(nullptr);
    ::unsetenv("AWS_ROLE_ARN");
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(issued.load(), kThreads);  // the refreshes really ran between signatures
}

TEST_F(ThreadedClientTest, RegionIsDiscoveredOnceForAllThreads) {
    struct Case {
        const char* name;
        std::string location_answer;
        const char* signed_region;
    };
    const Case cases[] = {
        {"answered", answer(200, "OK", "<LocationConstraint>eu-west-3</LocationConstraint>"),
         "/eu-west-3/s3/"},
        {"refused", answer(403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>"), "/US/s3/"},
    };
    for (const auto& c : cases) {
        Tevra::forget_learned();
        std::atomic<int> location_queries{0};
        std::atomic<int> wrong_region{0};
        tevtest::LoopbackServer server([&](tevtest::Peer& peer) {
            const std::string raw = peer.read_request();
            if (raw.substr(0, raw.find("\r\n")).find("?location") != std::string::npos) {
                ++location_queries;
                // Slow enough that the other threads arrive while the lookup is in flight.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                peer.write(c.location_answer);
                return;
            }
            if (header_of(raw, "Authorization").find(c.signed_region) == std::string::npos) ++wrong_region;
            peer.write(
                answer(200, "OK", "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"));
        });
        Config& cfg = Config::instance();
        cfg.bucket_location = "US";
        point_at(server.port());
        Tevra s3(cfg);
        std::atomic<int> failures{0};
        on_threads([&](int) {
            for (int i = 0; i < 10; ++i) {
                S3Request r = s3.create_request(Op::BucketList, RequestAddress::of(std::string("photos")));
                if (s3.send_request(r).status != 200) ++failures;
            }
        });
        EXPECT_EQ(location_queries.load(), 1) << c.name;
        EXPECT_EQ(wrong_region.load(), 0) << c.name;
        EXPECT_EQ(failures.load(), 0) << c.name;
    }
}

TEST_F(ThreadedClientTest, WorkersShareThePoolWithoutLosingConnections) {
    tevtest::LoopbackServer server(tevtest::keep_alive_ok());
    Config& cfg = Config::instance();
    cfg.concurrent_threads = kThreads;
    point_at(server.port());
    Tevra s3(cfg);
    std::atomic<int> ok{0};
    on_threads([&](int) {
        for (int i = 0; i < 50; ++i) {
            S3Request r = s3.create_request(Op::ListAllBuckets, RequestAddress::of(std::nullopt));
            if (s3.send_request(r).data == "ok") ++ok;
        }
    });
    EXPECT_EQ(ok.load(), kThreads * 50);
    // Each worker keeps reusing its own connection.
    EXPECT_LE(server.accepted(), kThreads * 2);
}

}  // namespace
}  // namespace tev
