// Unfinished multipart uploads: multipart, listmp and abortmp.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "cli/listing_time.hpp"
#include "cli/uri_args.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/integers.hpp"
#include "common/json_line.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "transfer/output.hpp"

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

// One listed item as its output line; none to leave it out.
using ItemLine = std::function<std::optional<std::string>(const ListEntry&)>;

// The heading lines once the first page has come (a failed listing prints nothing; JSON Lines have none),
// then a line per item.
void print_listing(MultipartListingStream pages, const std::vector<std::string>& heading,
                   const ItemLine& line) {
    auto page = pages.next();
    if (!json_lines())
        for (const auto& h : heading) output(h);
    for (; page; page = pages.next()) {
        for (const auto& item : page->items)
            if (auto text = line(item)) output(*text);
    }
}

// The text line of an item, or with --json its object; items that lack a field of the text line are left
// out of both.
ItemLine item_line(std::initializer_list<const char*> names, const std::string& prefix,
                   std::function<std::string(const ListEntry&)> to_json) {
    return [names, prefix, to_json = std::move(to_json)](const ListEntry& e) -> std::optional<std::string> {
        auto line = tab_line(e, names, prefix);
        if (!line || !json_lines()) return line;
        return to_json(e);
    };
}

std::string upload_json(const ListEntry& e, const std::string& bucket) {
    const std::string& key = e.at("Key");
    return JsonLine()
        .str("type", "upload")
        .str("bucket", bucket)
        .str("key", key)
        .str("uri", "tevra://" + bucket + "/" + key)
        .str("upload_id", e.at("UploadId"))
        .str_or_null("initiated", iso_utc_time(e.at("Initiated")))
        .take();
}

std::string part_json(const ListEntry& e, const S3UriS3& uri, const std::string& upload_id) {
    return JsonLine()
        .str("type", "part")
        .str("bucket", uri.bucket())
        .str("key", uri.object())
        .str("uri", uri.uri())
        .str("upload_id", upload_id)
        .num_or_null("part_number", parse_int64(e.at("PartNumber")))
        .str_or_null("last_modified", iso_utc_time(e.at("LastModified")))
        .nonempty_or_null("etag", trim(e.at("ETag"), "\"'"))
        .num_or_null("size", read_object_size(e.at("Size")))
        .take();
}

}  // namespace

int cmd_multipart(std::vector<std::string>& args) {
    const S3UriS3 uri = bucket_arg(args[0]);
    Tevra s3(Config::instance());
    // Every unfinished upload of the bucket, a page at a time.
    const std::string bucket = uri.bucket();
    print_listing(s3.get_multipart_streaming(uri), {uri.uri(), "Initiated\tPath\tId"},
                  item_line({"Initiated", "Key", "UploadId"}, "tevra://" + bucket + "/",
                            [&bucket](const ListEntry& e) { return upload_json(e, bucket); }));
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
    const std::string& upload_id = args[1];
    print_listing(s3.list_multipart_streaming(uri, upload_id), {"LastModified\t\t\tPartNumber\tETag\tSize"},
                  item_line({"LastModified", "PartNumber", "ETag", "Size"}, "",
                            [&](const ListEntry& e) { return part_json(e, uri, upload_id); }));
    return EX_OK;
}

}  // namespace tev
