#include "common/string_arena.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tev {

namespace {

constexpr size_t kFirstBlock = 256;
constexpr size_t kLargestBlock = 1 << 20;

}  // namespace

std::string_view StringArena::add(std::string_view s) {
    const size_t need = s.size() + 1;
    if (need > left_) {
        // Blocks double up to 1 MiB, so a small list takes little and a large one few allocations.
        const size_t grown = blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, capacity_);
        const size_t block = std::max(need, grown);
        blocks_.emplace_back(new char[block]);  // left uninitialised: pages are touched only when filled
        next_ = blocks_.back().get();
        left_ = block;
        capacity_ += block;
    }
    char* out = next_;
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    next_ += need;
    left_ -= need;
    return {out, s.size()};
}

void StringArena::clear() {
    blocks_.clear();
    next_ = nullptr;
    left_ = 0;
    capacity_ = 0;
}

ArenaString::ArenaString(std::string_view s) {
    if (s.empty()) return;
    static std::mutex lock;
    static StringArena* names = new StringArena;  // never destroyed: records may outlive static teardown
    std::lock_guard<std::mutex> guard(lock);
    p_ = names->add(s).data();
}

}  // namespace tev
