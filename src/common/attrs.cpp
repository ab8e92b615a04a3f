/*
 * Writes file attributes into a single metadata header value and reads such a value back into a
 * map. _build_attr_header walks the configured list of names, takes owner names from the system's
 * user lookup and numbers from the status record, and hands the collected map to
 * format_attrs_header. parse_attrs_header is the reading side and returns plain text values,
 * leaving number conversion and URL-decoding to its caller.
 */
#include "common/attrs.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/user_names.hpp"

namespace tev {

namespace {

// The result points into sr and lives only as long as it does. A name that is no numeric field
// gives nullptr, and the caller then skips it.
const int64_t* stat_field(const AttrStat& sr, const std::string& name) {
    if (name == "uid") return &sr.uid;
    if (name == "gid") return &sr.gid;
    if (name == "atime") return &sr.atime;
    if (name == "mtime") return &sr.mtime;
    if (name == "ctime") return &sr.ctime;
    if (name == "mode") return &sr.mode;
    return nullptr;
}

// Owner or group name, URL-encoded; falls back to the number under fallback_key.
void add_owner_name(std::map<std::string, std::string>& attrs, const std::optional<int64_t>& id, bool is_user,
                    const std::string& relative_name, const AttrSettings& settings) {
    const char* name_key = is_user ? "uname" : "gname";
    const char* id_key = is_user ? "uid" : "gid";
    if (id) {
        // A failed lookup arrives as an exception and falls through to the numeric form below; a
        // successful one returns before it.
        try {
            std::string name = is_user ? getpwuid_username(static_cast<uid_t>(*id))
                                       : getgrgid_grpname(static_cast<gid_t>(*id));
            attrs[name_key] = base_urlencode_string(name, settings.urlencoding_mode);
            return;
        } catch (const std::exception&) {
        }
        // The fallback for id 0 is stored without a warning.
        if (*id != 0) {
            log::warning(is_user ? sformat("%s: Owner username not known. Storing UID=%lld instead.",
                                           relative_name.c_str(), static_cast<long long>(*id))
                                 : sformat("%s: Owner groupname not known. Storing GID=%lld instead.",
                                           relative_name.c_str(), static_cast<long long>(*id)));
        }
        // Uses the same key as a "uid" or "gid" list entry, so when the list has that entry later,
        // the number from the status record replaces this one.
        attrs[id_key] = std::to_string(*id);
    }
}

}  // namespace

std::string format_attrs_header(const std::map<std::string, std::string>& attrs) {
    std::string out;
    for (const auto& [k, v] : attrs) {  // std::map keeps code-point order
        // Each item holds at least its ":", so out is empty only before the first one. For gid 20
        // and uid 501 the result is "gid:20/uid:501".
        if (!out.empty()) out += '/';
        out += k + ":" + v;
    }
    return out;
}

std::map<std::string, std::string> _build_attr_header(
    const std::optional<int64_t>& uid, const std::optional<int64_t>& gid, const std::optional<AttrStat>& sr,
    const std::string& relative_name, const std::optional<std::string>& md5, const AttrSettings& settings) {
    std::map<std::string, std::string> attrs;
    const auto& list = settings.preserve_attrs_list;
    if (settings.preserve_attrs) {
        for (const auto& name : list) {
            if (name == "uname") {
                add_owner_name(attrs, uid, true, relative_name, settings);
            } else if (name == "gname") {
                add_owner_name(attrs, gid, false, relative_name, settings);
            } else if (name != "md5" && sr) {
                if (const int64_t* v = stat_field(*sr, name)) attrs[name] = std::to_string(*v);
            }
        }
    }
    // Depends on the list and not on preserve_attrs: with that switch off, the MD5 can still be
    // the sole item.
    if (md5 && std::find(list.begin(), list.end(), "md5") != list.end()) attrs["md5"] = *md5;
    // Returns no header at all rather than one with an empty value.
    if (attrs.empty()) return {};
    return {{kAttrsHeader, format_attrs_header(attrs)}};
}

std::map<std::string, std::string> parse_attrs_header(const std::string& value) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (true) {
        size_t slash = value.find('/', start);
        // For "gid:20/uid:501" the first slash is at 6, giving "gid:20", and the next item starts
        // at 7. An empty value or a trailing "/" yields an empty item, which the colon check
        // rejects.
        std::string item =
            value.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        size_t colon = item.find(':');
        if (colon == std::string::npos || item.find(':', colon + 1) != std::string::npos) {
            throw AttrsHeaderError("Malformed " + std::string(kAttrsHeader) + " item: '" + item + "'");
        }
        // A repeated name keeps its last value.
        out[item.substr(0, colon)] = item.substr(colon + 1);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace tev
