// The send loop as a decision table: each answer is done, retried, or repeated once with its change;
// repeats are bounded, and retries share one budget across repeats.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "config/config.hpp"

namespace tev {
namespace {

using clienttest::answer;
using clienttest::ScriptedServer;

// `extra` goes inside the Error element, where the redirect and region answers put the fields the
// client has to learn from.
std::string error_doc(const std::string& code, const std::string& message, const std::string& extra = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
           "</Message>" + extra + "</Error>";
}

// The scripted answers; a redirect names the server's own address.
enum class Answer { Ok, Busy, Moved, Region, WantsV2, WantsV4 };

// Redirects lead back to the same server, so one request list counts everything a case sends.
std::string scripted(Answer a, const std::string& self) {
    switch (a) {
        case Answer::Ok:
            return answer(200, "OK", "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
        case Answer::Busy:
            return answer(503, "Service Unavailable");
        case Answer::Moved:
            return answer(301, "Moved Permanently",
                          error_doc("PermanentRedirect", "",
                                    "<Bucket>photos</Bucket><Endpoint>" + self + "</Endpoint>"));
        case Answer::Region:
            return answer(400, "Bad Request",
                          error_doc("AuthorizationHeaderMalformed", "", "<Region>eu-west-3</Region>"));
        case Answer::WantsV2:
            return answer(
                403, "Forbidden",
                error_doc("AccessDenied", "AWS authentication requires a valid Date or x-amz-date header"));
        case Answer::WantsV4:
            return answer(
                400, "Bad Request",
                error_doc("InvalidRequest",
                          "The authorization mechanism you have provided is not supported. Please use "
                          "AWS4-HMAC-SHA256."));
    }
    // Reached only by a value outside the enum, as each enumerator returns above.
    return {};
}

// One row of the table: the answers and settings going in, then the request count, the outcome and
// the final request's text that must come out.
struct Case {
    const char* name;
    std::vector<Answer> answers;
    int max_retries;
    bool signature_v2;
    size_t requests;         // requests sent in all
    std::string outcome;     // empty: success; else the start of the error
    std::string last_sends;  // text the last request carries (the change made)
};

class SendLoopTest : public clienttest::LoopbackClientTest {};

TEST_F(SendLoopTest, AnswersAreDoneRetriedOrRepeatedWithTheirChange) {
    using enum Answer;
    // With one retry, Busy, Moved, Busy stops at the third request: the first Busy spends the
    // retry, the redirect is free, and the second Busy finds nothing left. With two retries the
    // fourth request gets Ok. The endless redirect makes 11 requests, the first and ten repeats,
    // all answered by its single scripted answer. The second WantsV2 is final even with five
    // retries left, because the change to v2 was already made.
    const Case cases[] = {
        // clang-format off
        {"redirect",                  {Moved, Ok},             0, false,  2, "", "GET /photos/ "},
        {"region",                    {Region, Ok},            0, false,  2, "", "/eu-west-3/s3/aws4_request"},
        {"signature v2",              {WantsV2, Ok},           0, false,  2, "", "AWS AKIDTEST:"},
        {"signature v4",              {WantsV4, Ok},           0, true,   2, "", "AWS4-HMAC-SHA256 Credential="},
        {"each change once",          {WantsV2, WantsV2},      5, false,  2, "403 (AccessDenied)", "AWS AKIDTEST:"},
        {"repeats cost no attempt",   {Moved, Region, WantsV2, Ok}, 0, false, 4, "", "AWS AKIDTEST:"},
        {"endless redirects",         {Moved},                 5, false, 11,
         "301 (PermanentRedirect): Too many redirects (10) for one request", ""},
        {"one budget across repeats", {Busy, Moved, Busy, Ok}, 1, false,  3, "503 (Service Unavailable)", ""},
        {"budget enough for both",    {Busy, Moved, Busy, Ok}, 2, false,  4, "", ""},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Redirects and regions are remembered outside the client object, so one case would
        // otherwise start with what an earlier one learned.
        Tevra::forget_learned();
        Config& cfg = Config::instance();
        cfg.max_retries = c.max_retries;
        cfg.signature_v2 = c.signature_v2;
        // Started without a script because the redirect answers must contain its port, which is
        // known only once it exists.
        ScriptedServer server({});
        const std::string self = "127.0.0.1:" + std::to_string(server.port());
        std::vector<std::string> answers;
        for (Answer a : c.answers) answers.push_back(scripted(a, self));
        server.script(answers);
        point_at(server.port());
        Tevra s3(cfg);
        S3Request r = s3.create_request(Op::BucketList, RequestAddress::of(std::string("photos")));
        // Stays empty on success; an S3Error fills it, and other exceptions leave the test.
        std::string outcome;
        try {
            EXPECT_EQ(s3.send_request(r).status, 200);
        } catch (const S3Error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
        // Needed beside the prefix check, which an empty expected outcome passes whatever the
        // error was.
        EXPECT_EQ(c.outcome.empty(), outcome.empty()) << outcome;
        const auto requests = server.requests();
        // Fatal on a mismatch, so back() below is not reached with an empty list when requests
        // were expected.
        ASSERT_EQ(requests.size(), c.requests);
        // An empty `last_sends` is found in any text, so those rows check nothing here.
        EXPECT_NE(requests.back().find(c.last_sends), std::string::npos) << requests.back();
    }
}

}  // namespace
}  // namespace tev
