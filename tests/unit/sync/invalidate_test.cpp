/*
 * Tests two helpers for invalidation after an upload. UploadedKeys gathers object keys from the
 * URIs of written objects, also from several threads at once, and gathers nothing when switched
 * off. cf_default_index picks the index name from the bucket's website configuration; it receives
 * the lookup as a callback, so a test can supply the answer and see whether it was asked for.
 */
#include "sync/invalidate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "config/config.hpp"

namespace tev {
namespace {

TEST(UploadedKeys, KeysOfTheWrittenObjectsOnlyWhenKept) {
    UploadedKeys kept(true);
    for (const char* uri : {"tevra://b/www/site/index.html", "tevra://b/a b.txt", "tevra://b/dir/"})
        kept.add(uri);
    // The key is everything after the bucket, with spaces and a trailing slash left as they are.
    EXPECT_EQ(kept.keys(), (std::vector<std::string>{"www/site/index.html", "a b.txt", "dir/"}));

    UploadedKeys off(false);  // invalidation off: nothing per file
    off.add("tevra://b/x");
    EXPECT_TRUE(off.keys().empty());
}

TEST(UploadedKeys, WorkersAddAtOnce) {
    UploadedKeys keys(true);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&keys, w] {
            // With i below 250 the ranges of the workers cannot meet: worker 3 adds 3000 to 3249.
            // A lost or doubled key therefore shows in the checks below.
            for (int i = 0; i < 250; ++i) keys.add("tevra://b/" + std::to_string(w * 1000 + i));
        });
    for (auto& t : workers) t.join();
    std::vector<std::string> got = keys.keys();
    // The order depends on how the threads ran, and std::unique finds equal neighbours only, so
    // the keys are sorted first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.size(), 1000u);
    EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
}

TEST(CfDefaultIndex, WebsiteSuffixWhenAnIndexRuleIsOn) {
    const std::optional<std::string> none;
    struct Case {
        bool on, root;
        // Two levels keep three answers apart: no website at all, a website without an index
        // document, and one with a suffix, which may be empty.
        std::optional<std::optional<std::string>> website;  // none: no website configuration
        bool asked;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {false, true, std::optional<std::string>("home.html"), true, "home.html"},  // the defaults
        {true, false, std::optional<std::string>("home.html"), true, "home.html"},
        {true, true, std::optional<std::string>("home.html"), true, "home.html"},
        {false, false, std::optional<std::string>("home.html"), false, none},  // no rule: not asked
        {false, true, std::nullopt, true, none},                               // bucket is no website
        {false, true, std::optional<std::string>(), true, none},               // no IndexDocument
        {false, true, std::optional<std::string>(""), true, none},             // empty suffix
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.invalidate_default_index_on_cf = c.on;
        cfg.invalidate_default_index_root_on_cf = c.root;
        bool asked = false;
        // The lookup records that it ran, since with both rules off it must not be made at all.
        const auto index = cf_default_index(cfg, [&]() -> std::optional<Tevra::WebsiteInfo> {
            asked = true;
            if (!c.website) return std::nullopt;
            Tevra::WebsiteInfo site;
            site.index_document = *c.website;
            return site;
        });
        const std::string what = std::to_string(c.on) + std::to_string(c.root);
        EXPECT_EQ(asked, c.asked) << what;
        EXPECT_EQ(index, c.expected) << what;
    }
}

}  // namespace
}  // namespace tev
