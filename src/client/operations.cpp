/*
 * Describes requests as bit codes and finds the HTTP method of an operation from them. The low
 * five bits hold the method and higher bits the target, so an operation is the OR of one of each.
 * The tables are built on first use, and the operation table draws on the other two.
 */
#include "client/operations.hpp"

namespace tev {

const BidirMap<std::string, int>& http_methods() {
    static const BidirMap<std::string, int> m{{"GET", 0x01},    {"PUT", 0x02},  {"HEAD", 0x04},
                                              {"DELETE", 0x08}, {"POST", 0x10}, {"MASK", 0x1F}};
    return m;
}

const BidirMap<std::string, int>& targets() {
    static const BidirMap<std::string, int> m{
        {"SERVICE", 0x0100}, {"BUCKET", 0x0200}, {"OBJECT", 0x0400}, {"BATCH", 0x0800}, {"MASK", 0x0700}};
    return m;
}

const BidirMap<std::string, int>& operations() {
    // OBJECT_PUT, for example, is 0x0400 | 0x02 = 0x0402. operation_method masks that with 0x1F,
    // which leaves 0x02, and looks up PUT.
    static const BidirMap<std::string, int> m = [] {
        const auto& t = targets();
        const auto& h = http_methods();
        return BidirMap<std::string, int>{
            {"UNDEFINED", 0x0000},
            {"LIST_ALL_BUCKETS", t["SERVICE"] | h["GET"]},
            {"BUCKET_CREATE", t["BUCKET"] | h["PUT"]},
            {"BUCKET_LIST", t["BUCKET"] | h["GET"]},
            {"BUCKET_DELETE", t["BUCKET"] | h["DELETE"]},
            {"OBJECT_PUT", t["OBJECT"] | h["PUT"]},
            {"OBJECT_GET", t["OBJECT"] | h["GET"]},
            {"OBJECT_HEAD", t["OBJECT"] | h["HEAD"]},
            {"OBJECT_DELETE", t["OBJECT"] | h["DELETE"]},
            {"OBJECT_POST", t["OBJECT"] | h["POST"]},
            {"BATCH_DELETE", t["BATCH"] | h["POST"]},
        };
    }();
    return m;
}

std::string operation_method(int code) {
    return http_methods().getkey(code & http_methods()["MASK"]);
}

std::string operation_method(const std::string& operation) {
    return operation_method(operations()[operation]);
}

}  // namespace tev
