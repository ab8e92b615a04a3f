// put and get with several transfers at once, against a loopback service: every object goes across
// once with the right bytes. The test command also runs these under ThreadSanitizer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "client/client_fixture.hpp"
#include "client/fake_s3.hpp"
#include "common/exit_codes.hpp"
#include "config/config.hpp"
#include "signing/digest.hpp"

namespace fs = std::filesystem;

namespace tev {
namespace {

constexpr int kFiles = 24;

std::string contents(int i) {
    return clienttest::pattern(100 + 37 * static_cast<size_t>(i)) + std::to_string(i);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TransferWorkersTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        LoopbackClientTest::SetUp();
        Config& cfg = Config::instance();
        clienttest::configure_for_uploads(cfg);
        cfg.concurrent_threads = 4;
        cfg.recursive = true;
        cfg.stop_on_error = false;
        cfg.dry_run = false;
        cfg.encrypt = false;
        cfg.stats = false;
        point_at(server_.port());
        std::string templ = (fs::temp_directory_path() / "transfer-workers-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        LoopbackClientTest::TearDown();
    }

    clienttest::FakeS3 server_;
    fs::path dir_;
};

TEST_F(TransferWorkersTest, PutSendsEveryFileOnce) {
    const fs::path src = dir_ / "src";
    fs::create_directories(src);
    for (int i = 0; i < kFiles; ++i) std::ofstream(src / ("f" + std::to_string(i))) << contents(i);

    std::vector<std::string> args = {src.string() + "/", "tevra://b/p/"};
    EXPECT_EQ(cmd_object_put(args), EX_OK);

    std::map<std::string, std::string> bodies;
    for (const auto& r : server_.requests()) {
        if (r.method != "PUT") continue;
        EXPECT_TRUE(bodies.emplace(r.target, r.body).second) << "sent twice: " << r.target;
    }
    ASSERT_EQ(bodies.size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(bodies["/b/p/f" + std::to_string(i)], contents(i)) << i;
}

TEST_F(TransferWorkersTest, GetWritesEveryObjectOnce) {
    auto reply = [](const std::string& body, const std::string& extra) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" +
               body;
    };
    std::string listing =
        "<ListBucketResult><Name>b</Name><Prefix>p/</Prefix><IsTruncated>false</IsTruncated>";
    for (int i = 0; i < kFiles; ++i)
        listing += "<Contents><Key>p/f" + std::to_string(i) +
                   "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><ETag>\"" +
                   md5_hex(contents(i)) + "\"</ETag><Size>" + std::to_string(contents(i).size()) +
                   "</Size></Contents>";
    listing += "</ListBucketResult>";
    server_.override_answer = [&](const clienttest::SeenRequest& r) -> std::string {
        if (r.method != "GET") return "";
        if (r.target.rfind("/b/p/f", 0) == 0) {
            const std::string body = contents(std::stoi(r.target.substr(6)));
            return reply(
                body, "ETag: \"" + md5_hex(body) + "\"\r\nLast-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n");
        }
        if (r.has("prefix=")) return reply(listing, "Content-Type: application/xml\r\n");
        return "";
    };
    const fs::path dest = dir_ / "dest";
    fs::create_directories(dest);

    std::vector<std::string> args = {"tevra://b/p/", dest.string() + "/"};
    EXPECT_EQ(cmd_object_get(args), EX_OK);

    std::map<std::string, int> fetched;
    for (const auto& r : server_.requests())
        if (r.method == "GET" && r.target.rfind("/b/p/f", 0) == 0) ++fetched[r.target];
    EXPECT_EQ(fetched.size(), static_cast<size_t>(kFiles));
    for (const auto& [target, n] : fetched) EXPECT_EQ(n, 1) << target;
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read_file(dest / ("f" + std::to_string(i))), contents(i)) << i;
}

}  // namespace
}  // namespace tev
