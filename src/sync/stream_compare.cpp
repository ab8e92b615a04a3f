// The streamed comparison: a merge of the two sorted streams keeps pending source names, deletion
// candidates and the digests of destination names that stay; sorting the kept digests (in memory or in
// runs on disk) then pairs each pending content with its copy source.

#include "sync/stream_compare.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/file_dict.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/tmpfile.hpp"

namespace tev {

namespace {

constexpr size_t kDigestBytes = 16;
constexpr size_t kStores = 5;  // the budget is shared by this many stores at most

const unsigned char* empty_content_digest() {
    static unsigned char d[kDigestBytes];
    static const bool ok = parse_hex(zero_length_md5, d, kDigestBytes);
    (void)ok;
    return d;
}

// Big-endian, so that memcmp orders indexes as numbers.
void put_be64(std::string& out, uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t get_be64(std::string_view in) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(in[i]);
    return v;
}

// The MD5 of one stream's current record, read at most once.
struct Md5 {
    enum State : uint8_t { kUnknown, kNone, kDigest, kText };
    State state = kNone;
    unsigned char digest[kDigestBytes];
    std::string text;

    void store(std::optional<std::string_view> md5) {
        if (!md5) {
            state = kNone;
        } else if (parse_hex(*md5, digest, kDigestBytes)) {
            state = kDigest;
        } else {
            state = kText;
            text.assign(*md5);
        }
    }
    std::optional<std::string> as_text() const {
        if (state == kDigest)
            return to_hex(std::string_view(reinterpret_cast<const char*>(digest), kDigestBytes));
        if (state == kText) return text;
        return std::nullopt;
    }
    bool multipart() const { return state == kText && text.find('-') != std::string::npos; }
};

// A kept name: fixed fields, then the digest (Md5::kDigest) or MD5 text, the name and the caller's bytes.
struct KeptHead {
    uint64_t index;
    int64_t size;
    uint32_t name_len;
    uint32_t md5_len;
    uint32_t extra_len;
    uint8_t flags;
    uint8_t md5_state;
    uint8_t pad[2];
};
enum KeptFlags : uint8_t { kHasSize = 1, kDir = 2, kChanged = 4 };

void encode_kept(std::string& out, uint64_t index, const SyncRecord& r, const Md5& md5, bool changed) {
    KeptHead h{};
    h.index = index;
    h.size = r.size.value_or(0);
    h.name_len = static_cast<uint32_t>(r.name.size());
    h.md5_len = md5.state == Md5::kText ? static_cast<uint32_t>(md5.text.size()) : 0;
    h.extra_len = static_cast<uint32_t>(r.extra.size());
    h.flags =
        static_cast<uint8_t>((r.size ? kHasSize : 0) | (r.is_dir ? kDir : 0) | (changed ? kChanged : 0));
    h.md5_state = md5.state;
    out.assign(reinterpret_cast<const char*>(&h), sizeof h);
    if (md5.state == Md5::kDigest) out.append(reinterpret_cast<const char*>(md5.digest), kDigestBytes);
    if (md5.state == Md5::kText) out.append(md5.text);
    out.append(r.name);
    out.append(r.extra);
}

// Fills the record fields of a decision from a kept name; the MD5 text of a digest goes to hex.
KeptHead decode_kept(std::string_view rec, SyncDecision& d, std::string& hex) {
    KeptHead h;
    std::memcpy(&h, rec.data(), sizeof h);
    rec.remove_prefix(sizeof h);
    d.index = h.index;
    d.size = h.flags & kHasSize ? std::optional<int64_t>(h.size) : std::nullopt;
    d.is_dir = h.flags & kDir;
    d.md5.reset();
    if (h.md5_state == Md5::kDigest) {
        hex = to_hex(rec.substr(0, kDigestBytes));
        d.md5 = hex;
        rec.remove_prefix(kDigestBytes);
    } else if (h.md5_state == Md5::kText) {
        d.md5 = rec.substr(0, h.md5_len);
        rec.remove_prefix(h.md5_len);
    }
    d.name = rec.substr(0, h.name_len);
    d.extra = rec.substr(h.name_len, h.extra_len);
    return h;
}

}  // namespace

// One run of compare_streams.
class StreamMerge {
  public:
    StreamMerge(SyncStream& src, SyncStream& dst, const StreamCompareOptions& o)
        : o_(o), src_(src, o.src_remote), dst_(dst, o.dst_remote), debug_(log::enabled(log::DEBUG)) {
        const std::string prefix = o.tmp_prefix.empty() ? default_tmpfile_prefix() : o.tmp_prefix;
        const size_t share = std::max<size_t>(o.memory_budget / kStores, 1);
        out_.pending_ = std::make_unique<SpillStore>(0, share, prefix);
        out_.copies_ = std::make_unique<SpillStore>(8, share, prefix);
        out_.deletes_ = std::make_unique<SpillStore>(0, share, prefix);
        src_digests_ = std::make_unique<SpillStore>(kDigestBytes + 8, share, prefix);
        dst_digests_ = std::make_unique<SpillStore>(kDigestBytes + 8, share, prefix);
    }

    StreamCompareResult run() {
        log::info("Verifying attributes...");
        log::debug(sformat("Comparing filelists (direction: %s -> %s)", o_.src_remote ? "remote" : "local",
                           o_.dst_remote ? "remote" : "local"));
        advance(src_);
        advance(dst_);
        while (src_.rec || dst_.rec) {
            const int c = !src_.rec ? 1 : !dst_.rec ? -1 : src_.rec->name.compare(dst_.rec->name);
            if (c > 0) {
                dst_only();
                advance(dst_);
                continue;
            }
            if (debug_) log::debug(sformat("CHECK: '%s'", log_safe(src_.rec->name).c_str()));
            if (c < 0)
                keep_pending(false);
            else
                both();
            advance(src_);
            if (c == 0) advance(dst_);
        }
        resolve_copies();
        out_.pending_->finish();
        out_.copies_->finish();
        out_.deletes_->finish();
        return std::move(out_);
    }

  private:
    struct Side {
        Side(SyncStream& s, bool r) : stream(s), remote(r) {}
        SyncStream& stream;
        bool remote;
        const SyncRecord* rec = nullptr;
        uint64_t index = UINT64_MAX;  // of rec
        std::string last;             // the name before rec, for the order check
        Md5 md5;
    };

    void advance(Side& s) {
        if (s.rec) s.last.assign(s.rec->name);
        s.rec = s.stream.next();
        ++s.index;
        if (!s.rec) return;
        if (s.index > 0 && !(s.last < s.rec->name))
            throw std::invalid_argument("names must come in increasing order: " + std::string(s.rec->name));
        if (s.rec->md5 || s.rec->md5_known)
            s.md5.store(s.rec->md5);
        else
            s.md5.state = Md5::kUnknown;
    }

    // Reads a local MD5 not known yet; std::system_error propagates, nothing stored then.
    static void resolve(Side& s) {
        if (s.md5.state != Md5::kUnknown) return;
        const std::optional<std::string> md5 = s.stream.read_md5(*s.rec);
        s.md5.store(md5 ? std::optional<std::string_view>(*md5) : std::nullopt);
    }

    // The digest copy detection uses; none when unknown, unreadable or the empty content's.
    static const unsigned char* digest(Side& s) {
        try {
            resolve(s);
        } catch (const std::system_error&) {
            return nullptr;  // transferred normally, where the failure is reported
        }
        if (s.md5.state != Md5::kDigest ||
            std::memcmp(s.md5.digest, empty_content_digest(), kDigestBytes) == 0)
            return nullptr;
        return s.md5.digest;
    }

    // True for the same content; std::system_error when a local file cannot be read.
    bool same() {
        const SyncRecord& a = *src_.rec;
        const SyncRecord& b = *dst_.rec;
        if (o_.checks.check_size && a.size && b.size && *a.size != *b.size) {
            if (debug_)
                log::debug(sformat("xfer: %s (size mismatch: src=%lld dst=%lld)", log_safe(a.name).c_str(),
                                   static_cast<long long>(*a.size), static_cast<long long>(*b.size)));
            return false;
        }
        if (!o_.checks.check_md5 || a.is_dir) return true;
        const bool src_parts = src_.remote && src_.md5.multipart(),
                   dst_parts = dst_.remote && dst_.md5.multipart();
        if (src_parts || dst_parts) {
            std::optional<bool> has;
            Side& local = src_parts ? dst_ : src_;
            if (src_parts != dst_parts && !local.remote)
                has = local.stream.has_multipart_etag(*local.rec, (src_parts ? src_ : dst_).md5.text);
            return same_by_multipart_etag(a.name, has);
        }
        resolve(src_);
        resolve(dst_);
        if (src_.md5.state == Md5::kDigest && dst_.md5.state == Md5::kDigest)
            if (std::memcmp(src_.md5.digest, dst_.md5.digest, kDigestBytes) == 0) return true;
        const std::optional<std::string> sm = src_.md5.as_text(), dm = dst_.md5.as_text();
        if (sm == dm) return true;
        if (debug_)
            log::debug(sformat("XFER: %s (md5 mismatch: src=%s dst=%s)", log_safe(a.name).c_str(),
                               sm.value_or("None").c_str(), dm.value_or("None").c_str()));
        return false;
    }

    void both() {
        const std::string_view name = src_.rec->name;
        const char* why = "transfer not needed";
        if (o_.checks.skip_existing) {
            why = "used --skip-existing";
        } else {
            try {
                if (!same()) return keep_pending(true);
            } catch (const std::system_error&) {
                why = "disappeared";
                log::warning(sformat("%s: file disappeared, ignoring.", log_safe(name).c_str()));
            }
        }
        if (debug_) log::debug(sformat("IGNR: '%s' (%s)", log_safe(name).c_str(), why));
        keep_dst_digest();
    }

    // A destination name no source name matches: a copy source, and deleted unless (the source remote)
    // it is a directory entry with source names below it. The source's current name is the least one
    // not below this name, so it tells.
    void dst_only() {
        keep_dst_digest();
        const std::string_view name = dst_.rec->name;
        if (o_.src_remote && !name.empty() && name.back() == '/' && src_.rec &&
            src_.rec->name.starts_with(name))
            return;
        encode_kept(scratch_, dst_.index, *dst_.rec, dst_.md5, false);
        out_.deletes_->add(scratch_);
        ++out_.counts_[SyncDecision::kDelete];
    }

    void keep_dst_digest() {
        const unsigned char* d = digest(dst_);
        if (!d) return;
        scratch_.assign(reinterpret_cast<const char*>(d), kDigestBytes);
        put_be64(scratch_, dst_.index);
        scratch_.append(dst_.rec->name);
        dst_digests_->add(scratch_);
    }

    void keep_pending(bool changed) {
        const unsigned char* d = digest(src_);
        if (d) {
            scratch_.assign(reinterpret_cast<const char*>(d), kDigestBytes);
            put_be64(scratch_, src_.index);
            scratch_.push_back(changed ? 1 : 0);
            scratch_.append(src_.rec->name);
            src_digests_->add(scratch_);
        }
        encode_kept(scratch_, src_.index, *src_.rec, src_.md5, changed);
        out_.pending_->add(scratch_);
        ++out_.counts_[changed ? SyncDecision::kUpdate : SyncDecision::kTransfer];
    }

    void resolve_copies();
    void add_copy(std::string_view pending, std::string_view from, uint64_t from_index, bool from_source);

    const StreamCompareOptions& o_;
    Side src_, dst_;
    bool debug_;
    StreamCompareResult out_;
    std::unique_ptr<SpillStore> src_digests_;  // pending source digests, by digest then source index
    std::unique_ptr<SpillStore> dst_digests_;  // digests of destination names that stay, likewise
    std::string scratch_;
};

// Both digest lists in digest order: a pending content the destination keeps is copied from the first
// destination name holding it; otherwise the first source name with it is transferred and the others
// are copied from it. The kept digest lists go once the copies are known.
void StreamMerge::resolve_copies() {
    src_digests_->finish();
    dst_digests_->finish();
    SpillStore::Reader s = src_digests_->read(), d = dst_digests_->read();
    std::string_view sr, dr;
    bool have_d = d.next(dr);
    std::string group, from;
    uint64_t from_index = 0;
    bool from_source = false;
    while (s.next(sr)) {
        const std::string_view digest = sr.substr(0, kDigestBytes);
        if (group != digest) {
            group.assign(digest);
            while (have_d && dr.substr(0, kDigestBytes) < digest) have_d = d.next(dr);
            from_source = !(have_d && dr.substr(0, kDigestBytes) == digest);
            const std::string_view first = from_source ? sr : dr;
            from.assign(first.substr(kDigestBytes + 8 + (from_source ? 1 : 0)));
            from_index = get_be64(first.substr(kDigestBytes));
            if (from_source) continue;  // the first with this content is transferred
        }
        add_copy(sr, from, from_index, from_source);
    }
    src_digests_.reset();
    dst_digests_.reset();
}

void StreamMerge::add_copy(std::string_view pending, std::string_view from, uint64_t from_index,
                           bool from_source) {
    const uint64_t index = get_be64(pending.substr(kDigestBytes));
    const bool changed = pending[kDigestBytes + 8] != 0;
    if (debug_)
        log::debug(sformat(changed ? "DST COPY src: '%s' -> '%s'" : "DST COPY dst: '%s' -> '%s'",
                           log_safe(from).c_str(), log_safe(pending.substr(kDigestBytes + 9)).c_str()));
    scratch_.clear();
    put_be64(scratch_, index);
    put_be64(scratch_, from_index);
    scratch_.push_back(from_source ? 1 : 0);
    scratch_.append(from);
    out_.copies_->add(scratch_);
    --out_.counts_[changed ? SyncDecision::kUpdate : SyncDecision::kTransfer];
    ++out_.counts_[SyncDecision::kCopy];
}

bool same_by_multipart_etag(std::string_view name, std::optional<bool> local_has_etag) {
    if (!local_has_etag) {
        log::info(sformat("disabled md5 check for %s", log_safe(name).c_str()));
        return true;
    }
    if (!*local_has_etag && log::enabled(log::DEBUG))
        log::debug(sformat("XFER: %s (multipart ETag mismatch)", log_safe(name).c_str()));
    return *local_has_etag;
}

size_t sync_memory_budget() {
    // The tests make it tiny so that their syncs also take the temporary-file path.
    if (const char* text = std::getenv("TEVCLI_SYNC_MEMORY")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && value > 0) return static_cast<size_t>(value);
    }
    return size_t{64} << 20;
}

StreamCompareResult compare_streams(SyncStream& src, SyncStream& dst, const StreamCompareOptions& options) {
    return StreamMerge(src, dst, options).run();
}

StreamCompareResult::StreamCompareResult() = default;
StreamCompareResult::~StreamCompareResult() = default;
StreamCompareResult::StreamCompareResult(StreamCompareResult&&) noexcept = default;
StreamCompareResult& StreamCompareResult::operator=(StreamCompareResult&&) noexcept = default;

bool StreamCompareResult::spilled() const {
    return pending_->spilled() || copies_->spilled() || deletes_->spilled();
}

StreamCompareResult::Reader::Reader(const StreamCompareResult& result, SyncDecision::Kind kind)
    : kind_(kind), kept_(kind == SyncDecision::kDelete ? result.deletes_->read() : result.pending_->read()) {
    if (kind != SyncDecision::kDelete) {
        copies_.emplace(result.copies_->read());
        if (!copies_->next(copy_)) copy_ = {};
    }
}

const SyncDecision* StreamCompareResult::Reader::next() {
    std::string_view rec;
    while (kept_.next(rec)) {
        const KeptHead h = decode_kept(rec, out_, md5_hex_);
        out_.from = {};
        if (kind_ == SyncDecision::kDelete) {
            out_.kind = SyncDecision::kDelete;
            return &out_;
        }
        // Resolutions come in source order, a subset of the pending names: the one handed out before
        // stays valid until here.
        while (!copy_.empty() && get_be64(copy_) < h.index)
            if (!copies_->next(copy_)) copy_ = {};
        out_.kind = h.flags & kChanged ? SyncDecision::kUpdate : SyncDecision::kTransfer;
        if (!copy_.empty() && get_be64(copy_) == h.index) {
            out_.kind = SyncDecision::kCopy;
            out_.from_index = get_be64(copy_.substr(8));
            out_.from_source = copy_[16] != 0;
            out_.from = copy_.substr(17);
        }
        if (out_.kind == kind_) return &out_;
    }
    return nullptr;
}

}  // namespace tev
