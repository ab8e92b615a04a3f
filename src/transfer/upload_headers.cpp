/*
 * Builds the headers of an upload and runs one upload so that a bad file need not end a run over
 * many. The headers start as a copy of the configured extras, and the attributes of the file's
 * record are laid over them. The same record yields the device, inode and size seen by the
 * listing, which go along with the upload so that it can be held to that file.
 */
#include "transfer/upload_headers.hpp"

#include <optional>
#include <system_error>

#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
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

std::optional<ListedFile> listed_file(const Config& cfg, const FileRecord& rec) {
    // The tests on dev, inode and size ask whether a value is present, so an empty file with size
    // 0 still gives a ListedFile.
    if (rec.is_dir || !rec.dev || !rec.inode || !rec.size || *rec.size < 0) return std::nullopt;
    return ListedFile{*rec.dev, *rec.inode, *rec.size, cfg.follow_symlinks};
}

SortedDict<std::string> headers_for(const Config& cfg, FileDict& list, const std::string& key) {
    std::optional<std::string> md5;
    try {
        // When this throws, md5 stays empty and the headers are built without a digest. Other
        // exception types pass through to the caller.
        md5 = list.get_md5(key);
    } catch (const std::system_error&) {
        // An unreadable file is reported by the upload itself.
    }
    return headers_for(cfg, list.at(key), key, md5);
}

SortedDict<std::string> headers_for(const Config& cfg, const FileRecord& rec, const std::string& key,
                                    const std::optional<std::string>& md5) {
    SortedDict<std::string> headers = extra_headers_copy(cfg);
    const auto attrs = _build_attr_header(rec.uid, rec.gid, rec.sr(), key, md5, attr_settings(cfg));
    for (const auto& [name, value] : attrs) {
        log::debug("attr_header: " + value);
        // Assigned after the extras, so an attribute header replaces a configured header of the
        // same name.
        headers[name] = value;
    }
    return headers;
}

std::optional<Response> upload_reporting_failures(Tevra& s3, const std::string& full_name,
                                                  const std::string& remote,
                                                  const SortedDict<std::string>& headers,
                                                  const std::string& label, int& failure,
                                                  const std::string& send_from,
                                                  const std::optional<ListedFile>& listed) {
    try {
        // An encrypted copy is a file of our own, not the listed one.
        return s3.object_put(send_from.empty() ? full_name : send_from, *S3Uri::parse(remote), headers, label,
                             send_from.empty() ? listed : std::nullopt);
    } catch (const S3UploadError& e) {
        log::error(
            sformat("Upload of '%s' failed too many times (Last reason: %s)", full_name.c_str(), e.what()));
        failure = EX_DATAERR;
    } catch (const InvalidFileError& e) {
        log::error(sformat("Upload of '%s' is not possible (Reason: %s)", full_name.c_str(), e.what()));
        failure = EX_OSFILE;
    }
    // Reached only after a logged failure, so an empty result means `failure` was set. On success
    // `failure` keeps its earlier value.
    return std::nullopt;
}

}  // namespace tev
