#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/block_list.hpp"
#include "common/string_arena.hpp"

namespace tev {

// String-keyed map whose key listing is sorted. Lookups always use the exact key; with ignore_case the
// listing orders keys by their lower-case form and shows one key per group of keys differing only in case
// (the one inserted last). insertion_order() gives the keys in the order they were first inserted.
//
// Built for file lists of millions of names: the keys sit in one arena, the entries in insertion order in
// blocks that never move (references stay valid while the map grows), and an open-addressing table of 32-bit
// positions finds them. Erasing only marks the entry dead, so a list emptied entry by entry keeps its peak
// size until it is cleared or destroyed.
template <typename V>
class SortedDict {
  public:
    explicit SortedDict(bool ignore_case = true) : ignore_case_(ignore_case) {}
    SortedDict(const SortedDict& o) : ignore_case_(o.ignore_case_) {
        for (size_t i = 0; i < o.entries_.size(); ++i)
            if (o.entries_[i].live())
                insert_new(o.entries_[i].key(), o.entries_[i].hash, o.entries_[i].value);
    }
    SortedDict& operator=(const SortedDict& o) {
        if (this != &o) *this = SortedDict(o);
        return *this;
    }
    SortedDict(SortedDict&& o) noexcept
        : ignore_case_(o.ignore_case_),
          keys_(std::move(o.keys_)),
          entries_(std::move(o.entries_)),
          slots_(std::move(o.slots_)),
          live_(std::exchange(o.live_, 0)),
          erased_slots_(std::exchange(o.erased_slots_, 0)) {
        o.slots_.clear();
    }
    SortedDict& operator=(SortedDict&& o) noexcept {
        if (this != &o) {
            ignore_case_ = o.ignore_case_;
            keys_ = std::move(o.keys_);
            entries_ = std::move(o.entries_);
            slots_ = std::move(o.slots_);
            o.slots_.clear();
            live_ = std::exchange(o.live_, 0);
            erased_slots_ = std::exchange(o.erased_slots_, 0);
        }
        return *this;
    }

    bool ignore_case() const { return ignore_case_; }
    size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    bool contains(std::string_view key) const { return locate(key, hash_of(key)) != kNowhere; }

    V& operator[](std::string_view key) {
        const uint32_t h = hash_of(key);
        const size_t at = locate(key, h);
        if (at != kNowhere) return entries_[slots_[at] - 1].value;
        return insert_new(key, h, V{});
    }
    void set(std::string_view key, V value) { (*this)[key] = std::move(value); }
    // Exact lookup; a missing key is an error.
    const V& at(std::string_view key) const {
        const V* v = find(key);
        if (!v) throw std::out_of_range("KeyError: " + std::string(key));
        return *v;
    }
    V& at(std::string_view key) {
        V* v = find(key);
        if (!v) throw std::out_of_range("KeyError: " + std::string(key));
        return *v;
    }
    const V* find(std::string_view key) const {
        const size_t at = locate(key, hash_of(key));
        return at == kNowhere ? nullptr : &entries_[slots_[at] - 1].value;
    }
    V* find(std::string_view key) {
        const size_t at = locate(key, hash_of(key));
        return at == kNowhere ? nullptr : &entries_[slots_[at] - 1].value;
    }
    // Constant time: callers empty whole file lists entry by entry while walking them.
    bool erase(std::string_view key) {
        const size_t at = locate(key, hash_of(key));
        if (at == kNowhere) return false;
        Entry& e = entries_[slots_[at] - 1];
        e.key_text = nullptr;
        e.value = V{};  // frees what the value holds on the heap
        slots_[at] = kErased;
        ++erased_slots_;
        --live_;
        return true;
    }
    void clear() {
        entries_.clear();
        slots_.clear();
        keys_.clear();
        live_ = 0;
        erased_slots_ = 0;
    }

    // The listing: a fresh, sorted snapshot the caller owns.
    std::vector<std::string> keys() const {
        std::vector<std::string_view> order = live_keys();
        if (!ignore_case_) {
            std::sort(order.begin(), order.end());
            return {order.begin(), order.end()};
        }
        // Equal lower-case forms stay in insertion order, so the last of each group is the one shown.
        std::stable_sort(order.begin(), order.end(),
                         [](std::string_view a, std::string_view b) { return lower_compare(a, b) < 0; });
        std::vector<std::string> shown;
        shown.reserve(order.size());
        for (size_t i = 0; i < order.size(); ++i)
            if (i + 1 == order.size() || lower_compare(order[i], order[i + 1]) != 0)
                shown.emplace_back(order[i]);
        return shown;
    }

    // Keys in insertion order (plain walks over the stored entries): a fresh snapshot the caller owns.
    std::vector<std::string> insertion_order() const {
        const std::vector<std::string_view> order = live_keys();
        return {order.begin(), order.end()};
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
    struct Entry {
        const char* key_text;  // in keys_; null once erased
        uint32_t key_size;
        uint32_t hash;
        V value;

        bool live() const { return key_text != nullptr; }
        std::string_view key() const { return {key_text, key_size}; }
    };
    static constexpr uint32_t kEmpty = 0;  // slots hold an entry's position + 1
    static constexpr uint32_t kErased = UINT32_MAX;
    static constexpr size_t kNowhere = SIZE_MAX;

    static uint32_t hash_of(std::string_view key) {
        const size_t h = std::hash<std::string_view>{}(key);
        return static_cast<uint32_t>(h ^ (h >> 32));
    }

    // The same lowering as to_lower: ASCII letters only.
    static unsigned char ascii_lower(unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    }

    // Byte order of the lower-case forms, as comparing to_lower() texts gives.
    static int lower_compare(std::string_view a, std::string_view b) {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const auto ca = ascii_lower(static_cast<unsigned char>(a[i]));
            const auto cb = ascii_lower(static_cast<unsigned char>(b[i]));
            if (ca != cb) return ca < cb ? -1 : 1;
        }
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    }

    // The slot holding key, or kNowhere.
    size_t locate(std::string_view key, uint32_t h) const {
        if (slots_.empty()) return kNowhere;
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const uint32_t s = slots_[i];
            if (s == kEmpty) return kNowhere;
            if (s != kErased) {
                const Entry& e = entries_[s - 1];
                if (e.hash == h && e.key() == key) return i;
            }
        }
    }

    V& insert_new(std::string_view key, uint32_t h, V value) {
        if (entries_.size() >= kErased - 1 || key.size() >= UINT32_MAX)
            throw std::length_error("too many names in one list");
        // Keep the table at most 75% full, counting erased slots, so probes stay short.
        if ((live_ + erased_slots_ + 1) * 4 > slots_.size() * 3) rebuild_slots(live_ + 1);
        const std::string_view stored = keys_.add(key);
        Entry& e = entries_.emplace_back(
            Entry{stored.data(), static_cast<uint32_t>(stored.size()), h, std::move(value)});
        place(h, static_cast<uint32_t>(entries_.size()));
        ++live_;
        return e.value;
    }

    void place(uint32_t h, uint32_t slot_value) {
        const size_t mask = slots_.size() - 1;
        size_t i = h & mask;
        while (slots_[i] != kEmpty && slots_[i] != kErased) i = (i + 1) & mask;
        if (slots_[i] == kErased) --erased_slots_;
        slots_[i] = slot_value;
    }

    void rebuild_slots(size_t wanted) {
        size_t n = 16;
        while (n < wanted * 2) n *= 2;  // at most half full after a rebuild
        slots_.assign(n, kEmpty);
        erased_slots_ = 0;
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].live()) place(entries_[i].hash, static_cast<uint32_t>(i + 1));
    }

    std::vector<std::string_view> live_keys() const {
        std::vector<std::string_view> out;
        out.reserve(live_);
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].live()) out.push_back(entries_[i].key());
        return out;
    }

    bool ignore_case_;
    StringArena keys_;
    BlockList<Entry> entries_;     // insertion order, dead entries included
    std::vector<uint32_t> slots_;  // open addressing over entries_
    size_t live_ = 0;
    size_t erased_slots_ = 0;
};

}  // namespace tev
