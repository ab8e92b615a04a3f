/*
 * Builds the list of local files for a transfer and keeps a cache of their MD5s and part ETags
 * between runs. fetch_local_list checks the arguments, turns each into directory triples by a walk
 * or from --files-from lists, files the entries under relative names, filters them, then reads
 * status and MD5s. LocalHashes answers from MD5s read in this run or from the cache file, and
 * notes the listed stamps in seen_. Its save must follow the last keep or add, because what was
 * not noted by then is left out of the merged file.
 */
#include "sync/local_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "common/errors.hpp"
#include "common/hash_cache.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/tmpfile.hpp"
#include "common/uri.hpp"
#include "common/utils.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"
#include "signing/multipart_etag.hpp"
#include "sync/local_entry.hpp"
#include "sync/spill_store.hpp"

namespace tev {

namespace {

// Tally of content reads for hashing, whole files and part ETags alike. Relaxed atomics are enough
// because no other data is published through it.
std::atomic<uint64_t> g_md5_reads{0};

}  // namespace

namespace local_entry {

// An absolute b replaces a, and an empty b leaves a with a trailing slash: "a" and "b" give "a/b",
// "a" and "/b" give "/b", "a" and "" give "a/". The callers that name a directory itself rely on
// that last case.
std::string path_join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (!b.empty() && b[0] == '/') return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

void report_unreadable(const std::string& dir, int err) {
    log::error(sformat("Can't read directory: '%s' (%s)", log_safe(dir.empty() ? "." : dir).c_str(),
                       errno_text(err).c_str()));
}

// The steps run in order on the joined path: "./src" and "lib" as a directory become "./src/lib",
// then "src/lib", then "src/lib/". An empty result stays empty even for a directory, so the
// listing root itself can be named "".
std::string relative_name(const std::string& rel_root, const std::string& name, bool is_dir,
                          const std::string& urlencoding_mode, bool with_message) {
    std::string rel = path_join(rel_root, name);
    if (urlencoding_mode == "normal") rel = base_replace_nonprintables(rel, with_message);
    if (rel.starts_with("./")) rel.erase(0, 2);
    if (is_dir && !rel.empty() && rel.back() != '/') rel += '/';
    return rel;
}

DirEntries read_dir(const std::string& top, const Names& names, const PatternSet& patterns) {
    DirEntries out;
    DIR* d = ::opendir(names.to_fs(top).c_str());
    if (!d) {
        if (errno != ENOENT && errno != ENOTDIR) out.error = errno;  // else: gone since it was listed
        return out;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, &::closedir);
    while (true) {
        // readdir returns null both at the end and on failure; clearing errno before each call is
        // what tells the two apart. At a normal end, error is thus set to 0.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            out.error = errno;  // what was read so far is still listed
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string text = names.to_text(name);
        bool is_dir = false, is_link = false;
        if (e->d_type == DT_DIR) {
            is_dir = true;
        } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            // The entry type alone does not settle these: stat follows a link to see whether it
            // leads to a directory, and lstat finds out whether an entry of unknown type is a
            // link. A link whose target cannot be reached ends up among the files, where
            // check_entry decides about it.
            const std::string full = names.to_fs(path_join(top, text));
            struct stat st {};
            if (e->d_type == DT_UNKNOWN && ::lstat(full.c_str(), &st) == 0) is_link = S_ISLNK(st.st_mode);
            if (e->d_type == DT_LNK) is_link = true;
            is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) {
            out.files.push_back(text);
            continue;
        }
        // The trailing slash makes the path look like a directory to the patterns. Pruning here
        // spares the walk the whole subtree, and skips the links entry too, so subdirs and links
        // stay the same length.
        if (handle_exclude_include_walk_dir(path_join(top, text) + "/", patterns)) continue;
        out.subdirs.push_back(text);
        out.links.push_back(is_link);
    }
    return out;
}

// Directories pass through the symbolic link test alone and leave st untouched. Other names must
// first lead to a regular file, so a link to a device is reported as non regular whatever
// follow_symlinks says.
EntryCheck check_entry(const std::string& full, const std::string& fs, const std::string& name, bool is_dir,
                       bool follow_symlinks, struct stat& st) {
    if (!is_dir) {
        if (is_own_tmpname(name)) return {EntryCheck::kSkip};  // a download of this program in progress
        if (::stat(fs.c_str(), &st) != 0) {
            const int err = errno;
            // These three errors concern the one entry: it is gone, or its link dangles or loops.
            // Anything else, such as a refused permission, says that the directory could not be
            // examined, and the caller reports it as unread.
            if (err != ENOENT && err != ENOTDIR && err != ELOOP) return {EntryCheck::kUnreadable, err};
            if (::lstat(fs.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
                log::warning("Skipping over non regular file: " + log_safe(full));
            return {EntryCheck::kSkip};  // a dangling link is skipped without a word
        }
        if (!S_ISREG(st.st_mode)) {
            log::warning("Skipping over non regular file: " + log_safe(full));
            return {EntryCheck::kSkip};
        }
    }
    // A separate buffer is used because st must go on holding the status of the link's target for
    // the caller.
    struct stat lst {};
    if (!follow_symlinks && ::lstat(fs.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        log::warning("Skipping over symbolic link: " + log_safe(full));
        return {EntryCheck::kSkip};
    }
    return {EntryCheck::kTake};
}

bool stat_record(const std::string& full_name, const Names& names, FileRecord& rec, struct stat& st) {
    if (::stat(names.to_fs(full_name).c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        throw std::system_error(errno, std::generic_category(), full_name);
    }
    // A directory counts as size 0 in the record, whatever size the file system gives for it; st
    // keeps the raw figure.
    rec.size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
    rec.mtime = static_cast<int64_t>(st.st_mtime);
    rec.dev = static_cast<uint64_t>(st.st_dev);
    rec.inode = static_cast<uint64_t>(st.st_ino);
    rec.set_sr(AttrStat{static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_gid),
                        static_cast<int64_t>(st.st_atime), static_cast<int64_t>(st.st_mtime),
                        static_cast<int64_t>(st.st_ctime), static_cast<int64_t>(st.st_mode)});
    return true;
}

}  // namespace local_entry

namespace {

using local_entry::check_entry;
using local_entry::DirEntries;
using local_entry::EntryCheck;
using local_entry::Names;
using local_entry::path_join;
using local_entry::read_dir;
using local_entry::relative_name;
using local_entry::report_unreadable;

// Lexical normalisation: repeated separators, "." steps and ".." steps that have a parent go away.
std::string normpath(const std::string& path) {
    if (path.empty()) return ".";
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    for (auto& part : split(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
        } else if (part == ".." && absolute) {
            continue;
        } else {
            parts.push_back(part);
        }
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out.empty() ? "." : out;
}

// The directory before the last slash, without that slash: "a/b" gives "a", "/a" gives "/", and
// "a" gives "", which callers treat as the current directory or the listing root.
std::string dir_part(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole string is returned.
std::string last_part(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// One directory of a walk: its path, the relative root its names are filed under, its subdirectories
// and its other names.
struct Triple {
    std::string dir;
    // Left empty by the walk; the code that built the triples fills it in before add_entries names
    // anything.
    std::string rel_root;
    std::vector<std::string> subdirs;
    std::vector<std::string> files;
};

// Gathers triples by recursion. It holds references to the names and patterns, which must outlive
// it, and one walker may walk several roots, adding up their unread directories.
class Walker {
  public:
    Walker(const Names& names, const PatternSet& patterns) : names_(names), patterns_(patterns) {}

    // Depth first from `top`; each directory's triple comes before its subdirectories'. Symbolic links
    // to directories are listed as subdirectories and, when `links` is given, collected there instead
    // of being descended into.
    void walk(const std::string& top, std::vector<Triple>& out, std::vector<std::string>* links) {
        DirEntries read = read_dir(top, names_, patterns_);
        // The walk goes on after an error: names read before it are still listed, and a directory
        // that could not be opened yields a triple with empty lists.
        if (read.error) unreadable(top, read.error);
        Triple t;
        t.dir = top;
        t.subdirs = std::move(read.subdirs);
        t.files = std::move(read.files);
        const std::vector<char>& link_flags = read.links;
        // A copy is needed: t is moved into out, and the recursive calls append to out, which may
        // reallocate it and would invalidate a reference to the stored triple's names.
        const std::vector<std::string> subdirs = t.subdirs;
        out.push_back(std::move(t));
        for (size_t i = 0; i < subdirs.size(); ++i) {
            const std::string sub = path_join(top, subdirs[i]);
            if (!link_flags[i])
                walk(sub, out, links);
            else if (links)
                links->push_back(sub);
        }
    }

    // Directories whose names could not all be read, as walked.
    std::vector<std::string> unread;

  private:
    void unreadable(const std::string& dir, int err) {
        report_unreadable(dir, err);
        unread.push_back(dir);
    }

    const Names& names_;
    const PatternSet& patterns_;
};

// The walk of one root: its triples and the directories that could not be read.
struct Walk {
    std::vector<Triple> triples;
    std::vector<std::string> unread;
};

// With a null buffer realpath allocates the result using malloc, hence free as the deleter. None
// when the path cannot be resolved.
std::optional<std::string> real_path(const std::string& fs_path) {
    std::unique_ptr<char, void (*)(void*)> p(::realpath(fs_path.c_str(), nullptr), &std::free);
    if (!p) return std::nullopt;
    return std::string(p.get());
}

}  // namespace

bool local_entry::links_back(const std::string& link, const Names& names) {
    // Compares the resolved directory holding the link with the resolved target. For a link in
    // /d/a that leads to /d, "/d/a" starts with "/d/", so following it would come back to the
    // link. The added slash keeps /d/ab from counting as below /d/a. If either path cannot be
    // resolved, the link is not taken as leading back.
    const auto r = real_path(names.to_fs(dir_part(link).empty() ? "." : dir_part(link)));
    const auto l = real_path(names.to_fs(link));
    if (!(r && l && (*r == *l || r->starts_with(*l + "/")))) return false;
    log::warning(sformat("Skipping recursively symlinked directory %s", log_safe(last_part(link)).c_str()));
    return true;
}

namespace {

Walk fswalk_no_symlinks(const std::string& root, const Names& names, const PatternSet& patterns) {
    Walk out;
    Walker walker(names, patterns);
    walker.walk(root, out.triples, nullptr);
    out.unread = std::move(walker.unread);
    return out;
}

// One level of following: links found under the root are walked as roots of their own; links inside
// those are listed but not followed. A link to its own directory or an ancestor is never followed.
Walk fswalk_follow_symlinks(const std::string& root, const Names& names, const PatternSet& patterns) {
    Walker walker(names, patterns);
    Walk walk;
    std::vector<Triple>& out = walk.triples;
    std::vector<std::string> links;
    walker.walk(root, out, &links);
    // An ordered set, so linked trees are walked in path order whatever order the system listed
    // the links in.
    std::set<std::string> roots;
    for (const auto& link : links) {
        if (!local_entry::links_back(link, names)) roots.insert(link);
    }
    for (const auto& link : roots) {
        // Collected and then dropped: this is where following stops after one level.
        std::vector<std::string> nested;
        walker.walk(link, out, &nested);
    }
    // Taken after the last walk, so it covers the root and the linked trees together.
    walk.unread = std::move(walker.unread);
    return walk;
}

}  // namespace

void local_entry::for_each_listed_name(const std::vector<std::string>& files_from,
                                       const std::function<void(const std::string& line)>& take) {
    auto read = [&take](std::istream& in) {
        std::string line;
        while (std::getline(in, line)) {
            std::string name(trim(line));
            if (!name.empty()) take(name);
        }
    };
    for (const auto& list_name : files_from) {
        if (list_name == "-") {
            // Standard input can be consumed once; a second "-" in the lists finds it at its end
            // and adds no names.
            read(std::cin);
            continue;
        }
        std::ifstream in(list_name);
        if (!in) {
            log::warning(sformat("--files-from input file %s could not be opened for reading (%s), skipping.",
                                 log_safe(list_name).c_str(), errno_text(errno).c_str()));
            continue;
        }
        read(in);
    }
}

std::optional<std::pair<std::string, std::string>> local_entry::listed_below(const std::string& root,
                                                                             const std::string& line) {
    // Both paths are normalised first, so ".." steps cannot slip past the prefix test. With root
    // "src/" and line "a/../b/c.txt", top is "src", p is "src/b/c.txt", sub is "b/c.txt" and the
    // result is "b" with "c.txt". The line "../x" gives p "x", which is not below "src". An
    // absolute line replaces the root in path_join, so it passes just when it lies below an
    // absolute root.
    const std::string top = normpath(root);
    const std::string p = normpath(path_join(root, line));
    std::string sub;
    // A top of "." never appears as a prefix of a normalised path, so being below it is tested by
    // p neither climbing out nor being absolute. A top of "/" already ends with the separator, so
    // none is added or skipped for it below.
    if (top == "." && p != ".." && !p.starts_with("../") && p[0] != '/')
        sub = p;
    else if (p.starts_with(top == "/" ? top : top + "/"))
        sub = p.substr(top.size() + (top == "/" ? 0 : 1));
    if (sub.empty() || sub == ".") {
        // Names outside the source directory would get relative names that climb out of it.
        log::warning(sformat("--files-from entry %s is not below %s, skipping.", log_safe(line).c_str(),
                             log_safe(root).c_str()));
        return std::nullopt;
    }
    return std::pair{dir_part(sub), last_part(sub)};
}

namespace {

// Triples built from the --files-from lists instead of a walk: directories sorted, names sorted.
std::vector<Triple> get_filelist_from_file(const std::string& root, const std::string& base,
                                           const std::vector<std::string>& files_from) {
    // The map and the sets sort the names and remove repeats, so a file given twice, or spelled in
    // two ways that normalise alike, is listed once.
    std::map<std::string, std::set<std::string>> by_dir;  // sub-directory below root -> names
    local_entry::for_each_listed_name(files_from, [&](const std::string& line) {
        if (auto below = local_entry::listed_below(root, line))
            by_dir[below->first].insert(std::move(below->second));
    });
    std::vector<Triple> out;
    for (auto& [sub, files] : by_dir) {
        Triple t;
        t.dir = sub.empty() ? root : path_join(root, sub);
        t.rel_root = sub.empty() ? base : path_join(base, sub);
        // Names are filed as plain files without a look at the disk; check_entry later drops those
        // that do not exist and warns about a directory named here.
        t.files.assign(files.begin(), files.end());
        out.push_back(std::move(t));
    }
    return out;
}

// What stays the same for the whole listing. The three references are borrowed from
// fetch_local_list, so a context must not outlive that call. recursive is consulted there when the
// arguments are checked, not while listing.
struct ListingContext {
    const LocalListSettings& settings;
    const Names& names;
    const PatternSet& patterns;
    bool is_src;
    bool recursive;
    bool with_dirs;
};

// Adds the entries of one triple; a directory whose entries cannot be looked at (no search permission)
// goes to `unread` by its relative name instead.
void add_entries(const Triple& t, const ListingContext& ctx, FileDict& list,
                 std::vector<std::string>& unread) {
    // Set at the first unreadable entry, so a directory with a thousand of them gets one error
    // line and one place in unread. Its other entries are still tried.
    bool dir_unread = false;
    auto add = [&](const std::string& name, bool is_dir) {
        const std::string full = path_join(t.dir, name);
        const std::string fs = ctx.names.to_fs(full);
        struct stat st {};
        const EntryCheck check = check_entry(full, fs, name, is_dir, ctx.settings.follow_symlinks, st);
        if (check.kind == EntryCheck::kUnreadable) {
            if (!dir_unread) {
                report_unreadable(t.dir, check.err);
                // An empty name stands for the directory itself: with rel_root "src/a" this gives
                // "src/a/".
                unread.push_back(relative_name(t.rel_root, "", true, ctx.settings.urlencoding_mode));
            }
            dir_unread = true;
            return;
        }
        if (check.kind == EntryCheck::kSkip) return;
        FileRecord rec;
        rec.full_name = full;
        rec.is_dir = is_dir;
        // The record goes in with its path and kind alone; size, times and MD5 are filled in by
        // fetch_local_list_info, after filtering.
        list.set(relative_name(t.rel_root, name, is_dir, ctx.settings.urlencoding_mode), std::move(rec));
    };
    if (ctx.with_dirs)
        for (const auto& d : t.subdirs) add(d, true);
    for (const auto& f : t.files) add(f, false);
}

// A source named on the command line is never skipped in silence: one error line names it and why.
bool source_exists(const S3UriFile& uri, const Names& names) {
    if (uri.basename() == "-") return true;
    struct stat st {};
    if (::stat(names.to_fs(uri.path()).c_str(), &st) == 0) return true;
    // Saved at once, because building the message could change errno.
    const int err = errno;
    log::error(sformat("Can't read file: '%s' (%s)", log_safe(uri.path()).c_str(), errno_text(err).c_str()));
    return false;
}

// Lists one argument into `list`; returns whether it named a single file (or standard input). The
// relative names of directories that could not be read whole go to `unread`.
bool get_filelist_local(const S3UriFile& uri, const ListingContext& ctx, FileDict& list,
                        std::vector<std::string>& unread) {
    log::info("Compiling list of local files...");
    // Standard input has no status to read, so the record is completed here and
    // fetch_local_list_info passes over it. Size and time are -1 and the owner is the current
    // effective user.
    if (uri.basename() == "-") {
        FileRecord rec;
        rec.full_name = "-";
        rec.size = -1;
        rec.mtime = -1;
        rec.uid = static_cast<int64_t>(::geteuid());
        rec.gid = static_cast<int64_t>(::getegid());
        rec.dev = 0;
        rec.inode = 0;
        list.set("-", std::move(rec));
        return true;
    }
    const std::string path = uri.path();
    struct stat st {};
    const bool is_dir = ::stat(ctx.names.to_fs(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::vector<Triple> triples;
    if (is_dir) {
        const std::string base = uri.basename();
        // The lists apply to a source directory alone; a destination is walked in full even when
        // they are given.
        if (ctx.is_src && !ctx.settings.files_from.empty()) {
            triples = get_filelist_from_file(path, base, ctx.settings.files_from);
        } else {
            Walk walk = ctx.settings.follow_symlinks ? fswalk_follow_symlinks(path, ctx.names, ctx.patterns)
                                                     : fswalk_no_symlinks(path, ctx.names, ctx.patterns);
            triples = std::move(walk.triples);
            // The relative root is the directory with the root path replaced by the base.
            for (auto& t : triples) t.rel_root = base + t.dir.substr(path.size());
            // The same replacement of the root: with path "src" and base "src", "src/a" is cut to
            // "/a" and becomes "src/a"; with path "src/" and an empty base it becomes "a". The cut
            // works because each walked path starts with the root exactly as it was passed in.
            for (const auto& dir : walk.unread)
                unread.push_back(
                    relative_name(base + dir.substr(path.size()), "", true, ctx.settings.urlencoding_mode));
        }
    } else {
        // A path that does not exist lands here as well, and check_entry then drops it. rel_root
        // stays empty, so the file is listed under its bare name.
        Triple t;
        t.dir = uri.dirname();
        t.files.push_back(uri.basename());
        triples.push_back(std::move(t));
    }
    for (const auto& t : triples) add_entries(t, ctx, list, unread);
    return !is_dir;
}

// Fills in status and MD5 for each listed file, trying the cache before reading content, and
// returns the summed sizes. A file that vanished or cannot be read stays in the list without the
// missing values; other stat failures are thrown and end the listing.
int64_t fetch_local_list_info(FileDict& list, LocalHashes& hashes, const LocalListSettings& settings,
                              const Names& names) {
    const auto keys = list.keys();
    const size_t total = keys.size();
    log::info(sformat(
        "Running stat() and reading/calculating MD5 values on %zu files, this may take some time...", total));
    int64_t total_size = 0;
    size_t done = 0;
    for (const auto& rel : keys) {
        if (++done % 1000 == 0) log::info(sformat("[%zu/%zu]", done, total));
        if (rel == "-") continue;
        FileRecord& rec = list.at(rel);
        struct stat st {};
        if (!local_entry::stat_record(rec.full_name, names, rec, st)) continue;  // vanished since the walk
        total_size += static_cast<int64_t>(st.st_size);
        const FileStamp stamp{*rec.dev, *rec.inode, *rec.mtime, *rec.size};
        // Must come before the md5_check test: a run that compares no MD5s still lists the file,
        // and without this call the save would drop its cache entry.
        hashes.keep(stamp);
        if (S_ISDIR(st.st_mode) || !settings.md5_check) continue;

        std::optional<std::string> md5 = hashes.cached(stamp);
        if (!md5) {
            try {
                // Reads the content through the reader that fetch_local_list installed, which has
                // to happen before this function runs.
                md5 = list.get_md5(rel);
            } catch (const std::system_error& e) {
                log::debug(sformat("cannot read %s: %s", log_safe(rec.full_name).c_str(), e.what()));
                continue;
            }
            if (md5) hashes.add(stamp, *md5);
        } else {
            // get_md5 was not called for a cached MD5, so the value is handed to the list and to
            // the record here.
            list.record_md5(rel, md5);
            rec.set_md5(md5);
        }
        // Only another name of the same file can use the entry: another hard link, or the target of a
        // followed symbolic link. Skipping the rest keeps the index to the files that can repeat.
        if (st.st_nlink > 1 || settings.follow_symlinks)
            list.record_hardlink(rel, rec.dev, rec.inode, md5, *rec.size);
    }
    return total_size;
}

}  // namespace

// Expects the path as bytes for the system calls, not as program text; callers convert it first.
// Going through this function is what keeps the read count right.
std::string local_file_md5(const std::string& fs_path) {
    g_md5_reads.fetch_add(1, std::memory_order_relaxed);
    return hash_file_md5(fs_path);
}

namespace {

// Saves the cache with `save` over a regular file (or where there is none); a failure is only warned
// about, since the next run merely hashes again.
template <class Save>
void save_hash_cache_file(const std::string& cache_file, Save&& save) {
    // Only a regular file (or nothing) is ever replaced: never a device, a pipe or a directory.
    struct stat st {};
    if (::stat(cache_file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        log::warning(sformat("Not saving the hash cache file %s: it is not a regular file",
                             log_safe(cache_file).c_str()));
        return;
    }
    try {
        save(cache_file);
    } catch (const std::system_error& e) {
        // The listing itself is sound; the next run only hashes again.
        log::warning(sformat("Could not save the hash cache file %s: %s", log_safe(cache_file).c_str(),
                             errno_text(e.code().value()).c_str()));
    }
}

}  // namespace

// Saves a whole in-memory cache with the same regular-file check and warning on failure as
// LocalHashes::save.
void save_hash_cache(HashCache& cache, const std::string& cache_file) {
    save_hash_cache_file(cache_file, [&cache](const std::string& path) { cache.save(path); });
}

namespace {

// Whether a cache file is there to read; logs when it is not.
bool cache_file_found(const std::string& cache_file) {
    struct stat st {};
    // No name, no file, something other than a regular file and an empty file are treated alike:
    // there is nothing to load, and the run starts without cached MD5s.
    if (cache_file.empty() || ::stat(cache_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size == 0) {
        log::info("Cache file not found or empty, creating/populating it.");
        return false;
    }
    return true;
}

// Reads the cache file with `load`; false when the file is there but could not be read.
template <class Load>
bool read_hash_cache(const std::string& cache_file, Load&& load) {
    // Nothing to read is no failure: true lets the run create the file at the end. False is kept
    // for a file that exists but failed to load, so that it is not overwritten.
    if (!cache_file_found(cache_file)) return true;
    try {
        load();
    } catch (const std::system_error& e) {
        log::warning(sformat("Could not read the hash cache file %s: %s; it is left as it is",
                             log_safe(cache_file).c_str(), errno_text(e.code().value()).c_str()));
        return false;
    }
    return true;
}

// A stamp in the order of the cache file (device, inode, then the signed time), as bytes memcmp orders,
// followed by the size, whether the MD5 was read, and the MD5's 16 bytes when it was.
constexpr size_t kSeenKey = 24;
// That is 1,048,576 stamps, which bounds the memory a very large listing needs.
constexpr size_t kSeenBudget = size_t{1} << 20;  // listed stamps held before they go to a run on disk
// That is 16,384 entries; add empties the whole map when it is full.
constexpr size_t kRecentMost = size_t{1} << 14;  // MD5s read this run that lookups still find

// Most significant byte first, so that comparing bytes gives the same order as comparing numbers:
// 258 becomes six zero bytes, then 1, then 2.
void put_be64(std::string& out, uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t get_be64(const char* in) {
    uint64_t v = 0;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended and spoiling
    // the bits already gathered.
    for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(in[i]);
    return v;
}

// The layout is 24 key bytes, 8 size bytes, 1 flag byte and, when the flag is 1, 16 MD5 bytes: 33
// or 49 bytes in all. parse_seen reads by these offsets, so the two must change together.
std::string seen_record(const FileStamp& s, const std::array<unsigned char, 16>* md5) {
    std::string out;
    put_be64(out, s.dev);
    put_be64(out, s.inode);
    // Flipping the top bit makes signed times sort as unsigned bytes: -1 becomes
    // 0x7fffffffffffffff and 0 becomes 0x8000000000000000, so times before 1970 come first.
    put_be64(out, static_cast<uint64_t>(s.mtime) ^ (uint64_t{1} << 63));
    // The size is in the machine's own byte order, which is fine because it lies outside the key
    // and is read back by the same run.
    out.append(reinterpret_cast<const char*>(&s.size), sizeof s.size);
    out.push_back(md5 ? 1 : 0);
    if (md5) out.append(reinterpret_cast<const char*>(md5->data()), md5->size());
    return out;
}

struct Seen {
    HashCacheRecord rec;
    bool read = false;  // its MD5 was read: the entry replaces the file's
};

// Copies everything out of the view, so the result stays valid when the reader moves on. The
// record's md5 has meaning just when read is true.
Seen parse_seen(std::string_view v) {
    Seen s;
    s.rec.dev = get_be64(v.data());
    s.rec.inode = get_be64(v.data() + 8);
    s.rec.mtime = static_cast<int64_t>(get_be64(v.data() + 16) ^ (uint64_t{1} << 63));
    std::memcpy(&s.rec.size, v.data() + kSeenKey, sizeof s.rec.size);
    s.read = v[kSeenKey + 8] != 0;
    if (s.read) std::memcpy(s.rec.md5.data(), v.data() + kSeenKey + 9, s.rec.md5.size());
    return s;
}

// Size is left out on purpose: a differing size under the same key means a changed file, not a
// second entry.
bool same_key(const HashCacheRecord& a, const HashCacheRecord& b) {
    return a.dev == b.dev && a.inode == b.inode && a.mtime == b.mtime;
}

// The entries one inode leaves: none when any entry of the file was not listed again with its size
// (nor read again), as HashCache's purge drops it; otherwise the file's entries, those read replacing
// them, in key order.
std::vector<HashCacheRecord> inode_kept(const std::vector<HashCacheRecord>& old,
                                        const std::vector<Seen>& seen) {
    std::vector<HashCacheRecord> out;
    for (const HashCacheRecord& e : old) {
        // An entry read again may differ in size, since the new one replaces it below. Otherwise
        // the size must match. If the file has entries for times 100 and 200 and just 200 was
        // listed, the first fails this test and both go. Likewise an old entry for time 100 with a
        // fresh read at time 200 leaves nothing, and the following run starts the inode anew.
        const bool stays = std::any_of(seen.begin(), seen.end(), [&e](const Seen& s) {
            return same_key(s.rec, e) && (s.read || s.rec.size == e.size);
        });
        if (!stays) return {};
        out.push_back(e);
    }
    for (const Seen& s : seen) {
        if (!s.read) continue;
        // One key can occur several times in seen, from keep and then from add. Replacing by key
        // makes the order of those records irrelevant and leaves one entry for each key.
        auto at = std::find_if(out.begin(), out.end(),
                               [&s](const HashCacheRecord& e) { return same_key(e, s.rec); });
        if (at == out.end())
            out.push_back(s.rec);
        else
            *at = s.rec;
    }
    // Additions went to the end, while the merge in write depends on files being in key order.
    std::sort(out.begin(), out.end(), hash_cache_key_less);
    return out;
}

}  // namespace

// Loads the whole file into memory, unlike LocalHashes, which looks entries up in the file. A
// missing or empty file counts as success.
bool load_hash_cache(HashCache& cache, const std::string& cache_file) {
    return read_hash_cache(cache_file, [&] { cache.load(cache_file); });
}

// Opens the cache file for lookups and copies its part ETag records into the in-memory parts_,
// with digests turned into hex. All of them start out marked for purging, and keep unmarks those
// whose file is listed again. Whole-file MD5s stay on disk, so a large cache does not have to fit
// in memory.
LocalHashes::LocalHashes(const LocalListSettings& settings)
    : settings_(settings),
      seen_(std::make_unique<SpillStore>(kSeenKey, kSeenBudget, default_tmpfile_prefix())) {
    writable_ = read_hash_cache(settings.cache_file, [this] { file_.open(settings_.cache_file); });
    for (const HashCachePartsRecord& p : file_.parts()) {
        const HashCacheRecord& e = p.entry;
        parts_.add_parts(e.dev, e.inode, e.mtime, e.size, p.part_size,
                         to_hex(std::string_view(reinterpret_cast<const char*>(e.md5.data()), e.md5.size())));
    }
    // What this run does not list again leaves the cache when it is saved.
    parts_.mark_all_for_purge();
}

// Defined where spill_store.hpp is included, since destroying the owned SpillStore needs its
// complete type.
LocalHashes::~LocalHashes() = default;

// The lookup for one file at a time: the cache first, then the content, which read also stores.
// None when MD5s are not compared or the file cannot be read.
std::optional<std::string> LocalHashes::md5(const std::string& relative_name, const std::string& full_name,
                                            const FileStamp& s) {
    if (!settings_.md5_check) return std::nullopt;
    if (auto md5 = cached(s)) return md5;
    log::debug("doing file I/O to read md5 of " + log_safe(relative_name));
    try {
        return read(full_name, s);
    } catch (const std::system_error& e) {
        log::debug(sformat("cannot read %s: %s", log_safe(full_name).c_str(), e.what()));
        return std::nullopt;  // the upload reports it
    }
}

std::optional<std::string> LocalHashes::cached(const FileStamp& s) const {
    // MD5s read in this run take precedence over the file's. If the key is here with another size,
    // the answer is none without asking the file, whose entry would be older still.
    if (const auto it = recent_.find({s.dev, s.inode, s.mtime}); it != recent_.end()) {
        if (it->second.first != s.size) return std::nullopt;
        return it->second.second;
    }
    std::optional<HashCacheRecord> e;
    try {
        e = file_.find(s.dev, s.inode, s.mtime);
    } catch (const std::system_error& err) {
        log::debug(sformat("cannot read the hash cache file: %s", err.what()));
        return std::nullopt;  // read the file itself instead
    }
    // The same key with another size means the content changed within one timestamp, so the stored
    // MD5 no longer describes it.
    if (!e || e->size != s.size) return std::nullopt;
    return to_hex(std::string_view(reinterpret_cast<const char*>(e->md5.data()), e->md5.size()));
}

std::string LocalHashes::read(const std::string& full_name, const FileStamp& s) {
    std::string md5 = local_file_md5(fs_deunicodise(full_name, settings_.encoding));
    add(s, md5);
    return md5;
}

void LocalHashes::add(const FileStamp& s, const std::string& md5) {
    std::array<unsigned char, 16> digest{};
    // A device or inode of 0 cannot identify a file, and text that is not a 16-byte hex digest
    // cannot be stored, so neither enters the cache.
    if (s.dev == 0 || s.inode == 0 || !parse_hex(md5, digest.data(), digest.size())) return;
    // Emptying the map costs at most some repeated reads: the entries were already put in seen_,
    // so the saved file still gets them.
    if (recent_.size() >= kRecentMost) recent_.clear();
    recent_.insert_or_assign({s.dev, s.inode, s.mtime}, std::pair{s.size, md5});
    seen_->add(seen_record(s, &digest));
}

std::optional<bool> LocalHashes::has_multipart_etag(const std::string& full_name, const FileStamp& s,
                                                    std::string_view etag) {
    return file_has_multipart_etag(&parts_, fs_deunicodise(full_name, settings_.encoding), s, etag,
                                   settings_.part_size);
}

// Supplies content_has_multipart_etag with two ways to get a part digest: known asks the cache and
// read hashes the file. Without a cache or an inode, known finds nothing and read stores nothing,
// so the comparison still works but is not remembered.
std::optional<bool> file_has_multipart_etag(HashCache* cache, const std::string& fs_path, const FileStamp& s,
                                            std::string_view etag, int64_t part_size) {
    const bool cacheable = cache && s.inode != 0;
    auto known = [&](int64_t p) {
        return cacheable ? cache->parts_digest(s.dev, s.inode, s.mtime, s.size, p) : std::nullopt;
    };
    // Takes several candidate part sizes together, so the file is opened once and counted as one
    // read. The results match sizes by position, which the caching loop below relies on.
    auto read = [&](const std::vector<int64_t>& sizes) {
        log::debug("doing file I/O to read the part ETags of " + log_safe(fs_path));
        const int fd = ::open(fs_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), fs_path);
        std::vector<MultipartEtag> got;
        try {
            g_md5_reads.fetch_add(1, std::memory_order_relaxed);
            // Hashing may throw, so the descriptor is closed on both paths before control leaves.
            got = multipart_etags_of_fd(fd, s.size, sizes);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        for (size_t k = 0; cacheable && k < sizes.size(); ++k)
            cache->add_parts(s.dev, s.inode, s.mtime, s.size, sizes[k], got[k].digest_hex);
        return got;
    };
    return content_has_multipart_etag(etag, s.size, part_size, known, read);
}

// Says that a file was listed again, which protects its cached MD5 and part ETags in the next
// save. The record carries no MD5; if add follows for the same stamp, a second record with one
// joins it and inode_kept sorts the two out.
void LocalHashes::keep(const FileStamp& s) {
    if (s.inode == 0) return;
    parts_.unmark_for_purge(s.dev, s.inode, s.mtime, s.size);
    seen_->add(seen_record(s, nullptr));
}

void LocalHashes::save() {
    // With --files-from the run sees a selection of files, and saving would purge the entries of
    // all the others. A cache file that failed to load is likewise left alone.
    if (saved_ || !writable_ || settings_.cache_file.empty() || !settings_.files_from.empty()) return;
    // Set before writing, so a failed save is not tried again: write finishes seen_, which happens
    // once.
    saved_ = true;
    save_hash_cache_file(settings_.cache_file, [this](const std::string& path) { write(path); });
}

// The file's entries and the run's, both in key order, merged one inode at a time.
void LocalHashes::write(const std::string& path) {
    // The store has to be finished before it can be read back in key order.
    seen_->finish();
    SpillStore::Reader seen = seen_->read();
    std::optional<HashCacheReader::Cursor> old;
    if (file_.is_open()) old.emplace(file_);
    HashCacheRecord o{};
    std::string_view sv;
    bool have_old = old && old->next(o), have_seen = seen.next(sv);
    Seen s = have_seen ? parse_seen(sv) : Seen{};

    std::vector<HashCachePartsRecord> parts = parts_.parts();
    // Whole-file entries and part ETags of an inode leave together. This set starts with inodes
    // whose part ETags are still marked, and the merge adds those whose entries inode_kept gave
    // up.
    std::set<std::pair<uint64_t, uint64_t>> dropped;  // inodes gone, among those with part ETags
    for (const auto& p : parts)
        if (p.marked) dropped.emplace(p.entry.dev, p.entry.inode);
    auto has_parts = [&parts](uint64_t dev, uint64_t inode) {
        return std::any_of(parts.begin(), parts.end(),
                           [&](const auto& p) { return p.entry.dev == dev && p.entry.inode == inode; });
    };

    HashCacheWriter out(path);
    std::vector<HashCacheRecord> olds;
    std::vector<Seen> seens;
    while (have_old || have_seen) {
        // Takes the smaller key of the two streams. With inodes 10 and 12 in the file and 10 and
        // 11 in the run, the rounds handle 10 from both, 11 from the run and 12 from the file.
        const HashCacheRecord& head = !have_seen || (have_old && hash_cache_key_less(o, s.rec)) ? o : s.rec;
        // Copied because head refers to o or s.rec, which the loops below overwrite as they
        // advance.
        const uint64_t dev = head.dev, inode = head.inode;
        olds.clear();
        seens.clear();
        for (; have_old && o.dev == dev && o.inode == inode; have_old = old->next(o)) olds.push_back(o);
        while (have_seen && s.rec.dev == dev && s.rec.inode == inode) {
            seens.push_back(s);
            have_seen = seen.next(sv);
            if (have_seen) s = parse_seen(sv);
        }
        const bool gone = dropped.count({dev, inode}) > 0;
        std::vector<HashCacheRecord> kept = gone ? std::vector<HashCacheRecord>{} : inode_kept(olds, seens);
        // An inode without old entries may still have valid part ETags, for instance when MD5s
        // were not read, so an empty result counts as a loss just when there was something to
        // lose.
        if (!gone && kept.empty() && !olds.empty() && has_parts(dev, inode)) dropped.emplace(dev, inode);
        for (const HashCacheRecord& e : kept) out.add(e);
    }
    // Has to wait until the merge is over, since dropped grows up to its last round.
    std::erase_if(parts, [&dropped](const auto& p) {
        return dropped.count({p.entry.dev, p.entry.inode}) > 0;
    });
    out.commit(parts);
}

uint64_t local_md5_file_reads() {
    return g_md5_reads.load(std::memory_order_relaxed);
}

// Takes over the settings the listing needs from the configuration. patterns is not set here,
// which leaves the choice to fetch_local_list.
LocalListSettings LocalListSettings::from_config(const Config& cfg) {
    LocalListSettings s;
    s.recursive = cfg.recursive;
    s.follow_symlinks = cfg.follow_symlinks;
    s.files_from = cfg.files_from;
    s.urlencoding_mode = cfg.urlencoding_mode;
    s.md5_check = std::find(cfg.sync_checks.begin(), cfg.sync_checks.end(), "md5") != cfg.sync_checks.end();
    s.cache_file = cfg.cache_file;
    // Megabytes to bytes: 15 becomes 15,728,640.
    s.part_size = cfg.multipart_chunk_size_mb << 20;
    s.encoding = cfg.encoding;
    return s;
}

LocalList fetch_local_list(const std::vector<std::string>& args, const LocalListSettings& settings,
                           bool is_src, std::optional<bool> recursive, bool with_dirs) {
    LocalHashes hashes(settings);

    const Names names{settings.encoding};
    const PatternSet& patterns = settings.patterns ? *settings.patterns : configured_patterns();
    const ListingContext ctx{settings, names, patterns, is_src, recursive.value_or(settings.recursive),
                             with_dirs};

    // All arguments are checked before anything is listed, so a bad one throws without a partial
    // walk or a touched cache file.
    std::vector<S3UriFile> uris;
    for (const auto& arg : args) {
        std::shared_ptr<const S3Uri> uri;
        try {
            uri = S3Uri::parse(arg);
        } catch (const std::invalid_argument&) {
        }
        // A parse failure leaves uri null and falls into the same error as a URI of another type.
        // A path that does not exist passes these checks and is reported by source_exists for a
        // source.
        if (!uri || uri->type() != S3UriFile::kType)
            throw ParameterError("Expecting filename or directory instead of: " + arg);
        const auto& file = uri->as<S3UriFile>();
        struct stat st {};
        if (!ctx.recursive && ::stat(names.to_fs(file.path()).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw ParameterError("Use --recursive to upload a directory: " + arg);
        uris.push_back(file);
    }

    LocalList result;
    // names is captured by value because the returned list keeps the reader after this function's
    // locals are gone.
    result.list.set_md5_reader(settings.md5_check, [names](const std::string& full_name) {
        return local_file_md5(names.to_fs(full_name));
    });
    for (const auto& uri : uris) {
        if (is_src && !source_exists(uri, names)) {
            result.missing.push_back(uri.path());
            continue;
        }
        // Each argument overwrites the answer of the one before. After "a.txt" and "b.txt" it says
        // true, and the size test below corrects that because the list holds two entries.
        result.single_file = get_filelist_local(uri, ctx, result.list, result.unread);
    }
    if (result.list.size() > 1) result.single_file = false;

    // Filtering comes before the status pass, so that no content is read for files the patterns
    // exclude.
    result.exclude_list = filter_exclude_include(result.list, patterns);
    result.total_size = fetch_local_list_info(result.list, hashes, settings, names);
    hashes.save();
    return result;
}

// Takes the settings from the configuration and lets the options override them for this call, then
// hands over to the function above.
LocalList fetch_local_list(const std::vector<std::string>& args, const Config& cfg,
                           const LocalListOptions& options) {
    LocalListSettings settings = LocalListSettings::from_config(cfg);
    if (options.verbatim_names) settings.urlencoding_mode = "verbatim";
    return fetch_local_list(args, settings, options.is_src, options.recursive, options.with_dirs);
}

}  // namespace tev
