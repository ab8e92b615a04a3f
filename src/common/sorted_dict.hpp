#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/strings.hpp"

namespace tev {

// String-keyed map whose key listing is sorted. Lookups always use the exact key; with ignore_case the
// listing orders keys by their lower-case form and shows one key per group of keys differing only in case
// (the one inserted last). insertion_order() gives the keys in the order they were first inserted.
template <typename V>
class SortedDict {
  public:
    explicit SortedDict(bool ignore_case = true) : ignore_case_(ignore_case) {}
    // The insertion order points at the map's own keys, so a copy rebuilds it; a move keeps the nodes.
    SortedDict(const SortedDict& o) : ignore_case_(o.ignore_case_) {
        map_.reserve(o.map_.size());
        order_.reserve(o.map_.size());
        for (const auto& place : o.order_)
            if (place.live) insert_new(*place.key, o.map_.find(*place.key)->second.value);
    }
    SortedDict& operator=(const SortedDict& o) {
        if (this != &o) *this = SortedDict(o);
        return *this;
    }
    SortedDict(SortedDict&&) noexcept = default;
    SortedDict& operator=(SortedDict&&) noexcept = default;

    bool ignore_case() const { return ignore_case_; }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    bool contains(const std::string& key) const { return map_.count(key) != 0; }

    V& operator[](const std::string& key) {
        auto it = map_.find(key);
        if (it != map_.end()) return it->second.value;
        return insert_new(key, V{});
    }
    void set(const std::string& key, V value) { (*this)[key] = std::move(value); }
    // Exact lookup; a missing key is an error.
    const V& at(const std::string& key) const {
        auto it = map_.find(key);
        if (it == map_.end()) throw std::out_of_range("KeyError: " + key);
        return it->second.value;
    }
    V& at(const std::string& key) {
        auto it = map_.find(key);
        if (it == map_.end()) throw std::out_of_range("KeyError: " + key);
        return it->second.value;
    }
    const V* find(const std::string& key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second.value;
    }
    V* find(const std::string& key) {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second.value;
    }
    // Constant time on average: the key's place in the insertion order is only marked dead, and the
    // order is compacted once the dead places outnumber the live ones. Callers empty whole file lists
    // entry by entry while walking them.
    bool erase(const std::string& key) {
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        order_[it->second.pos].live = false;
        map_.erase(it);
        if (++dead_ > kMinCompaction && dead_ > order_.size() / 2) compact();
        return true;
    }
    void clear() {
        map_.clear();
        order_.clear();
        dead_ = 0;
    }

    // The listing: a fresh, sorted snapshot the caller owns.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        if (!ignore_case_) {
            out = insertion_order();
            std::sort(out.begin(), out.end());
            return out;
        }
        std::map<std::string, const std::string*> by_lower;
        for (const auto& place : order_)
            if (place.live) by_lower[to_lower(*place.key)] = place.key;
        out.reserve(by_lower.size());
        for (const auto& [lk, k] : by_lower) out.push_back(*k);
        return out;
    }

    // Keys in insertion order (plain walks over the stored entries): a fresh snapshot the caller owns.
    std::vector<std::string> insertion_order() const {
        std::vector<std::string> out;
        out.reserve(map_.size());
        for (const auto& place : order_)
            if (place.live) out.push_back(*place.key);
        return out;
    }

    // Entries at positions [start, stop) of the listing; negative positions count from the end.
    SortedDict slice(int64_t start, int64_t stop) const {
        auto ks = keys();
        const int64_t n = static_cast<int64_t>(ks.size());
        auto clamp = [n](int64_t i) { return i < 0 ? std::max<int64_t>(0, n + i) : std::min(i, n); };
        start = clamp(start);
        stop = clamp(stop);
        SortedDict out(ignore_case_);
        for (int64_t i = start; i < stop; ++i)
            out.set(ks[static_cast<size_t>(i)], at(ks[static_cast<size_t>(i)]));
        return out;
    }

  private:
    struct Slot {
        V value;
        size_t pos;  // index of the key's place in order_
    };
    struct Place {
        const std::string* key;  // the map node's key: one copy of each name, nodes never move
        bool live;
    };
    static constexpr size_t kMinCompaction = 64;

    V& insert_new(const std::string& key, V value) {
        auto it = map_.emplace(key, Slot{std::move(value), order_.size()}).first;
        try {
            order_.push_back({&it->first, true});
        } catch (...) {
            map_.erase(it);
            throw;
        }
        return it->second.value;
    }

    // Drops the dead places and renumbers the live ones.
    void compact() {
        size_t next = 0;
        for (size_t i = 0; i < order_.size(); ++i) {
            if (!order_[i].live) continue;
            if (next != i) order_[next] = std::move(order_[i]);
            map_.find(*order_[next].key)->second.pos = next;
            ++next;
        }
        order_.resize(next);
        dead_ = 0;
    }

    bool ignore_case_;
    std::unordered_map<std::string, Slot> map_;
    std::vector<Place> order_;  // first-insertion order, with dead places left by erase
    size_t dead_ = 0;
};

}  // namespace tev
