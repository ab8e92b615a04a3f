/*
 * Checks that a crash report can be shown to others without giving away credentials, and that its
 * layout holds. The masking of command lines is tested alone first, then inside a complete report
 * built from a captured exception. The report also draws on the LANG variable, so the tests set or
 * clear it before formatting.
 */
#include "cli/crash_report.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/log.hpp"

namespace tev {
namespace {

// Runs the callable and hands back what it threw; the result is null when it returns normally.
std::exception_ptr failure_of(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(MaskInvocation, CredentialValuesAreMaskedInEveryForm) {
    const std::string sk = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY";
    const std::string masked = log::mask_secret(sk);
    // Masking covers both the joined and the separate value form, and shortened names such as
    // --sec and --access_k. A credential option in last place has no value to mask and must be
    // left alone.
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> expect;
    } cases[] = {
        {{"tevcli", "--secret_key=" + sk, "ls"}, {"tevcli", "--secret_key=" + masked, "ls"}},
        {{"tevcli", "--secret_key", sk, "ls"}, {"tevcli", "--secret_key", masked, "ls"}},
        {{"tevcli", "--secret=" + sk}, {"tevcli", "--secret=" + masked}},
        {{"tevcli", "--sec", sk}, {"tevcli", "--sec", masked}},
        {{"tevcli", "--access_key", sk, "--access_token=" + sk},
         {"tevcli", "--access_key", masked, "--access_token=" + masked}},
        {{"tevcli", "--access_k", sk}, {"tevcli", "--access_k", masked}},
        // Other options and positional words stay as given; "--" ends the options.
        {{"tevcli", "-c", sk, "put", "--", "--secret_key", "file"},
         {"tevcli", "-c", sk, "put", "--", "--secret_key", "file"}},
        {{"tevcli", "--secret_key"}, {"tevcli", "--secret_key"}},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_invocation(c.argv), c.expect) << c.argv[1];
}

TEST(CrashReport, LayoutAndMaskedInvocation) {
    // Fixed here because the report is compared with an exact LANG line below.
    setenv("LANG", "en_US.UTF-8", 1);
    auto e = failure_of([] { throw S3ResponseError("Malformed error XML returned from remote server."); });
    std::string report =
        format_crash_report(e, "extra words", {"tevcli", "--secret_key=abcdefghij", "ls"}, "TRACE LINES\n");
    const std::string rule(41, '!');
    // rfind with position 0 matches only at the very start, so nothing may come before the banner.
    EXPECT_EQ(report.rfind("\n" + rule + "\n    An unexpected error has occurred.\n", 0), 0u) << report;
    EXPECT_NE(report.find("following lines"), std::string::npos);
    EXPECT_NE(report.find("\nextra words\n" + rule + "\n\n"), std::string::npos);
    // Ten characters become the first two, a count of the seven hidden ones, and the last.
    EXPECT_NE(report.find("Invoked as: tevcli --secret_key=ab...7_chars...j ls\n"), std::string::npos);
    EXPECT_EQ(report.find("abcdefghij"), std::string::npos);
    EXPECT_NE(report.find("Problem: S3ResponseError: Malformed error XML returned from remote server.\n"),
              std::string::npos);
    EXPECT_NE(report.find("\ntevcli:   1.0.2\n"), std::string::npos);
    EXPECT_NE(report.find("\nenvironment LANG=en_US.UTF-8\n\nTRACE LINES\n"), std::string::npos);
    // The closing banner speaks of the lines above and does not repeat the extra message.
    size_t closing = report.find("above lines");
    ASSERT_NE(closing, std::string::npos);
    EXPECT_EQ(report.find("extra words", closing), std::string::npos);
    // The 2 stands for the two line feeds after the closing rule, which must end the report.
    EXPECT_EQ(report.substr(report.size() - rule.size() - 2), rule + "\n\n");
}

TEST(CrashReport, LangNotSet) {
    const char* old = std::getenv("LANG");
    // Copied before unsetenv, since the pointer from getenv need not stay valid once the
    // environment changes.
    std::string saved = old ? old : "";
    unsetenv("LANG");
    auto e = failure_of([] { throw std::logic_error("x"); });
    std::string report = format_crash_report(e, "", {"tevcli"}, "");
    EXPECT_NE(report.find("environment LANG=NOTSET\n"), std::string::npos);
    EXPECT_NE(report.find("Problem: logic_error: x\n"), std::string::npos);
    // Restores the variable only if it was set, so an unset LANG is not turned into an empty one.
    if (old) setenv("LANG", saved.c_str(), 1);
}

}  // namespace
}  // namespace tev
