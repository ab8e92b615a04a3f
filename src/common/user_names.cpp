/*
 * Finds user and group names by id, and the home directory, in the system's databases. The two
 * name functions each ask a static cache, which calls lookup() on a miss and keeps the answer for
 * the rest of the run. home_directory() uses lookup() without a cache, so it too adds to the
 * counter when HOME gives nothing.
 */
#include "common/user_names.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/strformat.hpp"

namespace tev {

namespace {

// Relaxed order is enough, since no other data is published through this counter.
std::atomic<uint64_t> g_lookups{0};

// Calls a getpwuid_r-style function (reentrant: worker threads look up owners at once), growing the
// buffer while it reports ERANGE.
template <typename Rec, typename Fn>
const Rec* lookup(Fn fn, Rec& rec, std::vector<char>& buf) {
    g_lookups.fetch_add(1, std::memory_order_relaxed);
    // sysconf() gives -1 when the system names no size. The value is just a starting size, so the
    // one for users serves groups as well.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        Rec* result = nullptr;
        const int rc = fn(&rec, buf.data(), buf.size(), &result);
        // From 1024 bytes, ten doublings reach the limit of 1 MiB; an ERANGE at that size ends the
        // loop with null.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // An id without a record gives rc 0 and a null result, so both that and a failed call
        // return null. A found record's strings lie in `buf`, which must outlive their use.
        return rc == 0 ? result : nullptr;
    }
}

const passwd* find_user(uid_t uid, passwd& pw, std::vector<char>& buf) {
    return lookup(
        [uid](passwd* r, char* b, size_t n, passwd** out) { return ::getpwuid_r(uid, r, b, n, out); }, pw,
        buf);
}

std::optional<std::string> user_name(uid_t uid) {
    struct passwd pw {};
    std::vector<char> buf;
    const passwd* found = find_user(uid, pw, buf);
    if (!found) return std::nullopt;
    // Copies the name into a string before `buf` is destroyed.
    return found->pw_name;
}

std::optional<std::string> group_name(gid_t gid) {
    struct group gr {};
    std::vector<char> buf;
    const group* found = lookup(
        [gid](group* r, char* b, size_t n, group** out) { return ::getgrgid_r(gid, r, b, n, out); }, gr, buf);
    if (!found) return std::nullopt;
    return found->gr_name;
}

// Id to name, an unknown id remembered as none. The look-up runs under the lock, so that threads asking
// for the same id at once wait for one answer instead of all asking the database.
template <typename Id>
class NameCache {
  public:
    template <typename Lookup>
    std::optional<std::string> get(Id id, Lookup look_up) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = names_.find(id);
        // Nothing is stored when look_up() throws, so the next call asks again.
        if (it == names_.end()) it = names_.emplace(id, look_up(id)).first;
        return it->second;
    }

  private:
    std::mutex mutex_;
    std::map<Id, std::optional<std::string>> names_;
};

}  // namespace

std::string getpwuid_username(uid_t uid) {
    // Users and groups need separate caches, because the same number can be both a uid and a gid.
    static NameCache<uid_t> cache;
    if (auto name = cache.get(uid, user_name)) return *name;
    throw std::out_of_range(sformat("getpwuid(): uid not found: %u", static_cast<unsigned>(uid)));
}

std::string getgrgid_grpname(gid_t gid) {
    static NameCache<gid_t> cache;
    if (auto name = cache.get(gid, group_name)) return *name;
    throw std::out_of_range(sformat("getgrgid(): gid not found: %u", static_cast<unsigned>(gid)));
}

uint64_t name_database_lookups() {
    return g_lookups.load(std::memory_order_relaxed);
}

std::string home_directory() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    struct passwd pw {};
    std::vector<char> buf;
    const passwd* found = find_user(::getuid(), pw, buf);
    return found && found->pw_dir ? found->pw_dir : "";
}

}  // namespace tev
