// Remote file lists: storage URIs, with or without wildcards, listed into one list of records keyed by
// name relative to the listed prefix.

#include "sync/remote_list.hpp"

#include <fnmatch.h>

#include <memory>
#include <stdexcept>

#include "client/tevra.hpp"
#include "common/dates.hpp"
#include "common/errors.hpp"
#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "sync/patterns.hpp"

namespace tev {

namespace {

// A missing field reads as empty text, so callers need no separate test for it.
std::string field(const ListEntry& entry, const char* name) {
    auto it = entry.find(name);
    return it == entry.end() ? std::string() : it->second;
}

std::string last_component(const std::string& key) {
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

// A parse failure is swallowed so that malformed text and a URI of another type end in the same
// ParameterError.
std::shared_ptr<const S3Uri> storage_arg(const std::string& text) {
    std::shared_ptr<const S3Uri> uri;
    try {
        uri = S3Uri::parse(text);
    } catch (const std::invalid_argument&) {
    }
    if (!uri || uri->type() != S3UriS3::kType)
        throw ParameterError(sformat("Expecting Tevra URI instead of '%s'", text.c_str()));
    return uri;
}

struct Listed {
    RemoteList list;
    int64_t total_size = 0;
};

// Lists one prefix, recursively or one level deep.
Listed get_filelist_remote(Tevra& s3, const S3UriS3& uri, bool recursive) {
    Listed out;
    RemoteListingReader reader(s3, uri, recursive);
    std::string name;
    RemoteRecord rec;
    while (reader.next(name, rec)) {
        // The named object replaces whatever was collected before it, matching the reader, which
        // restarts its total at that point.
        if (reader.named_object()) out.list = RemoteList{};
        // The reader leaves the tail unset for records under the shared base; without it the kept
        // record's key and URI would stop at the prefix. Comparing pointers tells these records
        // from those that carry a base of their own.
        if (rec.key_base == reader.key_base()) rec.key_tail = name;
        // The MD5 has to be indexed before the record is moved into the list on the next line.
        out.list.record_md5(name, rec.md5());
        out.list.entries[name] = std::move(rec);
    }
    out.total_size = reader.total_size();
    return out;
}

}  // namespace

RemoteListingReader::RemoteListingReader(Tevra& s3, const S3UriS3& uri, bool recursive)
    : s3_(s3),
      uri_(uri.uri()),
      object_(uri.object()),
      pages_(s3.bucket_list_streaming(uri.bucket(), uri.object(), recursive)) {
    log::info(sformat("Retrieving list of remote files for %s ...", log_safe(uri_).c_str()));
    // Names are relative to the last "/" of the prefix, while the request above still uses the
    // whole prefix. For "dest/photos" the base is "dest/" and a key "dest/photos/a.jpg" is named
    // "photos/a.jpg"; "photos" gives an empty base, and "dest/" is its own base.
    std::string base = object_;
    if (!base.empty() && base.back() != '/') {
        const size_t slash = base.rfind('/');
        base = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
    }
    key_base_ = std::make_shared<const KeyBase>(KeyBase{S3UriS3::compose_uri(uri.bucket(), base), base});
}

RemoteListingReader::~RemoteListingReader() = default;

// Records under the shared base have no tail yet, so their URI is built from the name; the others
// hold their complete URI.
std::string RemoteListingReader::uri_of(const std::string& name, const RemoteRecord& record) const {
    return record.key_base == key_base_ ? key_base_->uri + name : record.object_uri_str();
}

bool RemoteListingReader::next(std::string& name, RemoteRecord& rec) {
    while (!ended_) {
        // An empty page only leads to the next fetch. The listing ends when the stream returns no
        // page, or after the named object.
        if (!page_ || at_ >= page_->objects.size()) {
            page_ = pages_.next();
            at_ = 0;
            if (!page_) break;
            continue;
        }
        const ListEntry& entry = page_->objects[at_++];
        const std::string key = field(entry, "Key");
        // Callers pass the same record again, possibly moved from, so values of the previous
        // object must not carry over.
        rec = RemoteRecord{};
        rec.size = parse_object_size(field(entry, "Size"));
        rec.timestamp = dateS3toUnix(field(entry, "LastModified"));
        rec.set_md5(std::string(trim_quotes(field(entry, "ETag"))));
        rec.is_dir = !key.empty() && key.back() == '/';
        const std::string& base = key_base_->key_prefix;
        // A key ending in "/" never counts as the named object, so naming "dest/" lists what is
        // below it instead of stopping at a marker object.
        named_object_ = key == object_ && !rec.is_dir;
        if (named_object_) {
            // The URI names one existing object: that object alone is the list.
            total_size_ = 0;
            ended_ = true;
            name = last_component(key);
            rec.set_object(uri_, key);
        } else {
            const bool under_base = key.compare(0, base.size(), base) == 0;
            name = under_base ? key.substr(base.size()) : key;
            // Happens for an object whose key equals the base, such as a "dest/" marker. It is
            // skipped before its size reaches the total.
            if (name.empty()) {
                log::warning("Found empty root object name on S3, ignoring.");
                continue;
            }
            if (under_base) {
                rec.key_base = key_base_;  // its tail is the name, set by a list that keeps the record
            } else {
                rec.set_object(key_base_->uri + name, key);
            }
        }
        // Stored in parts: the ETag is no MD5, the attribute header may hold the real one.
        if (rec.md5()->find('-') != std::string::npos) _get_remote_attribs(s3_, uri_of(name, rec), rec);
        // Added after the header request, which may have replaced the size. An unknown size counts
        // as 0, and the sum saturates instead of overflowing.
        total_size_ = saturating_add(total_size_, rec.size.value_or(0));
        return true;
    }
    ended_ = true;
    return false;
}

bool remote_glob_match(const std::string& pattern, const std::string& text) {
    return ::fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE) == 0;
}

// A response without headers leaves the record as it was. Size and timestamp change only when
// their header is present. The ETag is stored first, so that an "md5" attribute, when there is
// one, overrides it.
void _get_remote_attribs(Tevra& s3, const std::string& uri, RemoteRecord& record) {
    Response response = s3.object_info(S3UriS3(uri));
    if (response.headers.empty()) return;
    auto cl = response.headers.find("content-length");
    if (cl != response.headers.end()) record.size = parse_object_size(cl->second);
    record.set_md5(std::string(trim_quotes(response.header("etag"))));
    auto lm = response.headers.find("last-modified");
    if (lm != response.headers.end()) record.timestamp = dateRFC822toUnix(lm->second);
    if (response.attrs) {
        auto md5 = response.attrs->find("md5");
        if (md5 != response.attrs->end()) {
            record.set_md5(md5->second);
            log::debug(sformat("retrieved md5=%s from headers", log_safe(md5->second).c_str()));
        }
    }
}

RemoteListing fetch_remote_list(Tevra& s3, const std::vector<std::string>& args, bool require_attribs,
                                std::optional<bool> recursive, const RemoteFilter& filter) {
    std::vector<std::shared_ptr<const S3Uri>> uris;
    // All arguments are checked before the first request, so one bad URI fails the call before
    // anything is listed.
    for (const auto& a : args) uris.push_back(storage_arg(a));
    const bool rec = recursive.value_or(s3.config.recursive);

    RemoteListing out;
    for (const auto& parsed : uris) {
        const S3UriS3& uri = parsed->as<S3UriS3>();
        if (rec) {
            Listed listed = get_filelist_remote(s3, uri, true);
            out.total_size = saturating_add(out.total_size, listed.total_size);
            // Moving the list whole also brings its MD5 index along. Once the list holds entries,
            // later sources are merged name by name below.
            if (out.list.empty()) {
                out.list = std::move(listed.list);  // the usual single source: no second copy at the peak
                continue;
            }
            for (const auto& name : listed.list.entries.insertion_order()) {
                RemoteRecord& r = listed.list.entries.at(name);
                out.list.record_md5(name, r.md5());
                // On a name two sources share, the later source's record replaces the earlier one.
                out.list.entries[name] = std::move(r);
            }
            continue;
        }
        const std::string text = uri.uri();
        // Only "*" and "?" make a URI a wildcard here; a "[" without them is taken as part of an
        // object name.
        const size_t wild = text.find_first_of("*?");
        if (wild != std::string::npos) {
            // List what comes before the wildcard, one level deep unless the pattern spans levels.
            const bool deep = text.find('/', wild) != std::string::npos;
            Listed listed = get_filelist_remote(s3, S3UriS3(text.substr(0, wild)), deep);
            out.total_size = saturating_add(out.total_size, listed.total_size);
            for (const auto& name : listed.list.entries.insertion_order()) {
                RemoteRecord& r = listed.list.entries.at(name);
                // The pattern is the full URI text, so it is matched against the record's full URI
                // and not its relative name.
                if (remote_glob_match(text, r.object_uri_str())) out.list.entries[name] = std::move(r);
            }
            continue;
        }
        // A plain object URI is entered without listing. The last component is empty for a bucket
        // or a "dir/", which leaves nothing to name the entry by.
        const std::string name = last_component(uri.object());
        if (name.empty())
            throw ParameterError(
                sformat("Expecting Tevra URI with a filename or --recursive: %s", text.c_str()));
        RemoteRecord r;
        r.set_object(text, uri.object());
        // Without require_attribs no request is made for this object: its size stays unset, adds 0
        // to the total, and its existence is not checked.
        if (require_attribs) _get_remote_attribs(s3, text, r);
        out.list.record_md5(name, r.md5());
        out.total_size = saturating_add(out.total_size, r.size.value_or(0));
        out.list.entries[name] = std::move(r);
    }
    // Runs once over the merged list, after the totals are summed, so total_size still includes
    // what the filter moves out.
    if (filter) filter(out.list, out.excluded);
    return out;
}

// URIs come from the records, since relative names may stem from different prefixes and cannot be
// turned back into keys alone.
Response object_batch_delete(Tevra& s3, const RemoteList& list) {
    std::vector<std::string> uris;
    uris.reserve(list.size());
    for (const auto& name : list.entries.insertion_order())
        uris.push_back(list.entries.at(name).object_uri_str());
    return s3.object_batch_delete_uri_strs(uris);
}

RemoteFilter configured_remote_filter() {
    return [](RemoteList& list, RemoteList& excluded) {
        // Looked up when the filter runs, not when it is created, so patterns configured in
        // between still apply.
        const PatternSet& patterns = configured_patterns();
        if (patterns.exclude.empty() && !log::enabled(log::DEBUG)) return;  // nothing can be excluded
        for (const auto& name : list.entries.keys()) {
            if (!is_excluded(name, patterns)) continue;
            // The record is copied to the excluded list before the erase, which would destroy it.
            excluded.entries.set(name, list.entries.at(name));
            list.entries.erase(name);
        }
    };
}

}  // namespace tev
