/*
 * Implements an indexed container on a vector of raw memory blocks. Every access goes through
 * slot, which turns an index into a block and an offset by arithmetic alone. Elements are built in
 * order by emplace_back and destroyed together by clear, with size_ marking how many slots hold
 * live objects.
 */
#pragma once

#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tev {

// A growing array whose elements never move: blocks of 8, 16, ... up to 4096 elements, each allocated
// whole but constructed one element at a time. A small list takes little; a list of millions pays one
// pointer per 4096 elements, and references stay valid as it grows.
template <typename T>
class BlockList {
  public:
    BlockList() = default;
    BlockList(const BlockList&) = delete;
    BlockList& operator=(const BlockList&) = delete;
    // size_ must drop to 0 with the blocks gone, or the source's destructor would visit slots that
    // no longer exist.
    BlockList(BlockList&& o) noexcept : blocks_(std::move(o.blocks_)), size_(std::exchange(o.size_, 0)) {}
    BlockList& operator=(BlockList&& o) noexcept {
        if (this != &o) {
            // Releasing a block frees memory without running element destructors, so the old
            // elements must be destroyed first.
            clear();
            blocks_ = std::move(o.blocks_);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    ~BlockList() { clear(); }

    size_t size() const { return size_; }
    T& operator[](size_t i) { return *slot(i); }
    const T& operator[](size_t i) const { return *const_cast<BlockList*>(this)->slot(i); }
    // Needs a non-empty list.
    T& back() { return (*this)[size_ - 1]; }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (block_of(size_) == blocks_.size())
            blocks_.emplace_back(static_cast<T*>(::operator new(sizeof(T) * block_size(blocks_.size()))));
        T* at = slot(size_);
        // size_ grows only after construction, so if the constructor throws, the slot stays unused
        // and its block serves the next call.
        new (at) T(std::forward<Args>(args)...);
        ++size_;
        return *at;
    }

    void clear() {
        for (size_t i = 0; i < size_; ++i) slot(i)->~T();
        size_ = 0;
        blocks_.clear();
    }

  private:
    static constexpr size_t kFirst = 8;           // elements in block 0
    static constexpr size_t kGrowingBlocks = 10;  // 8 << 9 == 4096
    static constexpr size_t kLargest = kFirst << (kGrowingBlocks - 1);
    static constexpr size_t kInGrowingBlocks = kFirst * ((size_t{1} << kGrowingBlocks) - 1);

    static size_t block_size(size_t block) { return block < kGrowingBlocks ? kFirst << block : kLargest; }
    static size_t block_of(size_t i) {
        if (i >= kInGrowingBlocks) return kGrowingBlocks + (i - kInGrowingBlocks) / kLargest;
        // Index 24 gives 24 / 8 + 1 = 4, bit width 3, so block 2, whose first index is 8 * 3 = 24.
        // The ten growing blocks end at index 8183.
        return static_cast<size_t>(std::bit_width(i / kFirst + 1)) - 1;
    }
    T* slot(size_t i) {
        const size_t b = block_of(i);
        const size_t first = b < kGrowingBlocks ? kFirst * ((size_t{1} << b) - 1)
                                                : kInGrowingBlocks + (b - kGrowingBlocks) * kLargest;
        return blocks_[b].get() + (i - first);
    }

    struct Release {
        void operator()(T* p) const { ::operator delete(p); }
    };
    std::vector<std::unique_ptr<T, Release>> blocks_;
    size_t size_ = 0;
};

}  // namespace tev
