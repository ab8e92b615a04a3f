/*
 * Runs multipart uploads from start to completion against FakeS3, and tests PartFeed, the reader
 * that cuts a file into parts, by itself. A test describes its input as a MultipartSource, run()
 * sends it with a chosen number of workers, and the server's records of parts, aborts and the
 * completion document are compared with values computed from the same data. Settings go through
 * the shared Config and must be in place before run() builds its client. The main concerns are how
 * far reading runs ahead of sending, the order of parts, and whether a failed upload is aborted or
 * stays open.
 */
#include "client/multipart.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/fake_s3.hpp"
#include "client/part_feed.hpp"
#include "common/errors.hpp"
#include "config/config.hpp"
#include "signing/digest.hpp"

namespace tev {
namespace {

using clienttest::FakeS3;
using clienttest::pattern;

// Also the part size the tests count with, so it has to agree with the part size the uploads are
// configured for.
constexpr int64_t kMiB = 1024 * 1024;

// A file in memory that notes, for the first read of every part, how many parts the server had answered.
class CountingFile : public BodySource {
  public:
    CountingFile(std::string data, FakeS3& server) : data_(std::move(data)), server_(server) {}
    uint64_t size() const override { return data_.size(); }
    size_t read_at(uint64_t offset, char* buf, size_t n) override {
        // Only a read that starts on a part boundary is measured. A read at 2 MiB begins part 3;
        // if the server has answered one part by then, the reader is 3 - 1 = 2 ahead.
        if (offset % kMiB == 0) {
            std::lock_guard<std::mutex> lock(m_);
            const int part = static_cast<int>(offset / kMiB) + 1;
            most_ahead_ = std::max(most_ahead_, part - server_.parts_answered.load());
        }
        // The subtraction is unsigned, so the offset must not exceed the size; at exactly the size
        // the read returns 0.
        n = std::min<size_t>(n, data_.size() - offset);
        bytes_read_ += n;
        std::copy_n(data_.data() + offset, n, buf);
        return n;
    }
    uint64_t bytes_read() const { return bytes_read_; }
    int most_ahead() {
        std::lock_guard<std::mutex> lock(m_);
        return most_ahead_;
    }

  private:
    std::string data_;
    FakeS3& server_;
    std::mutex m_;
    int most_ahead_ = 0;
    // Updated outside the lock, hence atomic; the mutex guards only most_ahead_.
    std::atomic<uint64_t> bytes_read_{0};
};

class StringStream : public ByteStream {
  public:
    explicit StringStream(std::string data) : in_(std::move(data)) {}
    size_t read(char* buf, size_t n) override {
        in_.read(buf, static_cast<std::streamsize>(n));
        // A read that reaches the end sets the fail bit, but gcount() still tells how many bytes
        // arrived. Later calls return 0, which marks the end of the stream.
        return static_cast<size_t>(in_.gcount());
    }

  private:
    std::istringstream in_;
};

// Numbers the parts from 1 by their position, so the ETags must be given in part order. They are
// inserted as they are: a caller who expects quotes in the document has to pass them.
std::string expected_completion(const std::vector<std::string>& etags) {
    std::string body = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i)
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] +
                "</ETag></Part>";
    return body + "</CompleteMultipartUpload>";
}

std::vector<std::string> part_md5s(const std::string& data) {
    std::vector<std::string> out;
    // substr() stops at the end of the data, so the last part may be short: 2.5 MiB gives digests
    // of 1, 1 and 0.5 MiB. Empty data gives no digests at all.
    for (size_t off = 0; off < data.size(); off += kMiB) out.push_back(md5_hex(data.substr(off, kMiB)));
    return out;
}

class MultipartTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        LoopbackClientTest::SetUp();
        clienttest::configure_for_uploads(Config::instance());
        point_at(server_.port());
    }
    // Sends one source to dst_ with a client of its own. The size is 0 for a stream, whose length
    // is not known in advance.
    Response run(const MultipartSource& source, int64_t size, int workers = 1) {
        Config::instance().multipart_concurrent_threads = workers;
        Tevra s3(Config::instance());
        // Collects the progress lines instead of printing them, so that a test can check their
        // text and number.
        s3.line_writer = [this](const std::string& line) { lines_.push_back(line); };
        return s3.send_file_multipart(source, SortedDict<std::string>(true), dst_, size, "[1 of 1]");
    }
    // The default server of the fixture. Tests that need clean records for each round create their
    // own FakeS3 and call point_at again.
    FakeS3 server_;
    S3UriS3 dst_{"tevra://bkt/big"};
    std::vector<std::string> lines_;
};

TEST_F(MultipartTest, SequentialPartsFromAFileReadOnce) {
    // 2.5 MiB makes two full parts and one of 524288 bytes.
    const std::string data = pattern(5 * kMiB / 2);
    CountingFile file(data, server_);
    // The fields are the shown name, a file, a stream and a remote object; in these tests exactly
    // one of the three pointers is set.
    Response r = run({"big.bin", &file, nullptr, nullptr}, static_cast<int64_t>(data.size()));
    EXPECT_EQ(r.status, 200);
    auto puts = server_.part_puts();
    ASSERT_EQ(puts.size(), 3u);
    for (size_t i = 0; i < puts.size(); ++i) {
        EXPECT_TRUE(puts[i].has("partNumber=" + std::to_string(i + 1) + "&uploadId=UP1")) << puts[i].target;
        EXPECT_EQ(puts[i].body, data.substr(i * kMiB, kMiB));
    }
    EXPECT_EQ(server_.completion_body(), expected_completion(part_md5s(data)));
    // With one worker no part lines go to the line writer, unlike in the concurrent test further
    // down.
    EXPECT_TRUE(lines_.empty());
    // Both digests and the sending come from one read of every byte.
    EXPECT_EQ(file.bytes_read(), data.size());
    // The next part is read while one is sent, never more: two parts in memory.
    EXPECT_LE(file.most_ahead(), 2);
}

// A file that ends early: the parts before the shortfall arrive whole and digested, then the
// shortfall is reported in its part's turn.
TEST(PartFeed, PartsInOrderThenTheReadFailure) {
    const std::string data = pattern(2 * kMiB + 10);
    class ShortFile : public BodySource {
      public:
        explicit ShortFile(const std::string& d) : d_(d) {}
        uint64_t size() const override { return d_.size() + kMiB; }  // claims more than it has
        size_t read_at(uint64_t offset, char* buf, size_t n) override {
            if (offset >= d_.size()) return 0;
            n = std::min<size_t>(n, d_.size() - offset);
            std::copy_n(d_.data() + offset, n, buf);
            return n;
        }

      private:
        const std::string& d_;
    } file(data);
    // The file claims 3 MiB + 10 bytes but holds 2 MiB + 10. Part 3 therefore finds 10 bytes, and
    // the read after them returns 0, which is the shortfall.
    PartFeed feed(file, kMiB, 1);
    // The reader may have met the failure already, yet both whole parts must still be handed out
    // before it is reported.
    for (int seq = 1; seq <= 2; ++seq) {
        auto part = feed.next();
        ASSERT_TRUE(part);
        EXPECT_EQ(part->seq, seq);
        const std::string expected = data.substr((seq - 1) * kMiB, kMiB);
        EXPECT_EQ(std::string(part->data.get(), part->size), expected);
        EXPECT_EQ(part->md5_hex, md5_hex(expected));
        EXPECT_EQ(part->sha.hexdigest(), sha256_hex(expected));
    }
    EXPECT_THROW(feed.next(), InvalidFileError);
}

// Leaving before the last part stops the reader without waiting for the file.
TEST(PartFeed, LeavingEarlyStopsTheReader) {
    const std::string data = pattern(8 * kMiB);
    BytesSource file(data);
    // Only one of eight parts is taken. The feed is declared last and so destroyed first, while
    // the file and its data still exist for a reader that has not stopped yet.
    PartFeed feed(file, kMiB, 1);
    EXPECT_TRUE(feed.next());
}

TEST_F(MultipartTest, ConcurrentPartsBoundTheReadAheadAndCompleteInOrder) {
    constexpr int kWorkers = 3;
    const std::string data = pattern(12 * kMiB + 5);
    CountingFile file(data, server_);
    // Slow answers give the reader time to run ahead, so a missing bound would show in
    // most_ahead().
    server_.part_delay = std::chrono::milliseconds(20);
    run({"big.bin", &file, nullptr, nullptr}, static_cast<int64_t>(data.size()), kWorkers);
    // Each of the three workers may hold one part, and one more may be read in advance: four at
    // most.
    EXPECT_LE(file.most_ahead(), kWorkers + 1);
    EXPECT_EQ(server_.part_puts().size(), 13u);
    // Workers may finish in any order, but the completion document must list the parts by number.
    EXPECT_EQ(server_.completion_body(), expected_completion(part_md5s(data)));
    ASSERT_EQ(lines_.size(), 13u);
    // The lines arrive in no fixed order, so they are sorted as text. A space sorts before a
    // digit, so "part 1 of" comes before "part 10 of" and is first; part 13 is not last, because
    // "part 2" sorts after it, so it is searched for.
    std::sort(lines_.begin(), lines_.end());
    EXPECT_EQ(lines_.front(), "upload:big.bin->tevra://bkt/big [part 1 of 13, 1024KB] [1 of 1]");
    EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                        "upload:big.bin->tevra://bkt/big [part 13 of 13, 5B] [1 of 1]"),
              lines_.end());
}

TEST_F(MultipartTest, StreamsOfUnknownSize) {
    for (int workers : {1, 2}) {
        // The second size gives one full part and one of three bytes; the first gives no part at
        // all.
        for (size_t size : {size_t(0), size_t(kMiB + 3)}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(size) + " bytes");
            FakeS3 server;
            point_at(server.port());
            const std::string data = pattern(size);
            StringStream in(data);
            run({"<stdin>", nullptr, &in, nullptr}, 0, workers);
            EXPECT_EQ(server.part_puts().size(), size ? 2u : 0u);
            if (size) {
                EXPECT_EQ(server.completion_body(), expected_completion(part_md5s(data)));
                EXPECT_TRUE(server.aborts().empty());
                continue;
            }
            // Nothing to send: the service refuses a completion without parts, so the upload is dropped
            // and an empty object is stored instead.
            EXPECT_EQ(server.completion_body(), "");
            ASSERT_EQ(server.aborts().size(), 1u);
            EXPECT_TRUE(server.aborts()[0].has("uploadId=UP1"));
            // The order matters: the plain PUT of the empty object has to be the last request,
            // after the abort.
            const auto reqs = server.requests();
            ASSERT_FALSE(reqs.empty());
            EXPECT_EQ(reqs.back().method, "PUT");
            EXPECT_EQ(reqs.back().target, "/bkt/big");
            EXPECT_EQ(reqs.back().body, "");
        }
    }
}

// A failed part of a stream can never be sent again: the upload this run started is aborted. From a
// file, or when the upload was named with --upload-id, it stays open to be resumed.
TEST_F(MultipartTest, FailedStreamUploadIsAbortedOthersStayOpen) {
    struct Case {
        const char* what;
        bool stream;
        const char* upload_id;
        size_t aborts;
    } cases[] = {
        {"stream", true, "", 1},
        {"stream of a named upload", true, "NAMED", 0},
        {"file", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeS3 server;
        // Part 1 succeeds and part 2 fails, so an upload is already open when the error occurs.
        server.failing_parts = {2};
        point_at(server.port());
        Config::instance().upload_id = c.upload_id;
        // Without retries the first failure of part 2 is final.
        Config::instance().max_retries = 0;
        const std::string data = pattern(3 * kMiB);
        StringStream in(data);
        BytesSource file(data);
        const MultipartSource source = c.stream ? MultipartSource{"<stdin>", nullptr, &in, nullptr}
                                                : MultipartSource{"big.bin", &file, nullptr, nullptr};
        testing::internal::CaptureStderr();
        EXPECT_ANY_THROW(run(source, c.stream ? 0 : static_cast<int64_t>(data.size())));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(server.aborts().size(), c.aborts);
        EXPECT_EQ(server.completion_body(), "");
    }
    Config::instance().upload_id = "";
}

TEST_F(MultipartTest, ResumeSkipsStoredParts) {
    Config::instance().put_continue = true;
    const std::string data = pattern(3 * kMiB + 10);
    auto md5s = part_md5s(data);
    // The first upload belongs to another key, so the id must be chosen by key: OLD, not X.
    server_.uploads_listing =
        "<ListMultipartUploadsResult><Upload><Key>other</Key><UploadId>X</UploadId></Upload>"
        "<Upload><Key>big</Key><UploadId>OLD</UploadId></Upload></ListMultipartUploadsResult>";
    const std::string size = std::to_string(kMiB);
    // Parts 1 and 2 match the file. Part 3 has the right size but the digest of part 1, so
    // comparing sizes alone would wrongly skip it. Part 4, the last 10 bytes, is not listed.
    server_.parts_listing =
        "<ListPartsResult><Part><PartNumber>1</PartNumber><ETag>&quot;" + md5s[0] + "&quot;</ETag><Size>" +
        size + "</Size></Part><Part><PartNumber>2</PartNumber><ETag>&quot;" + md5s[1] +
        "&quot;</ETag><Size>" + size + "</Size></Part><Part><PartNumber>3</PartNumber><ETag>&quot;" +
        md5s[0] + "&quot;</ETag><Size>" + size + "</Size></Part></ListPartsResult>";
    BytesSource file(data);
    testing::internal::CaptureStderr();
    run({"big.bin", &file, nullptr, nullptr}, static_cast<int64_t>(data.size()));
    std::string err = testing::internal::GetCapturedStderr();
    auto puts = server_.part_puts();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_TRUE(puts[0].has("partNumber=3&uploadId=OLD"));
    EXPECT_TRUE(puts[1].has("partNumber=4&uploadId=OLD"));
    // Resuming must not start a second upload, which would be a POST with ?uploads.
    for (const auto& r : server_.requests()) EXPECT_FALSE(r.method == "POST" && r.has("?uploads"));
    // Skipped parts keep the quoted ETag from the listing, while parts sent now carry the bare
    // digest, so the document holds both forms.
    EXPECT_EQ(server_.completion_body(),
              expected_completion({"\"" + md5s[0] + "\"", "\"" + md5s[1] + "\"", md5s[2], md5s[3]}));
    EXPECT_NE(err.find("MultiPart: size and md5sum match for tevra://bkt/big part 2, skipping."),
              std::string::npos);
    EXPECT_NE(err.find("does not match for tevra://bkt/big part 3, reuploading."), std::string::npos);
}

TEST_F(MultipartTest, TwoUploadsOfTheKeyNeedAnUploadId) {
    Config::instance().put_continue = true;
    // Both uploads are for the same key, so neither can be chosen without a guess; the client must
    // stop and ask for an id.
    server_.uploads_listing =
        "<ListMultipartUploadsResult><Upload><Key>big</Key><UploadId>A</UploadId></Upload>"
        "<Upload><Key>big</Key><UploadId>B</UploadId></Upload></ListMultipartUploadsResult>";
    BytesSource file(pattern(10));
    try {
        run({"big.bin", &file, nullptr, nullptr}, 10);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(
            e.what(),
            "More than one UploadId for URI tevra://bkt/big.  Disable multipart upload, or use\n"
            " tevcli multipart tevra://bkt/big\nto list the Ids, then pass a unique --upload-id into the put "
            "command.");
    }
}

TEST_F(MultipartTest, FailedPartLeavesTheUploadOpenWithHints) {
    server_.failing_parts = {2};
    const std::string data = pattern(3 * kMiB);
    // Both rounds use the fixture's server, so the checks after the loop cover the requests of
    // both together.
    for (int workers : {1, 2}) {
        BytesSource file(data);
        testing::internal::CaptureStderr();
        EXPECT_THROW(run({"big.bin", &file, nullptr, nullptr}, static_cast<int64_t>(data.size()), workers),
                     S3Error);
        std::string err = testing::internal::GetCapturedStderr();
        // The sequential and the concurrent path word this hint differently.
        const std::string abort = workers == 1 ? "to abort the upload, or" : "to abort, or";
        EXPECT_NE(err.find("Upload of 'big.bin' part 2 failed. Use\n  tevcli abortmp tevra://bkt/big UP1\n" +
                           abort + "\n  tevcli --upload-id UP1 put ...\nto continue the upload."),
                  std::string::npos)
            << err;
    }
    for (const auto& r : server_.requests()) EXPECT_NE(r.method, "DELETE");
    EXPECT_EQ(server_.completion_body(), "");
}

TEST_F(MultipartTest, RemoteCopiesByRanges) {
    S3UriS3 src("tevra://srcb/obj key");
    MultipartSource source{"", nullptr, nullptr, &src};
    run(source, 5 * kMiB / 2);
    auto puts = server_.part_puts();
    ASSERT_EQ(puts.size(), 3u);
    // Both ends of a range are inclusive, so each range starts one past the end of the one before.
    // The total is 2621440 bytes, so the last range ends at 2621439.
    const std::vector<std::string> ranges = {"bytes=0-1048575", "bytes=1048576-2097151",
                                             "bytes=2097152-2621439"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(puts[i].head.find("x-amz-copy-source: /srcb/obj%20key\r\n"), std::string::npos)
            << puts[i].head;
        EXPECT_NE(puts[i].head.find("x-amz-copy-source-range: " + ranges[i] + "\r\n"), std::string::npos);
    }
    // No bytes pass through the client, so there is nothing to digest here and the ETags come from
    // the server's copy answers.
    EXPECT_EQ(server_.completion_body(), expected_completion({"\"c1\"", "\"c2\"", "\"c3\""}));
    Tevra s3(Config::instance());
    // A size of 0 leaves no range to copy, and the constructor already refuses it.
    EXPECT_THROW(MultiPartUpload(s3, source, dst_, SortedDict<std::string>(true), 0), ParameterError);
}

}  // namespace
}  // namespace tev
