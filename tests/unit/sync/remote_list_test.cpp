/*
 * Checks how fetch_remote_list turns URI arguments and S3 answers into a RemoteListing: which
 * names come out, what base they are relative to, what is summed and what goes over the wire. Most
 * tests script the HTTP answers in a ScriptedServer, then call fetch(), which points the
 * configuration at that server, builds a client and runs the call. The assertions read the
 * returned list and, where the form or number of requests matters, what the server recorded. The
 * glob test calls remote_glob_match directly and needs no server.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "config/config.hpp"
#include "sync/remote_list.hpp"

namespace tev {
namespace {

using clienttest::answer;
using clienttest::ScriptedServer;

// An aggregate, so {"dir"} sets the key and keeps the defaults, while {"dir2", "abc", 7} sets all
// three fields in this order. Reordering the fields would change what the test data means.
struct Obj {
    std::string key;
    std::string etag = "0123456789abcdef0123456789abcdef";
    int64_t size = 5;
};

// Keys and ETags go into the XML unescaped, so a key holding "&" or "<" would break the document.
// The ETag is wrapped in quotes here, yet the tests expect md5() without them.
std::string listing(const std::vector<Obj>& objects) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bkt</Name>"
        "<IsTruncated>false</IsTruncated>";
    for (const auto& o : objects)
        xml += "<Contents><Key>" + o.key +
               "</Key><LastModified>2024-05-06T07:08:09.000Z</LastModified><ETag>&quot;" + o.etag +
               "&quot;</ETag><Size>" + std::to_string(o.size) + "</Size></Contents>";
    return answer(200, "OK", xml + "</ListBucketResult>");
}

std::vector<std::string> names(const RemoteList& list) {
    return list.entries.keys();
}

class RemoteListTest : public clienttest::LoopbackClientTest {
  protected:
    RemoteListing fetch(ScriptedServer& server, const std::vector<std::string>& args,
                        std::optional<bool> recursive, bool require_attribs = false) {
        // The port has to be in place before the client is built from the configuration, or the
        // client could be set up for another endpoint.
        point_at(server.port());
        Tevra s3(Config::instance());
        return fetch_remote_list(s3, args, require_attribs, recursive);
    }
};

TEST_F(RemoteListTest, ANamedObjectStandsAloneOtherwiseThePrefixIsListed) {
    {
        ScriptedServer server({listing({{"dir"}, {"dir/a"}, {"dir2"}})});
        RemoteListing got = fetch(server, {"tevra://bkt/dir"}, true);
        // A key equal to the argument wins: "dir/a" and "dir2" share the prefix but drop out, so
        // the total is 5 and not 15.
        EXPECT_EQ(names(got.list), std::vector<std::string>{"dir"});
        EXPECT_EQ(got.list.entries.at("dir").object_uri_str(), "tevra://bkt/dir");
        EXPECT_EQ(got.total_size, 5);
    }
    {
        // No key is exactly "dir", so the argument works as a text prefix, which "dir2" matches
        // too. The base is the bucket root, so names keep their "dir" part, and the total is 5 + 7
        // = 12.
        ScriptedServer server({listing({{"dir/a"}, {"dir2", "abc", 7}})});
        RemoteListing got = fetch(server, {"tevra://bkt/dir"}, true);
        EXPECT_EQ(names(got.list), (std::vector<std::string>{"dir/a", "dir2"}));
        const RemoteRecord& r = got.list.entries.at("dir/a");
        EXPECT_EQ(r.object_uri_str(), "tevra://bkt/dir/a");
        EXPECT_EQ(r.object_key(), "dir/a");
        ASSERT_TRUE(r.key_base);  // the listing base, shared by its records
        EXPECT_EQ(r.key_base->uri, "tevra://bkt/");
        EXPECT_EQ(r.size, 5);
        EXPECT_EQ(r.md5(), "0123456789abcdef0123456789abcdef");
        // 2024-05-06T07:08:09Z in epoch seconds: 1714953600 for midnight plus 25689 for the time
        // of day.
        EXPECT_EQ(r.timestamp, 1714979289);
        EXPECT_EQ(got.total_size, 12);
        EXPECT_EQ(got.list.find_md5_one("abc"), "dir2");
        auto line = server.request_lines().at(0);
        EXPECT_EQ(line.find("delimiter"), std::string::npos) << line;
    }
}

TEST_F(RemoteListTest, PlaceholderOfTheListedDirectoryIsSkipped) {
    // Relative to the base "dir/", the key "dir/" leaves an empty name, which is dropped with a
    // warning on stderr, while "dir/a" becomes "a".
    ScriptedServer server({listing({{"dir/"}, {"dir/a"}})});
    testing::internal::CaptureStderr();
    RemoteListing got = fetch(server, {"tevra://bkt/dir/"}, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names(got.list), std::vector<std::string>{"a"});
    EXPECT_NE(err.find("Found empty root object name on S3, ignoring."), std::string::npos);
}

TEST_F(RemoteListTest, MultipartObjectsTakeTheMd5OfTheirAttributeHeader) {
    const std::string real = "fedcba9876543210fedcba9876543210";
    const std::string head_with =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nETag: \"abc-2\"\r\n"
        "x-amz-meta-tevcli-attrs: md5:" +
        real + "/mode:33188\r\n\r\n";
    const std::string head_without =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nETag: \"abc-2\"\r\n\r\n";
    // With the attribute header the record's MD5 is the one stored there; without it the multipart
    // ETag stays as it was listed.
    for (const auto& [head, md5] :
         std::vector<std::pair<std::string, std::string>>{{head_with, real}, {head_without, "abc-2"}}) {
        // The answers are in the order of the requests: the listing first, then the HEAD that the
        // ETag "abc-2" brings about.
        ScriptedServer server({listing({{"big", "abc-2"}}), head});
        RemoteListing got = fetch(server, {"tevra://bkt/"}, true);
        EXPECT_EQ(got.list.entries.at("big").md5(), md5);
        ASSERT_EQ(server.request_lines().size(), 2u);
        EXPECT_EQ(server.request_lines()[1], "HEAD /bkt/big HTTP/1.1");
    }
}

TEST_F(RemoteListTest, Wildcards) {
    {
        // The wildcard is in the last path part, so one level under "photos/" is enough and the
        // request carries a delimiter. Names are relative to that prefix.
        ScriptedServer server({listing({{"photos/a.jpg"}, {"photos/b.png"}, {"photos/c.jpg"}})});
        RemoteListing got = fetch(server, {"tevra://bkt/photos/*.jpg"}, std::nullopt);
        EXPECT_EQ(names(got.list), (std::vector<std::string>{"a.jpg", "c.jpg"}));
        EXPECT_EQ(got.total_size, 15);  // everything listed under the prefix
        auto line = server.request_lines().at(0);
        EXPECT_NE(line.find("delimiter=%2F"), std::string::npos) << line;
        EXPECT_NE(line.find("prefix=photos%2F"), std::string::npos) << line;
    }
    {
        // Here a "/" follows the wildcard, so the request must have no delimiter, or keys such as
        // "x/y/a.jpg" would not be listed singly.
        ScriptedServer server({listing({{"x/a.jpg"}, {"x/y/a.jpg"}, {"x/b.jpg"}})});
        RemoteListing got = fetch(server, {"tevra://bkt/*/a.jpg"}, std::nullopt);
        EXPECT_EQ(names(got.list), (std::vector<std::string>{"x/a.jpg", "x/y/a.jpg"}));  // "*" spans "/"
        auto line = server.request_lines().at(0);
        EXPECT_EQ(line.find("delimiter"), std::string::npos) << line;
    }
}

TEST_F(RemoteListTest, GlobMatchesTheWholeText) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"tevra://b/*.jpg", "tevra://b/x/y.jpg", true}, {"tevra://b/?.jpg", "tevra://b/a.jpg", true},
        {"tevra://b/?.jpg", "tevra://b/ab.jpg", false}, {"tevra://b/*.jpg", "tevra://b/a.jpg.bak", false},
        {"tevra://b/*.JPG", "tevra://b/a.jpg", false},  {"tevra://b/[ab].txt", "tevra://b/b.txt", true},
        {"tevra://b/a\\*", "tevra://b/a\\x", true},
    };
    // The rows also fix that case matters and that a backslash is an ordinary character: the
    // pattern a\* matches a\x instead of asking for a literal star.
    for (const auto& c : cases)
        EXPECT_EQ(remote_glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST_F(RemoteListTest, SingleNamedObjectWithAttributes) {
    // One answer made of headers alone: size, MD5 and timestamp must come from Content-Length,
    // ETag and Last-Modified. The name is the last path part, while the key stays whole.
    ScriptedServer server(
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 42\r\nETag: \"0123\"\r\n"
         "Last-Modified: Mon, 06 May 2024 07:08:09 GMT\r\n\r\n"});
    RemoteListing got = fetch(server, {"tevra://bkt/dir/file.bin"}, false, true);
    ASSERT_EQ(names(got.list), std::vector<std::string>{"file.bin"});
    const RemoteRecord& r = got.list.entries.at("file.bin");
    EXPECT_EQ(r.object_key(), "dir/file.bin");
    EXPECT_EQ(r.object_uri_str(), "tevra://bkt/dir/file.bin");
    EXPECT_EQ(r.size, 42);
    EXPECT_EQ(r.md5(), "0123");
    EXPECT_EQ(r.timestamp, 1714979289);
    EXPECT_EQ(got.total_size, 42);
}

TEST_F(RemoteListTest, ArgumentErrors) {
    // One server does for all the cases, since a bad argument must be refused before a request is
    // sent; the last assertion checks that.
    ScriptedServer server({listing({})});
    struct Case {
        const char* arg;
        const char* message;
    } cases[] = {
        {"tevra://bkt", "Expecting Tevra URI with a filename or --recursive: tevra://bkt/"},
        {"tevra://bkt/dir/", "Expecting Tevra URI with a filename or --recursive: tevra://bkt/dir/"},
        {"local/file", "Expecting Tevra URI instead of 'local/file'"},
    };
    for (const auto& c : cases) {
        try {
            fetch(server, {c.arg}, false);
            // FAIL() returns from the test, so a missing exception also skips the remaining cases.
            FAIL() << c.arg;
        } catch (const ParameterError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tev
