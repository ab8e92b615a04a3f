#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "transport/conn_man.hpp"

namespace tev {
namespace {

// Answers every request with the same status and body.
clienttest::ScriptedServer recording_server(const std::string& body = "", int status = 200) {
    return clienttest::ScriptedServer({clienttest::answer(status, "X", body)});
}

std::string body_of(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

std::string request_line(const std::string& request) {
    return request.substr(0, request.find("\r\n"));
}

class BucketsTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        LoopbackClientTest::SetUp();
        Config& cfg = Config::instance();
        cfg.recursive = false;
        cfg.list_allow_unordered = false;
        cfg.storage_class = "";
    }
};

TEST_F(BucketsTest, CreateSendsALocationBodyOnlyOutsideTheDefaultRegion) {
    const std::string eu_body =
        "<CreateBucketConfiguration><LocationConstraint>EU</LocationConstraint></CreateBucketConfiguration>";
    const struct {
        const char* location;
        const char* bucket;
        std::string body;
    } cases[] = {
        {"eu", "photos", eu_body},
        {" Eu ", "photos", eu_body},
        {"ap-east-9", "photos",
         "<CreateBucketConfiguration><LocationConstraint>ap-east-9</LocationConstraint>"
         "</CreateBucketConfiguration>"},
        {"US", "Upper_Case", ""},
        {"us", "Upper_Case", ""},
        {"  us-east-1 ", "Upper_Case", ""},
        {"", "Upper_Case", ""},
    };
    for (const auto& c : cases) {
        auto server = recording_server();
        point_at(server.port());
        Tevra s3(Config::instance());
        EXPECT_EQ(s3.bucket_create(c.bucket, c.location, SortedDict<std::string>(true)).status, 200);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.location;
        EXPECT_EQ(request_line(requests[0]).rfind(std::string("PUT /") + c.bucket + "/ ", 0), 0u)
            << request_line(requests[0]);
        EXPECT_EQ(body_of(requests[0]), c.body) << c.location;
    }
}

TEST_F(BucketsTest, CreateChecksTheNameBeforeSending) {
    const struct {
        const char* location;
        const char* bucket;
        const char* message;
    } cases[] = {
        {"eu", "Upper", "Bucket name 'Upper' contains disallowed character 'U'"},
        {"eu", "a..b", "must not contain sequence '..'"},
        {"US", "ab", "Bucket name 'ab' is too short (min 3 characters)"},
        {"us-east-1", "a b", "contains disallowed character ' '"},
    };
    for (const auto& c : cases) {
        auto server = recording_server();
        point_at(server.port());
        Tevra s3(Config::instance());
        try {
            s3.bucket_create(c.bucket, c.location, SortedDict<std::string>(true));
            ADD_FAILURE() << c.bucket << " was accepted";
        } catch (const ParameterError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_TRUE(server.requests().empty()) << c.bucket;
    }
}

TEST_F(BucketsTest, CreateCarriesExtraHeadersAndStorageClass) {
    auto server = recording_server();
    point_at(server.port());
    Config::instance().storage_class = "STANDARD_IA";
    SortedDict<std::string> extra(true);
    extra["x-amz-meta-team"] = "blue";
    Tevra s3(Config::instance());
    s3.bucket_create("photos", "US", extra);
    const std::string request = server.requests().at(0);
    EXPECT_NE(request.find("x-amz-meta-team: blue\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("x-amz-storage-class: STANDARD_IA\r\n"), std::string::npos) << request;
}

TEST_F(BucketsTest, ListingRequestCarriesThePageParameters) {
    const std::string empty_page = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
    const struct {
        bool recursive_setting;
        std::optional<bool> recursive_arg;
        bool unordered;
        int64_t max_keys;
        const char* prefix;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {false,
         std::nullopt,
         false,
         -1,
         "dir/",
         {"delimiter=%2F", "prefix=dir%2F"},
         {"max-keys", "allow-unordered"}},
        {true, std::nullopt, false, 5, "", {"max-keys=5"}, {"delimiter", "prefix"}},
        {false, true, true, -1, "", {"allow-unordered=true"}, {"delimiter", "max-keys"}},
    };
    for (const auto& c : cases) {
        auto server = recording_server(empty_page);
        point_at(server.port());
        Config::instance().recursive = c.recursive_setting;
        Config::instance().list_allow_unordered = c.unordered;
        Tevra s3(Config::instance());
        QueryParams params;
        s3.bucket_list_noparse("photos", c.prefix, c.recursive_arg, params, c.max_keys);
        const std::string line = request_line(server.requests().at(0));
        for (const auto& p : c.present) EXPECT_NE(line.find(p), std::string::npos) << line;
        for (const auto& p : c.absent) EXPECT_EQ(line.find(p), std::string::npos) << line;
    }
}

// A 200 answer that is no listing must never pass for the last page: it is retried, then a failure.
TEST_F(BucketsTest, AnswersThatAreNoListingAreRetriedThenFail) {
    const std::string good =
        "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://x/\"><IsTruncated>false"
        "</IsTruncated><Contents><Key>k</Key><Size>1</Size></Contents></ListBucketResult>";
    const std::string bad[] = {
        "<!DOCTYPE html><html><body>Maintenance</body></html>",
        "<?xml version=\"1.0\"?><!-- note --><Error><Code>SlowDown</Code></Error>",
        "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>",
        "",
        "not xml at all",
    };
    for (const auto& body : bad) {
        SCOPED_TRACE(body);
        Config::instance().max_retries = 2;
        {
            clienttest::ScriptedServer server(
                {clienttest::answer(200, "OK", body), clienttest::answer(200, "OK", good)});
            point_at(server.port());
            Tevra s3(Config::instance());
            testing::internal::CaptureStderr();
            const BucketListing listing = s3.bucket_list("photos");
            EXPECT_NE(testing::internal::GetCapturedStderr().find("Retrying failed request"),
                      std::string::npos);
            ASSERT_EQ(listing.list.size(), 1u);
            EXPECT_EQ(listing.list[0].at("Key"), "k");
            EXPECT_EQ(server.requests().size(), 2u);
        }
        {
            clienttest::ScriptedServer server({clienttest::answer(200, "OK", body)});
            point_at(server.port());
            Tevra s3(Config::instance());
            testing::internal::CaptureStderr();
            EXPECT_THROW(s3.bucket_list("photos"), S3RequestError);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(server.requests().size(), 3u);  // the first try and max_retries more
        }
    }
}

// Every kind of listing checks the document it gets: buckets, objects, multipart uploads and parts.
TEST_F(BucketsTest, EveryListingKindRefusesAnotherDocument) {
    const S3UriS3 uri("tevra://photos/big.iso");
    const struct {
        const char* root;
        std::function<void(Tevra&)> list;
    } kinds[] = {
        {"ListAllMyBucketsResult", [](Tevra& s3) { s3.list_all_buckets(); }},
        {"ListBucketResult", [](Tevra& s3) { s3.bucket_list("photos"); }},
        {"ListMultipartUploadsResult", [&uri](Tevra& s3) { s3.get_multipart(uri); }},
        {"ListPartsResult", [&uri](Tevra& s3) { s3.list_multipart(uri, "upload-id"); }},
    };
    Config::instance().max_retries = 1;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.root);
        for (const auto& other : kinds) {
            auto server = recording_server(std::string("<") + other.root +
                                           "><IsTruncated>false</IsTruncated></" + other.root + ">");
            point_at(server.port());
            Tevra s3(Config::instance());
            testing::internal::CaptureStderr();
            if (kind.root == other.root) {
                EXPECT_NO_THROW(kind.list(s3));
                EXPECT_EQ(server.requests().size(), 1u);
            } else {
                EXPECT_THROW(kind.list(s3), S3RequestError) << other.root;
                EXPECT_EQ(server.requests().size(), 2u);
            }
            testing::internal::GetCapturedStderr();
        }
    }
}

TEST_F(BucketsTest, LocationNamesAndLearnedMapsStayAsTheyWere) {
    const struct {
        const char* constraint;
        const char* region;
    } cases[] = {
        {"<LocationConstraint/>", "us-east-1"},
        {"<LocationConstraint>US</LocationConstraint>", "us-east-1"},
        {"<LocationConstraint>EU</LocationConstraint>", "eu-west-1"},
        {"<LocationConstraint>ap-east-9</LocationConstraint>", "ap-east-9"},
        {"", "us-east-1"},
    };
    for (const auto& c : cases) {
        auto server = recording_server(std::string("<?xml version=\"1.0\"?>") +
                                       (*c.constraint ? c.constraint : "<Nothing/>"));
        point_at(server.port());
        Tevra s3(Config::instance());
        Tevra::region_map().set("other", "ap-east-9");
        EXPECT_EQ(s3.get_bucket_location(S3UriS3("tevra://photos"), true), c.region) << c.constraint;
        EXPECT_EQ(request_line(server.requests().at(0)).rfind("GET /photos/?location ", 0), 0u);
        EXPECT_FALSE(Tevra::region_map().get("photos"));
        EXPECT_FALSE(Tevra::redir_map().get("photos"));
        EXPECT_EQ(Tevra::region_map().get("other"), "ap-east-9");
    }
}

}  // namespace
}  // namespace tev
