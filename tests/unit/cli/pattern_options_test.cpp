/*
 * Checks how include and exclude options, given directly or through files, are compiled into one
 * PatternSet. An unreadable pattern file is reported on standard error and by the return code,
 * while an invalid expression throws ParameterError.
 */
#include "cli/pattern_options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "sync/patterns.hpp"

namespace tev {
namespace {

namespace fs = std::filesystem;

ParsedOptions parse(std::vector<std::string> words) {
    words.insert(words.begin(), "tevcli");
    return parse_command_line(words, "/nonexistent/.tevraCfg");
}

TEST(CompilePatternOptions, OrderOfSources) {
    const std::string dir = (fs::temp_directory_path() / "pattern-options-XXXXXX").string();
    std::string templ = dir;
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const std::string ex_file = templ + "/ex", rex_file = templ + "/rex";
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the file is read. The # line must yield no pattern.
    std::ofstream(ex_file) << "# globs\n*.bak\n";
    std::ofstream(rex_file) << "^tmp/\n";

    PatternSet set;
    ASSERT_EQ(compile_pattern_options(
                  parse({"--rexclude", "\\.o$", "--exclude-from", ex_file, "--exclude", "*.log",
                         "--rexclude-from", rex_file, "--include", "keep.log", "--rinclude", "^a", "ls"}),
                  set),
              0);
    std::vector<std::string> ex, in;
    for (const auto& p : set.exclude) ex.push_back(p.text());
    for (const auto& p : set.include) in.push_back(p.text());
    // Kind and source decide the order, not the position on the command line: globs from options,
    // globs from files, then expressions from options and from files.
    EXPECT_EQ(ex,
              (std::vector<std::string>{glob_to_regex("*.log"), glob_to_regex("*.bak"), "\\.o$", "^tmp/"}));
    EXPECT_EQ(in, (std::vector<std::string>{glob_to_regex("keep.log"), "^a"}));
    fs::remove_all(templ);
}

TEST(CompilePatternOptions, UnreadableFileAndInvalidExpression) {
    PatternSet set;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(compile_pattern_options(parse({"--include-from", "/nonexistent/patterns", "ls"}), set),
              EX_IOERR);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ERROR: /nonexistent/patterns: No such file or directory\n");
    EXPECT_THROW(compile_pattern_options(parse({"--rexclude", "a(", "ls"}), set), ParameterError);
}

}  // namespace
}  // namespace tev
