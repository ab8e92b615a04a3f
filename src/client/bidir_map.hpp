/*
 * Keeps two ordered maps, key to value and value to key, that mirror each other, so lookups work
 * from either side at logarithmic cost. All changes go through setitem, which alone keeps the two
 * in step; the lookups read one map each and throw KeyError on a miss.
 */
#pragma once

#include <initializer_list>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tev {

// Raised for a missing key or value, and for a value that another key already holds.
class KeyError : public std::out_of_range {
  public:
    using std::out_of_range::out_of_range;
};

// A map readable in both directions; every value belongs to exactly one key.
template <typename K, typename V>
class BidirMap {
  public:
    BidirMap() = default;
    BidirMap(std::initializer_list<std::pair<K, V>> pairs) {
        // Pairs are bound in order: a repeated key takes its last value, a value repeated under
        // another key throws out of the constructor.
        for (const auto& [k, v] : pairs) setitem(k, v);
    }

    void setitem(const K& key, const V& value) {
        auto owner = v2k_.find(value);
        // Checked before either map is touched, so a refused binding changes nothing. Binding a
        // key to the value it already has passes.
        if (owner != v2k_.end() && owner->second != key) {
            throw KeyError("Value '" + text(value) + "' already in use with key '" + text(owner->second) +
                           "'");
        }
        // The key's old value is freed so it can be bound elsewhere.
        auto old = k2v_.find(key);
        // Without this the old value would still lead to the key: after a=1 and then a=2, value 1
        // must be gone from v2k_ before b may take it.
        if (old != k2v_.end()) v2k_.erase(old->second);
        k2v_[key] = value;
        v2k_[value] = key;
    }

    const V& getvalue(const K& key) const {
        auto it = k2v_.find(key);
        if (it == k2v_.end()) throw KeyError(text(key));
        return it->second;
    }
    const V& operator[](const K& key) const { return getvalue(key); }

    const K& getkey(const V& value) const {
        auto it = v2k_.find(value);
        if (it == v2k_.end()) throw KeyError(text(value));
        // The reference points into v2k_, whose entry is erased when this key is bound again; copy
        // the key if it must outlast a setitem.
        return it->second;
    }

    bool has_key(const K& key) const { return k2v_.count(key) != 0; }
    bool has_value(const V& value) const { return v2k_.count(value) != 0; }

    std::vector<K> keys() const {
        std::vector<K> out;
        for (const auto& kv : k2v_) out.push_back(kv.first);
        return out;
    }
    std::vector<V> values() const {
        std::vector<V> out;
        for (const auto& kv : k2v_) out.push_back(kv.second);
        return out;
    }

    // Text form: the value-to-key map.
    std::string str() const {
        std::string out = "{";
        bool first = true;
        // Walks v2k_, so the output is sorted by value, not by key.
        for (const auto& [v, k] : v2k_) {
            if (!first) out += ", ";
            first = false;
            out += quoted(v) + ": " + quoted(k);
        }
        return out + "}";
    }

  private:
    template <typename T>
    static std::string text(const T& x) {
        std::ostringstream os;
        os << x;
        return os.str();
    }
    template <typename T>
    static std::string quoted(const T& x) {
        // Strings are put in quotes and other types are streamed bare, so a value "x" held by key
        // 1 prints as {'x': 1}.
        if constexpr (std::is_convertible_v<T, std::string>) {
            return "'" + std::string(x) + "'";
        } else {
            return text(x);
        }
    }

    std::map<K, V> k2v_;
    std::map<V, K> v2k_;
};

}  // namespace tev
