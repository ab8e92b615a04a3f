#include "cdn/cloudfront.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(CloudFront, DefaultIndexRules) {
    const std::vector<std::string> uploaded = {"site/index.html", "index.html", "site/a.css", "xindex.html"};
    struct Case {
        bool on, root;
        std::vector<std::string> expected;
    };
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

}  // namespace
}  // namespace tev
