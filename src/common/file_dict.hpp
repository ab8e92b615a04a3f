#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/attrs.hpp"
#include "common/compact_optional.hpp"
#include "common/sorted_dict.hpp"
#include "common/string_arena.hpp"

namespace tev {

// MD5 of empty content: never a source of copies.
inline constexpr const char* zero_length_md5 = "d41d8cd98f00b204e9800998ecf8427e";

// An MD5, or nothing: held as its 16 bytes when it is 32 lower-case hex digits (text() gives the same
// text back), else as its text in the record-name arena (the ETag of an object stored in parts). Records
// and indexes of millions of names stay small.
class PackedMd5 {
  public:
    PackedMd5() = default;  // no MD5
    explicit PackedMd5(std::string_view text);
    // The same value, but a text that is no hex digest is only pointed at: a key for lookups that lives no
    // longer than text.
    static PackedMd5 lookup_key(const std::string& text);
    static PackedMd5 from(const std::optional<std::string>& text) {
        return text ? PackedMd5(*text) : PackedMd5();
    }

    bool has_value() const { return text_ != kNone; }
    std::string text() const;
    std::optional<std::string> optional_text() const {
        return has_value() ? std::optional<std::string>(text()) : std::nullopt;
    }
    bool operator==(const PackedMd5& o) const;
    size_t hash() const noexcept;

  private:
    static const char kNone[];
    // Packs a hex digest; false (and nothing set) for any other text.
    bool pack_digest(std::string_view text);

    uint64_t digest_[2] = {0, 0};
    // Null for a packed digest, kNone for no MD5, else the text (in the record-name arena, or borrowed by a
    // lookup key).
    const char* text_ = kNone;
};

// One entry of a local file list: the path, the file-system fields and the MD5 (mark_failed is set by
// the transfer loops). Kept small: a sync holds one per name.
struct FileRecord {
    ArenaString full_name;  // local path as found; "-" for standard input
    // Content MD5 (lower-case hex, packed). has_md5 tells "computed, and there was none" from "not known
    // yet".
    PackedMd5 packed_md5;
    bool has_md5 = false;
    bool is_dir = false;
    bool mark_failed = false;
    bool has_sr = false;
    CompactOptional<int64_t> size;   // -1 for standard input
    CompactOptional<int64_t> mtime;  // whole seconds; -1 for standard input
    CompactOptional<uint64_t> dev;   // none on remote records
    CompactOptional<uint64_t> inode;
    CompactOptional<int64_t> uid;
    CompactOptional<int64_t> gid;
    int64_t atime = 0;  // the rest of the full status, when has_sr
    int64_t ctime = 0;
    int64_t mode = 0;

    std::optional<std::string> md5() const { return packed_md5.optional_text(); }
    void set_md5(const std::optional<std::string>& value) {
        packed_md5 = PackedMd5::from(value);
        has_md5 = true;
    }
    // Full status, times in whole seconds; its owner and mtime are the record's own.
    std::optional<AttrStat> sr() const {
        if (!has_sr) return std::nullopt;
        return AttrStat{uid.value_or(0), gid.value_or(0), atime, mtime.value_or(0), ctime, mode};
    }
    void set_sr(const AttrStat& st) {
        uid = st.uid;
        gid = st.gid;
        mtime = st.mtime;
        atime = st.atime;
        ctime = st.ctime;
        mode = st.mode;
        has_sr = true;
    }
};

// Content MD5 to the first name seen with it; empty names, no MD5 and the empty content's MD5 are ignored.
// An open-addressing table of fixed-size items with the names in an arena.
class Md5Index {
  public:
    void record(std::string_view name, const std::optional<std::string>& md5);
    std::optional<std::string> find_one(const std::optional<std::string>& md5) const;
    size_t size() const { return items_.size(); }

  private:
    struct Item {
        PackedMd5 md5;
        const char* name;  // NUL-terminated, in names_
    };
    // The slot of the item holding md5, or the empty slot where it belongs.
    size_t slot_of(const PackedMd5& md5) const;

    std::vector<Item> items_;
    std::vector<uint32_t> slots_;  // item position + 1; 0 is empty
    StringArena names_;
};

// (device, inode) to the MD5 first found for it: open addressing over fixed-size items.
class HardlinkIndex {
  public:
    void record(uint64_t dev, uint64_t inode, const PackedMd5& md5);
    const PackedMd5* find(uint64_t dev, uint64_t inode) const;

  private:
    struct Item {
        uint64_t dev;
        uint64_t inode;
        PackedMd5 md5;
    };
    size_t slot_of(uint64_t dev, uint64_t inode) const;

    std::vector<Item> items_;
    std::vector<uint32_t> slots_;
};

// A file list keyed by "/"-separated relative name, with the content index (MD5 to first name) and the
// hard-link index ((device, inode) to first MD5).
class FileDict : public SortedDict<FileRecord> {
  public:
    // Computes a file's MD5 from its path; throws std::system_error when it cannot be read.
    using Md5Reader = std::function<std::string(const std::string& full_name)>;

    explicit FileDict(bool ignore_case = true) : SortedDict<FileRecord>(ignore_case) {}

    // How get_md5 fills records without an MD5: with md5 checks off it never reads a file.
    void set_md5_reader(bool md5_check, Md5Reader reader) {
        md5_check_ = md5_check;
        md5_reader_ = std::move(reader);
    }

    void record_md5(std::string_view relative_name, const std::optional<std::string>& md5);
    std::optional<std::string> find_md5_one(const std::optional<std::string>& md5) const;
    // The record's MD5: its own field, else the hard-link index, else (md5 checks on) read from the file.
    // Throws std::system_error when the file cannot be read, before anything is stored. Throws
    // std::out_of_range for a name not in the list.
    std::optional<std::string> get_md5(const std::string& relative_name);
    void record_hardlink(const std::string& relative_name, std::optional<uint64_t> dev,
                         std::optional<uint64_t> inode, const std::optional<std::string>& md5, int64_t size);
    std::optional<std::string> get_hardlink_md5(const std::string& relative_name) const;

    // Number of contents in the MD5 index.
    size_t md5_index_size() const { return by_md5_.size(); }

  private:
    Md5Index by_md5_;
    HardlinkIndex hardlinks_md5_;
    bool md5_check_ = true;
    Md5Reader md5_reader_;
};

}  // namespace tev
