#include "signing/query_string.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(FormatParamStr, Cases) {
    struct Case {
        QueryParams params;
        bool always_have_equal;
        std::set<std::string> limited;
        const char* expected;
    };
    const Case cases[] = {
        {{}, false, {}, ""},
        {{{"uploads", ""}}, false, {}, "?uploads"},
        {{{"uploads", std::nullopt}, {"prefix", "a b/c"}}, true, {}, "?prefix=a%20b%2Fc&uploads="},
        {{{"b", "1"}, {"B", "2"}, {"a", "3"}}, false, {}, "?B=2&a=3&b=1"},
        {{{"uploadId", "XYZ"}, {"partNumber", "3"}, {"max-keys", "5"}},
         false,
         {"partNumber", "uploadId"},
         "?partNumber=3&uploadId=XYZ"},
        {{{"prefix", "p"}, {"max-keys", "5"}}, false, {"acl"}, ""},
        // A bare key is percent-encoded; a key with a value is written as it stands.
        {{{"a b", std::nullopt}, {"c d", "v"}}, false, {}, "?a%20b&c d=v"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_param_str(c.params, c.always_have_equal, c.limited), c.expected) << c.expected;
}

}  // namespace
}  // namespace tev
