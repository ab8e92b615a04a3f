/*
 * Builds responses in memory and checks what S3Error makes of status, reason and XML body: the
 * what() text, the fields, the log line and the process exit code. The constructor parses the body
 * itself and, when that fails, logs the problem and falls back to status and reason instead of
 * throwing. Tests that expect such a log line therefore capture stderr around the construction.
 * parse_error_xml, called directly, does throw.
 */
#include "common/errors.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "common/exit_codes.hpp"
#include "common/log.hpp"

namespace tev {
namespace {

Response make_response(int status, std::string reason, std::string body) {
    Response r;
    r.status = status;
    r.reason = std::move(reason);
    r.data = std::move(body);
    // Gives the tests a header to look for in the finished error.
    r.headers["x-amz-request-id"] = "req1";
    return r;
}

TEST(S3Error, ErrorDocumentGivesCodeMessageAndText) {
    Response r =
        make_response(404, "Not Found",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>NoSuchKey</Code>"
                      "<Message>The specified key does not exist.</Message><Resource>/b/k</Resource>"
                      "<RequestId>abc</RequestId><HostId/></Error>");
    S3Error e(r);
    EXPECT_STREQ(e.what(), "404 (NoSuchKey): The specified key does not exist.");
    EXPECT_EQ(e.code, "NoSuchKey");
    EXPECT_EQ(e.resource, "/b/k");
    EXPECT_EQ(e.info.at("RequestId"), "abc");
    // An element that is present but empty has a key with no value, which differs both from a
    // missing key and from an empty string.
    ASSERT_TRUE(e.info.count("HostId"));
    EXPECT_EQ(e.info.at("HostId"), std::nullopt);
    EXPECT_EQ(e.headers.at("x-amz-request-id"), "req1");
    EXPECT_EQ(e.get_error_code(), EX_NOTFOUND);
    EXPECT_STREQ(e.class_name(), "S3Error");
}

TEST(S3Error, BodylessAndNonXmlAnswersFallBackToReason) {
    S3Error busy(make_response(503, "Service Unavailable", ""));
    EXPECT_STREQ(busy.what(), "503 (Service Unavailable)");
    EXPECT_EQ(busy.get_error_code(), EX_SERVICE);
    // Without a body the map is still filled with three default entries, so looking up "Code"
    // gives an empty string and does not throw.
    EXPECT_EQ(busy.info.size(), 3u);
    EXPECT_EQ(busy.info.at("Code"), "");

    testing::internal::CaptureStderr();
    // The unclosed tags make this a parse failure. The error object must still be complete, with
    // the reason phrase in place of the code.
    S3Error html(make_response(403, "Forbidden", "<html><body>denied"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(html.what(), "403 (Forbidden)");
    EXPECT_EQ(html.code, "");
    EXPECT_NE(err.find("ERROR: Error parsing xml: "), std::string::npos) << err;
}

TEST(S3Error, NestedErrorElementIsRead) {
    // The Error element is found two levels down. With no Message element the text ends after the
    // code, without a colon.
    S3Error e(make_response(
        409, "Conflict",
        "<Wrapper><Other/><Errors><Error><Code>BucketNotEmpty</Code></Error></Errors></Wrapper>"));
    EXPECT_STREQ(e.what(), "409 (BucketNotEmpty)");
    EXPECT_EQ(e.get_error_code(), EX_CONFLICT);
}

TEST(S3Error, XmlWithoutErrorElementLogsAndKeepsFieldsEmpty) {
    testing::internal::CaptureStderr();
    // This body is well-formed, but a Code outside an Error element does not count, so the reason
    // phrase is used again.
    S3Error e(make_response(400, "Bad Request", "<Other><Code>X</Code></Other>"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(e.what(), "400 (Bad Request)");
    EXPECT_EQ(e.code, "");
    EXPECT_NE(
        err.find("ERROR: Error parsing xml: Malformed error XML returned from remote server..  ErrorXML: "
                 "<Other><Code>X</Code></Other>"),
        std::string::npos)
        << err;
}

TEST(S3Error, ServiceTextIsOneBoundedLineInTextAndLog) {
    const std::string long_message(5000, 'm');
    S3Error e(make_response(400, "Bad Request",
                            "<Error><Code>Bad\nCode</Code><Message>" + long_message + "</Message></Error>"));
    // The text is cut at 1024 bytes: 5000 - 1024 leaves 3976. The line feed in the code is shown
    // as a backslash and "n".
    EXPECT_EQ(std::string(e.what()), "400 (Bad\\nCode): " + std::string(1024, 'm') + "...(3976 more bytes)");
    EXPECT_EQ(e.message, long_message);  // the field itself is kept whole

    testing::internal::CaptureStderr();
    S3Error broken(make_response(400, "Bad Request", "<Other>\r\n" + long_message + "</Other>"));
    const std::string err = testing::internal::GetCapturedStderr();
    // The limit counts bytes before escaping. "<Other>" takes 7 and the line end 2, leaving room
    // for 1015 of the 1024; the body has 7 + 2 + 5000 + 8 = 5017 bytes, so 3993 remain.
    EXPECT_NE(err.find("ErrorXML: <Other>\\r\\n" + std::string(1015, 'm') + "...(3993 more bytes)\n"),
              std::string::npos)
        << err;
    // Every log line is one line: the raw line ends never reach it.
    EXPECT_EQ(err.find("\r"), std::string::npos);
}

TEST(S3Error, ParseErrorXmlThrowsWithoutErrorElement) {
    pugi::xml_document doc;
    doc.load_string("<Other/>");
    EXPECT_THROW(S3Error::parse_error_xml(doc), S3ResponseError);
    doc.load_string("<Error><Code>C</Code><Message></Message></Error>");
    // An element is accepted as well as a whole document. The empty Message again yields a key
    // with no value.
    auto info = S3Error::parse_error_xml(doc.document_element());
    EXPECT_EQ(info.at("Code"), "C");
    EXPECT_EQ(info.at("Message"), std::nullopt);
}

TEST(S3Error, StatusToExitCodeTable) {
    // Neighbouring codes can differ: 301 and 307 count as a moved server but 302 does not, and 501
    // and 504 are server errors while 500 is not. Statuses without a mapping of their own, such as
    // 418 or 0, end as EX_SOFTWARE.
    const std::pair<int, int> cases[] = {
        {301, EX_SERVERMOVED},  {307, EX_SERVERMOVED},  {400, EX_SERVERERROR}, {405, EX_SERVERERROR},
        {411, EX_SERVERERROR},  {416, EX_SERVERERROR},  {417, EX_SERVERERROR}, {501, EX_SERVERERROR},
        {504, EX_SERVERERROR},  {403, EX_ACCESSDENIED}, {404, EX_NOTFOUND},    {409, EX_CONFLICT},
        {412, EX_PRECONDITION}, {429, EX_SERVICE},      {503, EX_SERVICE},     {500, EX_SOFTWARE},
        {418, EX_SOFTWARE},     {302, EX_SOFTWARE},     {0, EX_SOFTWARE},
    };
    for (const auto& [status, rc] : cases)
        EXPECT_EQ(S3Error(make_response(status, "R", "")).get_error_code(), rc) << status;
}

TEST(S3Error, CloudFrontErrorIsAnS3Error) {
    CloudFrontError e(make_response(400, "Bad Request",
                                    "<ErrorResponse><Error><Code>InvalidArgument</Code>"
                                    "<Message>bad</Message></Error></ErrorResponse>"));
    // Going through a base reference shows that class_name is dispatched to the derived class.
    const S3Error& base = e;
    EXPECT_STREQ(base.what(), "400 (InvalidArgument): bad");
    EXPECT_STREQ(base.class_name(), "CloudFrontError");
}

}  // namespace
}  // namespace tev
