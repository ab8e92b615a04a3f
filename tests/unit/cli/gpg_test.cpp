/*
 * Checks the helpers around an external encryption program: filling in its command template,
 * feeding it the passphrase and owning temporary files. The commands that do start run /bin/sh, so
 * no gpg has to be installed.
 */
#include "cli/gpg.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "common/tmpfile.hpp"

namespace tev {
namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(Gpg, ResolveListKeepsOneArgumentPerWord) {
    const std::vector<std::string> words = {"%(gpg_command)s", "-c", "-o", "%(output_file)s",
                                            "%(input_file)s"};
    // Values are put in once and not scanned again: %(output_file)s inside the input name stays as
    // it is, and the space in the output name does not split the argument.
    EXPECT_EQ(resolve_list(words, {{"gpg_command", "/usr/bin/gpg"},
                                   {"output_file", "/tmp/out file"},
                                   {"input_file", "in %(output_file)s"}}),
              (std::vector<std::string>{"/usr/bin/gpg", "-c", "-o", "/tmp/out file", "in %(output_file)s"}));
}

TEST(Gpg, CommandGetsThePassphraseOnStandardInputAndReturnsItsCode) {
    // The script exits with the code it reads: the passphrase line is what arrives on its input.
    EXPECT_EQ(gpg_command({"/bin/sh", "-c", "read p; exit $p"}, "7"), 7);
    EXPECT_EQ(gpg_command({"/bin/sh", "-c", "read p; test \"$p\" = 'a b'"}, "a b"), 0);
}

TEST(Gpg, ProgramThatCannotStartIsASystemFailure) {
    EXPECT_THROW(gpg_command({"/nonexistent/gpg"}, "x"), std::system_error);
}

TEST(Gpg, TempFileIsRemovedUnlessReleased) {
    std::string kept;
    std::string dropped;
    {
        TempFile a(mktmpfile());
        TempFile b(mktmpfile());
        dropped = a.name();
        // release() gives up ownership, so the file outlives b and the test has to unlink it.
        kept = b.release();
        // The move hands over the duty to delete: the file goes when moved leaves the block, not
        // before.
        TempFile moved = std::move(a);
        EXPECT_TRUE(exists(dropped));
    }
    EXPECT_FALSE(exists(dropped));
    EXPECT_TRUE(exists(kept));
    ::unlink(kept.c_str());
}

}  // namespace
}  // namespace tev
