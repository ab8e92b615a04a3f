#include "common/file_dict.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

namespace tev {

void Md5Index::record(const std::string& name, const std::optional<std::string>& md5) {
    if (name.empty() || !md5 || *md5 == zero_length_md5) return;
    map_.try_emplace(*md5, name);
}

std::optional<std::string> Md5Index::find_one(const std::optional<std::string>& md5) const {
    if (!md5 || md5->empty()) return std::nullopt;
    auto it = map_.find(*md5);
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
    if (rec.has_md5) return rec.md5;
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
    hardlinks_md5_[*dev].try_emplace(*inode, *md5);
}

std::optional<std::string> FileDict::get_hardlink_md5(const std::string& relative_name) const {
    const FileRecord& rec = at(relative_name);
    if (!rec.dev || !rec.inode) return std::nullopt;
    auto d = hardlinks_md5_.find(*rec.dev);
    if (d == hardlinks_md5_.end()) return std::nullopt;
    auto i = d->second.find(*rec.inode);
    if (i == d->second.end()) return std::nullopt;
    return i->second;
}

}  // namespace tev
