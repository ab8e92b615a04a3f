/*
 * Drives the batch deletion commands against a scripted loopback server and checks what they send,
 * print and return. A test queues ready-made answers, runs subcmd_batch_del_iterative on a bucket
 * or subcmd_batch_del on a finished list, and then reads the recorded requests. The script has to
 * follow the sequence of listing and delete requests the code is expected to make. Confirmed
 * deletions are looked for on standard output and refusals on standard error. Options live in the
 * shared Config singleton, so SetUp gives the relevant ones known values before each test.
 */
#include "sync/deletion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/client_fixture.hpp"
#include "common/exit_codes.hpp"
#include "config/config.hpp"
#include "sync/remote_list.hpp"

namespace tev {
namespace {

// Builds one listing page; truncated = true tells the client that another page follows. Keys are
// inserted without escaping, so they must not contain XML markup.
std::string page(const std::vector<std::string>& keys, bool truncated) {
    std::string x = "<ListBucketResult><Name>b</Name><IsTruncated>";
    x += truncated ? "true" : "false";
    x += "</IsTruncated>";
    for (const auto& k : keys) x += "<Contents><Key>" + k + "</Key><Size>10</Size></Contents>";
    return x + "</ListBucketResult>";
}

// A multi-object delete answer (status 200) that deleted some keys and refused others.
std::string delete_result(const std::vector<std::string>& deleted, const std::vector<std::string>& refused) {
    // Keys are pasted in as given, so a caller escapes them itself, as one test does with
    // "c&#13;d" for a carriage return.
    std::string x = "<DeleteResult>";
    for (const auto& k : deleted) x += "<Deleted><Key>" + k + "</Key></Deleted>";
    for (const auto& k : refused)
        x += "<Error><Key>" + k + "</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
    return x + "</DeleteResult>";
}

class DeletionTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        LoopbackClientTest::SetUp();
        // The tests share this object and some change it, so nothing here may rest on what an
        // earlier test left behind.
        Config& cfg = Config::instance();
        cfg.dry_run = false;
        cfg.stop_on_error = false;
        // -1 sets no limit: the test with 1500 keys runs under it.
        cfg.max_delete = -1;
        cfg.stats = false;
    }
    // Wraps each body in a 200 answer and replaces the server of an earlier call, so a loop can
    // serve a fresh script per case. The tests build their client afterwards, once the port is
    // known and set.
    void serve(const std::vector<std::string>& bodies) {
        std::vector<std::string> answers;
        for (const auto& b : bodies) answers.push_back(clienttest::answer(200, "OK", b));
        server_ = std::make_unique<clienttest::ScriptedServer>(answers);
        point_at(server_->port());
    }
    // The method is the part of a request line before its first space: "GET /b HTTP/1.1" gives
    // "GET".
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (const auto& line : server_->request_lines()) out.push_back(line.substr(0, line.find(' ')));
        return out;
    }
    // Null until a test sets up its answers, so methods() and the request checks need a served
    // script first.
    std::unique_ptr<clienttest::ScriptedServer> server_;
};

TEST_F(DeletionTest, StreamingDeletesEachPageBeforeListingTheNext) {
    serve({page({"a", "b"}, true), delete_result({"a", "b"}, {}), page({"c"}, false),
           delete_result({"c"}, {})});
    Tevra s3(Config::instance());
    testing::internal::CaptureStdout();
    const int rc = subcmd_batch_del_iterative(s3, std::nullopt, std::string("b"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "delete: 'tevra://b/a'\ndelete: 'tevra://b/b'\ndelete: 'tevra://b/c'\n");
    EXPECT_EQ(rc, EX_OK);
    // The alternation proves the streaming: listing everything before deleting would give GET,
    // GET, POST instead.
    EXPECT_EQ(methods(), (std::vector<std::string>{"GET", "POST", "GET", "POST"}));
}

// Keys refused inside a 200 answer are failures; the others are reported deleted.
TEST_F(DeletionTest, KeysRefusedInsideASuccessfulAnswerEndPartial) {
    struct Case {
        bool stop_on_error;
        std::string expected_out;
        size_t requests;
    };
    const Case cases[] = {
        {false, "delete: 'tevra://b/a'\ndelete: 'tevra://b/c'\n", 4},
        {true, "delete: 'tevra://b/a'\n", 2},  // nothing after the refused batch
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop_on_error);
        Config::instance().stop_on_error = c.stop_on_error;
        // Both cases get the same four answers. With stop_on_error the last two stay unused, as
        // the run ends after one listing and one delete request.
        serve({page({"a", "b"}, true), delete_result({"a"}, {"b"}), page({"c"}, false),
               delete_result({"c"}, {})});
        Tevra s3(Config::instance());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = subcmd_batch_del_iterative(s3, std::string("tevra://b"));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected_out);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "Delete failed for: 'tevra://b/b' (AccessDenied: Access Denied)"),
                  std::string::npos);
        // The code is the same whether the run went on or stopped, so the request count, 4 or 2,
        // is what tells the cases apart.
        EXPECT_EQ(rc, EX_PARTIAL);
        EXPECT_EQ(server_->requests().size(), c.requests);
    }
}

TEST_F(DeletionTest, ReadyListGoesInBatchesOfAThousand) {
    RemoteList list;
    for (int i = 0; i < 1500; ++i) {
        // Starting at 10000 gives every name five digits, so name order equals numeric order: the
        // first thousand are k10000 to k10999, the rest k11000 to k11499.
        const std::string name = "k" + std::to_string(10000 + i);
        RemoteRecord& rec = list.entries[name];
        rec.set_object("tevra://b/" + name, name);
    }
    std::vector<std::string> first, second;  // what the service confirms deleted
    for (int i = 0; i < 1500; ++i) {
        const std::string name = "k" + std::to_string(10000 + i);
        // k10001 falls into the first batch and is left out of the confirmed keys, because the
        // scripted answer refuses it.
        if (name != "k10001") (i < 1000 ? first : second).push_back(name);
    }
    serve({delete_result(first, {"k10001"}), delete_result(second, {})});
    Tevra s3(Config::instance());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = subcmd_batch_del(s3, BatchDelSource::of_list(list));
    const std::string out = testing::internal::GetCapturedStdout();
    // The text is not checked; the call ends the capture so that later errors reach the real
    // stream again.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, EX_PARTIAL);
    // One line per confirmed key: 1500 less the refused one.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1499);
    EXPECT_EQ(out.find("k10001'"), std::string::npos);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    // Counts the keys of a delete request by its opening tags, resuming one character after each
    // hit.
    auto keys_in = [](const std::string& r) {
        size_t n = 0;
        for (size_t at = r.find("<Key>"); at != std::string::npos; at = r.find("<Key>", at + 1)) ++n;
        return n;
    };
    // The refused key was still sent, so the first batch is full and the remaining 500 go in the
    // second.
    EXPECT_EQ(keys_in(requests[0]), 1000u);
    EXPECT_EQ(keys_in(requests[1]), 500u);
}

// A key is reported deleted only when the answer names it; a key XML cannot carry goes alone.
TEST_F(DeletionTest, OnlyConfirmedDeletionsAreReportedAndUncarriableKeysGoAlone) {
    RemoteList list;
    // XML 1.0 cannot express the byte 0x01 at all, while a carriage return survives as a character
    // reference. "e" is an ordinary key that the scripted answer leaves unmentioned.
    for (const char* k : {"a", "b\x01", "c\rd", "e"})
        list.entries[k].set_object(std::string("tevra://b/") + k, k);
    std::vector<std::string> answers = {clienttest::answer(204, "No Content"),  // DELETE of "b\x01"
                                        clienttest::answer(200, "OK", delete_result({"a", "c&#13;d"}, {}))};
    // serve() would give every body status 200, so the server is set up by hand to answer the
    // single DELETE with 204.
    server_ = std::make_unique<clienttest::ScriptedServer>(answers);
    point_at(server_->port());
    Tevra s3(Config::instance());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int64_t deleted = 0;
    const int rc = subcmd_batch_del(s3, BatchDelSource::of_list(list), std::nullopt, &deleted);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The lines follow the order of the list, although the request for "b\x01" went out before the
    // batch holding "a".
    EXPECT_EQ(out, "delete: 'tevra://b/a'\ndelete: 'tevra://b/b\x01'\ndelete: 'tevra://b/c\rd'\n");
    // "a", "b\x01" and "c\rd" count; "e" was sent but not confirmed, so it is a failure and makes
    // the run partial.
    EXPECT_EQ(deleted, 3);
    EXPECT_NE(err.find("Delete failed for: 'tevra://b/e' (the answer does not confirm its deletion)"),
              std::string::npos);
    EXPECT_EQ(rc, EX_PARTIAL);
    EXPECT_EQ(methods(), (std::vector<std::string>{"DELETE", "POST"}));
    EXPECT_EQ(server_->request_lines()[0], "DELETE /b/b%01 HTTP/1.1");
    const std::string batch = server_->requests()[1];
    EXPECT_NE(batch.find("<Key>c&#13;d</Key>"), std::string::npos);
    EXPECT_EQ(batch.find("b\x01"), std::string::npos);
}

TEST_F(DeletionTest, MaxDeleteRefusesTheWholeListAndEmptyListsDeleteNothing) {
    RemoteList list;
    for (const char* k : {"a", "b", "c"}) list.entries[k].set_object(std::string("tevra://b/") + k, k);
    // The script is empty because neither call below may send a request.
    serve({});
    Tevra s3(Config::instance());
    // The limit is set after the client was built, so the refusal depends on its being read when
    // the deletion runs.
    Config::instance().max_delete = 2;
    testing::internal::CaptureStderr();
    // Three keys against a limit of two delete none, not the first two. The refusal still returns
    // EX_OK, as does the empty list.
    EXPECT_EQ(subcmd_batch_del(s3, BatchDelSource::of_list(list)), EX_OK);
    EXPECT_EQ(subcmd_batch_del(s3, BatchDelSource::of_list(RemoteList())), EX_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("maximum requested number of deletes would be exceeded, none performed."),
              std::string::npos);
    EXPECT_NE(err.find("Remote list is empty."), std::string::npos);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DeletionTest, SourcesMustBeExactlyOne) {
    Tevra s3(Config::instance());
    RemoteList list;
    // The source may be a URI, a bucket name, a list pointer or a count with a callback. None at
    // all is refused here, and the next three calls each combine two of them.
    EXPECT_THROW(subcmd_batch_del(s3, BatchDelSource{}), std::invalid_argument);
    EXPECT_THROW(
        subcmd_batch_del(s3, BatchDelSource{std::string("tevra://b/x"), std::string("b"), nullptr, 0, {}}),
        std::invalid_argument);
    EXPECT_THROW(subcmd_batch_del(s3, BatchDelSource{std::nullopt, std::string("b"), &list, 0, {}}),
                 std::invalid_argument);
    EXPECT_THROW(subcmd_batch_del(
                     s3, BatchDelSource{std::nullopt, std::nullopt, &list, 1, [](std::string&, int64_t&) {}}),
                 std::invalid_argument);
    // The streaming command takes a URI or a bucket name, and giving neither or both is refused in
    // the same way.
    EXPECT_THROW(subcmd_batch_del_iterative(s3, std::nullopt, std::nullopt), std::invalid_argument);
    EXPECT_THROW(subcmd_batch_del_iterative(s3, std::string("tevra://b"), std::string("b")),
                 std::invalid_argument);
}

}  // namespace
}  // namespace tev
