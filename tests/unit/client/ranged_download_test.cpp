// Downloads in parallel ranges against a loopback server that answers each range on a connection of
// its own: the file is the object, or the download fails and the file holds only a prefix of it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/tmpfile.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "signing/digest.hpp"
#include "transport/loopback_server.hpp"

namespace tev {
namespace {

// The object is 20 * 1048576 + 777 = 20972297 bytes, a size that divides evenly neither by a MiB
// nor by the four ranges set in SetUp.
constexpr size_t kMiB = 1024 * 1024;
const std::string& object() {
    static const std::string content = [] {
        std::string s(20 * kMiB + 777, '\0');
        // i * 13 alone repeats every 256 bytes, and i / 4093 shifts that cycle by one as it goes:
        // byte 4096 is 1, not the 0 that byte 0 holds. Bytes written at the wrong offset therefore
        // show up in a comparison.
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 13 + i / 4093) & 0xff);
        return s;
    }();
    return content;
}

// How the server answers a ranged GET.
enum class Ranges { kHonest, kIgnored, kOtherEtagLater, kCutOnce, kCutAlways };

// Records the range of each request and answers it in the way `how_` selects. Connections may be
// served at the same time, so `mutex_` guards both `ranges_` and `cut_`.
class RangeServer {
  public:
    explicit RangeServer(Ranges how) : how_(how), server_([this](tevtest::Peer& peer) { serve(peer); }) {}
    int port() const { return server_.port(); }
    std::vector<std::string> ranges() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ranges_;
    }

  private:
    void serve(tevtest::Peer& peer) {
        for (;;) {
            const std::string head = peer.read_request();
            if (head.empty()) return;
            // The match points into `head`, so `head` has to live until answer() has read the
            // groups.
            std::smatch m;
            static const std::regex kRange("\r\n[Rr]ange: bytes=(\\d+)-(\\d*)\r\n");
            const bool ranged = std::regex_search(head, m, kRange);
            // Held through answer() and the write, since answer() changes `cut_`; answers
            // therefore go out one at a time.
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded as "0-99" for a bounded range, "100-" for an open one and "" for a request
            // without a range.
            ranges_.push_back(ranged ? m[1].str() + "-" + m[2].str() : "");
            bool cut = false;
            // A cut answer ends with its connection, as a failing network ends it.
            if (!peer.write(answer(ranged, m, cut)) || cut) return;
        }
    }
    std::string answer(bool ranged, const std::smatch& m, bool& cut) {
        const std::string& body = object();
        const std::string etag = "ETag: \"" + md5_hex(body) + "\"\r\n";
        if (!ranged || how_ == Ranges::kIgnored) return clienttest::answer(200, "OK", body, etag);
        const size_t first = std::stoul(m[1].str());
        // Both ends of a range are inclusive, so an open range ends at size - 1 and the length
        // below needs its + 1: 0-99 is 100 bytes.
        const size_t last = m[2].str().empty() ? body.size() - 1 : std::stoul(m[2].str());
        const std::string range = "Content-Range: bytes " + std::to_string(first) + "-" +
                                  std::to_string(last) + "/" + std::to_string(body.size()) + "\r\n";
        std::string part = body.substr(first, last - first + 1);
        // Only the range from byte 0 keeps the true ETag, so the mismatch appears between ranges
        // of one download.
        const bool other_etag = how_ == Ranges::kOtherEtagLater && first != 0;
        const std::string tag = other_etag ? "ETag: \"" + std::string(32, 'e') + "\"\r\n" : etag;
        std::string whole = clienttest::answer(206, "Partial Content", part, range + tag);
        // Cuts are remembered by the end of the range, because a repeated request starts later but
        // ends at the same byte. If 0-99 is cut after 50 bytes, 50-99 finds 99 in the set and is
        // answered whole.
        cut = how_ == Ranges::kCutAlways || (how_ == Ranges::kCutOnce && cut_.insert(last).second);
        // Half of the range's bytes, then the connection closes.
        if (cut) whole.resize(whole.size() - part.size() / 2);
        return whole;
    }

    Ranges how_;
    std::mutex mutex_;
    std::vector<std::string> ranges_;
    std::set<size_t> cut_;
    // Declared last, so it is built after, and destroyed before, the members its callback uses.
    tevtest::LoopbackServer server_;
};

class RangedDownloadTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        // The base runs first, so the settings below are applied on top of whatever it sets up.
        LoopbackClientTest::SetUp();
        Config& cfg = Config::instance();
        cfg.progress_meter = false;
        cfg.download_ranges = 4;
        cfg.download_ranges_threshold_mb = 1;
        cfg.max_retries = 2;
        path_ = mktmpfile();
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        LoopbackClientTest::TearDown();
    }
    // The object into the temporary file, which holds `existing` first (a resumed download).
    Response get(RangeServer& server, const std::string& existing = "") {
        point_at(server.port());
        // The temporary stream truncates the file, and closes at the end of the statement, so the
        // bytes are written before the file is opened again.
        std::ofstream(path_, std::ios::binary) << existing;
        // With O_APPEND each write lands at the current end of the file, after the `existing`
        // bytes.
        const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND);
        EXPECT_GE(fd, 0);
        Tevra s3(Config::instance());
        // The descriptor is closed on both paths, and the failure is rethrown for the test to see.
        try {
            Response r = s3.object_get(S3UriS3("tevra://bkt/obj"), {.fd = fd, .name = path_}, path_,
                                       static_cast<int64_t>(existing.size()), "", object().size());
            ::close(fd);
            return r;
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    std::string file() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string path_;
};

TEST_F(RangedDownloadTest, EveryAnswerTheRangesCanUseOrNotEndsInTheObject) {
    struct Case {
        const char* name;
        Ranges how;
        std::string existing;
        bool whole_get_after;  // the rest came in one stream
    };
    const std::string& body = object();
    const std::vector<Case> cases = {
        {"honest", Ranges::kHonest, "", false},
        {"resumed", Ranges::kHonest, body.substr(0, 3 * kMiB + 5), false},
        {"cut once, asked again from the byte reached", Ranges::kCutOnce, "", false},
        {"range ignored", Ranges::kIgnored, "", true},
        {"another ETag for a later range", Ranges::kOtherEtagLater, "", true},
        {"resumed from bytes that are not the object's", Ranges::kHonest, std::string(3 * kMiB, 'x'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so no recorded ranges or cuts carry over.
        RangeServer server(c.how);
        Response r = get(server, c.existing);
        EXPECT_EQ(file(), body);
        EXPECT_EQ(r.size, static_cast<int64_t>(body.size()));
        // A missing checksum result counts as a failure, just like a mismatch.
        EXPECT_TRUE(r.md5match.value_or(false));
        const auto asked = server.ranges();
        EXPECT_GE(asked.size(), 2u);
        if (c.how != Ranges::kIgnored) {
            EXPECT_NE(asked.front(), "");
        }
        bool one_stream = false;
        // A request without a range, or with an open one such as "3145728-", asks for all the rest
        // in one stream; "0-99" does not.
        for (const auto& a : asked) one_stream = one_stream || a.empty() || a.back() == '-';
        EXPECT_EQ(one_stream, c.whole_get_after);
    }
}

TEST_F(RangedDownloadTest, FailureLeavesOnlyAPrefixOfTheObject) {
    RangeServer server(Ranges::kCutAlways);
    const std::string& body = object();
    const std::string begun = body.substr(0, kMiB);
    EXPECT_THROW(get(server, begun), S3DownloadError);
    const std::string kept = file();
    EXPECT_GE(kept.size(), begun.size());
    // The file must keep at least the MiB it began with and stay short of the full size; the
    // comparison after it catches a gap or a range written out of order.
    EXPECT_LT(kept.size(), body.size());
    EXPECT_EQ(kept, body.substr(0, kept.size()));
}

TEST_F(RangedDownloadTest, SmallObjectsAndOneRangeKeepOneStream) {
    // The object is still far above the threshold from SetUp, so the range count alone leads to
    // the single request without a Range header.
    Config::instance().download_ranges = 1;
    RangeServer server(Ranges::kHonest);
    get(server);
    EXPECT_EQ(server.ranges(), std::vector<std::string>{""});
    EXPECT_EQ(file(), object());
}

}  // namespace
}  // namespace tev
