#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tev {

// Name of the metadata header that carries a file's owner, group, times, mode and MD5.
inline constexpr const char* kAttrsHeader = "x-amz-meta-tevcli-attrs";

// A value of that header that does not parse; the exchange that carried it counts as a failed one
// without an error number.
class AttrsHeaderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The file status fields the header can record.
struct AttrStat {
    int64_t uid = 0;
    int64_t gid = 0;
    int64_t atime = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
    int64_t mode = 0;
};

// Settings the writer reads.
struct AttrSettings {
    bool preserve_attrs = true;
    std::vector<std::string> preserve_attrs_list{"uname", "uid",   "gname", "gid", "atime",
                                                 "mtime", "ctime", "mode",  "md5"};
    std::string urlencoding_mode = "normal";
};

// "name:value" items sorted by name and joined with "/"; an empty map gives the empty text.
std::string format_attrs_header(const std::map<std::string, std::string>& attrs);

// Header map holding kAttrsHeader, or an empty map when there is nothing to record.
// uid/gid are the record's owner numbers, sr its status record (either may be missing).
std::map<std::string, std::string> _build_attr_header(
    const std::optional<int64_t>& uid, const std::optional<int64_t>& gid, const std::optional<AttrStat>& sr,
    const std::string& relative_name, const std::optional<std::string>& md5, const AttrSettings& settings);

// The header value as a map of text values; throws AttrsHeaderError for an item without exactly one ":".
std::map<std::string, std::string> parse_attrs_header(const std::string& value);

}  // namespace tev
