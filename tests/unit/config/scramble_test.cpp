/*
 * Checks that aes_encrypt turns text into lowercase hexadecimal and aes_decrypt restores it, with
 * the key coming from the build or from TEVRA_AES_KEY. Tests that depend on the key create a
 * ScopedEnv first, so a value set by the user cannot affect them.
 */
#include "config/scramble.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/build_info.hpp"
#include "config/test_env.hpp"

namespace tev {
namespace {

TEST(Scramble, RoundTrip) {
    test::ScopedEnv env;
    // The last text is built with an explicit length of 10, since a plain literal would end at the
    // embedded zero byte.
    const std::string texts[] = {"", "AKIDEXAMPLE",
                                 "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY+longer-than-32-characters",
                                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", std::string("nul\0inside", 10)};
    for (const auto& t : texts) {
        const std::string hex = aes_encrypt(t);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
        EXPECT_EQ(aes_decrypt(hex), t);
    }
    EXPECT_EQ(aes_encrypt(""), "");
    EXPECT_EQ(aes_decrypt(""), "");
}

TEST(Scramble, AsciiLengthBounds) {
    test::ScopedEnv env;
    const std::string key(40, 'k');
    const std::string hex = aes_encrypt(key);
    // A 40-character key must give between 80 and 160 hexadecimal digits.
    EXPECT_GE(hex.size(), 2 * key.size());
    EXPECT_LE(hex.size(), 4 * key.size());
    // 6b is the hexadecimal code of 'k', so this rules out plain hex encoding.
    EXPECT_NE(hex.substr(0, 2), "6b");  // really scrambled
}

TEST(Scramble, KeyFromBuildOrEnvironment) {
    test::ScopedEnv env;
    EXPECT_EQ(aes_key(), build::kAesKeyDefault);
    EXPECT_EQ(std::string(build::kAesKeyDefault).size(), 22u);
    const std::string with_default = aes_encrypt("AKIDEXAMPLE");

    env.set("TEVRA_AES_KEY", "AnotherSiteKey-22chars");
    EXPECT_EQ(aes_key(), "AnotherSiteKey-22chars");
    const std::string with_env = aes_encrypt("AKIDEXAMPLE");
    EXPECT_NE(with_env, with_default);
    EXPECT_EQ(aes_decrypt(with_env), "AKIDEXAMPLE");
    // Unscrambling with the wrong key gives different text and does not throw, so callers cannot
    // rely on an exception to notice it.
    EXPECT_NE(aes_decrypt(with_default), "AKIDEXAMPLE");

    env.set("TEVRA_AES_KEY", "");  // empty counts as unset
    EXPECT_EQ(aes_encrypt("AKIDEXAMPLE"), with_default);
}

TEST(Scramble, NotHexadecimalIsValueFailure) {
    // Covers wrong digits, an odd number of digits and a space in between.
    for (const char* bad : {"zz", "abc", "0g", "12 34"})
        EXPECT_THROW(aes_decrypt(bad), std::invalid_argument) << bad;
}

TEST(Scramble, InvalidUtf8BecomesReplacement) {
    test::ScopedEnv env;
    // Scrambling bytes that are not UTF-8 keeps one replacement character per bad sequence.
    EXPECT_EQ(aes_decrypt(aes_encrypt("a\xff"
                                      "b")),
              "a\xef\xbf\xbd"
              "b");
}

}  // namespace
}  // namespace tev
