// The counted remote tree: a listing read record by record into a spill store, read back in order.

#include "sync/remote_tree.hpp"

#include <cstring>
#include <stdexcept>

#include "common/log.hpp"
#include "common/tmpfile.hpp"
#include "common/uri.hpp"

namespace tev {

namespace {

// A record: this header, the relative name, the URI.
struct Header {
    // No magic or version goes with a record: the same process writes and reads it, so the
    // struct's own layout and byte order serve.
    int64_t size;
    int64_t timestamp;
    uint32_t name_len;
    // The flags keep an absent size or timestamp apart from a real 0, since both are stored as 0
    // in the number fields.
    uint8_t has_size;
    uint8_t has_timestamp;
    uint8_t excluded;
};

}  // namespace

// The store gets key length 0, so records come back as added and are never sorted. That is why the
// name order is checked here, while the listing is read.
RemoteTreeList::RemoteTreeList(Tevra& s3, const S3UriS3& uri, const PatternSet& patterns, size_t budget)
    : budget_(budget), store_(std::make_unique<SpillStore>(0, budget, default_tmpfile_prefix())) {
    RemoteListingReader reader(s3, uri, true);
    std::string name, last;
    RemoteRecord rec;
    bool first = true;
    while (reader.next(name, rec)) {
        if (reader.named_object()) {
            // The URI names one object: it alone is the listing.
            store_ = std::make_unique<SpillStore>(0, budget_, default_tmpfile_prefix());
            // Whatever was counted or compared before this record went with the old store. Setting
            // first again keeps its name from being compared with a dropped one.
            objects_ = 0;
            ordered_ = true;
            first = true;
        }
        // An equal name counts as out of order too: a, b, b clears the flag, and so does a, c, b.
        // Reading goes on regardless; the caller looks at ordered() afterwards.
        if (!first && name <= last) ordered_ = false;
        first = false;
        last = name;
        const bool excluded = !patterns.exclude.empty() && is_excluded(name, patterns);
        add(name, reader.uri_of(name, rec), rec, excluded);
        if (!excluded) ++objects_;
    }
    store_->finish();
}

void RemoteTreeList::add(const std::string& name, const std::string& uri, const RemoteRecord& rec,
                         bool excluded) {
    Header h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);  // padding too: the bytes may go to disk
    h.size = rec.size.value_or(0);
    h.has_size = rec.size.has_value();
    h.timestamp = rec.timestamp.value_or(0);
    h.has_timestamp = rec.timestamp.has_value();
    // Only the name's length is kept; the URI is whatever follows it. A name of 3 bytes and a URI
    // of 20 make a record of sizeof h + 23.
    h.name_len = static_cast<uint32_t>(name.size());
    h.excluded = excluded;
    buf_.assign(reinterpret_cast<const char*>(&h), sizeof h);
    buf_.append(name);
    buf_.append(uri);
    store_->add(buf_);
}

bool RemoteTreeList::Reader::next(RemoteTreeEntry& entry) {
    std::string_view rec;
    if (!reader_.next(rec)) return false;
    Header h;
    if (rec.size() < sizeof h) throw std::logic_error("short remote tree record");
    // Copied out rather than cast, because a record can start at any byte of the store's buffer
    // and need not be aligned for Header.
    std::memcpy(&h, rec.data(), sizeof h);
    rec.remove_prefix(sizeof h);
    entry.name = rec.substr(0, h.name_len);
    // Cuts at the length substr really gave, which is never past the end, so this second substr
    // cannot throw.
    entry.uri = rec.substr(entry.name.size());
    entry.excluded = h.excluded != 0;
    entry.size = h.has_size ? CompactOptional<int64_t>(h.size) : CompactOptional<int64_t>();
    entry.timestamp = h.has_timestamp ? CompactOptional<int64_t>(h.timestamp) : CompactOptional<int64_t>();
    return true;
}

void stream_remote_tree(Tevra& s3, const std::string& text, std::optional<RemoteTreeList>& tree) {
    std::shared_ptr<const S3Uri> uri;
    try {
        uri = S3Uri::parse(text);
    } catch (const std::invalid_argument&) {
        return;  // the whole list reports it
    }
    if (!uri || uri->type() != S3UriS3::kType) return;
    // The constructor reads the whole listing, so ordered() is final once emplace returns.
    tree.emplace(s3, uri->as<S3UriS3>(), configured_patterns());
    if (tree->ordered()) return;
    log::debug("the listing is out of order: listing it again as a whole");
    tree.reset();
}

}  // namespace tev
