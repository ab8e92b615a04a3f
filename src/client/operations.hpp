#pragma once

#include <cstddef>
#include <string_view>

namespace tev {

// What a request does: the target it names (the service, a bucket, an object, a batch) and its method.
enum class Op {
    ListAllBuckets,
    BucketCreate,
    BucketList,
    BucketDelete,
    ObjectPut,
    ObjectGet,
    ObjectHead,
    ObjectDelete,
    ObjectPost,
    BatchDelete,
};

struct OpRow {
    Op op;
    std::string_view name;    // for logs and tests
    std::string_view method;  // the HTTP method sent
};

// One row per operation, in the order of the enumeration.
inline constexpr OpRow kOperations[] = {
    {Op::ListAllBuckets, "LIST_ALL_BUCKETS", "GET"},
    {Op::BucketCreate, "BUCKET_CREATE", "PUT"},
    {Op::BucketList, "BUCKET_LIST", "GET"},
    {Op::BucketDelete, "BUCKET_DELETE", "DELETE"},
    {Op::ObjectPut, "OBJECT_PUT", "PUT"},
    {Op::ObjectGet, "OBJECT_GET", "GET"},
    {Op::ObjectHead, "OBJECT_HEAD", "HEAD"},
    {Op::ObjectDelete, "OBJECT_DELETE", "DELETE"},
    {Op::ObjectPost, "OBJECT_POST", "POST"},
    {Op::BatchDelete, "BATCH_DELETE", "POST"},
};

constexpr const OpRow& op_row(Op op) {
    return kOperations[static_cast<size_t>(op)];
}
constexpr std::string_view op_name(Op op) {
    return op_row(op).name;
}
constexpr std::string_view op_method(Op op) {
    return op_row(op).method;
}

constexpr bool operations_in_order() {
    for (size_t i = 0; i < std::size(kOperations); ++i)
        if (static_cast<size_t>(kOperations[i].op) != i) return false;
    return true;
}
static_assert(operations_in_order(), "kOperations must list each Op once, in the enumeration's order");
static_assert(std::size(kOperations) == static_cast<size_t>(Op::BatchDelete) + 1, "an Op without a row");

}  // namespace tev
