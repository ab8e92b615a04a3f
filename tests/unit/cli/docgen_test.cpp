/*
 * Checks the generators that turn the command, option, key and exit code tables and the README
 * into a man page and a bash completion script. Small samples cover the roff escaping and the
 * README readers, which feed man_page with examples and an optional JSON section. The page and
 * script tests walk the live tables, so a new row has to show up in the output without any change
 * here. Stale or missing README content must raise std::runtime_error, not yield a poorer page.
 */
#include "cli/docgen.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>

#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/options.hpp"
#include "common/exit_codes.hpp"
#include "config/config.hpp"

namespace tev::docgen {
namespace {

// When literal is set, each hyphen of the text is escaped; otherwise a hyphen between the parts of
// an ordinary word stays plain.
struct RoffCase {
    const char* text;
    bool literal;
    const char* line;
};

TEST(Roff, EscapesWhatTroffWouldRead) {
    // Hyphens belonging to an option, as in --dry-run, are escaped throughout so they remain real
    // minus signs. A dot or quote at the start of a line would be read as a request, so it gets a
    // zero-width guard in front. Characters beyond ASCII become code points, and a byte that is
    // not valid UTF-8 is written by its own value, so 0xff gives u00FF.
    const RoffCase cases[] = {
        {"plain words", false, "plain words"},
        {"use --dry-run first", false, "use \\-\\-dry\\-run first"},
        {"multithreaded-multipart upload", false, "multithreaded-multipart upload"},
        {"as '--configure tevra://b'", false, "as '\\-\\-configure tevra://b'"},
        {"(-from) patterns", false, "(\\-from) patterns"},
        {"Use - to read", false, "Use \\- to read"},
        {"binary/octet-stream", true, "binary/octet\\-stream"},
        {"a\\b", false, "a\\eb"},
        {".starts a request", false, "\\&.starts a request"},
        {"'starts one too", false, "\\&'starts one too"},
        {"no\nline feeds", false, "no line feeds"},
        {"caf\xc3\xa9 \xe2\x86\x92", false, "caf\\[u00E9] \\[u2192]"},
        {"bad \xff byte", false, "bad \\[u00FF] byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(roff_line(c.text, c.literal), c.line) << c.text;
}

TEST(ReadmeExamples, DescriptionsAndCommands) {
    // Consecutive comment lines join into one description, a blank line starts the next example,
    // and the code block under the following heading must not be picked up.
    const std::string readme =
        "# tevcli\n\n## Examples\n\n```sh\n# Make a bucket\n# and list it\ntevcli mb tevra://b\ntevcli ls "
        "tevra://b\n\n# Configure\ntevcli --configure\n```\n\n## Next\n```\nnot an example\n```\n";
    const auto examples = readme_examples(readme);
    ASSERT_EQ(examples.size(), 2u);
    EXPECT_EQ(examples[0].description, "Make a bucket and list it");
    EXPECT_EQ(examples[0].commands, (std::vector<std::string>{"tevcli mb tevra://b", "tevcli ls tevra://b"}));
    EXPECT_EQ(examples[1].commands, (std::vector<std::string>{"tevcli --configure"}));
}

TEST(ReadmeExamples, AStaleExampleFailsTheBuild) {
    const char* bad[] = {
        "tevcli --no-such-option ls",  // an option that is gone
        "tevcli lsx tevra://b",        // a command that is gone
        "tevcli put onlyone",          // too few parameters
        "s3 ls",                       // another program
        "tevcli ls 'open",             // broken quoting
    };
    // Each line is wrapped in an otherwise valid section with a description, so only the command
    // itself can be the cause of the failure.
    for (const char* line : bad) {
        const std::string readme = std::string("## Examples\n```\n# Does something\n") + line + "\n```\n";
        EXPECT_THROW(readme_examples(readme), std::runtime_error) << line;
    }
    // A README without the section fails, and so does an example with no comment to describe it.
    EXPECT_THROW(readme_examples("# no examples here\n"), std::runtime_error);
    EXPECT_THROW(readme_examples("## Examples\n```\ntevcli ls\n```\n"), std::runtime_error);
}

TEST(ManPage, NamesEveryCommandOptionKeyAndCode) {
    // The date is passed in, so the expected title line does not depend on the day the test runs.
    const std::string page = man_page({{"List", {"tevcli ls"}}}, "2026-01-02");
    EXPECT_NE(page.find("\n.TH TEVCLI 1 \"2026-01-02\" \"tevcli "), std::string::npos);
    for (const auto& c : get_commands_list())
        EXPECT_NE(page.find("\\fB" + c.cmd + "\\fR"), std::string::npos);
    // Spells each name the way the page does, with every hyphen escaped: max-retries is looked up
    // as \-\-max\-retries in bold.
    for (const auto& o : option_table()) {
        std::string name = "\\-\\-";
        for (const char* p = o.long_name; *p; ++p)
            name += *p == '-' ? std::string("\\-") : std::string(1, *p);
        EXPECT_NE(page.find("\\fB" + name + "\\fR"), std::string::npos) << o.long_name;
    }
    // The tag request in front ties the number to an entry of its own, since a bare number could
    // match anywhere on the page.
    for (const auto& row : exit_code_table())
        EXPECT_NE(page.find(".TP\n\\fB" + std::to_string(row.code) + "\\fR\n"), std::string::npos);
    // every key with its description from the key table, then its default
    for (const auto& key : Config::option_list())
        EXPECT_NE(
            page.find(".TP\n\\fB" + key + "\\fR\n" + roff_line(Config::key_description(key)) + "\nDefault: "),
            std::string::npos)
            << key;
    EXPECT_NE(
        page.find("\\fBmultipart_chunk_size_mb\\fR\nSize of each part of a multipart upload, in MiB (5 to "
                  "5120).\nDefault: 15\n"),
        std::string::npos);
    // An empty default is written out as a word, so the reader does not see a blank after the
    // colon.
    EXPECT_NE(
        page.find("\\fBkms_key\\fR\nKMS key id; uploads then ask for KMS server-side encryption.\nDefault: "
                  "empty\n"),
        std::string::npos);
    // run-time defaults are not the build machine's
    EXPECT_NE(page.find("\\fBprogress_meter\\fR\nShow progress meters.\nDefault: detected at start-up\n"),
              std::string::npos);
    // The default path is shown with a tilde and not as the home directory of whoever builds the
    // page.
    EXPECT_NE(
        page.find(
            "\\fB\\-c\\fR \\fIFILE\\fR, \\fB\\-\\-config\\fR=\\fIFILE\\fR\nConfig file name. Defaults to "
            "~/.tevraCfg\n"),
        std::string::npos);
}

TEST(ManPage, NameFilesAndEnvironment) {
    const std::string page = man_page({}, "2026-01-02");
    // apropos s3 finds the page by its NAME line
    EXPECT_NE(
        page.find(".SH NAME\ntevcli \\- command\\-line client for Tevra and other S3\\-compatible object "
                  "storage\n"),
        std::string::npos);
    // Searching from this heading on keeps the mention of the same path in the option list from
    // satisfying the check.
    const size_t files = page.find(".SH FILES\n");
    ASSERT_NE(files, std::string::npos);
    EXPECT_NE(page.find("~/.tevraCfg", files), std::string::npos);
    EXPECT_NE(page.find("\\fBcache_file\\fR", files), std::string::npos);
    // the variables the test suite sets are documented for the check, not for the reader
    for (const auto& var : environment_table())
        EXPECT_EQ(page.find(std::string("\\fB") + var.name + "\\fR") == std::string::npos, var.for_tests)
            << var.name;
}

TEST(OptionHelp, DefaultOfAnyKey) {
    // The third field names the configuration key whose value replaces %default; a short name of 0
    // means there is none.
    const OptionSpec retries{
        0, "max-retries", "max_retries", OptKind::Value, "NUM", "Retries (default %default)."};
    const OptionSpec config{'c', "config", "config", OptKind::Value, "FILE", "File, default %default"};
    // These four texts stand in for the config path, host_base, host_bucket and encoding, which
    // depend on the user or machine. Other keys, such as max_retries with its 5, take their value
    // from a built-in Config.
    const HelpDefaults defaults{"/home/u/.tevraCfg", "host", "bucket.host", "UTF-8"};
    EXPECT_EQ(option_help(retries, defaults), "Retries (default 5).");
    EXPECT_EQ(option_help(config, defaults), "File, default /home/u/.tevraCfg");

    // Any key of the table may be named by a help text, and every "%default" in it is filled in.
    const Config built_in;
    for (const auto& key : Config::option_list()) {
        // The option borrows the key's characters, which is fine because it lives for one
        // iteration only. The placeholder appears twice to show that replacement does not stop at
        // the first.
        const OptionSpec option{0, "x", key.c_str(), OptKind::Value, nullptr, "[%default] or [%default]"};
        const std::string shown = key == "host_base"     ? "host"
                                  : key == "host_bucket" ? "bucket.host"
                                  : key == "encoding"    ? "UTF-8"
                                                         : built_in.option_text(key).value_or("<none>");
        EXPECT_EQ(option_help(option, defaults), "[" + shown + "] or [" + shown + "]") << key;
    }
}

TEST(ManPage, JsonOutputFromTheReadme) {
    const std::string readme =
        "# tevcli\n\n### JSON output for scripts\n\n`--json` prints JSON Lines.\nEvery object has a "
        "`type`:\n\n| `type` | from | fields |\n|---|---|---|\n| `object` | `ls`, `info` | `key`, `etag` "
        "|\n\n"
        "```sh\ntevcli --json ls\n```\n\n## Examples\n| not | this |\n";
    // The first table column becomes the tag of an entry, and the other columns become lines
    // labelled with their headings. Code spans turn bold with a mark that stops troff from
    // hyphenating them. The table under Examples lies outside the section and must not appear.
    const std::string json = readme_json_roff(readme);
    EXPECT_EQ(json,
              ".PP\n\\fB\\%\\-\\-json\\fR prints JSON Lines.\nEvery object has a \\fB\\%type\\fR:\n.PP\n"
              ".TP\n\\fB\\%object\\fR\nfrom: \\fB\\%ls\\fR, \\fB\\%info\\fR\n.br\nfields: \\fB\\%key\\fR, "
              "\\fB\\%etag\\fR\n"
              ".PP\n.RS 4\n.nf\ntevcli \\-\\-json ls\n.fi\n.RE\n");
    const std::string page = man_page({}, "2026-01-02", json);
    const size_t section = page.find(".SH \"JSON OUTPUT\"\n");
    ASSERT_NE(section, std::string::npos);
    EXPECT_NE(page.find(json, section), std::string::npos);
    // Without the JSON text the whole section is left out, heading included.
    EXPECT_EQ(man_page({}, "2026-01-02").find("JSON OUTPUT"), std::string::npos);
    // Both a missing section and a section without its table are errors.
    EXPECT_THROW(readme_json_roff("# tevcli\n"), std::runtime_error);
    EXPECT_THROW(readme_json_roff("### JSON output for scripts\n\nNo table.\n"), std::runtime_error);
}

TEST(ManPage, SyncDownNeedsRecursive) {
    const std::string page = man_page({}, "2026-01-02");
    const size_t sync = page.find(".TP\n\\fBsync\\fR");
    ASSERT_NE(sync, std::string::npos);
    const std::string note = ".IP\n" + roff_line(command_note("sync")) + "\n";
    // The next entry has to start exactly where the note ends, which proves that the note closes
    // the sync entry and does not stray into another.
    EXPECT_EQ(page.find(".TP\n", sync + 1), page.find(note, sync) + note.size());
    EXPECT_NE(note.find("\\-r/\\-\\-recursive"), std::string::npos);

    const HelpDefaults defaults{"c", "h", "b", "e"};
    const std::string help = format_command_help("tevcli", *find_command("sync"), defaults, 100);
    EXPECT_NE(help.find("\n\nSyncing down (a tevra:// source into a local directory)"), std::string::npos)
        << help;
    EXPECT_NE(help.find("  -r, --recursive"), std::string::npos) << help;
    // The note belongs to sync alone, so the help of another transfer command must not carry it.
    EXPECT_EQ(format_command_help("tevcli", *find_command("put"), defaults, 100).find("Syncing down"),
              std::string::npos);
}

TEST(BashCompletion, OffersTheTables) {
    const std::string script = bash_completion();
    EXPECT_NE(script.find("\n    --restore-priority) echo 'standard expedited bulk' ;;\n"),
              std::string::npos);
    EXPECT_NE(script.find("\n    setversioning:2) echo 'enable disable' ;;\n"), std::string::npos);
    EXPECT_NE(script.find("\n    ls:1) echo 'remote' ;;\n"), std::string::npos);
    EXPECT_NE(script.find("_tevcli_file_valued=' --config -c --cache-file "), std::string::npos)
        << "FILE-valued options, long and short";
    // Joins the words with single spaces in table order, because the script is expected to hold
    // exactly this list.
    std::string commands;
    for (const auto& c : get_commands_list()) commands += (commands.empty() ? "" : " ") + c.cmd;
    EXPECT_NE(script.find("_tevcli_commands='" + commands + "'\n"), std::string::npos);
    // Only an at sign followed by a capital counts as a placeholder, so shell uses such as "$@"
    // pass. Reading one past an at sign in last place yields the string's terminating null, and
    // the cast keeps isupper within its defined range for bytes above 127.
    for (size_t at = script.find('@'); at != std::string::npos; at = script.find('@', at + 1))
        EXPECT_FALSE(std::isupper(static_cast<unsigned char>(script[at + 1])))
            << "a placeholder left unfilled";
}

}  // namespace
}  // namespace tev::docgen
