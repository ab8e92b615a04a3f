#include "cli/startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/errors.hpp"
#include "config/config.hpp"

namespace tev {
namespace {

std::string problem(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ParameterError& e) {
        return e.what();
    }
    return "(accepted)";
}

bool has_md5(const std::vector<std::string>& v) {
    return std::find(v.begin(), v.end(), "md5") != v.end();
}

ParsedOptions parse(std::vector<std::string> words) {
    words.insert(words.begin(), "tevcli");
    return parse_command_line(words, "/nonexistent/.tevraCfg");
}

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Config& cfg = Config::instance();
        cfg.extra_headers.clear();
        cfg.sync_checks = {"size", "md5"};
        cfg.preserve_attrs_list = {"uname", "mode", "md5"};
        cfg.multipart_chunk_size_mb = 15;
    }
};

TEST_F(StartupTest, HeaderStoredLowerCasedAndTrimmed) {
    Config& cfg = Config::instance();
    apply_add_headers(cfg,
                      {"Cache-Control:  max-age=3600 ", "X-Amz-Meta-Note:a:b", "cache-control:no-cache"});
    ASSERT_NE(cfg.extra_headers.find("cache-control"), nullptr);
    EXPECT_EQ(*cfg.extra_headers.find("cache-control"), "no-cache");
    EXPECT_EQ(*cfg.extra_headers.find("x-amz-meta-note"), "a:b");
    EXPECT_EQ(cfg.extra_headers.size(), 2u);
}

TEST_F(StartupTest, HeaderRefusals) {
    Config& cfg = Config::instance();
    struct Case {
        std::string value;
        std::string message;
    } cases[] = {
        {"NoColonHere", "Invalid header format: NoColonHere"},
        {"Bad Name:x", "Invalid character(s) in header name 'Bad Name': \"<space>\""},
        {"Bad\tName:x", "Invalid character(s) in header name 'Bad\tName': \"<tab>\""},
        {" Lead:x", "Invalid character(s) in header name ' Lead': \"<space>\""},
        {"a(b)@c:x", "Invalid character(s) in header name 'a(b)@c': \"()@\""},
        {":x", "Invalid header format: :x"},
        {"Bad\r\nName:x", "Invalid character(s) in header name 'Bad\r\nName': \"\r\n\""},
        // A value that would end the header early, or a NUL, can never be sent.
        {"X-A:b\r\nX-Injected: 1", "Invalid character(s) in header value of 'X-A': \"\\r\\n\""},
        {"X-A:line\none", "Invalid character(s) in header value of 'X-A': \"\\n\""},
        {std::string("X-A:b\0c", 7), "Invalid character(s) in header value of 'X-A': \"\\x00\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(problem([&] { apply_add_headers(cfg, {c.value}); }), c.message) << c.value;
    EXPECT_EQ(problem([&] { apply_add_headers(cfg, {"X-Ok-1.2!#$%&*+^_|:v"}); }), "(accepted)");
    // A tab inside a value is allowed; trailing line ends are trimmed away with the blanks.
    EXPECT_EQ(problem([&] { apply_add_headers(cfg, {"X-Tab:a\tb\r\n"}); }), "(accepted)");
}

TEST(ChunkSize, Bounds) {
    struct Case {
        int64_t mb;
        std::string message;
    } cases[] = {
        {4, "Chunk size 4 MB is too small, must be >= 5 MB. Please adjust --multipart-chunk-size-mb"},
        {-1, "Chunk size -1 MB is too small, must be >= 5 MB. Please adjust --multipart-chunk-size-mb"},
        {5, "(accepted)"},
        {5120, "(accepted)"},
        {5121,
         "Chunk size 5121 MB is too large, must be <= 5120 MB. Please adjust --multipart-chunk-size-mb"},
    };
    for (const auto& c : cases) EXPECT_EQ(problem([&] { check_chunk_size(c.mb); }), c.message) << c.mb;
}

TEST_F(StartupTest, ChunkSizeFromOptionIsChecked) {
    Config& cfg = Config::instance();
    EXPECT_EQ(problem([&] { apply_options(cfg, parse({"--multipart-chunk-size-mb=5121"})); }),
              "Chunk size 5121 MB is too large, must be <= 5120 MB. Please adjust --multipart-chunk-size-mb");
    cfg.multipart_chunk_size_mb = 3;  // as if read from the file
    EXPECT_EQ(problem([&] { apply_options(cfg, parse({})); }),
              "Chunk size 3 MB is too small, must be >= 5 MB. Please adjust --multipart-chunk-size-mb");
}

TEST_F(StartupTest, Md5TogglingLaterOptionWins) {
    Config& cfg = Config::instance();
    apply_options(cfg, parse({"--check-md5", "--no-check-md5"}));
    EXPECT_FALSE(has_md5(cfg.sync_checks));
    EXPECT_FALSE(has_md5(cfg.preserve_attrs_list));

    apply_options(cfg, parse({"--no-check-md5", "--check-md5"}));
    EXPECT_TRUE(has_md5(cfg.sync_checks));
    EXPECT_TRUE(has_md5(cfg.preserve_attrs_list));
    EXPECT_EQ(std::count(cfg.sync_checks.begin(), cfg.sync_checks.end(), "md5"), 1);
}

TEST_F(StartupTest, KeysSpecialsAndLists) {
    Config& cfg = Config::instance();
    apply_options(cfg,
                  parse({"--no-ssl", "--upload-id=UP1", "--add-destination=tevra://a", "--add-destination",
                         "tevra://b", "--remove-header=Expires", "--acl-private", "--limit-rate=2k"}));
    EXPECT_FALSE(cfg.use_https);
    EXPECT_EQ(cfg.upload_id, "UP1");
    EXPECT_TRUE(cfg.put_continue);
    EXPECT_EQ(cfg.additional_destinations, (std::vector<std::string>{"tevra://a", "tevra://b"}));
    EXPECT_EQ(cfg.remove_headers, std::vector<std::string>{"Expires"});
    EXPECT_EQ(cfg.acl_public.value, false);
    EXPECT_EQ(cfg.limitrate, 2048);
}

TEST_F(StartupTest, ValueFailureBecomesParameterProblem) {
    Config& cfg = Config::instance();
    std::string msg = problem([&] { apply_options(cfg, parse({"--max-retries=many"})); });
    EXPECT_NE(msg.find("must be an integer"), std::string::npos) << msg;
}

TEST(DefaultConfigPath, EnvironmentThenHome) {
    const char* old_cfg = std::getenv("tevcli_CONFIG");
    std::string saved = old_cfg ? old_cfg : "";
    setenv("tevcli_CONFIG", "/etc/custom.cfg", 1);
    EXPECT_EQ(default_config_path(), "/etc/custom.cfg");
    setenv("tevcli_CONFIG", "", 1);
    const char* home = std::getenv("HOME");
    if (home && *home) {
        std::string h = home;
        EXPECT_EQ(default_config_path(), h + (h.back() == '/' ? "" : "/") + ".tevraCfg");
    }
    if (old_cfg)
        setenv("tevcli_CONFIG", saved.c_str(), 1);
    else
        unsetenv("tevcli_CONFIG");
}

}  // namespace
}  // namespace tev
