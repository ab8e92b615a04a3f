/*
 * Checks how uploaded keys become CloudFront invalidation paths, how those paths are written as a
 * batch document, and how the request travels. The first two are plain function checks. The last
 * runs a real client against a scripted loopback server, then compares the outcome with the raw
 * requests the server recorded, including the signature recomputed from the date that was sent.
 */
#include "cdn/cloudfront.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "signing/sigv2.hpp"

namespace tev {
namespace {

TEST(CloudFront, DefaultIndexRules) {
    const std::vector<std::string> uploaded = {"site/index.html", "index.html", "site/a.css", "xindex.html"};
    struct Case {
        bool on, root;
        std::vector<std::string> expected;
    };
    // With both flags set, site/index.html yields itself and site/, and index.html yields itself
    // and the empty root path. With only root set, the directory form replaces the file.
    // xindex.html merely ends in the index name, so it stays as it is.
    const Case cases[] = {
        {false, true, {"site/", "", "site/a.css", "xindex.html"}},
        {true, false, {"site/index.html", "index.html", "site/a.css", "xindex.html"}},
        {true, true, {"site/index.html", "site/", "index.html", "", "site/a.css", "xindex.html"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(apply_default_index(uploaded, "index.html", c.on, c.root), c.expected) << c.on << c.root;
}

TEST(CloudFront, BatchDocumentGivesEveryPathALeadingSlash) {
    EXPECT_EQ(invalidation_batch_xml({"site/", "", "/a&b.css"}, "E1.20260101000000.1234"),
              "<InvalidationBatch><Path>/site/</Path><Path>/</Path><Path>/a&amp;b.css</Path>"
              "<CallerReference>E1.20260101000000.1234</CallerReference></InvalidationBatch>");
}

using clienttest::answer;
using clienttest::ScriptedServer;

// A header's value in a raw request; empty when it is not there.
std::string header_of(const std::string& request, const std::string& name) {
    // The search runs on a lowered copy, so name must be given in lower case; the value is cut
    // from the original to keep its case, which the signature comparison needs.
    const std::string lower = to_lower(request);
    const size_t at = lower.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    // The 4 skips the leading CR LF and the colon and space around the name.
    const size_t start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
}

class CloudFrontCall : public clienttest::LoopbackClientTest {};

TEST_F(CloudFrontCall, GoesThroughTheSharedSendLoop) {
    const std::string created = answer(201, "Created", "<Invalidation><Id>I1</Id></Invalidation>");
    const std::string refused =
        answer(403, "Forbidden", "<Error><Code>SignatureDoesNotMatch</Code><Message></Message></Error>");
    const std::string busy = answer(503, "Service Unavailable");
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        size_t requests;
        std::string error;  // empty: 201
    };
    // With max_retries at 2, a request is sent at most three times, as the last row shows. In the
    // refusal row a wrong retry would meet the 201 answer, so both the count and the error text
    // would give it away.
    const Case cases[] = {
        {"server error retried", {answer(500, "Internal Server Error"), created}, 2, ""},
        {"refusal not retried", {refused, created}, 1, "403 (SignatureDoesNotMatch)"},
        {"retries run out", {busy}, 3, "503 (Service Unavailable)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.answers);
        Config& cfg = Config::instance();
        cfg.max_retries = 2;
        cfg.cloudfront_host = "http://127.0.0.1:" + std::to_string(server.port());
        Tevra s3(cfg);
        CloudFront cf(s3);
        std::string error;
        try {
            EXPECT_EQ(cf.send_request("Invalidate", "E1", "<InvalidationBatch/>").status, 201);
        } catch (const CloudFrontError& e) {
            error = e.what();
        }
        // The text stays empty when nothing was thrown, so one comparison serves the success and
        // failure rows.
        EXPECT_EQ(error, c.error);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests);
        for (const auto& r : requests) {
            EXPECT_EQ(r.rfind("POST /2010-11-01/distribution/E1/invalidation HTTP/1.1\r\n", 0), 0u) << r;
            // Version 2 over the date alone, with the storage keys.
            const std::string date = header_of(r, "x-amz-date");
            ASSERT_FALSE(date.empty()) << r;
            EXPECT_EQ(header_of(r, "authorization"),
                      "AWS AKIDTEST:" + sign_string_v2(date, SigningKeys{"AKIDTEST", "secret"}));
            // The expected body is 20 bytes long, so it must be the very end of the request.
            EXPECT_EQ(r.substr(r.size() - 20), "<InvalidationBatch/>");
        }
    }
}

}  // namespace
}  // namespace tev
