/*
 * Implements the two indexes behind a file list: content MD5 to the first name seen with it, and
 * device and inode to an MD5. Both keep fixed-size items in a vector and reach them through a slot
 * table that probe searches and reserve_slot enlarges. FileDict::get_md5 joins them: it tries the
 * record, then the hard-link index, then the file itself, and stores the outcome in the record and
 * the content index.
 */
#include "common/file_dict.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

// Upper-case digits give -1: packing them would lose the case, and text() could not return the
// text it was given.
int lower_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// The address of this array marks "no MD5"; has_value and operator== compare the pointer, not the
// characters.
const char PackedMd5::kNone[] = "";

bool PackedMd5::pack_digest(std::string_view text) {
    // Filled aside first, so a bad digit near the end leaves the object unchanged.
    unsigned char bytes[16];
    if (text.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        const int hi = lower_hex_value(text[2 * i]), lo = lower_hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    std::memcpy(digest_, bytes, 16);
    text_ = nullptr;
    return true;
}

PackedMd5::PackedMd5(std::string_view text) {
    if (!pack_digest(text)) text_ = ArenaString(text).c_str();
}

PackedMd5 PackedMd5::lookup_key(const std::string& text) {
    PackedMd5 out;
    if (!out.pack_digest(text)) out.text_ = text.c_str();
    return out;
}

std::string PackedMd5::text() const {
    if (text_) return text_;  // no MD5 gives the empty text too
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest_), 16));
}

bool PackedMd5::operator==(const PackedMd5& o) const {
    // A packed digest never equals a value held as text.
    if (!text_ || !o.text_)
        return !text_ && !o.text_ && digest_[0] == o.digest_[0] && digest_[1] == o.digest_[1];
    if (text_ == kNone || o.text_ == kNone) return text_ == o.text_;
    return std::strcmp(text_, o.text_) == 0;
}

// Equal values must hash alike, so text is hashed by its characters: a borrowed lookup key then
// finds the item whose text lies in the arena.
size_t PackedMd5::hash() const noexcept {
    if (text_) return std::hash<std::string_view>{}(text_);
    return static_cast<size_t>(digest_[0] ^ (digest_[1] * 0x9E3779B97F4A7C15ull));
}

namespace {

// Open addressing shared by the two indexes: slots hold an item's position + 1, 0 is empty. Returns the
// slot of the item that matches, or the empty slot where it belongs.
template <typename Matches>
size_t probe(const std::vector<uint32_t>& slots, size_t hash, const Matches& matches) {
    // Works because the slot count is a power of two. The table must not be empty, or the mask
    // would wrap; the search ends because reserve_slot always leaves free slots.
    const size_t mask = slots.size() - 1;
    size_t i = hash & mask;
    while (slots[i] != 0 && !matches(slots[i] - 1)) i = (i + 1) & mask;
    return i;
}

// Makes room for one more item, keeping the table at most 70% full; hash_at(i) is item i's hash.
template <typename HashAt>
void reserve_slot(std::vector<uint32_t>& slots, size_t items, const HashAt& hash_at) {
    // With 16 slots the eleventh item still fits (110 <= 112), while the twelfth (120) doubles the
    // table. An empty table grows to 16 at once.
    if ((items + 1) * 10 <= slots.size() * 7) return;
    if (items + 1 >= UINT32_MAX) throw std::length_error("too many entries in one index");
    std::vector<uint32_t> grown(std::max<size_t>(16, slots.size() * 2), 0);
    // The items are already distinct, so no comparison is needed and each takes the first free
    // slot.
    for (size_t i = 0; i < items; ++i)
        grown[probe(grown, hash_at(i), [](uint32_t) { return false; })] = static_cast<uint32_t>(i + 1);
    slots.swap(grown);
}

// The multiplier is odd, so neighbouring inode numbers of one device start at different slots.
size_t inode_hash(uint64_t dev, uint64_t inode) {
    return static_cast<size_t>(inode * 0x9E3779B97F4A7C15ull ^ dev);
}

}  // namespace

size_t Md5Index::slot_of(const PackedMd5& md5) const {
    return probe(slots_, md5.hash(), [&](uint32_t i) { return items_[i].md5 == md5; });
}

void Md5Index::record(std::string_view name, const std::optional<std::string>& md5) {
    if (name.empty() || !md5 || *md5 == zero_length_md5) return;
    // Must come before slot_of, because growing moves the items to other slots.
    reserve_slot(slots_, items_.size(), [this](size_t i) { return items_[i].md5.hash(); });
    const size_t slot = slot_of(PackedMd5::lookup_key(*md5));
    if (slots_[slot] != 0) return;  // the first name seen keeps the content
    // Only a new item gets a lasting copy of the text; the lookup key above merely pointed at md5.
    items_.push_back(Item{PackedMd5(*md5), names_.add(name).data()});
    slots_[slot] = static_cast<uint32_t>(items_.size());
}

std::optional<std::string> Md5Index::find_one(const std::optional<std::string>& md5) const {
    if (!md5 || md5->empty() || slots_.empty()) return std::nullopt;
    const size_t slot = slot_of(PackedMd5::lookup_key(*md5));
    if (slots_[slot] == 0) return std::nullopt;
    return std::string(items_[slots_[slot] - 1].name);
}

size_t HardlinkIndex::slot_of(uint64_t dev, uint64_t inode) const {
    return probe(slots_, inode_hash(dev, inode),
                 [&](uint32_t i) { return items_[i].dev == dev && items_[i].inode == inode; });
}

void HardlinkIndex::record(uint64_t dev, uint64_t inode, const PackedMd5& md5) {
    reserve_slot(slots_, items_.size(),
                 [this](size_t i) { return inode_hash(items_[i].dev, items_[i].inode); });
    const size_t slot = slot_of(dev, inode);
    if (slots_[slot] != 0) return;
    items_.push_back(Item{dev, inode, md5});
    // The size after the push is the new item's position + 1, the form the slots hold.
    slots_[slot] = static_cast<uint32_t>(items_.size());
}

const PackedMd5* HardlinkIndex::find(uint64_t dev, uint64_t inode) const {
    if (slots_.empty()) return nullptr;
    const size_t slot = slot_of(dev, inode);
    // The pointer leads into items_, so it holds only until the next record().
    return slots_[slot] == 0 ? nullptr : &items_[slots_[slot] - 1].md5;
}

void FileDict::record_md5(std::string_view relative_name, const std::optional<std::string>& md5) {
    by_md5_.record(relative_name, md5);
}

std::optional<std::string> FileDict::find_md5_one(const std::optional<std::string>& md5) const {
    return by_md5_.find_one(md5);
}

std::optional<std::string> FileDict::get_md5(const std::string& relative_name) {
    FileRecord& rec = at(relative_name);
    // A known absence also returns here, so a file without an MD5 is not examined again.
    if (rec.has_md5) return rec.md5();
    std::optional<std::string> md5 = get_hardlink_md5(relative_name);
    if (!md5 && md5_check_ && md5_reader_) {
        log::debug("doing file I/O to read md5 of " + log_safe(relative_name));
        md5 = md5_reader_(rec.full_name);
    }
    record_md5(relative_name, md5);
    rec.set_md5(md5);
    return md5;
}

void FileDict::record_hardlink(const std::string&, std::optional<uint64_t> dev, std::optional<uint64_t> inode,
                               const std::optional<std::string>& md5, int64_t size) {
    // Zero device or inode numbers count as no identity, and empty files are left out.
    if (!md5 || size == 0 || !dev || !inode || *dev == 0 || *inode == 0) return;
    hardlinks_md5_.record(*dev, *inode, PackedMd5(*md5));
}

std::optional<std::string> FileDict::get_hardlink_md5(const std::string& relative_name) const {
    const FileRecord& rec = at(relative_name);
    if (!rec.dev || !rec.inode) return std::nullopt;
    const PackedMd5* md5 = hardlinks_md5_.find(*rec.dev, *rec.inode);
    return md5 ? md5->optional_text() : std::nullopt;
}

}  // namespace tev
