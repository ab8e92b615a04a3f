// Unfinished multipart uploads: multipart, listmp and abortmp.

#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/uri_args.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"

namespace tev {

namespace {

// The fields in order, tab-separated; none when one is missing.
std::optional<std::string> tab_line(const ListEntry& e, std::initializer_list<const char*> names,
                                    const std::string& prefix = "") {
    std::string line;
    for (const char* name : names) {
        auto it = e.find(name);
        if (it == e.end()) return std::nullopt;
        if (!line.empty()) line += '\t';
        line += (std::string_view(name) == "Key" ? prefix : "") + it->second;
    }
    return line;
}

// The heading lines once the first page has come (a failed listing prints nothing), then a line per item.
void print_listing(MultipartListingStream pages, const std::vector<std::string>& heading,
                   std::initializer_list<const char*> names, const std::string& prefix = "") {
    auto page = pages.next();
    for (const auto& h : heading) output(h);
    for (; page; page = pages.next()) {
        for (const auto& item : page->items)
            if (auto line = tab_line(item, names, prefix)) output(*line);
    }
}

}  // namespace

int cmd_multipart(std::vector<std::string>& args) {
    const S3UriS3 uri = bucket_arg(args[0]);
    Tevra s3(Config::instance());
    // Every unfinished upload of the bucket, a page at a time.
    print_listing(s3.get_multipart_streaming(uri), {uri.uri(), "Initiated\tPath\tId"},
                  {"Initiated", "Key", "UploadId"}, "tevra://" + uri.bucket() + "/");
    return EX_OK;
}

int cmd_abort_multipart(std::vector<std::string>& args) {
    S3UriS3 uri = object_arg(args[0]);
    Tevra s3(Config::instance());
    Response response = s3.abort_multipart(uri, args[1]);
    log::debug(sformat("response - %d", response.status));
    output(uri.uri());
    return EX_OK;
}

int cmd_list_multipart(std::vector<std::string>& args) {
    S3UriS3 uri = object_arg(args[0]);
    Tevra s3(Config::instance());
    print_listing(s3.list_multipart_streaming(uri, args[1]), {"LastModified\t\t\tPartNumber\tETag\tSize"},
                  {"LastModified", "PartNumber", "ETag", "Size"});
    return EX_OK;
}

}  // namespace tev
