// Operations on stored objects: server-side copy (and move and metadata change through it), deletion
// one by one and in batches, restore from archive, and the HEAD that tells an object's headers.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/tmpfile.hpp"
#include "common/uri.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"

#include <pugixml.hpp>

namespace tev {

namespace {

// The type is checked before the cast, so an address of another kind ends in std::invalid_argument
// before a request is built from it.
const S3UriS3& storage_uri(const S3Uri& uri) {
    if (uri.type() != S3UriS3::kType)
        throw std::invalid_argument(
            sformat("Expected URI type 's3', got '%s'", std::string(uri.type()).c_str()));
    return uri.as<S3UriS3>();
}

// Root element of an answer body; empty for an empty body or one that is no XML.
std::string root_tag(const std::string& body) {
    if (body.empty()) return {};
    try {
        return getRootTagName(body);
    } catch (const std::exception&) {
        // An unreadable body counts as one without a root, so callers compare names without
        // handling parse errors. object_move then keeps its source.
        return {};
    }
}

// Copy of a source this large or larger goes in parts: the largest single part, for a copy onto itself.
constexpr int64_t kLargestPart = int64_t(5120) * Tevra::SIZE_1MB;

}  // namespace

Response Tevra::object_info(const S3UriS3& uri) {
    S3Request request = create_request(Op::ObjectHead, RequestAddress::of(uri));
    try {
        return send_request(request);
    } catch (const S3Error& e) {
        // Only a bare 404 is rewritten: another status, or a 404 that already names its code, goes
        // on unchanged.
        if (e.status != 404 || !e.code.empty()) throw;
        // A HEAD answer has no body; name the missing key so callers can tell it from other errors.
        Response r;
        r.status = e.status;
        r.reason = e.reason;
        r.headers = e.headers;
        r.data =
            "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><Resource>" +
            xml_escape(uri.uri()) + "</Resource></Error>";
        throw S3Error(r);
    }
}

// Turns the headers of a stored object into ones that can go out with a new copy. Left out are
// those that describe the old answer or object, such as date, etag and content-length, and the
// names in config.remove_headers, compared without regard to case. The storage class is dropped
// because object_copy sets its own. For example, Server vanishes, while X-Amz-Meta-Owner stays as
// x-amz-meta-owner.
SortedDict<std::string> Tevra::_sanitize_headers(const std::map<std::string, std::string>& headers) const {
    static const char* kNotSentBack[] = {"date",          "content-length",     "last-modified",
                                         "content-md5",   "x-amz-version-id",   "x-amz-delete-marker",
                                         "accept-ranges", "connection",         "etag",
                                         "server",        "x-amz-id-2",         "x-amz-request-id",
                                         "cf-ray",        "x-amz-storage-class"};
    SortedDict<std::string> out(true);
    for (const auto& [name, value] : headers) {
        const std::string lower = to_lower(name);
        bool drop =
            std::find(std::begin(kNotSentBack), std::end(kNotSentBack), lower) != std::end(kNotSentBack);
        for (const auto& r : config.remove_headers) drop = drop || to_lower(r) == lower;
        if (!drop) out[lower] = value;
    }
    return out;
}

// Copies in one request or in parts, chosen by size. New metadata needs REPLACE, which discards
// what the source carried, so the source's headers are read first and sent again with the changes
// on top.
Response Tevra::object_copy(const S3Uri& src_uri, const S3Uri& dst_uri,
                            const SortedDict<std::string>& extra_headers, std::optional<int64_t> src_size,
                            const std::string& extra_label, bool replace_meta) {
    const S3UriS3& src = storage_uri(src_uri);
    const S3UriS3& dst = storage_uri(dst_uri);
    const bool replace = replace_meta || !extra_headers.empty() || !config.mime_type.empty();
    if (config.crr_copy.is_true()) return crr_copy(src_uri, dst_uri);

    std::optional<std::map<std::string, std::string>> src_headers;
    // Overwrites the caller's src_size with the size the service reports, so the choice below
    // rests on the object as it is now.
    auto fetch_source = [&] {
        Response info = object_info(src);
        src_size = parse_object_size(info.header("content-length", "0"));
        return info.headers;
    };
    if (replace) src_headers = fetch_source();
    bool in_parts = false;
    if (config.enable_multipart) {
        if (!src_size) fetch_source();
        // With multipart_copy_chunk_size_mb at 1024, a 2000 MB object copied to another key goes
        // in parts, but copied onto itself it stays one request, as 2000 is below 5120.
        const int64_t threshold =
            src.uri() == dst.uri() ? kLargestPart : config.multipart_copy_chunk_size_mb * SIZE_1MB;
        if (*src_size > threshold) {
            in_parts = true;
            // Parts never carry metadata over by themselves: send the source's along.
            if (!src_headers) src_headers = fetch_source();
        }
    }

    // Later assignments win, so their order sets the precedence: source headers, then the settings
    // of this run, then extra_headers. Without source headers the set starts empty, and COPY
    // leaves the metadata to the service.
    SortedDict<std::string> headers =
        src_headers ? _sanitize_headers(*src_headers) : SortedDict<std::string>(true);
    set_canned_acl_header(headers);
    headers["x-amz-storage-class"] = storage_class();
    if (config.server_side_encryption) headers["x-amz-server-side-encryption"] = "AES256";
    // The forced content type is why metadata is replaced at all; an added header may still override it.
    if (!config.mime_type.empty()) headers["content-type"] = config.mime_type;
    // Names are lower-cased so that an added Content-Type lands on the content-type entry above
    // instead of beside it.
    for (const auto& name : extra_headers.insertion_order()) headers[to_lower(name)] = extra_headers.at(name);
    // Set last, so an added header cannot contradict the choice held in replace.
    headers["x-amz-metadata-directive"] = replace ? "REPLACE" : "COPY";

    if (in_parts) return copy_file_multipart(src, dst, *src_size, headers, extra_label);

    headers["x-amz-copy-source"] = s3_quote("/" + src.bucket() + "/" + src.object(), false);
    S3Request request = create_request(Op::ObjectPut, RequestAddress::of(dst), headers);
    Response response = send_request(request);
    if (root_tag(response.data) == "Error") {
        // The service may answer a copy with 200 and an error document.
        response.status = 500;
        log::error("Server error during the COPY operation. Overwrite response status to 500");
        throw S3Error(response);
    }
    return response;
}

// Changes metadata by copying the object onto itself; the destination is ignored. The final true
// asks for REPLACE even when there are no extra headers.
Response Tevra::object_modify(const S3Uri& src, const S3Uri& /*dst*/,
                              const SortedDict<std::string>& extra_headers, std::optional<int64_t> src_size,
                              const std::string& extra_label) {
    return object_copy(src, src, extra_headers, src_size, extra_label, true);
}

// Copies first and deletes the source only when the answer looks like a finished copy. A failed
// copy throws out of object_copy, so the deletion is not reached.
Response Tevra::object_move(const S3Uri& src, const S3Uri& dst, const SortedDict<std::string>& extra_headers,
                            std::optional<int64_t> src_size, const std::string& extra_label) {
    Response response = object_copy(src, dst, extra_headers, src_size, extra_label);
    // A move onto itself is a copy in place (a metadata change): deleting the source would delete the
    // result. Another cluster's object of the same name is another object.
    const S3UriS3& from = storage_uri(src);
    const S3UriS3& to = storage_uri(dst);
    if (!config.crr_copy.is_true() && from.bucket() == to.bucket() && from.object() == to.object()) {
        log::warning(
            sformat("Object '%s' NOT deleted: it is the destination of its own move.", from.uri().c_str()));
        return response;
    }
    // CopyObjectResult answers a single request, CompleteMultipartUploadResult a copy in parts,
    // and an empty body counts as success. Anything else, text that is no XML included, keeps the
    // source: a duplicate is better than a loss.
    const std::string root = root_tag(response.data);
    if (response.data.empty() || root == "CopyObjectResult" || root == "CompleteMultipartUploadResult")
        object_delete(src);
    else
        log::warning(sformat("Object '%s' NOT deleted because of an unexpected response data content.",
                             src.uri().c_str()));
    return response;
}

Response Tevra::object_delete(const S3Uri& uri) {
    S3Request request = create_request(Op::ObjectDelete, RequestAddress::of(storage_uri(uri)));
    return send_request(request);
}

// Deletes many keys of one bucket with a single POST. The list is checked while the document is
// built, so one bad entry throws before anything is sent. A successful answer may still list keys
// that failed; parse_batch_delete_result and batch_delete_failures sort them out.
Response Tevra::object_batch_delete_uri_strs(const std::vector<std::string>& uris) {
    if (uris.empty()) throw std::invalid_argument("Key list is empty");
    std::optional<std::string> bucket;
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete>";
    for (const auto& text : uris) {
        auto parsed = S3Uri::parse(text);
        const S3UriS3& uri = storage_uri(*parsed);
        if (!uri.has_object()) throw std::invalid_argument(sformat("URI '%s' has no object", text.c_str()));
        // The first URI fixes the bucket: the request is addressed to one bucket, and the document
        // carries keys alone.
        if (!bucket) bucket = uri.bucket();
        if (uri.bucket() != *bucket)
            throw std::invalid_argument("The batch should contain keys from the same bucket");
        // XML 1.0 cannot hold some control characters even when escaped, so xml_escape alone would
        // not be enough for such a key.
        if (!xml_can_carry(uri.object()))
            throw std::invalid_argument(sformat("Key of '%s' cannot be sent in a batch", text.c_str()));
        doc += "<Object><Key>" + xml_escape(uri.object()) + "</Key></Object>";
    }
    doc += "</Delete>";
    SortedDict<std::string> headers(true);
    headers["content-md5"] = generate_content_md5(doc);
    headers["content-type"] = "application/xml";
    S3Request request = create_request(Op::BatchDelete, RequestAddress::of(bucket), headers, doc,
                                       QueryParams{{"delete", std::nullopt}});
    return send_request(request);
}

// pugixml gives an empty string for an absent child, so an Error without a Message still yields an
// entry.
Tevra::BatchDeleteResult Tevra::parse_batch_delete_result(const std::string& xml) {
    BatchDeleteResult out;
    if (xml.empty()) return out;
    pugi::xml_document doc = getTreeFromXml(xml);
    for (pugi::xml_node n : doc.document_element().children()) {
        const std::string name = n.name();
        if (name == "Deleted") {
            out.deleted.push_back(n.child_value("Key"));
        } else if (name == "Error") {
            out.errors.push_back({n.child_value("Key"), n.child_value("Code"), n.child_value("Message")});
        }
    }
    return out;
}

// Gives one entry per key, in the order of keys: empty when deleted, else the reason. With keys a,
// b, c, where a is listed as deleted and b has the error AccessDenied with the message Denied, the
// result is empty, "AccessDenied: Denied", and the note that c is not confirmed. An error wins
// over a deletion of the same key.
std::vector<std::optional<std::string>> Tevra::batch_delete_failures(const std::vector<std::string>& keys,
                                                                     const BatchDeleteResult& result) {
    // Both tables are keyed by views into result, so they must not outlive it. emplace keeps the
    // first error when a key is listed twice.
    std::unordered_map<std::string_view, std::string> failed;
    for (const auto& e : result.errors) failed.emplace(e.key, e.code + ": " + e.message);
    std::unordered_set<std::string_view> deleted(result.deleted.begin(), result.deleted.end());
    std::vector<std::optional<std::string>> out(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (auto it = failed.find(keys[i]); it != failed.end())
            out[i] = it->second;
        else if (!deleted.count(keys[i]))
            out[i] = "the answer does not confirm its deletion";
    }
    return out;
}

// Days and tier are checked before the request is built. The tier must already be capitalised:
// Bulk passes, bulk is refused.
Response Tevra::object_restore(const S3Uri& uri) {
    const S3UriS3& target = storage_uri(uri);
    if (config.restore_days < 1) throw ParameterError("You must restore a file for 1 or more days");
    const std::string& tier = run.restore_priority;
    if (tier != "Standard" && tier != "Expedited" && tier != "Bulk")
        throw ParameterError("Valid restoration priorities: bulk, standard, expedited");
    std::string body = std::string("<RestoreRequest xmlns=\"") + kDocumentNamespace + "\">" +
                       sformat("  <Days>%lld</Days>", static_cast<long long>(config.restore_days)) +
                       "  <GlacierJobParameters>" + "    <Tier>" + xml_escape(tier) + "</Tier>" +
                       "  </GlacierJobParameters>" + "</RestoreRequest>";
    S3Request request =
        create_request(Op::ObjectPost, RequestAddress::of(target), SortedDict<std::string>(true), body,
                       QueryParams{{"restore", std::nullopt}});
    return send_request(request);
}

// Copies between clusters by way of a temporary file: a download with this end's settings, then an
// upload with the other end's. A standard exception from either step comes out as ParameterError
// after the file is removed.
Response Tevra::crr_copy(const S3Uri& src_uri, const S3Uri& dst_uri) {
    const S3UriS3& src = storage_uri(src_uri);
    const S3UriS3& dst = storage_uri(dst_uri);
    std::string tmp;
    int fd = -1;
    try {
        tmp = mktmpfile();
        fd = ::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            // errno is saved first because unlink may overwrite it.
            int err = errno;
            ::unlink(tmp.c_str());
            throw std::system_error(err, std::generic_category(), tmp);
        }
    } catch (const std::exception& e) {
        throw ParameterError(std::string("Error:") + e.what());
    }
    try {
        // Two clients of their own, without meters: this end's for the download, and one built from the
        // other end's endpoint and keys for the upload. Nothing of this run's configuration changes.
        RunSettings quiet = run;
        quiet.progress_meter = false;
        Tevra(config, quiet, *this).object_get(src, DownloadStream{fd, tmp}, tmp);
        int closing = fd;
        // fd is cleared before the close so that the handler below does not close the same number
        // again if close fails. Closing comes before the upload because close can report a write
        // error that arrived late.
        fd = -1;
        if (::close(closing) != 0) throw std::system_error(errno, std::generic_category(), tmp);

        Config other_end = config.other_cluster();
        Response response = Tevra(other_end, quiet, *this).crr_upload(tmp, dst);
        ::unlink(tmp.c_str());
        return response;
    } catch (const std::exception& e) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw ParameterError(std::string("Error:") + e.what() + ", please check the parameter");
    }
}

}  // namespace tev
