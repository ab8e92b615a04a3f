#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tev {

// Append-only store of NUL-terminated strings in large blocks: millions of short names cost their bytes
// and a terminator each, instead of a heap allocation each. What add() returns stays valid, and in place,
// until clear() or the arena's end; moving the arena keeps the blocks.
class StringArena {
  public:
    StringArena() = default;
    StringArena(const StringArena&) = delete;
    StringArena& operator=(const StringArena&) = delete;
    StringArena(StringArena&&) noexcept = default;
    StringArena& operator=(StringArena&&) noexcept = default;

    // A copy of s, followed by a NUL.
    std::string_view add(std::string_view s);
    void clear();
    // Bytes of the blocks taken so far.
    size_t capacity() const { return capacity_; }

  private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    size_t left_ = 0;
    size_t capacity_ = 0;
};

// A name of a file-list record: one pointer to a NUL-terminated copy in a process-wide arena. A run
// builds its lists once and holds them to its end, so the names live as long as the process; copying a
// record copies the pointer only. Only file-list records hold these: streamed listings never do.
class ArenaString {
  public:
    ArenaString() = default;
    ArenaString(std::string_view s);  // NOLINT(google-explicit-constructor): assigned from text everywhere
    ArenaString(const std::string& s) : ArenaString(std::string_view(s)) {}  // NOLINT
    ArenaString(const char* s) : ArenaString(std::string_view(s)) {}         // NOLINT

    const char* c_str() const { return p_; }
    std::string_view view() const { return p_; }
    std::string str() const { return p_; }
    operator std::string() const { return p_; }       // NOLINT(google-explicit-constructor)
    operator std::string_view() const { return p_; }  // NOLINT(google-explicit-constructor)
    size_t size() const { return view().size(); }
    bool empty() const { return *p_ == '\0'; }

    friend bool operator==(const ArenaString& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const ArenaString& a, const ArenaString& b) { return a.view() == b.view(); }
    friend bool operator==(const ArenaString& a, const char* b) { return a.view() == b; }
    friend bool operator==(const ArenaString& a, const std::string& b) { return a.view() == b; }
    friend std::string operator+(const ArenaString& a, std::string_view b) { return a.str().append(b); }
    friend std::string operator+(std::string_view a, const ArenaString& b) {
        return std::string(a).append(b.view());
    }

  private:
    const char* p_ = "";
};

}  // namespace tev
