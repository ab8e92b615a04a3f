#include "common/user_names.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "common/strformat.hpp"

namespace tev {

namespace {

// Calls a getpwuid_r-style function (reentrant: worker threads look up owners at once), growing the
// buffer while it reports ERANGE.
template <typename Rec, typename Fn>
const Rec* lookup(Fn fn, Rec& rec, std::vector<char>& buf) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        Rec* result = nullptr;
        const int rc = fn(&rec, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 ? result : nullptr;
    }
}

}  // namespace

std::string getpwuid_username(uid_t uid) {
    struct passwd pw {};
    std::vector<char> buf;
    const passwd* found =
        lookup([uid](passwd* r, char* b, size_t n, passwd** out) { return ::getpwuid_r(uid, r, b, n, out); },
               pw, buf);
    if (!found) throw std::out_of_range(sformat("getpwuid(): uid not found: %u", static_cast<unsigned>(uid)));
    return found->pw_name;
}

std::string getgrgid_grpname(gid_t gid) {
    struct group gr {};
    std::vector<char> buf;
    const group* found = lookup(
        [gid](group* r, char* b, size_t n, group** out) { return ::getgrgid_r(gid, r, b, n, out); }, gr, buf);
    if (!found) throw std::out_of_range(sformat("getgrgid(): gid not found: %u", static_cast<unsigned>(gid)));
    return found->gr_name;
}

}  // namespace tev
