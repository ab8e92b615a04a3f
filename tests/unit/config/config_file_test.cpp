/*
 * Checks how configuration text becomes settings, in two stages. ConfigParser splits lines into
 * raw key and value strings and reports bad lines on stderr, which the parse helper captures.
 * Config::read_config_file then converts those strings into typed fields and throws when a value
 * does not fit. The first tests feed the parser from a string, while the later ones go through
 * real files made by test::ScopedEnv.
 */
#include "config/config_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/log.hpp"
#include "config/config.hpp"
#include "config/test_env.hpp"

namespace tev {
namespace {

// Sets the log level for one scope and puts the old one back on exit, also when a fatal assertion
// returns early, so other tests do not inherit it.
class LogLevel {
  public:
    // The old level is stored in the initializer, before the body overwrites it.
    explicit LogLevel(int level) : saved_(log::level()) { log::set_level(level); }
    ~LogLevel() { log::set_level(saved_); }

  private:
    int saved_;
};

// Only the constructor runs inside the capture, since that is where lines are read and warned
// about. The name test.cfg is the one that shows up in the warnings. Without a warnings pointer
// the captured text is dropped.
ConfigParser parse(const std::string& text, std::string* warnings = nullptr) {
    std::istringstream in(text);
    testing::internal::CaptureStderr();
    ConfigParser p(in, "test.cfg");
    const std::string err = testing::internal::GetCapturedStderr();
    if (warnings) *warnings = err;
    return p;
}

// A # starts a comment only at the beginning of a line, so a#b # c is kept whole. Quotes go only
// as a pair around the entire value: "EU west" followed by blanks gives EU west, while "open and
// "a" b keep theirs. Unquoted values keep trailing blanks, but a CR at the line end is dropped.
TEST(ConfigParser, Grammar) {
    struct Case {
        const char* line;
        const char* key;
        const char* value;  // nullptr: not read
    } cases[] = {
        {"access_key = AKID", "access_key", "AKID"},
        {"  host_base=localhost:7480", "host_base", "localhost:7480"},
        {"gpg_passphrase = a#b # c", "gpg_passphrase", "a#b # c"},
        {"bucket_location = \"EU west\"   ", "bucket_location", "EU west"},
        {"bucket_location = \"open", "bucket_location", "\"open"},
        {"bucket_location = \"a\" b", "bucket_location", "\"a\" b"},
        {"website_index = index.html   ", "website_index", "index.html   "},
        {"host_bucket = %(bucket)s.example.test", "host_bucket", "%(bucket)s.example.test"},
        {"empty =", "empty", ""},
        {"crlf = yes\r", "crlf", "yes"},
        {"# access_key = commented", "access_key", nullptr},
        {"   # indented comment", "indented", nullptr},
    };
    for (const auto& c : cases) {
        std::string warnings;
        // The added newline turns the crlf case into a real CRLF line ending.
        auto p = parse(std::string(c.line) + "\n", &warnings);
        if (c.value)
            EXPECT_EQ(p.get(c.key), std::optional<std::string>(c.value)) << c.line;
        else
            EXPECT_TRUE(p.values().empty()) << c.line;
        // Comment lines must be skipped silently, not reported as invalid.
        EXPECT_EQ(warnings, "") << c.line;
    }
}

// Section names do not separate keys: key in [other] replaces key from [default], leaving two
// entries, before and key. Lines ahead of any section count too, and text after the closing
// bracket is tolerated.
TEST(ConfigParser, SectionsAreReadAndLaterLinesWin) {
    auto p = parse("before = 1\n[default]\nkey = a\n[other] trailing text\nkey = b\n\n");
    EXPECT_EQ(p.get("before"), "1");
    EXPECT_EQ(p.get("key"), "b");
    EXPECT_EQ(p.values().size(), 2u);
}

// A bad line costs only itself, so ok is still read after three of them: one without an equals
// sign, a section without a name, and a key with a dash.
TEST(ConfigParser, InvalidLinesAreWarnedAbout) {
    std::string warnings;
    auto p = parse("no equals sign\n[]\nkey-with-dash = 1\nok = 1\n", &warnings);
    EXPECT_EQ(p.values().size(), 1u);
    EXPECT_NE(warnings.find("WARNING: Ignoring invalid line in 'test.cfg': no equals sign\n"),
              std::string::npos);
    EXPECT_NE(warnings.find("Ignoring invalid line in 'test.cfg': []\n"), std::string::npos);
    EXPECT_NE(warnings.find("Ignoring invalid line in 'test.cfg': key-with-dash = 1\n"), std::string::npos);
}

// Masking keeps the first two characters and the last one and counts the rest: the 20 characters
// of the secret key give 17, the 12 of the access key give 9. The second line lacks its equals
// sign, so the warning that quotes an invalid line has to mask as well.
TEST(ConfigParser, SecretsAreMaskedInDiagnostics) {
    // The lines that echo keys and values are logged at DEBUG, so the level must be lowered before
    // parsing.
    LogLevel debug(log::DEBUG);
    std::string warnings;
    parse("secret_key = wJalrXUtnFEMIK7MDENG\naccess_key AKIDEXAMPLE0\nhost_base = h.test\n", &warnings);
    EXPECT_NE(warnings.find("DEBUG: ConfigParser: secret_key->wJ...17_chars...G\n"), std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("DEBUG: ConfigParser: host_base->h.test\n"), std::string::npos);
    EXPECT_NE(warnings.find("Ignoring invalid line in 'test.cfg': access_key AK...9_chars...0\n"),
              std::string::npos)
        << warnings;
    // Looks for the full secrets anywhere in the output, which also covers messages not matched
    // above.
    EXPECT_EQ(warnings.find("wJalrXUtnFEMIK7MDENG"), std::string::npos);
    EXPECT_EQ(warnings.find("AKIDEXAMPLE0"), std::string::npos);
}

// Callers can tell the causes apart by the error code, so errno has to reach the exception
// unchanged.
TEST(ConfigParser, UnreadableFileCarriesErrno) {
    test::ScopedEnv env;
    try {
        ConfigParser p(env.path("missing.cfg"));
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    try {
        // Linux lets a directory be opened for reading and fails on the read itself, so this
        // covers an error that a check of the open alone would not notice.
        ConfigParser p(env.path(""));  // a directory
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
    }
}

// The unknown misspelt_key does not stop the lines after it from being applied, and acl_public can
// be set from a file although it is not a listed option.
TEST(ReadConfigFile, AppliesKeysAndSpecialFields) {
    test::ScopedEnv env;
    const std::string path = env.write_file("t.cfg",
                                            "[default]\n"
                                            "use_https = No\n"
                                            "socket_timeout =  45  \n"
                                            "host_base = https://localhost:7480\n"
                                            "misspelt_key = 1\n"
                                            "acl_public = True\n"
                                            "add_headers = X-Amz-Meta-One: 1 , Cache-Control:max-age=60\n");
    Config cfg;
    cfg.read_config_file(path);
    EXPECT_FALSE(cfg.use_https);
    // The parser leaves trailing blanks on an unquoted value, so the integer conversion has to
    // cope with them.
    EXPECT_EQ(cfg.socket_timeout, 45);
    EXPECT_EQ(cfg.host_base, "localhost:7480");
    EXPECT_TRUE(cfg.acl_public.is_true());
    // Header entries are split at commas and then at the colon, trimmed, and stored under
    // lower-case names. The keys come back sorted, not in file order.
    EXPECT_EQ(cfg.extra_headers.keys(), (std::vector<std::string>{"cache-control", "x-amz-meta-one"}));
    EXPECT_EQ(cfg.extra_headers.at("x-amz-meta-one"), "1");
    EXPECT_EQ(cfg.extra_headers.at("cache-control"), "max-age=60");
    EXPECT_EQ(cfg.files_read, std::vector<std::string>{path});
}

// One bad entry fails the whole add_headers value even when a good one precedes it, as x-one:1
// does here. A name with a blank and an empty name are refused because neither can be sent as a
// header.
TEST(ReadConfigFile, ValueFailures) {
    test::ScopedEnv env;
    struct Case {
        const char* content;
        const char* message;
    } cases[] = {
        {"human_readable_sizes = maybe\n",
         "Config: value of option 'human_readable_sizes' must be Yes or No, not 'maybe'"},
        {"add_headers = x-one:1,broken\n",
         "Config: add_headers entry 'broken' must have the form name:value"},
        {"add_headers = x-one:1,x two:2\n", "Config: add_headers entry 'x two:2' cannot be sent as a header"},
        {"add_headers = :2\n", "Config: add_headers entry ':2' cannot be sent as a header"},
    };
    for (const auto& c : cases) {
        Config cfg;
        // Each round writes the same file name again, so the file must be written before it is
        // read.
        const std::string path = env.write_file("bad.cfg", c.content);
        try {
            cfg.read_config_file(path);
            // Unlike FAIL, this records the failure and goes on, so the remaining cases still run.
            ADD_FAILURE() << c.content;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace tev
