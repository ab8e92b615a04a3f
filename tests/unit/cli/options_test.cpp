/*
 * Checks the command-line parser: words go in, and out comes a ParsedOptions with values by
 * destination name plus the positional words, or a UsageError with the reason. parse() and
 * refusal() wrap these two outcomes so that cases can be written as word lists. Values are looked
 * up by destination, not by option name, because several options may write the same one. The MIME
 * type check and a few rows of the option table are tested directly.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tev {
namespace {

ParsedOptions parse(std::vector<std::string> words) {
    // The parser takes the first word as the program name, as in argv, so it is added here and
    // left out of the cases.
    words.insert(words.begin(), "tevcli");
    return parse_command_line(words, "/home/u/.tevraCfg");
}

std::string refusal(std::vector<std::string> words) {
    try {
        parse(std::move(words));
    } catch (const UsageError& e) {
        return e.what();
    }
    // A marker that equals none of the reasons, so a command line that was wrongly accepted fails
    // the caller's comparison.
    return "(accepted)";
}

TEST(OptionParse, DefaultsHoldOnlyConfigAndQuiet) {
    ParsedOptions o = parse({"ls"});
    EXPECT_EQ(o.text("config"), "/home/u/.tevraCfg");
    EXPECT_EQ(o.opt_flag("quiet"), false);
    // An option that was not given has no entry at all, which differs from one switched off.
    EXPECT_FALSE(o.has("use_https"));
    EXPECT_FALSE(o.has("verbosity"));
    EXPECT_EQ(o.positional, std::vector<std::string>{"ls"});
}

TEST(OptionParse, LongPrefixesResolveWhenUnambiguous) {
    struct Case {
        std::vector<std::string> words;
        std::string dest;
        std::string text;
    } cases[] = {
        {{"--secret=abc"}, "secret_key", "abc"},
        {{"--access_t", "tok"}, "access_token", "tok"},
        {{"--mime=text/plain"}, "mime_type", "text/plain"},
        {{"--config=x.cfg"}, "config", "x.cfg"},  // exact name wins over --configure
        {{"--storage=GLACIER"}, "storage_class", "GLACIER"},
    };
    for (const auto& c : cases) {
        ParsedOptions o = parse(c.words);
        EXPECT_EQ(o.text(c.dest), c.text) << c.words[0];
    }
    EXPECT_EQ(parse({"--dry"}).opt_flag("dry_run"), true);
    // --no-ss is completed to --no-ssl, which stores false under use_https.
    EXPECT_EQ(parse({"--no-ss"}).opt_flag("use_https"), false);
}

TEST(OptionParse, GroupedShortOptionsWithTrailingValue) {
    // In -rfc the letters r and f are flags and c takes the next word as its value; in
    // -cinline.cfg the rest of the same word is the value.
    ParsedOptions o = parse({"-rfc", "my.cfg", "-Hv", "ls"});
    EXPECT_EQ(o.opt_flag("recursive"), true);
    EXPECT_EQ(o.opt_flag("force"), true);
    EXPECT_EQ(o.text("config"), "my.cfg");
    EXPECT_EQ(o.opt_flag("human_readable_sizes"), true);
    EXPECT_EQ(o.number("verbosity"), 20);
    EXPECT_EQ(parse({"-cinline.cfg"}).text("config"), "inline.cfg");
}

TEST(OptionParse, OptionsInterleavedWithArgumentsKeepArgumentOrder) {
    ParsedOptions o =
        parse({"put", "-r", "a.txt", "--exclude=*.o", "b.txt", "--exclude", "*.a", "tevra://b/"});
    EXPECT_EQ(o.positional, (std::vector<std::string>{"put", "a.txt", "b.txt", "tevra://b/"}));
    EXPECT_EQ(o.list("exclude"), (std::vector<std::string>{"*.o", "*.a"}));
    EXPECT_EQ(o.opt_flag("recursive"), true);
}

TEST(OptionParse, DoubleDashEndsOptions) {
    // Words after the double dash are arguments even if they look like options. A lone dash after
    // ls is an argument too.
    ParsedOptions o = parse({"-f", "put", "--", "-r", "--secret_key=x", "tevra://b/"});
    EXPECT_EQ(o.positional, (std::vector<std::string>{"put", "-r", "--secret_key=x", "tevra://b/"}));
    EXPECT_FALSE(o.has("recursive"));
    EXPECT_FALSE(o.has("secret_key"));
    EXPECT_EQ(parse({"ls", "-"}).positional, (std::vector<std::string>{"ls", "-"}));
}

TEST(OptionParse, LaterFlagOfSameDestinationWins) {
    EXPECT_EQ(parse({"--check-md5", "--no-check-md5"}).opt_flag("check_md5"), false);
    EXPECT_EQ(parse({"--no-check-md5", "--check-md5"}).opt_flag("check_md5"), true);
    // -v stores 20 and -d stores 10 in the same destination, so the last one decides.
    EXPECT_EQ(parse({"-v", "-d"}).number("verbosity"), 10);
    EXPECT_EQ(parse({"--acl-private", "-P"}).opt_flag("acl_public"), true);
}

TEST(OptionParse, ConfigTextForms) {
    ParsedOptions o = parse({"--no-ssl", "--multipart-chunk-size-mb=20", "-d", "--limit-rate=1k"});
    // config_text turns each kind of value into text: a flag switched off becomes False, a number
    // its decimal digits, and an option not given yields nullopt.
    EXPECT_EQ(o.config_text("use_https"), "False");
    EXPECT_EQ(o.config_text("multipart_chunk_size_mb"), "20");
    EXPECT_EQ(o.config_text("verbosity"), "10");
    EXPECT_EQ(o.config_text("limitrate"), "1k");
    EXPECT_EQ(o.config_text("force"), std::nullopt);
}

TEST(OptionParse, ValueKindsAccepted) {
    // The word after an option that needs a value is taken as that value even with a leading dash.
    EXPECT_EQ(parse({"--multipart-chunk-size-mb", "-7"}).number("multipart_chunk_size_mb"), -7);
    EXPECT_EQ(parse({"--restore-priority=bulk"}).text("restore_priority"), "bulk");
    EXPECT_EQ(parse({"-m", "text/html; charset=utf-8"}).text("mime_type"), "text/html; charset=utf-8");
    EXPECT_EQ(parse({"--mime-type=application/vnd.ms-excel+xml"}).text("mime_type"),
              "application/vnd.ms-excel+xml");
}

TEST(OptionParse, RefusalsCarryTheReason) {
    // A shortened long option is reported by its full name, as --forc becomes --force, while -m
    // keeps its short form in the message.
    struct Case {
        std::vector<std::string> words;
        std::string reason;
    } cases[] = {
        {{"--bogus"}, "no such option: --bogus"},
        {{"-Z"}, "no such option: -Z"},
        {{"-rZ"}, "no such option: -Z"},
        {{"--con"},
         "ambiguous option: --con (--configure, --config, --continue, --continue-put, "
         "--content-disposition, --content-type, --concurrent-threads?)"},
        {{"--config"}, "--config option requires 1 argument"},
        {{"ls", "-c"}, "-c option requires 1 argument"},
        {{"--force=yes"}, "--force option does not take a value"},
        {{"--forc=yes"}, "--force option does not take a value"},
        {{"--multipart-chunk-size-mb=abc"}, "option --multipart-chunk-size-mb: invalid integer value: 'abc'"},
        {{"--multipart-chunk-size-mb=1.5"}, "option --multipart-chunk-size-mb: invalid integer value: '1.5'"},
        {{"--restore-priority=Bulk"},
         "option --restore-priority: invalid choice: 'Bulk' (choose from 'standard', 'expedited', 'bulk')"},
        {{"--mime-type=textplain"}, "option --mime-type: invalid MIME-Type format: 'textplain'"},
        {{"-m", "text/"}, "option -m: invalid MIME-Type format: 'text/'"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.words), c.reason) << c.words[0];
}

TEST(OptionParse, HelpStopsParsing) {
    // Parsing ends at -h, so the unknown option behind it goes unnoticed; placed before --help, it
    // is refused first.
    ParsedOptions o = parse({"-f", "-h", "--bogus"});
    EXPECT_TRUE(o.help);
    EXPECT_EQ(refusal({"--bogus", "--help"}), "no such option: --bogus");
}

TEST(OptionParse, ParserCanRunRepeatedly) {
    // getopt keeps state between runs; a grouped option left half-read must not leak into the next run.
    EXPECT_EQ(refusal({"-Zr"}), "no such option: -Z");
    EXPECT_EQ(parse({"-r", "ls"}).positional, std::vector<std::string>{"ls"});
}

TEST(CheckMimetype, Forms) {
    // Both sides of the slash must be non-empty and free of spaces; after a semicolon anything
    // goes.
    struct Case {
        const char* value;
        bool ok;
    } cases[] = {
        {"text/plain", true},
        {"TEXT/PLAIN", true},
        {"image/svg+xml", true},
        {"a/b;anything goes", true},
        {"text", false},
        {"/plain", false},
        {"text/", false},
        {"text/pla in", false},
        {"te xt/plain", false},
        {"text/plain ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_mimetype(c.value), c.ok) << c.value;
}

TEST(OptionTable, DestinationsAndKindsOfSelectedRows) {
    int found = 0;
    for (const auto& option : option_table()) {
        std::string ln = option.long_name;
        if (ln == "disable-multipart") {
            EXPECT_STREQ(option.dest, "enable_multipart");
            EXPECT_EQ(option.kind, OptKind::Off);
            ++found;
        } else if (ln == "host") {
            EXPECT_STREQ(option.dest, "host_base");
            ++found;
        } else if (ln == "limit-rate") {
            EXPECT_STREQ(option.dest, "limitrate");
            ++found;
        }
    }
    // Without the count, a row missing from the table would pass unnoticed, as its checks would
    // not run.
    EXPECT_EQ(found, 3);
}

}  // namespace
}  // namespace tev
