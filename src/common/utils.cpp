/*
 * Small helpers for response headers, directories, error texts and text meant for display.
 * mkdir_with_parents() builds on is_directory() and errno_text() and reports failure by its result
 * and a debug log line.
 */
#include "common/utils.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"

namespace tev {

std::map<std::string, std::string> convertHeaderTupleListToDict(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) out[to_lower(name)] = value;
    return out;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string errno_text(int err) {
    char buf[256];
    // The GNU strerror_r returns the text, in `buf` or in a static string of its own.
    return ::strerror_r(err, buf, sizeof buf);
}

bool mkdir_with_parents(const std::string& dir_name) {
    if (dir_name.empty()) {
        log::debug("Can not make directory '' (Reason: No such file or directory)");
        return false;
    }
    // Splits at each "/" and keeps empty components, so that joined() restores the exact prefix:
    // "/tmp/a/b" gives "", "tmp", "a", "b".
    std::vector<std::string> members;
    size_t start = 0;
    for (size_t pos; (pos = dir_name.find('/', start)) != std::string::npos; start = pos + 1)
        members.push_back(dir_name.substr(start, pos - start));
    members.push_back(dir_name.substr(start));

    auto joined = [&members](size_t n) {
        std::string p;
        for (size_t i = 0; i < n; ++i) p += (i ? "/" : "") + members[i];
        return p;
    };
    // Walks back from the full path to the longest prefix that is a directory. If just "/tmp"
    // exists of "/tmp/a/b", this stops at 2, and the loop below makes "/tmp/a" and then
    // "/tmp/a/b". At 0 no prefix was found and creation starts from the first component.
    size_t existing = members.size();
    while (existing > 0 && !is_directory(joined(existing))) --existing;

    for (size_t n = existing + 1; n <= members.size(); ++n) {
        const std::string cur = joined(n);
        // Empty components (leading, doubled or trailing "/") name nothing new.
        if (members[n - 1].empty()) continue;
        try {
            log::debug(sformat("mkdir(%s)", cur.c_str()));
            if (::mkdir(cur.c_str(), 0777) != 0) {
                // Saved at once, since later calls may overwrite errno.
                const int err = errno;
                // Another worker may have made it meanwhile; what matters is that it exists.
                if (err == EEXIST && is_directory(cur)) continue;
                log::debug(sformat("Can not make directory '%s' (Reason: %s)", cur.c_str(),
                                   errno_text(err).c_str()));
                return false;
            }
        } catch (const std::exception& e) {
            log::debug(sformat("Can not make directory '%s' (Reason: %s)", cur.c_str(), e.what()));
            return false;
        }
    }
    return true;
}

std::string unicodise_safe(std::string_view text, std::string_view encoding) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    // `rest` is a view into this string, so it has to live until the end. Each U+FFFD that comes
    // back from the trip through `encoding` becomes "?", including one that was already in the
    // text. Three bytes shrink to one, so the reserved size is enough.
    const std::string round_trip = base_unicodise(base_deunicodise(text, encoding, true), encoding, true);
    std::string_view rest = round_trip;
    std::string out;
    out.reserve(rest.size());
    for (size_t pos; (pos = rest.find(kReplacement)) != std::string_view::npos;
         rest.remove_prefix(pos + kReplacement.size())) {
        out.append(rest.substr(0, pos));
        out += '?';
    }
    // The part after the last replacement, or the whole text when there was none.
    out.append(rest);
    return out;
}

std::string replace_nonprintables(std::string_view text, std::string_view urlencoding_mode) {
    return base_replace_nonprintables(text, urlencoding_mode != "fixbucket");
}

}  // namespace tev
