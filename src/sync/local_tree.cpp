// The counted local tree: a sorted walk written to a spill store, read back in the same order.

#include "sync/local_tree.hpp"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/text.hpp"
#include "common/tmpfile.hpp"
#include "common/uri.hpp"
#include "sync/local_walk.hpp"

namespace tev {

namespace {

// A record: this header, the relative name, the full name.
struct Header {
    FileStamp stamp;
    // Only the relative name's length is stored; the full name is whatever follows it to the end
    // of the record.
    uint32_t name_len;
    uint8_t excluded;
};

void add_record(SpillStore& store, std::string& buf, const FileStamp& stamp, bool excluded,
                std::string_view name, std::string_view full_name) {
    Header h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);  // padding too: the bytes may go to disk
    h.stamp = stamp;
    h.name_len = static_cast<uint32_t>(name.size());
    h.excluded = excluded ? 1 : 0;
    buf.assign(reinterpret_cast<const char*>(&h), sizeof h);
    buf.append(name);
    buf.append(full_name);
    store.add(buf);
}

}  // namespace

LocalTreeList::LocalTreeList(const std::string& root, const std::string& base,
                             const LocalListSettings& settings, LocalHashes* hashes, size_t budget)
    : store_(0, budget, default_tmpfile_prefix()) {
    SortedLocalWalk walk(root, base, settings, false);
    std::string buf;
    // Set before the first next(), which calls it while looking for the next file, so an excluded
    // name is stored ahead of the file that next() then returns. Sharing buf is fine: the callback
    // never runs inside another add_record.
    walk.on_excluded([&](const std::string& name) { add_record(store_, buf, FileStamp{}, true, name, {}); });
    while (const LocalWalkRecord* r = walk.next()) {
        const FileStamp stamp{r->dev, r->inode, r->mtime, r->size};
        add_record(store_, buf, stamp, false, r->name, r->full_name);
        if (hashes) hashes->keep(stamp);
        ++files_;
    }
    store_.finish();
    // Copied only after the loop, since directories are read as the walk reaches them and any of
    // them can add a name.
    unread_ = walk.unread();
}

bool LocalTreeList::Reader::next(LocalTreeEntry& entry) {
    std::string_view rec;
    if (!reader_.next(rec)) return false;
    Header h;
    if (rec.size() < sizeof h) throw std::logic_error("short local tree record");
    // Copied out because the record's bytes need not be aligned for a Header.
    std::memcpy(&h, rec.data(), sizeof h);
    rec.remove_prefix(sizeof h);
    entry.stamp = h.stamp;
    entry.excluded = h.excluded != 0;
    // With name_len 5, the rest "a/b.c/src/a/b.c" splits into "a/b.c" and "/src/a/b.c"; an
    // excluded record leaves an empty full name. Both views point into the reader's record.
    entry.name = rec.substr(0, h.name_len);
    entry.full_name = rec.substr(entry.name.size());
    return true;
}

std::optional<LocalTreeRoot> streamable_tree(const std::vector<std::string>& args,
                                             const LocalListSettings& settings) {
    if (args.size() != 1 || !settings.recursive || !settings.files_from.empty()) return std::nullopt;
    // Also none for "-", an unparsable argument or a path whose stat fails.
    auto dir = local_directory_arg(args[0], settings);
    if (!dir) return std::nullopt;
    return LocalTreeRoot{std::move(dir->first), std::move(dir->second)};
}

}  // namespace tev
