#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace tev {

// String-keyed map whose key listing is sorted. Lookups always use the exact key; with ignore_case the
// listing orders keys by their lower-case form and shows one key per group of keys differing only in case
// (the one inserted last). Walks over entries() follow insertion order.
template <typename V>
class SortedDict {
public:
    explicit SortedDict(bool ignore_case = true) : ignore_case_(ignore_case) {}

    bool ignore_case() const { return ignore_case_; }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    bool contains(const std::string& key) const { return map_.count(key) != 0; }

    V& operator[](const std::string& key) {
        auto it = map_.find(key);
        if (it != map_.end()) return it->second;
        order_.push_back(key);
        return map_.emplace(key, V{}).first->second;
    }
    void set(const std::string& key, V value) { (*this)[key] = std::move(value); }
    // Exact lookup; a missing key is an error.
    const V& at(const std::string& key) const {
        auto it = map_.find(key);
        if (it == map_.end()) throw std::out_of_range("KeyError: " + key);
        return it->second;
    }
    V& at(const std::string& key) {
        auto it = map_.find(key);
        if (it == map_.end()) throw std::out_of_range("KeyError: " + key);
        return it->second;
    }
    const V* find(const std::string& key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    V* find(const std::string& key) {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    bool erase(const std::string& key) {
        if (map_.erase(key) == 0) return false;
        order_.erase(std::find(order_.begin(), order_.end(), key));
        return true;
    }
    void clear() {
        map_.clear();
        order_.clear();
    }

    // The listing: a fresh, sorted snapshot the caller owns.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        if (!ignore_case_) {
            out = order_;
            std::sort(out.begin(), out.end());
            return out;
        }
        std::map<std::string, const std::string*> by_lower;
        for (const auto& k : order_) by_lower[lower(k)] = &k;
        out.reserve(by_lower.size());
        for (const auto& [lk, k] : by_lower) out.push_back(*k);
        return out;
    }

    // Keys in insertion order (plain walks over the stored entries).
    const std::vector<std::string>& insertion_order() const { return order_; }

    // Entries at positions [start, stop) of the listing; negative positions count from the end.
    SortedDict slice(int64_t start, int64_t stop) const {
        auto ks = keys();
        const int64_t n = static_cast<int64_t>(ks.size());
        auto clamp = [n](int64_t i) { return i < 0 ? std::max<int64_t>(0, n + i) : std::min(i, n); };
        start = clamp(start);
        stop = clamp(stop);
        SortedDict out(ignore_case_);
        for (int64_t i = start; i < stop; ++i) out.set(ks[static_cast<size_t>(i)], at(ks[static_cast<size_t>(i)]));
        return out;
    }

private:
    static std::string lower(const std::string& s) {
        std::string r = s;
        for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return r;
    }

    bool ignore_case_;
    std::unordered_map<std::string, V> map_;
    std::vector<std::string> order_;
};

}  // namespace tev
