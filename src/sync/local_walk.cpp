// The sorted local walk: a stack of directories, each read whole and sorted, consumed name by name.

#include "sync/local_walk.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace tev {

using local_entry::check_entry;
using local_entry::EntryCheck;
using local_entry::path_join;
using local_entry::relative_name;

namespace {

// One directory read into a frame; two of them share a frame when their names come out the same
// (control characters replaced), as their entries share names in the list.
struct Source {
    std::string dir;
    bool inside_link = false;  // below a followed link, where links are listed but not followed
    bool unread_reported = false;
};

}  // namespace

struct SortedLocalWalk::Item {
    std::string key;  // relative name, the sort key
    std::string name;
    uint32_t source = 0;
    bool is_dir = false;
    bool is_link = false;
};

struct SortedLocalWalk::Frame {
    std::string rel_root;
    std::vector<Source> sources;
    std::vector<Item> items;
    size_t pos = 0;
};

SortedLocalWalk::SortedLocalWalk(const std::string& root, const std::string& base,
                                 const LocalListSettings& settings, bool with_dirs)
    : settings_(settings),
      patterns_(settings.patterns ? *settings.patterns : configured_patterns()),
      names_{settings.encoding},
      with_dirs_(with_dirs) {
    Item top;
    top.name = root;
    top.is_dir = true;
    push_frame(base, {&top}, nullptr);
}

SortedLocalWalk::~SortedLocalWalk() = default;

// Reads the directories of `dirs` (items of the parent frame, or the root) into one new frame.
void SortedLocalWalk::push_frame(std::string rel_root, const std::vector<const Item*>& dirs,
                                 const Frame* parent) {
    auto f = std::make_unique<Frame>();
    f->rel_root = std::move(rel_root);
    const std::string& mode = settings_.urlencoding_mode;
    for (const Item* d : dirs) {
        Source src;
        src.dir = parent ? path_join(parent->sources[d->source].dir, d->name) : d->name;
        src.inside_link = parent && (parent->sources[d->source].inside_link || d->is_link);
        local_entry::DirEntries read = local_entry::read_dir(src.dir, names_, patterns_);
        if (read.error) {
            local_entry::report_unreadable(src.dir, read.error);
            unread_.push_back(relative_name(f->rel_root, "", true, mode));
        }
        const auto index = static_cast<uint32_t>(f->sources.size());
        for (size_t i = 0; i < read.subdirs.size(); ++i)
            f->items.push_back({relative_name(f->rel_root, read.subdirs[i], true, mode, false),
                                std::move(read.subdirs[i]), index, true, read.links[i] != 0});
        for (auto& name : read.files)
            f->items.push_back(
                {relative_name(f->rel_root, name, false, mode, false), std::move(name), index});
        f->sources.push_back(std::move(src));
    }
    // Stable: of names that come out the same, the one read last replaces the others, as in the list.
    std::stable_sort(f->items.begin(), f->items.end(),
                     [](const Item& a, const Item& b) { return a.key < b.key; });
    frames_.push_back(std::move(f));
}

const LocalWalkRecord* SortedLocalWalk::next() {
    while (!frames_.empty()) {
        Frame& f = *frames_.back();
        if (f.pos >= f.items.size()) {
            frames_.pop_back();
            continue;
        }
        if (take_run(f)) return &rec_;
    }
    return nullptr;
}

bool SortedLocalWalk::take_run(Frame& f) {
    const size_t begin = f.pos;
    size_t end = begin + 1;
    while (end < f.items.size() && f.items[end].key == f.items[begin].key) ++end;
    f.pos = end;
    bool taken = false;
    if (!f.items[begin].is_dir) {
        for (size_t i = begin; i < end; ++i) taken = take_file(f, f.items[i]) || taken;
        return taken;
    }
    std::vector<const Item*> walked;
    for (size_t i = begin; i < end; ++i) {
        taken = take_dir(f, f.items[i]) || taken;
        if (follows(f, f.items[i])) walked.push_back(&f.items[i]);
    }
    // The directory's own record comes first: its name is below every name inside it.
    if (!walked.empty()) push_frame(path_join(f.rel_root, f.items[begin].name), walked, &f);
    return taken;
}

bool SortedLocalWalk::take_file(Frame& f, const Item& it) {
    Source& src = f.sources[it.source];
    const std::string full = path_join(src.dir, it.name);
    struct stat st {};
    const EntryCheck check =
        check_entry(full, names_.to_fs(full), it.name, false, settings_.follow_symlinks, st);
    if (check.kind == EntryCheck::kUnreadable && !src.unread_reported) {
        local_entry::report_unreadable(src.dir, check.err);
        unread_.push_back(relative_name(f.rel_root, "", true, settings_.urlencoding_mode));
        src.unread_reported = true;
    }
    if (check.kind != EntryCheck::kTake) return false;
    std::string name = relative_name(f.rel_root, it.name, false, settings_.urlencoding_mode);
    if (excluded(name)) return false;
    take(std::move(name), full, false, st);
    return true;
}

bool SortedLocalWalk::take_dir(Frame& f, const Item& it) {
    if (!with_dirs_) return false;
    const std::string full = path_join(f.sources[it.source].dir, it.name);
    const std::string fs = names_.to_fs(full);
    struct stat st {};
    if (check_entry(full, fs, it.name, true, settings_.follow_symlinks, st).kind != EntryCheck::kTake)
        return false;
    std::string name = relative_name(f.rel_root, it.name, true, settings_.urlencoding_mode);
    if (excluded(name)) return false;
    st = {};
    ::stat(fs.c_str(), &st);  // vanished: no status, as the list leaves it
    take(std::move(name), full, true, st);
    return true;
}

bool SortedLocalWalk::excluded(const std::string& name) {
    if (patterns_.exclude.empty() || !is_excluded(name, patterns_)) return false;
    if (excluded_ && name != last_excluded_) {
        last_excluded_ = name;
        excluded_(name);
    }
    return true;
}

void SortedLocalWalk::take(std::string name, const std::string& full, bool is_dir, const struct stat& st) {
    name_ = std::move(name);
    full_ = full;
    rec_ = {name_,
            full_,
            is_dir,
            is_dir ? 0 : static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtime),
            static_cast<uint64_t>(st.st_dev),
            static_cast<uint64_t>(st.st_ino),
            AttrStat{static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_gid),
                     static_cast<int64_t>(st.st_atime), static_cast<int64_t>(st.st_mtime),
                     static_cast<int64_t>(st.st_ctime), static_cast<int64_t>(st.st_mode)},
            static_cast<int64_t>(st.st_size)};
}

bool SortedLocalWalk::follows(const Frame& f, const Item& it) const {
    if (!it.is_link) return true;
    if (!settings_.follow_symlinks || f.sources[it.source].inside_link) return false;
    return !local_entry::links_back(path_join(f.sources[it.source].dir, it.name), names_);
}

}  // namespace tev
