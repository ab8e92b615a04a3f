/*
 * Reads and writes the file attribute header, a list of name:value items joined by slashes.
 * Parsing gives a map and refuses malformed text, while building takes ids, a stat record and
 * settings and returns a map with one header or none.
 */
#include "common/attrs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tev {
namespace {

TEST(ParseAttrsHeader, SplitsItems) {
    auto m = parse_attrs_header("md5:abc/mode:420");
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"md5", "abc"}, {"mode", "420"}}));
}

// An item needs exactly one colon. A trailing or doubled slash leaves an empty item, which is
// refused too.
TEST(ParseAttrsHeader, MalformedItemsAreRefused) {
    for (const char* bad : {"", "md5", "md5:a:b", "md5:abc/", "a:1//b:2"}) {
        EXPECT_THROW(parse_attrs_header(bad), AttrsHeaderError) << bad;
    }
}

// The mode is written in decimal: octal 0100644 is 33188.
TEST(BuildAttrHeader, AllItemsInNameOrder) {
    AttrStat sr{0, 0, 100, 200, 300, 0100644};
    auto h =
        _build_attr_header(0, 0, sr, "f", std::string("d41d8cd98f00b204e9800998ecf8427e"), AttrSettings{});
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.at(kAttrsHeader),
              "atime:100/ctime:300/gid:0/gname:root/md5:d41d8cd98f00b204e9800998ecf8427e/mode:33188/"
              "mtime:200/uid:0/"
              "uname:root");
}

TEST(BuildAttrHeader, SettingsDecideWhatIsStored) {
    AttrStat sr{0, 0, 1, 2, 3, 4};
    AttrSettings no_md5;
    no_md5.preserve_attrs_list = {"uname", "uid", "gname", "gid", "atime", "mtime", "ctime", "mode"};
    EXPECT_EQ(_build_attr_header(0, 0, sr, "f", std::string("m"), no_md5).at(kAttrsHeader).find("md5"),
              std::string::npos);

    AttrSettings off;
    off.preserve_attrs = false;
    EXPECT_EQ(_build_attr_header(0, 0, sr, "f", std::string("m"), off).at(kAttrsHeader), "md5:m");
    // With attributes off and no checksum nothing is left to store, so no header is made at all.
    EXPECT_TRUE(_build_attr_header(0, 0, sr, "f", std::nullopt, off).empty());
}

// When an id has no account, the item changes its name too: uname becomes uid with the number,
// although only uname and gname were asked for.
TEST(BuildAttrHeader, UnknownOwnerStoresTheNumber) {
    AttrSettings s;
    s.preserve_attrs_list = {"uname", "gname"};
    auto h = _build_attr_header(int64_t{4000000001}, int64_t{4000000002}, std::nullopt, "f", std::nullopt, s);
    EXPECT_EQ(h.at(kAttrsHeader), "gid:4000000002/uid:4000000001");
}

}  // namespace
}  // namespace tev
