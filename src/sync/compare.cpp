// The two kinds of list as sides of the comparison, held compactly, and their comparison through the
// streamed one.

#include "sync/compare.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/file_dict.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "sync/local_list.hpp"
#include "sync/remote_list.hpp"
#include "sync/stream_compare.hpp"

namespace tev {

namespace {

// The bytes fill the two words in memory order, and CompareList::md5 reads them back the same way,
// so the machine's byte order does not matter.
bool parse_digest(std::string_view hex, uint64_t out[2]) {
    return parse_hex(hex, reinterpret_cast<unsigned char*>(out), 16);
}

// Indices are 32 bits wide; the top one is kept free as in every list of the plan.
constexpr uint32_t kMostEntries = 0x80000000u;

// A list as one side of the streamed comparison, entry i being the i-th record.
class CompareListStream final : public SyncStream {
  public:
    // Keeps a reference, so the list must outlive the stream; it is not const because asking for
    // an MD5 may store it in the list.
    explicit CompareListStream(CompareList& list) : list_(list) {}

    const SyncRecord* next() override {
        if (next_ >= list_.size()) return nullptr;
        const uint32_t i = next_++;
        // The one record is reused, so a caller must finish with it before asking for the next.
        out_ = SyncRecord{};
        // A copy: reading an MD5 may grow the list's arena under a view.
        name_.assign(list_.name(i));
        out_.name = name_;
        out_.size = list_.size_of(i);
        out_.is_dir = list_.is_dir(i);
        out_.md5_known = list_.md5_known(i);
        // An unknown MD5 is left unread here, so merely walking the list does not open local
        // files; read_md5 fetches it on demand.
        if (out_.md5_known) {
            md5_ = list_.md5(i);
            if (md5_) out_.md5 = *md5_;
        }
        return &out_;
    }
    // The answer is for the entry returned last, whatever record is passed, so this is valid only
    // between one successful next() and the following one.
    std::optional<std::string> read_md5(const SyncRecord&) override { return list_.md5(next_ - 1); }
    std::optional<bool> has_multipart_etag(const SyncRecord&, std::string_view etag) override {
        return list_.has_multipart_etag(next_ - 1, etag);
    }

  private:
    CompareList& list_;
    uint32_t next_ = 0;
    SyncRecord out_;
    std::string name_;
    std::optional<std::string> md5_;
};

}  // namespace

void CompareList::reserve(size_t entries, size_t name_bytes) {
    entries_.reserve(entries);
    arena_.reserve(name_bytes);
}

void CompareList::store_md5(Entry& e, std::optional<std::string_view> md5) {
    if (!md5) {
        e.md5_state = kNone;
        return;
    }
    if (parse_digest(*md5, e.md5)) {
        e.md5_state = kDigest;
        return;
    }
    // Text that is no digest goes into the arena. The offset is taken before appending, and an
    // offset is stored rather than a pointer because the arena may move as it grows.
    e.md5[0] = arena_.size();
    e.md5[1] = md5->size();
    arena_.append(*md5);
    e.md5_state = kText;
}

uint32_t CompareList::add(std::string_view name, std::optional<int64_t> size,
                          std::optional<std::string_view> md5, bool is_dir, bool md5_known) {
    // Comparing with the last name is enough to keep the whole list sorted, which lower_bound
    // relies on. An equal name is refused too, so names are unique.
    if (!entries_.empty() && !(this->name(static_cast<uint32_t>(entries_.size() - 1)) < name))
        throw std::invalid_argument("names must be added in increasing order: " + std::string(name));
    // The highest index handed out is therefore 0x7fffffff, which leaves the top bit clear.
    if (entries_.size() >= kMostEntries) throw std::length_error("too many names to compare");
    Entry e{};
    e.name_off = arena_.size();
    e.name_len = static_cast<uint32_t>(name.size());
    arena_.append(name);
    e.size = size.value_or(0);
    // The flag tells an empty file from an unknown size, as both store 0 in the size field.
    e.flags = static_cast<uint8_t>((is_dir ? kDir : 0) | (size ? kHasSize : 0));
    // No MD5 with md5_known set is recorded as absent and is not asked for again; with it unset,
    // the entry stays unknown until resolve runs.
    if (md5 || md5_known)
        store_md5(e, md5);
    else
        e.md5_state = kUnknown;
    entries_.push_back(e);
    return static_cast<uint32_t>(entries_.size() - 1);
}

std::string_view CompareList::name(uint32_t i) const {
    const Entry& e = entries_[i];
    // The view holds until the arena next grows, which adding a name or storing a textual MD5 can
    // cause.
    return std::string_view(arena_).substr(e.name_off, e.name_len);
}

std::optional<int64_t> CompareList::size_of(uint32_t i) const {
    const Entry& e = entries_[i];
    if (!(e.flags & kHasSize)) return std::nullopt;
    return e.size;
}

void CompareList::resolve(uint32_t i) {
    if (entries_[i].md5_state != kUnknown) return;
    std::optional<std::string> md5;
    // Without a reader the entry becomes known to have no MD5. If the reader throws, the state is
    // still unknown and a later call tries again.
    if (reader_) md5 = reader_(name(i));
    store_md5(entries_[i], md5);
}

std::optional<std::string> CompareList::md5(uint32_t i) {
    // Resolving comes first, so the switch below no longer meets an unknown state.
    resolve(i);
    const Entry& e = entries_[i];
    switch (e.md5_state) {
        case kDigest:
            return to_hex(std::string_view(reinterpret_cast<const char*>(e.md5), 16));
        case kText:
            return arena_.substr(e.md5[0], e.md5[1]);
        default:
            return std::nullopt;
    }
}

uint32_t CompareList::lower_bound(std::string_view name) const {
    size_t lo = 0, hi = entries_.size();
    // Everything before lo is below the name and everything from hi on is not. With a, c, e and
    // the name d: mid 1 is c, so lo becomes 2; mid 2 is e, so hi becomes 2, and 2 is returned. A
    // name above them all gives size().
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (this->name(static_cast<uint32_t>(mid)) < name)
            lo = mid + 1;
        else
            hi = mid;
    }
    return static_cast<uint32_t>(lo);
}

std::optional<bool> CompareList::has_multipart_etag(uint32_t i, std::string_view etag) const {
    if (!etag_reader_) return std::nullopt;
    return etag_reader_(name(i), etag);
}

CompareList compare_side(FileDict& list, const LocalListSettings& settings) {
    CompareList out;
    const auto keys = list.keys();
    size_t bytes = 0;
    // Summing the name lengths first lets the arena be reserved in one go instead of growing
    // repeatedly.
    for (const auto& k : keys) bytes += k.size();
    out.reserve(keys.size(), bytes);
    for (const auto& k : keys) {
        const FileRecord& r = list.at(k);
        // Held in a local because add receives only a view of it.
        const std::optional<std::string> md5 = r.md5();
        // A record whose has_md5 is unset is added as unknown, which leaves reading the file to
        // the reader set below.
        out.add(k, r.size, md5 ? std::optional<std::string_view>(*md5) : std::nullopt, r.is_dir, r.has_md5);
    }
    // Both readers refer to the file list, so it must outlive the returned side; the settings are
    // copied into the second one.
    out.set_md5_reader([&list](std::string_view name) { return list.get_md5(std::string(name)); });
    out.set_etag_reader(
        [&list, s = settings](std::string_view name, std::string_view etag) -> std::optional<bool> {
            const FileRecord& r = list.at(std::string(name));
            // With MD5 checks off, for a directory, or without a size or modification time, the
            // answer is unknown rather than no.
            if (!s.md5_check || r.is_dir || !r.size || !r.mtime) return std::nullopt;
            const FileStamp stamp{r.dev.value_or(0), r.inode.value_or(0), *r.mtime, *r.size};
            return file_has_multipart_etag(nullptr, fs_deunicodise(r.full_name.view(), s.encoding), stamp,
                                           etag, s.part_size);
        });
    return out;
}

CompareList compare_side(const RemoteList& list) {
    CompareList out;
    const auto keys = list.entries.keys();
    size_t bytes = 0;
    for (const auto& k : keys) bytes += k.size();
    out.reserve(keys.size(), bytes);
    for (const auto& k : keys) {
        const RemoteRecord& r = list.entries.at(k);
        const std::optional<std::string> md5 = r.md5();
        // The MD5 counts as known even when there is none, so a remote side needs no reader.
        out.add(k, r.size, md5 ? std::optional<std::string_view>(*md5) : std::nullopt, r.is_dir);
    }
    return out;
}

StreamCompareResult compare_whole_lists(CompareList& src, CompareList& dst, bool src_remote, bool dst_remote,
                                        const CompareSettings& settings) {
    // Both streams start at entry 0 and work on the callers' lists, so MD5s read during the
    // comparison remain stored there.
    CompareListStream src_stream(src), dst_stream(dst);
    return compare_streams(src_stream, dst_stream,
                           {.checks = settings,
                            .src_remote = src_remote,
                            .dst_remote = dst_remote,
                            .memory_budget = sync_memory_budget(),
                            .tmp_prefix = {}});
}

CompareResult compare_filelists(CompareList& src, CompareList& dst, bool src_remote, bool dst_remote,
                                const CompareSettings& settings) {
    const StreamCompareResult decided = compare_whole_lists(src, dst, src_remote, dst_remote, settings);
    CompareResult out;
    // Goes through the decisions once for each kind, so every result vector is filled separately.
    auto each = [&decided](SyncDecision::Kind kind, auto&& take) {
        StreamCompareResult::Reader reader = decided.read(kind);
        while (const SyncDecision* d = reader.next()) take(*d);
    };
    // Positions in a stream are the lists' own indices.
    auto index = [](uint64_t i) { return static_cast<uint32_t>(i); };
    // Narrowing to 32 bits loses nothing, because add limits a list to 0x80000000 entries.
    each(SyncDecision::kTransfer, [&](const SyncDecision& d) { out.transfers.push_back(index(d.index)); });
    each(SyncDecision::kUpdate, [&](const SyncDecision& d) { out.updates.push_back(index(d.index)); });
    each(SyncDecision::kCopy, [&](const SyncDecision& d) {
        // The name is copied because the result outlives the decisions it is read from;
        // from_source says which list from_index belongs to.
        out.copies.push_back({index(d.index), std::string(d.from), index(d.from_index), d.from_source});
    });
    each(SyncDecision::kDelete, [&](const SyncDecision& d) { out.deletes.push_back(index(d.index)); });
    return out;
}

}  // namespace tev
