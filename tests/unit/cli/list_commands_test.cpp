/*
 * Runs the disk usage and listing handlers against a local scripted server and compares their
 * standard output. Small builders produce the XML bodies; run() wraps each in a 200 answer, points
 * the client at the server and captures what the handler prints. Bodies must be given in the order
 * of the requests: for the usage of all buckets that is the bucket list, then one object listing
 * per bucket.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "client/client_fixture.hpp"
#include "common/errors.hpp"
#include "config/config.hpp"
#include "transfer/output.hpp"

namespace tev {
namespace {

// The size is text, not a number, so that a case can put a malformed or oversized value into the
// XML.
struct Object {
    std::string key;
    std::string size;
    std::string modified = "2024-01-31T23:59:59.000Z";
};

std::string listing(const std::vector<Object>& objects) {
    std::string x = "<ListBucketResult><Name>b</Name><IsTruncated>false</IsTruncated>";
    for (const auto& o : objects)
        x += "<Contents><Key>" + o.key + "</Key><LastModified>" + o.modified +
             "</LastModified><ETag>\"abc\"</ETag><Size>" + o.size + "</Size></Contents>";
    return x + "</ListBucketResult>";
}

std::string buckets(const std::vector<std::string>& names) {
    std::string x = "<ListAllMyBucketsResult><Buckets>";
    for (const auto& n : names)
        x += "<Bucket><Name>" + n + "</Name><CreationDate>2024-01-01T00:00:00.000Z</CreationDate></Bucket>";
    return x + "</Buckets></ListAllMyBucketsResult>";
}

class ListCommandsTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        LoopbackClientTest::SetUp();
        // Config is a shared instance, so these values are set before each test; the usage test,
        // for one, leaves human_readable_sizes switched on.
        Config::instance().recursive = true;
        Config::instance().human_readable_sizes = false;
    }
    // Runs a handler against scripted answers; its standard output.
    std::string run(int (*handler)(std::vector<std::string>&), std::vector<std::string> args,
                    const std::vector<std::string>& bodies) {
        std::vector<std::string> answers;
        for (const auto& b : bodies) answers.push_back(clienttest::answer(200, "OK", b));
        clienttest::ScriptedServer server(answers);
        point_at(server.port());
        testing::internal::CaptureStdout();
        try {
            EXPECT_EQ(handler(args), 0);
        } catch (...) {
            // The capture has to be closed on this path too: googletest allows one stdout capture
            // at a time, and the next run() would abort.
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }
};

constexpr const char* kMax = "9223372036854775807";

TEST_F(ListCommandsTest, UsageTotalsPassThe64BitRangeExactly) {
    // Two objects of 9223372036854775807 bytes make 18446744073709551614, which just fits an
    // unsigned 64-bit integer. Four of them make 36893488147419103228, which does not, so the
    // total over all buckets needs a wider type.
    const std::string two_max = listing({{"x", kMax}, {"y", kMax}});
    EXPECT_EQ(run(cmd_du, {"tevra://b"}, {two_max}), "18446744073709551614       2 objects tevra://b/\n");
    // Two buckets of two such objects each: the total of all buckets is exact as well.
    EXPECT_EQ(run(cmd_du, {}, {buckets({"b", "c"}), two_max, two_max}),
              "18446744073709551614       2 objects tevra://b/\n"
              "18446744073709551614       2 objects tevra://c/\n"
              "------------\n"
              "36893488147419103228 Total\n");
    Config::instance().human_readable_sizes = true;
    // The quotient is cut, not rounded: 18446744073709551614 / 2^40 lies just under 16777216, and
    // 16777215T is shown.
    EXPECT_EQ(run(cmd_du, {"tevra://b"}, {two_max}), "16777215T       2 objects tevra://b/\n");
}

TEST_F(ListCommandsTest, SizesThatAreNotPlainDecimalsAreRefused) {
    // The last value is one above the largest accepted size, 9223372036854775807.
    for (const char* size : {"", "-1", "+5", "12x", " 5", "0x10", "9223372036854775808"}) {
        SCOPED_TRACE(size);
        EXPECT_THROW(run(cmd_du, {"tevra://b"}, {listing({{"x", size}})}), S3ResponseError);
        EXPECT_THROW(run(cmd_ls, {"tevra://b"}, {listing({{"x", size}})}), S3ResponseError);
    }
    try {
        run(cmd_ls, {"tevra://b"}, {listing({{"x", "12\nx"}})});
        ADD_FAILURE() << "accepted";
    } catch (const S3ResponseError& e) {
        // The line break inside the size is shown as a backslash and an n, which keeps the message
        // on one line.
        EXPECT_STREQ(e.what(), "Malformed object size returned from remote server: '12\\nx'");
    }
}

TEST_F(ListCommandsTest, ListingShowsTheLargestSizeAndRefusesUnreadableDates) {
    EXPECT_EQ(run(cmd_ls, {"tevra://b"}, {listing({{"x", kMax}})}),
              "2024-02-01 07:59 9223372036854775807  tevra://b/x\n");
    EXPECT_THROW(run(cmd_ls, {"tevra://b"}, {listing({{"x", "1", "no date here"}})}), std::invalid_argument);
    EXPECT_THROW(run(cmd_ls, {}, {buckets({"b"}).replace(buckets({"b"}).find("2024"), 4, "yyyy")}),
                 std::invalid_argument);
}

TEST_F(ListCommandsTest, JsonLinesCarryExactSizesAndTimes) {
    set_json_lines(true);
    struct Reset {
        // The destructor restores the text form even when an exception leaves the test, so the
        // mode does not reach later tests.
        ~Reset() { set_json_lines(false); }
    } reset;
    const std::string two_max = listing({{"x", kMax}, {"y", kMax}});
    // Sizes stay bare JSON numbers even above 64 bits, and the total line also adds up the
    // objects: 2 + 2 = 4.
    EXPECT_EQ(run(cmd_du, {}, {buckets({"b", "c"}), two_max, two_max}),
              R"({"type":"usage","bucket":"b","prefix":"","uri":"tevra://b/","size":18446744073709551614,)"
              R"("objects":2,"interrupted":false})"
              "\n"
              R"({"type":"usage","bucket":"c","prefix":"","uri":"tevra://c/","size":18446744073709551614,)"
              R"("objects":2,"interrupted":false})"
              "\n"
              R"({"type":"total","size":36893488147419103228,"objects":4})"
              "\n");
    EXPECT_EQ(run(cmd_ls, {"tevra://b"}, {listing({{"x", kMax}})}),
              R"({"type":"object","bucket":"b","key":"x","uri":"tevra://b/x","size":9223372036854775807,)"
              R"("last_modified":"2024-01-31T23:59:59.000Z","etag":"abc","storage_class":null})"
              "\n");
    EXPECT_EQ(run(cmd_ls, {}, {buckets({"b"})}),
              R"({"type":"bucket","bucket":"b","uri":"tevra://b/","created":"2024-01-01T00:00:00.000Z"})"
              "\n");
    // A listing date that does not read fails the listing as in the text form.
    EXPECT_THROW(run(cmd_ls, {"tevra://b"}, {listing({{"x", "1", "no date here"}})}), std::invalid_argument);
}

}  // namespace
}  // namespace tev
