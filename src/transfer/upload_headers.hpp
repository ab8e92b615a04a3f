#pragma once

#include <optional>
#include <string>

#include "common/attrs.hpp"
#include "common/file_dict.hpp"
#include "common/response.hpp"
#include "common/sorted_dict.hpp"
#include "transport/body.hpp"

namespace tev {

class Config;
class Tevra;

AttrSettings attr_settings(const Config& cfg);

// The configured extra headers alone.
SortedDict<std::string> extra_headers_copy(const Config& cfg);

// Per-file headers of an upload: the configured extra headers and the attribute header of the entry.
SortedDict<std::string> headers_for(const Config& cfg, FileDict& list, const std::string& key);
// The same for one record (its MD5 given) outside a list.
SortedDict<std::string> headers_for(const Config& cfg, const FileRecord& rec, const std::string& key,
                                    const std::optional<std::string>& md5);

// One upload; the two failures an upload of many files survives are logged and leave their code in
// `failure` (EX_DATAERR: retries ran out, EX_OSFILE: unusable file) instead of being thrown. The bytes
// come from send_from when given (an encrypted copy); messages name full_name.
std::optional<Response> upload_reporting_failures(Tevra& s3, const std::string& full_name,
                                                  const std::string& remote,
                                                  const SortedDict<std::string>& headers,
                                                  const std::string& label, int& failure,
                                                  const std::string& send_from = "",
                                                  const std::optional<ListedFile>& listed = std::nullopt);

// The file a local listing saw for a record, which its upload must send; none for a directory or a
// record without status (standard input).
std::optional<ListedFile> listed_file(const Config& cfg, const FileRecord& rec);

}  // namespace tev
