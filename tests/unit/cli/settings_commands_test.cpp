/*
 * Checks the handlers that read and change bucket and object settings, plus a tag parser and a
 * date converter. run() starts a scripted server with complete answers, points the client at it,
 * calls the handler and returns its standard output; the request lines the server saw reach the
 * caller through sent. Many tests therefore check both what is printed and what was sent. ACL
 * choices are set directly in the shared Config, which SetUp resets before each test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "client/client_fixture.hpp"
#include "common/acl.hpp"
#include "common/errors.hpp"
#include "config/config.hpp"

namespace tev {
namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

TEST(TagString, SplitsAtAmpersandsAndTheFirstEquals) {
    const struct {
        const char* text;
        Tags tags;
    } cases[] = {
        {"a=1&b&c=x=y", {{"a", "1"}, {"b", ""}, {"c", "x=y"}}},
        {"a=1&b=", {{"a", "1"}, {"b", ""}}},
        {"k=v w", {{"k", "v w"}}},
    };
    // The text is split at each & and each piece at its first =, so c=x=y keeps x=y as the value.
    // A key without = gets an empty value, the same as b=.
    for (const auto& c : cases) EXPECT_EQ(parse_tag_string(c.text), c.tags) << c.text;
    // Each piece needs a key, and so does the empty piece that a doubled or trailing & leaves
    // behind.
    for (const char* bad : {"=1", "a=1&&b=2", "a=1&", ""}) {
        try {
            parse_tag_string(bad);
            ADD_FAILURE() << bad;
        } catch (const ParameterError& e) {
            EXPECT_STREQ(e.what(), "Tag key should not be empty") << bad;
        }
    }
}

TEST(InfoTime, HttpDatesAreShiftedByEightHours) {
    const struct {
        const char* header;
        const char* shown;
    } cases[] = {
        {"Thu, 21 Aug 2025 01:44:15 GMT", "2025-08-21 09:44:15 UTC+8"},
        {"Thu, 21 Aug 2025 20:00:00 GMT", "2025-08-22 04:00:00 UTC+8"},
        {"Wed, 31 Dec 2025 16:00:00 GMT", "2026-01-01 00:00:00 UTC+8"},
        {"Thu, 28 Feb 2024 23:59:59 GMT", "2024-02-29 07:59:59 UTC+8"},
        {"2025-08-21T01:44:15.000Z", ""},
        {"Thu, 21 Aug 2025 01:44:15 UTC", ""},
        {"Thu, 21 Aug 2025 01:44:15 GMT trailing", ""},
        {"Xyz, 21 Aug 2025 01:44:15 GMT", ""},
        {"Thu, 21 Foo 2025 01:44:15 GMT", ""},
        {"Thu, 31 Feb 2025 01:44:15 GMT", ""},
        {"Thu, 21 Aug 2025 25:00:00 GMT", ""},
        {"", ""},
    };
    // The accepted form is the HTTP date ending in GMT; other text gives an empty result, not an
    // exception. The eight hours carry into day, month and year: 16:00 on 31 Dec 2025 becomes
    // 00:00 on 1 Jan 2026. The weekday must be a known name but need not match: 28 Feb 2024, a
    // Wednesday, passes as Thu.
    for (const auto& c : cases) EXPECT_EQ(convert_utc_to_utc8(c.header), c.shown) << c.header;
}

class SettingsCommandsTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        LoopbackClientTest::SetUp();
        Config& cfg = Config::instance();
        cfg.acl_public = {};
        cfg.acl_public_write = {};
        cfg.acl_grants.clear();
        cfg.acl_revokes.clear();
        cfg.dry_run = false;
        cfg.recursive = false;
        // This host name has no place for a bucket, so the tests expect the bucket in the path, as
        // in /b/?acl.
        cfg.host_bucket = "nobucket.test";
        cfg.public_url_use_https = false;
    }
    // Runs a handler against scripted answers; its standard output, and the requests in `sent`.
    std::string run(CommandHandler handler, std::vector<std::string> args,
                    const std::vector<std::string>& answers, std::vector<std::string>* sent = nullptr) {
        clienttest::ScriptedServer server(answers);
        point_at(server.port());
        testing::internal::CaptureStdout();
        try {
            EXPECT_EQ(handler(args), 0);
        } catch (...) {
            testing::internal::GetCapturedStdout();
            // The server is local to run(), so its request lines have to be copied before the
            // exception leaves; the refusal tests look at them after catching it.
            if (sent) *sent = server.request_lines();
            throw;
        }
        if (sent) *sent = server.request_lines();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(SettingsCommandsTest, RefusedArgumentsSendNothing) {
    const std::string bad_xml = testing::TempDir() + "/bad.xml";
    // Both elements stay open, so the file is malformed XML. It is not JSON either, which lets the
    // policy case use it as well.
    std::ofstream(bad_xml) << "<CORSConfiguration><CORSRule>";
    const struct {
        CommandHandler handler;
        std::vector<std::string> args;
        std::vector<std::string> grants;
        const char* message;
    } cases[] = {
        {cmd_setversioning,
         {"tevra://b/k", "enable"},
         {},
         "Only bucket name is required for [setversioning] command"},
        {cmd_setversioning, {"tevra://b", "Enable"}, {}, "Must be 'enable' or 'disable'. Got: Enable"},
        {cmd_settagging, {"tevra://b", "=1"}, {}, "Tag key should not be empty"},
        {cmd_settagging, {"tevra://b/k", "a=1&&b=2"}, {}, "Tag key should not be empty"},
        {cmd_setacl, {"tevra://b"}, {"read"}, "Unknown grant form 'read'"},
        {cmd_setacl, {"tevra://b/k"}, {"reed:tester"}, "Unknown grant form 'reed:tester'"},
        {cmd_setpolicy,
         {"/nonexistent/policy.json", "tevra://b"},
         {},
         "Unable to read '/nonexistent/policy.json'"},
        {cmd_setpolicy, {bad_xml, "tevra://b"}, {}, "is not a valid JSON document"},
        {cmd_setcors, {testing::TempDir(), "tevra://b"}, {}, "Unable to read '"},
        {cmd_setcors, {bad_xml, "tevra://b"}, {}, "is not a well-formed XML document"},
        {cmd_setlifecycle, {bad_xml, "tevra://b"}, {}, "is not a well-formed XML document"},
        {cmd_abort_multipart, {"tevra://b", "id"}, {}, "Expecting Tevra URI with a filename: tevra://b"},
        {cmd_list_multipart, {"tevra://b", "id"}, {}, "Expecting Tevra URI with a filename: tevra://b"},
        {cmd_info, {"local-file"}, {}, "Expecting Tevra URI instead of 'local-file'"},
    };
    for (const auto& c : cases) {
        // Assigned for each row, also when the list is empty, so the grants of one row do not
        // reach the next.
        Config::instance().acl_grants = c.grants;
        std::vector<std::string> sent;
        try {
            // An answer is scripted although no request is expected: a handler that does send gets
            // a reply, and sent then shows the request.
            run(c.handler, c.args, {clienttest::answer(200, "OK")}, &sent);
            ADD_FAILURE() << c.message;
        } catch (const ParameterError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_TRUE(sent.empty()) << c.message;
    }
}

TEST_F(SettingsCommandsTest, PublicReadWriteWithPublicIsRefusedBeforeSending) {
    Config& cfg = Config::instance();
    // The two settings exclude each other when both are true. The refusal comes before the current
    // ACL is fetched, so not even a query is sent.
    cfg.acl_public_write.value = true;
    cfg.acl_public.value = true;
    std::vector<std::string> sent;
    EXPECT_THROW(run(cmd_setacl, {"tevra://b"}, {clienttest::answer(200, "OK")}, &sent), ParameterError);
    EXPECT_TRUE(sent.empty());
}

std::string acl_answer(const std::string& grants) {
    return clienttest::answer(200, "OK",
                              "<AccessControlPolicy><Owner><ID>tester</ID></Owner><AccessControlList>" +
                                  grants + "</AccessControlList></AccessControlPolicy>");
}
const std::string kOwner =
    "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:type=\"CanonicalUser\"><ID>tester"
    "</ID><DisplayName>Test User</DisplayName></Grantee><Permission>FULL_CONTROL</Permission></Grant>";
const std::string kAnonRead =
    "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:type=\"Group\"><URI>http://acs.amazonaws.com/groups/global/AllUsers</URI>"
    "</Grantee><Permission>READ</Permission></Grant>";

TEST_F(SettingsCommandsTest, SetaclSkipsWhatIsAlreadySo) {
    Config& cfg = Config::instance();
    cfg.acl_public.value = true;
    std::vector<std::string> sent;
    // The fetched ACL already lets AllUsers read, so there is nothing to change and the query
    // stays the only request.
    EXPECT_EQ(run(cmd_setacl, {"tevra://b"}, {acl_answer(kOwner + kAnonRead)}, &sent),
              "tevra://b/: already Public, skipping \n");
    EXPECT_EQ(sent.size(), 1u);
    // With neither a public setting nor grants, setacl makes the bucket private. The AllUsers
    // grant has to go, which takes a second request.
    cfg.acl_public = {};
    EXPECT_EQ(run(cmd_setacl, {"tevra://b"}, {acl_answer(kOwner + kAnonRead), clienttest::answer(200, "OK")},
                  &sent),
              "tevra://b/: ACL set to Private  \n");
    ASSERT_EQ(sent.size(), 2u);
    // rfind with position 0 can match only at the start, and the final space makes sure that the
    // target ends after ?acl.
    EXPECT_EQ(sent[1].rfind("PUT /b/?acl ", 0), 0u);
    // The ACL in the answer already holds READ for tester, so the grant changes nothing and no PUT
    // follows.
    cfg.acl_grants = {"read:tester"};
    EXPECT_EQ(run(cmd_setacl, {"tevra://b"},
                  {acl_answer(kOwner + "<Grant><Grantee "
                                       "xmlns:xsi=\"http://www.w3.org/2001/"
                                       "XMLSchema-instance\" xsi:type=\"CanonicalUser\">"
                                       "<ID>tester</ID></Grantee><Permission>READ"
                                       "</Permission></Grant>")},
                  &sent),
              "tevra://b/: ACL unchanged, skipping \n");
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(SettingsCommandsTest, InfoOfABucketWithoutSettings) {
    const std::string none = clienttest::answer(200, "OK");
    // The answers are listed in the order of the handler's requests, so a changed request order
    // breaks this test. The two 404 answers carry codes that mean the setting does not exist; they
    // are printed as none and not raised as errors.
    const std::string out = run(
        cmd_info, {"tevra://b"},
        {clienttest::answer(200, "OK", "<LocationConstraint>default</LocationConstraint>"), none, none, none,
         none, clienttest::answer(404, "Not Found", "<Error><Code>NoSuchBucketPolicy</Code></Error>"),
         clienttest::answer(404, "Not Found", "<Error><Code>NoSuchCORSConfiguration</Code></Error>"),
         acl_answer(kOwner + kAnonRead)});
    // The port is known only once run() has set up its server; the text cut out here starts with
    // the colon.
    const std::string port = Config::instance().host_base.substr(Config::instance().host_base.find(':'));
    EXPECT_EQ(out,
              "tevra://b/ (bucket):\n"
              "   Versioning:none\n"
              "   Policy:    none\n"
              "   CORS:      none\n"
              "   ACL:       Test User: FULL_CONTROL\n"
              "   ACL:       *anon*: READ\n"
              "   URL:       http://127.0.0.1" +
                  port + "/b/\n");
}

TEST_F(SettingsCommandsTest, MultipartSkipsUploadsWithMissingFields) {
    std::vector<std::string> sent;
    // The second upload has no UploadId and gives no row. The key in the URI and the extra word id
    // do not narrow the query: the request names only the bucket.
    const std::string out = run(
        cmd_multipart, {"tevra://b/ignored", "id"},
        {clienttest::answer(200, "OK",
                            "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
                            "<Upload><Key>k</Key><UploadId>U1</UploadId><Initiated>T1</Initiated></Upload>"
                            "<Upload><Key>no-id</Key><Initiated>T2</Initiated></Upload>"
                            "</ListMultipartUploadsResult>")},
        &sent);
    EXPECT_EQ(out, "tevra://b/ignored\nInitiated\tPath\tId\nT1\ttevra://b/k\tU1\n");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("GET /b/?uploads ", 0), 0u) << sent[0];
}

TEST_F(SettingsCommandsTest, ListmpPrintsTheHeaderForAnUploadWithoutParts) {
    // A result without any Part element is not an error; the header alone is printed.
    EXPECT_EQ(run(cmd_list_multipart, {"tevra://b/k", "U1"},
                  {clienttest::answer(
                      200, "OK", "<ListPartsResult><IsTruncated>false</IsTruncated></ListPartsResult>")}),
              "LastModified\t\t\tPartNumber\tETag\tSize\n");
}

}  // namespace
}  // namespace tev
