/*
 * Builds the headers for uploads and server-side copies: the configured extra headers go in first,
 * then the attribute headers made from the file's record and MD5, which replace extra headers of
 * the same name.
 */
#include "cli/upload_headers.hpp"

#include <optional>
#include <system_error>

#include "common/log.hpp"
#include "config/config.hpp"

namespace tev {

AttrSettings attr_settings(const Config& cfg) {
    AttrSettings s;
    s.preserve_attrs = cfg.preserve_attrs;
    s.preserve_attrs_list = cfg.preserve_attrs_list;
    s.urlencoding_mode = cfg.urlencoding_mode;
    return s;
}

SortedDict<std::string> extra_headers_copy(const Config& cfg) {
    SortedDict<std::string> headers(true);
    for (const auto& name : cfg.extra_headers.insertion_order()) headers[name] = cfg.extra_headers.at(name);
    return headers;
}

SortedDict<std::string> headers_for(const Config& cfg, FileDict& list, const std::string& key) {
    SortedDict<std::string> headers = extra_headers_copy(cfg);
    // Stays empty if reading the file fails, and the attributes are then built without an MD5
    // instead of stopping the job here.
    std::optional<std::string> md5;
    try {
        md5 = list.get_md5(key);
    } catch (const std::system_error&) {
        // An unreadable file is reported by the upload itself.
    }
    const FileRecord& rec = list.at(key);
    const auto attrs = _build_attr_header(rec.uid, rec.gid, rec.sr, key, md5, attr_settings(cfg));
    for (const auto& [name, value] : attrs) {
        log::debug("attr_header: " + value);
        headers[name] = value;
    }
    return headers;
}

}  // namespace tev
