#include "common/file_dict.hpp"

#include <cstring>

#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

int lower_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

PackedMd5::PackedMd5(const std::string& text) {
    unsigned char bytes[16];
    bool packed = text.size() == 32;
    for (size_t i = 0; packed && i < 16; ++i) {
        const int hi = lower_hex_value(text[2 * i]), lo = lower_hex_value(text[2 * i + 1]);
        packed = hi >= 0 && lo >= 0;
        if (packed) bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (packed)
        std::memcpy(digest_, bytes, 16);
    else
        text_.set() = text;
}

std::string PackedMd5::text() const {
    if (text_.has_value()) return text_.get();
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest_), 16));
}

bool PackedMd5::operator==(const PackedMd5& o) const {
    if (text_.has_value() || o.text_.has_value())
        return text_.has_value() == o.text_.has_value() && text_.get() == o.text_.get();
    return digest_[0] == o.digest_[0] && digest_[1] == o.digest_[1];
}

size_t PackedMd5::hash() const noexcept {
    if (text_.has_value()) return std::hash<std::string>{}(text_.get());
    return static_cast<size_t>(digest_[0] ^ (digest_[1] * 0x9E3779B97F4A7C15ull));
}

void Md5Index::record(const std::string& name, const std::optional<std::string>& md5) {
    if (name.empty() || !md5 || *md5 == zero_length_md5) return;
    map_.try_emplace(PackedMd5(*md5), name);
}

std::optional<std::string> Md5Index::find_one(const std::optional<std::string>& md5) const {
    if (!md5 || md5->empty()) return std::nullopt;
    auto it = map_.find(PackedMd5(*md5));
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void FileDict::record_md5(const std::string& relative_name, const std::optional<std::string>& md5) {
    by_md5_.record(relative_name, md5);
}

std::optional<std::string> FileDict::find_md5_one(const std::optional<std::string>& md5) const {
    return by_md5_.find_one(md5);
}

std::optional<std::string> FileDict::get_md5(const std::string& relative_name) {
    FileRecord& rec = at(relative_name);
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
    if (!md5 || size == 0 || !dev || !inode || *dev == 0 || *inode == 0) return;
    hardlinks_md5_[*dev].try_emplace(*inode, PackedMd5(*md5));
}

std::optional<std::string> FileDict::get_hardlink_md5(const std::string& relative_name) const {
    const FileRecord& rec = at(relative_name);
    if (!rec.dev || !rec.inode) return std::nullopt;
    auto d = hardlinks_md5_.find(*rec.dev);
    if (d == hardlinks_md5_.end()) return std::nullopt;
    auto i = d->second.find(*rec.inode);
    if (i == d->second.end()) return std::nullopt;
    return i->second.text();
}

}  // namespace tev
