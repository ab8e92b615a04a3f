#pragma once

#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tev {

// An optional integer in the integer's own bytes: the type's most extreme value (lowest for signed, highest
// for unsigned) stands for "none". Records of lists with millions of entries hold several of these; no
// size, time, owner, device or inode takes that value.
template <typename T>
class CompactOptional {
    static_assert(std::is_integral_v<T>);
    static constexpr T kNone =
        std::is_signed_v<T> ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();

  public:
    CompactOptional() = default;
    CompactOptional(std::nullopt_t) {}                                  // NOLINT(google-explicit-constructor)
    CompactOptional(T v) : v_(v) {}                                     // NOLINT(google-explicit-constructor)
    CompactOptional(const std::optional<T>& o) : v_(o ? *o : kNone) {}  // NOLINT(google-explicit-constructor)
    operator std::optional<T>() const { return has_value() ? std::optional<T>(v_) : std::nullopt; }  // NOLINT

    bool has_value() const { return v_ != kNone; }
    explicit operator bool() const { return has_value(); }
    const T& operator*() const { return v_; }
    T& operator*() { return v_; }
    T value() const {
        if (!has_value()) throw std::bad_optional_access();
        return v_;
    }
    T value_or(T fallback) const { return has_value() ? v_ : fallback; }
    void reset() { v_ = kNone; }

    friend bool operator==(const CompactOptional& a, const CompactOptional& b) { return a.v_ == b.v_; }
    friend bool operator==(const CompactOptional& a, T b) { return a.has_value() && a.v_ == b; }
    friend bool operator==(const CompactOptional& a, const std::optional<T>& b) {
        return a == CompactOptional(b);
    }

  private:
    T v_ = kNone;
};

}  // namespace tev
