// The local write step of get and sync down against a loopback server: what the target holds after a
// whole answer and after one cut mid-body, written in place or through a temporary file.

#include "transfer/local_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "config/config.hpp"
#include "signing/digest.hpp"
#include "temp_dir.hpp"

namespace tev {
namespace {

const std::string& object() {
    static const std::string content = [] {
        std::string s(200 * 1024 + 17, '\0');
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
        return s;
    }();
    return content;
}

constexpr const char* kLastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
constexpr time_t kLastModifiedUnix = 1796119200;

// The answer to a GET from byte `from` on; a cut answer loses the second half of its body with the
// connection.
std::string answer_from(size_t from, bool cut) {
    const std::string& body = object();
    std::string headers = "ETag: \"" + md5_hex(body) + "\"\r\nLast-Modified: " + kLastModified + "\r\n";
    std::string whole;
    if (from == 0) {
        whole = clienttest::answer(200, "OK", body, headers);
    } else {
        headers += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                   "/" + std::to_string(body.size()) + "\r\n";
        whole = clienttest::answer(206, "Partial Content", body.substr(from), headers);
    }
    if (cut) whole.resize(whole.size() - (body.size() - from) / 2);
    return whole;
}

class LocalDownloadTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        LoopbackClientTest::SetUp();
        Config& cfg = Config::instance();
        cfg.progress_meter = false;
        cfg.max_retries = 1;
        cfg.download_ranges = 1;  // one stream: the ranges have their own tests
    }
    static std::optional<std::string> read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static size_t entries(const std::string& dir) {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
        return n;
    }
};

TEST_F(LocalDownloadTest, TheTargetIsWholeOrNeverLooksFinished) {
    const std::string& body = object();
    const std::string old = "what the target held before";
    const std::string prefix = body.substr(0, 5000);
    struct Case {
        const char* name;
        LocalWrite policy;
        std::optional<std::string> before;  // the target's content before the run; none: not there
        bool cut;
        // What the target holds afterwards; none: not there. A failed resume keeps a prefix of the object
        // at least as long as the one it had.
        std::optional<std::string> after;
    };
    const std::vector<Case> cases = {
        {"in place, new file, whole", LocalWrite::kInPlace, std::nullopt, false, body},
        {"in place, new file, cut", LocalWrite::kInPlace, std::nullopt, true, std::nullopt},
        {"in place, resumed, whole", LocalWrite::kInPlace, prefix, false, body},
        {"in place, resumed, cut", LocalWrite::kInPlace, prefix, true, prefix},
        {"temporary, new file, whole", LocalWrite::kTemporary, std::nullopt, false, body},
        {"temporary, new file, cut", LocalWrite::kTemporary, std::nullopt, true, std::nullopt},
        {"temporary, replaced, whole", LocalWrite::kTemporary, old, false, body},
        {"temporary, replaced, cut", LocalWrite::kTemporary, old, true, old},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("local-download");
        const std::string path = dir.path() + "/sub/file";
        if (c.before) {
            std::filesystem::create_directories(dir.path() + "/sub");
            std::ofstream(path, std::ios::binary) << *c.before;
        }
        const bool resumed = c.policy == LocalWrite::kInPlace && c.before;
        clienttest::ScriptedServer server({answer_from(resumed ? c.before->size() : 0, c.cut)});
        point_at(server.port());
        Tevra s3(Config::instance());
        const DestinationDir dest(dir.path());
        LocalDownload write = LocalDownload::open({&dest, "sub/file", path}, c.policy);
        EXPECT_EQ(write.existed(), c.policy == LocalWrite::kInPlace && c.before.has_value());
        const int64_t start = resumed ? static_cast<int64_t>(c.before->size()) : 0;
        std::optional<Response> response;
        try {
            response = write.receive(s3, "tevra://bkt/obj", "", start, static_cast<int64_t>(body.size()));
            write.commit(0644);
            write.close();
            EXPECT_TRUE(write.restore({}, &*response, std::nullopt));
        } catch (const S3DownloadError&) {
        }
        EXPECT_EQ(response.has_value(), !c.cut);
        const auto held = read(path);
        // Compared as whole strings: a failure shows sizes, not the bytes.
        ASSERT_EQ(held.has_value(), c.after.has_value());
        if (resumed && c.cut) {
            EXPECT_GE(held->size(), prefix.size());
            EXPECT_LT(held->size(), body.size());
            EXPECT_TRUE(*held == body.substr(0, held->size()));
        } else if (held) {
            EXPECT_TRUE(*held == *c.after) << held->size() << " bytes, expected " << c.after->size();
        }
        // No temporary file stays beside the target.
        EXPECT_EQ(entries(dir.path() + "/sub"), held ? 1u : 0u);
        struct stat st {};
        if (response) {
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, kLastModifiedUnix);
        }
    }
}

}  // namespace
}  // namespace tev
