/*
 * Checks the options of Config: how text is converted into typed fields, and how the fields are
 * written out and read back. Values enter through update_option, which substitutes environment
 * variables, converts, and throws std::invalid_argument on text it cannot use. The dump tests
 * compare the written text, and the round trips feed it into a second Config. Option names,
 * descriptions and dump layout depend on one another, so the expected line counts are computed
 * from the option list.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "config/test_env.hpp"

namespace tev {
namespace {

// Returns the message of the refusal, or an empty string if the value was accepted. Exceptions of
// another type pass through and fail the test.
std::string failure_of(Config& cfg, const std::string& key, const std::string& value) {
    try {
        cfg.update_option(key, value);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Uses the default scope, which writes every option. The Saved scope has a test of its own.
std::string dump_text(const Config& cfg) {
    std::ostringstream out;
    cfg.dump_config(out);
    return out.str();
}

// Applies the pairs in the order given, through the same conversion as a line from a file.
void set_all(Config& cfg, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [k, v] : values) cfg.update_option(k, v);
}

// The first and last names pin both ends of the sorted list, so an option that sorts outside them
// means these lines need changing too.
TEST(ConfigOptions, OptionListIsSortedAndComplete) {
    const auto& keys = Config::option_list();
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "access_key");
    EXPECT_EQ(keys.back(), "website_index");
    for (const char* k :
         {"limitrate", "verbosity", "ak_sk_crypted", "host_bucket", "multipart_chunk_size_mb"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
    // Working fields are not keys.
    for (const char* k : {"acl_public", "extra_headers", "sync_checks"})
        EXPECT_EQ(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
}

// The dump prints each description as a single comment line above its key. A newline inside one
// would put the rest of it on a line that the parser reads as a setting.
TEST(ConfigOptions, EveryKeyHasAOneLineDescription) {
    for (const auto& key : Config::option_list()) {
        const std::string_view about = Config::key_description(key);
        EXPECT_FALSE(about.empty()) << key;
        EXPECT_EQ(about.find('\n'), std::string_view::npos) << key;
        EXPECT_LE(about.size(), 110u) << key;
        EXPECT_TRUE(about.ends_with('.')) << key;
    }
    // An unknown key gives an empty description, whereas update_option throws for it.
    EXPECT_EQ(Config::key_description("no_such_key"), "");
}

// Words match in any letter case but without trimming, so " yes" is no boolean. Text outside the
// list is neither true nor false, which is why a caller cannot take "not true" to mean false.
TEST(ConfigOptions, BoolWords) {
    struct Case {
        const char* text;
        bool is_true, is_false;
    } cases[] = {{"true", true, false},   {"Yes", true, false}, {"ON", true, false},  {"1", true, false},
                 {"FALSE", false, true},  {"no", false, true},  {"Off", false, true}, {"0", false, true},
                 {"maybe", false, false}, {"", false, false},   {"2", false, false},  {" yes", false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_bool_true(c.text), c.is_true) << c.text;
        EXPECT_EQ(is_bool_false(c.text), c.is_false) << c.text;
        EXPECT_EQ(is_bool(c.text), c.is_true || c.is_false) << c.text;
    }
    // The same functions accept a real bool, for fields that already hold one.
    EXPECT_TRUE(is_bool_true(true));
    EXPECT_TRUE(is_bool_false(false));
    EXPECT_TRUE(is_bool(false));
}

TEST(ConfigOptions, Conversions) {
    Config cfg;
    cfg.update_option("use_https", "off");
    EXPECT_FALSE(cfg.use_https);
    cfg.update_option("use_https", "ON");
    EXPECT_TRUE(cfg.use_https);
    cfg.update_option("concurrent_threads", "8");
    EXPECT_EQ(cfg.concurrent_threads, 8);
    cfg.update_option("limit", "-1");
    EXPECT_EQ(cfg.limit, -1);
    cfg.update_option("bucket_location", "eu-west-1");
    EXPECT_EQ(cfg.bucket_location, "eu-west-1");

    // The suffix multiplies by powers of 1024 in either letter case: 10k is 10 * 1024 = 10240 and
    // 2M is 2 * 1024 * 1024 = 2097152. Without a suffix the number counts bytes.
    struct Rate {
        const char* text;
        int64_t bytes;
    } rates[] = {{"10k", 10240}, {"10K", 10240}, {"2M", 2097152}, {"2m", 2097152}, {"0k", 0}, {"512", 512}};
    for (const auto& r : rates) {
        cfg.update_option("limitrate", r.text);
        EXPECT_EQ(cfg.limitrate, r.bytes) << r.text;
    }

    // Two pairs of names share a level, CRITICAL with FATAL and WARNING with WARN. A plain number
    // is accepted as it is, even if no name belongs to it.
    struct Level {
        const char* text;
        int64_t level;
    } levels[] = {{"CRITICAL", 50}, {"FATAL", 50}, {"ERROR", 40}, {"WARNING", 30}, {"WARN", 30},
                  {"INFO", 20},     {"DEBUG", 10}, {"NOTSET", 0}, {"15", 15}};
    for (const auto& l : levels) {
        cfg.update_option("verbosity", l.text);
        EXPECT_EQ(cfg.verbosity, l.level) << l.text;
    }
}

// The messages are compared word for word. Level names must be upper case, so info is refused
// although INFO is valid, and a suffix with no number before it is no rate.
TEST(ConfigOptions, ConversionFailures) {
    struct Case {
        const char* key;
        const char* value;
        const char* message;
    } cases[] = {
        {"use_https", "maybe", "Config: value of option 'use_https' must be Yes or No, not 'maybe'"},
        {"use_https", "", "Config: value of option 'use_https' must be Yes or No, not ''"},
        {"concurrent_threads", "four",
         "Config: value of option 'concurrent_threads' must be an integer, not 'four'"},
        {"max_retries", "1.5", "Config: value of option 'max_retries' must be an integer, not '1.5'"},
        {"limitrate", "10x",
         "Config: value of option limitrate must have suffix m, k, or nothing, not '10x'"},
        {"limitrate", "k", "Config: value of option limitrate must have suffix m, k, or nothing, not 'k'"},
        {"verbosity", "info", "Config: verbosity level 'info' is not valid"},
        {"verbosity", "LOUD", "Config: verbosity level 'LOUD' is not valid"},
    };
    // One object takes all the bad values in turn, so the checks after the loop show that none of
    // them left a trace.
    Config cfg;
    for (const auto& c : cases)
        EXPECT_EQ(failure_of(cfg, c.key, c.value), c.message) << c.key << "=" << c.value;
    // A failed conversion leaves the key as it was.
    EXPECT_TRUE(cfg.use_https);
    // 30 is WARNING, the level of a fresh Config.
    EXPECT_EQ(cfg.verbosity, 30);
}

// nullopt means that no value was given, so the field keeps its default instead of being cleared
// or refused.
TEST(ConfigOptions, NoValueChangesNothing) {
    Config cfg;
    cfg.update_option("bucket_location", std::nullopt);
    EXPECT_EQ(cfg.bucket_location, "US");
}

TEST(ConfigOptions, HostSchemesAreStripped) {
    Config cfg;
    cfg.update_option("host_base", "https://s3.example.test:8443");
    EXPECT_EQ(cfg.host_base, "s3.example.test:8443");
    cfg.update_option("host_bucket", "http://%(bucket)s.s3.example.test");
    EXPECT_EQ(cfg.host_bucket, "%(bucket)s.s3.example.test");
    cfg.update_option("cloudfront_host", "https://cf.example.test");
    EXPECT_EQ(cfg.cloudfront_host, "cf.example.test");
    // Schemes are case-insensitive.
    cfg.update_option("host_base", "HTTPS://S3.example.test");
    EXPECT_EQ(cfg.host_base, "S3.example.test");
    // Other keys keep their scheme.
    cfg.update_option("website_endpoint", "http://%(bucket)s.web.example.test/");
    EXPECT_EQ(cfg.website_endpoint, "http://%(bucket)s.web.example.test/");
}

// A value that starts with $ names an environment variable, and the result is looked up again if
// it is such a name itself: CHAIN leads to LOCATION and then to ap-south-1. An unset variable or
// one that refers to itself leaves the field alone.
TEST(ConfigOptions, EnvironmentSubstitution) {
    test::ScopedEnv env;
    env.set("TEVCFG_TEST_LOCATION", "ap-south-1");
    env.set("TEVCFG_TEST_CHAIN", "$TEVCFG_TEST_LOCATION");
    env.set("TEVCFG_TEST_LOOP", "$TEVCFG_TEST_LOOP");
    env.set("TEVCFG_TEST_THREADS", "x");
    // Cleared explicitly, in case the environment running the tests defines it.
    env.unset("TEVCFG_TEST_UNSET");
    Config cfg;
    cfg.update_option("bucket_location", "$TEVCFG_TEST_LOCATION");
    EXPECT_EQ(cfg.bucket_location, "ap-south-1");
    cfg.update_option("bucket_location", "$TEVCFG_TEST_UNSET");
    EXPECT_EQ(cfg.bucket_location, "ap-south-1");
    // Sets the field back directly, otherwise the value from the first substitution would let the
    // chain check pass without any lookup.
    cfg.bucket_location = "US";
    cfg.update_option("bucket_location", "$TEVCFG_TEST_CHAIN");
    EXPECT_EQ(cfg.bucket_location, "ap-south-1");
    cfg.update_option("bucket_location", "$TEVCFG_TEST_LOOP");  // must end, and change nothing
    EXPECT_EQ(cfg.bucket_location, "ap-south-1");
    // The substituted text is converted like any other.
    EXPECT_EQ(failure_of(cfg, "concurrent_threads", "$TEVCFG_TEST_THREADS"),
              "Config: value of option 'concurrent_threads' must be an integer, not 'x'");
}

// These fields have three states: nothing set, a boolean, or text that is no boolean word. In the
// last state value is empty and the word itself is kept in text, so sometimes is stored and not
// refused.
TEST(ConfigOptions, NoValueFields) {
    Config cfg;
    EXPECT_FALSE(cfg.acl_public.has_value());
    cfg.update_option("acl_public", "yes");
    EXPECT_TRUE(cfg.acl_public.is_true());
    cfg.update_option("acl_public", "False");
    // Distinguishes a stored false from no value at all, which is_true alone could not do.
    ASSERT_TRUE(cfg.acl_public.value.has_value());
    EXPECT_FALSE(*cfg.acl_public.value);
    cfg.update_option("enable", "sometimes");
    EXPECT_FALSE(cfg.enable.value.has_value());
    EXPECT_EQ(cfg.enable.text, "sometimes");
    cfg.update_option("crr_copy", "1");
    EXPECT_TRUE(cfg.crr_copy.is_true());
}

// update_option throws on an unknown key, while reading a file carries on past one.
TEST(ConfigOptions, UnknownKeyIsRefused) {
    Config cfg;
    EXPECT_THROW(cfg.update_option("no_such_key", "1"), std::invalid_argument);
}

// Ten characters give the first two, a count of 7 and the last one. A key that holds no secret is
// printed in full.
TEST(ConfigOptions, PrintableValueMasksSecrets) {
    EXPECT_EQ(printable_option_value("secret_key", "abcdefghij"), "ab...7_chars...j");
    EXPECT_EQ(printable_option_value("access_token", "0123456789"), "01...7_chars...9");
    EXPECT_EQ(printable_option_value("host_base", "s3.example.test"), "s3.example.test");
}

// Levels with a name are written by name, so 20 appears as INFO, and booleans as True or False
// whatever word set them.
TEST(ConfigDump, FormatAndLevelNames) {
    Config cfg;
    cfg.update_option("verbosity", "INFO");
    cfg.update_option("use_https", "no");
    const std::string text = dump_text(cfg);
    // rfind with position 0 tests for a prefix: the text must begin with the section header,
    // followed by the first key in sorted order below its description.
    EXPECT_EQ(text.rfind("[default]\n# Access key identifier that signs requests.\naccess_key = \n", 0), 0u)
        << text;
    // The leading newline ties the match to the start of a line, so a longer key ending in the
    // same word cannot satisfy it.
    EXPECT_NE(text.find("\nverbosity = INFO\n"), std::string::npos);
    EXPECT_NE(text.find("\nuse_https = False\n"), std::string::npos);
    EXPECT_NE(text.find("\ncheck_ssl_certificate = True\n"), std::string::npos);
    EXPECT_NE(text.find("\nlimit = -1\n"), std::string::npos);
    // One line per key after the header, each below a comment that describes the key.
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')),
              2 * Config::option_list().size() + 1);
    EXPECT_NE(text.find("\n# " + std::string(Config::key_description("use_https")) + "\nuse_https = False\n"),
              std::string::npos)
        << text;

    cfg.update_option("verbosity", "15");
    // No level name stands for 15, so the number itself is written.
    EXPECT_EQ(cfg.option_text("verbosity"), "15");
    // A working field has no text form, and this is how it stays out of the dump.
    EXPECT_FALSE(cfg.option_text("acl_public").has_value());
}

// The Saved scope omits encoding and progress_meter while they still equal what was detected, so a
// saved file does not pin one machine's values. Once changed, they are written like the rest.
TEST(ConfigDump, SavedLeavesOutWhatIsDetectedAtStart) {
    Config cfg;
    // Captures cfg by reference, so the second call sees the changes made in between.
    auto saved = [&cfg] {
        std::ostringstream out;
        cfg.dump_config(out, Config::DumpScope::Saved);
        return out.str();
    };
    const std::string detected = saved();
    EXPECT_EQ(detected.find("\nprogress_meter = "), std::string::npos) << detected;
    EXPECT_EQ(detected.find("\nencoding = "), std::string::npos) << detected;
    // Two lines for each key except the two detected ones, plus the section header.
    EXPECT_EQ(static_cast<size_t>(std::count(detected.begin(), detected.end(), '\n')),
              2 * (Config::option_list().size() - 2) + 1);
    EXPECT_TRUE(Config::detected_at_start("encoding") && Config::detected_at_start("progress_meter"));
    EXPECT_FALSE(Config::detected_at_start("use_https"));

    // What differs from the detected value is the user's choice, and is kept.
    cfg.progress_meter = !cfg.progress_meter;
    // Picks whichever of two encodings differs from the detected one, so the value counts as
    // changed on any machine.
    cfg.update_option("encoding", cfg.encoding == "ISO-8859-2" ? "UTF-8" : "ISO-8859-2");
    const std::string chosen = saved();
    EXPECT_NE(
        chosen.find(std::string("\nprogress_meter = ") + (cfg.progress_meter ? "True" : "False") + "\n"),
        std::string::npos);
    EXPECT_NE(chosen.find("\nencoding = " + cfg.encoding + "\n"), std::string::npos);
    // With both values changed nothing is left out, so the saved text is as long as the full dump.
    EXPECT_EQ(chosen.size(), dump_text(cfg).size());
}

// The values are picked to be hard to write back: a # inside a secret, which must not start a
// comment, a passphrase that opens with a quote, and a list wrapped in quotes that the parser
// would strip unless the dump protects them.
TEST(ConfigDump, RoundTrip) {
    test::ScopedEnv env;
    Config cfg;
    set_all(cfg, {{"access_key", "AKIDEXAMPLE"},
                  {"secret_key", "wJalr/XUtnFEMI+K7MDENG#bPxRfiCY"},
                  {"use_https", "false"},
                  {"check_ssl_hostname", "no"},
                  {"verbosity", "DEBUG"},
                  {"limitrate", "2m"},
                  {"max_delete", "-1"},
                  {"host_base", "localhost:7480"},
                  {"host_bucket", "localhost:7480/%(bucket)s"},
                  {"gpg_passphrase", "\"quoted\" pass # phrase"},
                  {"add_encoding_exts", "\"txt,md\""},
                  {"restore_priority", "Bulk"}});
    Config back;
    back.read_config_file(env.write_file("dumped.cfg", dump_text(cfg)));
    // Compares every option and not just the ones set above, so a default that does not survive
    // the trip is caught too.
    for (const auto& key : Config::option_list())
        EXPECT_EQ(back.option_text(key), cfg.option_text(key)) << key;
}

// With ak_sk_crypted on, the dump must not show the access key in clear, and loading must restore
// both credentials exactly. The secret contains a two-byte character, so the transformation has to
// keep bytes above 0x7F intact.
TEST(ConfigDump, RoundTripWithScrambledCredentials) {
    test::ScopedEnv env;
    Config cfg;
    set_all(cfg, {{"ak_sk_crypted", "True"}, {"access_key", "AKIDEXAMPLE"}, {"secret_key", "s3cr\xc3\xa9t"}});
    const std::string text = dump_text(cfg);
    EXPECT_EQ(text.find("AKIDEXAMPLE"), std::string::npos);
    EXPECT_NE(text.find("ak_sk_crypted = True"), std::string::npos);

    Config back;
    // Goes through load and not read_config_file, and expects the credentials in clear text
    // afterwards.
    back.load(env.write_file("scrambled.cfg", text), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(back.access_key, "AKIDEXAMPLE");
    EXPECT_EQ(back.secret_key, "s3cr\xc3\xa9t");
    EXPECT_EQ(back.access_key_crr, "");
}

}  // namespace
}  // namespace tev
