// The sorted local walk: a stack of directories, each read whole and sorted, consumed name by name.

#include "sync/local_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "common/text.hpp"
#include "common/tmpfile.hpp"
#include "common/uri.hpp"
#include "sync/stream_compare.hpp"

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

namespace {

// The record of a taken entry, its views on name and full.
LocalWalkRecord walk_record(const std::string& name, const std::string& full, bool is_dir,
                            const struct stat& st) {
    return {name,
            full,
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

}  // namespace

void SortedLocalWalk::take(std::string name, const std::string& full, bool is_dir, const struct stat& st) {
    name_ = std::move(name);
    full_ = full;
    rec_ = walk_record(name_, full_, is_dir, st);
}

bool SortedLocalWalk::follows(const Frame& f, const Item& it) const {
    if (!it.is_link) return true;
    if (!settings_.follow_symlinks || f.sources[it.source].inside_link) return false;
    return !local_entry::links_back(path_join(f.sources[it.source].dir, it.name), names_);
}

MergedLocalSources::MergedLocalSources(std::vector<LazyLocalSource> sources) {
    for (auto& lazy : sources) sources_.push_back({std::move(lazy), nullptr, nullptr});
    for (size_t i = 0; i < sources_.size(); ++i) waiting_.push_back(i);
    std::stable_sort(waiting_.begin(), waiting_.end(), [this](size_t a, size_t b) {
        return sources_[a].lazy.least_name > sources_[b].lazy.least_name;
    });
}

MergedLocalSources::~MergedLocalSources() = default;

// Heap order: the greater name sinks; of equal names the earlier source's, so that the later one is taken.
bool MergedLocalSources::later(size_t a, size_t b) const {
    const int c = sources_[a].cur->name.compare(sources_[b].cur->name);
    return c != 0 ? c > 0 : a < b;
}

// Opens every source that may hold a name not above the least one at hand (with none at hand, the next).
void MergedLocalSources::open_due() {
    while (!waiting_.empty()) {
        Source& s = sources_[waiting_.back()];
        if (!heap_.empty() && sources_[heap_.front()].cur->name < s.lazy.least_name) return;
        s.open = s.lazy.open();
        if (excluded_) s.open->on_excluded(excluded_);
        const size_t i = waiting_.back();
        waiting_.pop_back();
        advance(i);
    }
}

void MergedLocalSources::advance(size_t i) {
    Source& s = sources_[i];
    s.cur = s.open->next();
    if (!s.cur) {
        // An ended walk gives back its memory; what it could not read stays known.
        closed_unread_.insert(closed_unread_.end(), s.open->unread().begin(), s.open->unread().end());
        s.open.reset();
        return;
    }
    heap_.push_back(i);
    std::push_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return later(a, b); });
}

size_t MergedLocalSources::pop() {
    std::pop_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return later(a, b); });
    const size_t i = heap_.back();
    heap_.pop_back();
    return i;
}

const LocalWalkRecord* MergedLocalSources::next() {
    if (taken_ != SIZE_MAX) {
        advance(taken_);
        taken_ = SIZE_MAX;
        // The same name in earlier sources (all open by now: their least names were not above it): the
        // entry taken stands for it.
        while (!heap_.empty() && sources_[heap_.front()].cur->name == name_) advance(pop());
    }
    open_due();
    if (heap_.empty()) return nullptr;
    taken_ = pop();
    name_ = sources_[taken_].cur->name;
    return sources_[taken_].cur;
}

void MergedLocalSources::on_excluded(std::function<void(const std::string& name)> excluded) {
    excluded_ = std::move(excluded);
    for (auto& s : sources_)
        if (s.open) s.open->on_excluded(excluded_);
}

const std::vector<std::string>& MergedLocalSources::unread() const {
    unread_ = closed_unread_;
    for (const auto& s : sources_)
        if (s.open) unread_.insert(unread_.end(), s.open->unread().begin(), s.open->unread().end());
    return unread_;
}

FileListSource::FileListSource(const std::string& root, const std::string& base,
                               const LocalListSettings& settings)
    : settings_(settings),
      patterns_(settings.patterns ? *settings.patterns : configured_patterns()),
      names_{settings.encoding},
      names_store_(std::make_unique<SpillStore>(SpillStore::kWholeRecord, sync_memory_budget(),
                                                default_tmpfile_prefix())) {
    std::string record;
    local_entry::for_each_listed_name(settings.files_from, [&](const std::string& line) {
        const auto below = local_entry::listed_below(root, line);
        if (!below) return;
        const auto& [sub, file] = *below;
        const std::string rel_root = sub.empty() ? base : path_join(base, sub);
        // The relative name first, so that the records sort by it; it holds no NUL.
        record = relative_name(rel_root, file, false, settings.urlencoding_mode);
        record += '\0';
        record += sub.empty() ? path_join(root, file) : path_join(path_join(root, sub), file);
        names_store_->add(record);
    });
    names_store_->finish();
    reader_.emplace(*names_store_);
}

FileListSource::~FileListSource() = default;

const LocalWalkRecord* FileListSource::next() {
    std::string_view record;
    while (reader_->next(record)) {
        const size_t nul = record.find('\0');
        const std::string_view name = record.substr(0, nul);
        if (name == name_) continue;  // listed twice
        name_ = name;
        full_ = record.substr(nul + 1);
        const std::string file = full_.substr(full_.rfind('/') + 1);
        struct stat st {};
        const EntryCheck check =
            check_entry(full_, names_.to_fs(full_), file, false, settings_.follow_symlinks, st);
        if (check.kind == EntryCheck::kUnreadable) {
            // Its directory is not known whole: nothing below it may count as removed.
            local_entry::report_unreadable(full_.substr(0, full_.rfind('/')), check.err);
            const size_t slash = name_.rfind('/');
            unread_.push_back(slash == std::string::npos ? std::string() : name_.substr(0, slash + 1));
        }
        if (check.kind != EntryCheck::kTake) continue;
        if (!patterns_.exclude.empty() && is_excluded(name_, patterns_)) {
            if (excluded_) excluded_(name_);
            continue;
        }
        rec_ = walk_record(name_, full_, false, st);
        return &rec_;
    }
    return nullptr;
}

std::optional<std::pair<std::string, std::string>> local_directory_arg(const std::string& arg,
                                                                       const LocalListSettings& settings) {
    std::shared_ptr<const S3Uri> uri;
    try {
        uri = S3Uri::parse(arg);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    if (!uri || uri->type() != S3UriFile::kType) return std::nullopt;
    const auto& file = uri->as<S3UriFile>();
    if (file.basename() == "-") return std::nullopt;
    struct stat st {};
    const std::string path = file.path();
    if (::stat(fs_deunicodise(path, settings.encoding).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return std::pair{path, file.basename()};
}

std::unique_ptr<LocalRecordSource> local_sync_sources(const std::vector<std::string>& args,
                                                      const LocalListSettings& settings, bool with_dirs) {
    if (args.empty() || !settings.recursive) return nullptr;
    std::vector<std::pair<std::string, std::string>> dirs;
    for (const auto& arg : args) {
        auto dir = local_directory_arg(arg, settings);
        if (!dir) return nullptr;
        dirs.push_back(std::move(*dir));
    }
    if (!settings.files_from.empty()) {
        // Each directory would read the same lists (standard input once): only one is taken so.
        if (dirs.size() != 1) return nullptr;
        return std::make_unique<FileListSource>(dirs[0].first, dirs[0].second, settings);
    }
    if (dirs.size() == 1)
        return std::make_unique<SortedLocalWalk>(dirs[0].first, dirs[0].second, settings, with_dirs);
    std::vector<LazyLocalSource> walks;
    for (const auto& dir : dirs) {
        const std::string& base = dir.second;
        // Every name of the walk begins with its base as a directory name.
        std::string least =
            base.empty() ? std::string() : relative_name(base, "", true, settings.urlencoding_mode, false);
        walks.push_back({std::move(least), [dir, &settings, with_dirs] {
                             return std::make_unique<SortedLocalWalk>(dir.first, dir.second, settings,
                                                                      with_dirs);
                         }});
    }
    return std::make_unique<MergedLocalSources>(std::move(walks));
}

}  // namespace tev
