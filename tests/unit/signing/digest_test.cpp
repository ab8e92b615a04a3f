#include "signing/digest.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

struct DigestCase {
    DigestKind kind;
    const char* input;
    const char* hex;
};

TEST(Digest, KnownVectors) {
    const DigestCase cases[] = {
        {DigestKind::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {DigestKind::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {DigestKind::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestKind::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {DigestKind::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) EXPECT_EQ(Digest(c.kind).update(c.input).hexdigest(), c.hex) << c.input;
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(md5_digest("abc").size(), 16u);
    EXPECT_EQ(sha256_digest("abc").size(), 32u);
}

TEST(Digest, PiecewiseFeedingEqualsOneShotAndReadingKeepsState) {
    const std::string text(100000, 'x');
    Digest pieces(DigestKind::SHA256);
    for (size_t i = 0; i < text.size(); i += 8192) pieces.update(std::string_view(text).substr(i, 8192));
    EXPECT_EQ(pieces.hexdigest(), sha256_hex(text));

    Digest running(DigestKind::MD5);
    running.update("ab");
    EXPECT_EQ(running.hexdigest(), md5_hex("ab"));
    running.update("c");
    EXPECT_EQ(running.hexdigest(), md5_hex("abc"));
}

TEST(Digest, CopiesAreIndependentStates) {
    Digest a(DigestKind::SHA1);
    a.update("ab");
    Digest b = a;
    b.update("c");
    a.update("x");
    EXPECT_EQ(b.hexdigest(), sha1_hex("abc"));
    EXPECT_EQ(a.hexdigest(), sha1_hex("abx"));
    Digest moved = std::move(b);
    EXPECT_EQ(moved.kind(), DigestKind::SHA1);
    EXPECT_EQ(moved.hexdigest(), sha1_hex("abc"));
    a = moved;
    EXPECT_EQ(a.hexdigest(), sha1_hex("abc"));
}

TEST(Hmac, Rfc4231AndRfc2202Vectors) {
    EXPECT_EQ(to_hex(hmac_sha256_raw("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(to_hex(hmac_sha1("Jefe", "what do ya want for nothing?")),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // Keys longer than the block size are hashed first; they must still work.
    const std::string long_key(131, '\xaa');
    EXPECT_EQ(to_hex(hmac_sha256_raw(long_key, "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Encoding, Base64AndHex) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
    EXPECT_EQ(to_hex(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
}

}  // namespace
}  // namespace tev
