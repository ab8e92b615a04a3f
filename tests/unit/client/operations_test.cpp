#include "client/operations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tev {
namespace {

TEST(Operations, EveryCodeHasItsOwnNameAndAnHttpMethod) {
    const std::set<std::string_view> methods{"GET", "PUT", "HEAD", "DELETE", "POST"};
    std::set<std::string_view> names;
    for (const OpRow& row : kOperations) {
        EXPECT_EQ(&op_row(row.op), &row);
        EXPECT_TRUE(names.insert(op_name(row.op)).second) << op_name(row.op);
        EXPECT_TRUE(methods.count(op_method(row.op))) << op_name(row.op);
    }
}

// The operations whose method is not the verb of their name.
TEST(Operations, MethodsThatTheNameDoesNotSay) {
    const std::pair<Op, std::string_view> cases[] = {
        {Op::ListAllBuckets, "GET"}, {Op::BucketList, "GET"},  {Op::BucketCreate, "PUT"},
        {Op::BatchDelete, "POST"},   {Op::ObjectPost, "POST"},
    };
    for (const auto& [op, method] : cases) EXPECT_EQ(op_method(op), method) << op_name(op);
    // Resolved while compiling: no table is built or searched at run time.
    static_assert(op_method(Op::BatchDelete) == "POST");
}

}  // namespace
}  // namespace tev
