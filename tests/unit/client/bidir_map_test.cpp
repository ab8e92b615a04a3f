#include "client/bidir_map.hpp"

#include <gtest/gtest.h>

#include "client/operations.hpp"

namespace tev {
namespace {

TEST(BidirMap, ReadsBothWays) {
    BidirMap<std::string, int> m{{"a", 1}, {"b", 2}};
    EXPECT_EQ(m["a"], 1);
    EXPECT_EQ(m.getvalue("b"), 2);
    EXPECT_EQ(m.getkey(2), "b");
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.values(), (std::vector<int>{1, 2}));
    EXPECT_EQ(m.str(), "{1: 'a', 2: 'b'}");
}

TEST(BidirMap, ValueOfAnotherKeyIsRefused) {
    BidirMap<std::string, int> m{{"a", 1}};
    try {
        m.setitem("b", 1);
        FAIL() << "expected KeyError";
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "Value '1' already in use with key 'a'");
    }
    EXPECT_FALSE(m.has_key("b"));
}

TEST(BidirMap, ResettingAKeyFreesItsOldValue) {
    BidirMap<std::string, int> m{{"a", 1}};
    m.setitem("a", 5);
    EXPECT_FALSE(m.has_value(1));
    m.setitem("c", 1);  // 1 is free again
    EXPECT_EQ(m.getkey(1), "c");
    EXPECT_EQ(m.getkey(5), "a");
}

TEST(BidirMap, MissingEntriesRaiseKeyError) {
    BidirMap<std::string, int> m;
    EXPECT_THROW(m["x"], KeyError);
    EXPECT_THROW(m.getkey(3), KeyError);
}

TEST(Operations, CodesAndMethods) {
    struct Case {
        const char* op;
        int code;
        const char* method;
    };
    const Case cases[] = {
        {"LIST_ALL_BUCKETS", 257, "GET"}, {"BUCKET_CREATE", 514, "PUT"},     {"BUCKET_LIST", 513, "GET"},
        {"BUCKET_DELETE", 520, "DELETE"}, {"OBJECT_PUT", 1026, "PUT"},       {"OBJECT_GET", 1025, "GET"},
        {"OBJECT_HEAD", 1028, "HEAD"},    {"OBJECT_DELETE", 1032, "DELETE"}, {"OBJECT_POST", 1040, "POST"},
        {"BATCH_DELETE", 2064, "POST"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(operations()[c.op], c.code) << c.op;
        EXPECT_EQ(operation_method(c.op), c.method) << c.op;
    }
    EXPECT_EQ(targets()["MASK"], 1792);
    EXPECT_EQ(http_methods()["MASK"], 31);
    EXPECT_EQ(operations().getkey(0), "UNDEFINED");
}

}  // namespace
}  // namespace tev
