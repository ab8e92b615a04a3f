// The comparison of a sync run: one merge over two sorted lists, then copy detection through a flat
// table of content digests.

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
#include "config/config.hpp"
#include "sync/local_list.hpp"
#include "sync/remote_list.hpp"

namespace tev {

namespace {

bool parse_digest(std::string_view hex, uint64_t out[2]) {
    return parse_hex(hex, reinterpret_cast<unsigned char*>(out), 16);
}

const uint64_t* empty_content_digest() {
    static uint64_t d[2];
    static const bool ok = parse_digest(zero_length_md5, d);
    (void)ok;
    return d;
}

// Content digest to the first name recorded with it. Open addressing over a power-of-two table sized once
// for every name that can be recorded, so it never grows and holds 20 bytes per slot.
class DigestIndex {
  public:
    static constexpr uint32_t kEmpty = UINT32_MAX;

    explicit DigestIndex(size_t most) {
        size_t cap = 16;
        while (cap < most + most / 2) cap <<= 1;
        slots_.assign(cap, Slot{{0, 0, 0, 0}, kEmpty});
        mask_ = cap - 1;
    }
    // Keeps the first reference recorded for a digest.
    void record(const uint64_t d[2], uint32_t ref) {
        Slot& s = probe(d);
        if (s.ref == kEmpty) {
            std::memcpy(s.key, d, 16);
            s.ref = ref;
        }
    }
    uint32_t find(const uint64_t d[2]) { return probe(d).ref; }

  private:
    struct Slot {
        uint32_t key[4];
        uint32_t ref;
    };
    Slot& probe(const uint64_t d[2]) {
        size_t i = static_cast<size_t>(d[0] ^ (d[1] >> 7)) & mask_;
        while (true) {
            Slot& s = slots_[i];
            if (s.ref == kEmpty || std::memcmp(s.key, d, 16) == 0) return s;
            i = (i + 1) & mask_;
        }
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

constexpr uint32_t kSourceRef = 0x80000000u;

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
    e.md5[0] = arena_.size();
    e.md5[1] = md5->size();
    arena_.append(*md5);
    e.md5_state = kText;
}

uint32_t CompareList::add(std::string_view name, std::optional<int64_t> size,
                          std::optional<std::string_view> md5, bool is_dir, bool md5_known) {
    if (!entries_.empty() && !(this->name(static_cast<uint32_t>(entries_.size() - 1)) < name))
        throw std::invalid_argument("names must be added in increasing order: " + std::string(name));
    if (entries_.size() >= kSourceRef) throw std::length_error("too many names to compare");
    Entry e{};
    e.name_off = arena_.size();
    e.name_len = static_cast<uint32_t>(name.size());
    arena_.append(name);
    e.size = size.value_or(0);
    e.flags = static_cast<uint8_t>((is_dir ? kDir : 0) | (size ? kHasSize : 0));
    if (md5 || md5_known)
        store_md5(e, md5);
    else
        e.md5_state = kUnknown;
    entries_.push_back(e);
    return static_cast<uint32_t>(entries_.size() - 1);
}

std::string_view CompareList::name(uint32_t i) const {
    const Entry& e = entries_[i];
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
    if (reader_) md5 = reader_(name(i));
    store_md5(entries_[i], md5);
}

std::optional<std::string> CompareList::md5(uint32_t i) {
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
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (this->name(static_cast<uint32_t>(mid)) < name)
            lo = mid + 1;
        else
            hi = mid;
    }
    return static_cast<uint32_t>(lo);
}

// The comparison of one name present on both sides.
class CompareRun {
  public:
    CompareRun(CompareList& src, CompareList& dst, bool src_remote, bool dst_remote, const CompareSettings& s)
        : src_(src), dst_(dst), src_remote_(src_remote), dst_remote_(dst_remote), s_(s) {}

    // True for the same content; std::system_error when a local file cannot be read.
    bool same(uint32_t i, uint32_t j) {
        const auto& a = src_.entries_[i];
        const auto& b = dst_.entries_[j];
        const std::string_view name = src_.name(i);
        if (s_.check_size && (a.flags & CompareList::kHasSize) && (b.flags & CompareList::kHasSize) &&
            a.size != b.size) {
            if (log::enabled(log::DEBUG))
                log::debug(sformat("xfer: %s (size mismatch: src=%lld dst=%lld)", log_safe(name).c_str(),
                                   static_cast<long long>(a.size), static_cast<long long>(b.size)));
            return false;
        }
        if (!s_.check_md5 || (a.flags & CompareList::kDir)) return true;
        const bool src_parts = src_remote_ && multipart(src_, i),
                   dst_parts = dst_remote_ && multipart(dst_, j);
        if (src_parts || dst_parts) {
            std::optional<bool> has;
            CompareList& local = src_parts ? dst_ : src_;
            const bool local_side = src_parts ? !dst_remote_ : !src_remote_;
            if (src_parts != dst_parts && local_side && local.etag_reader_)
                has = local.etag_reader_(name, *(src_parts ? src_.md5(i) : dst_.md5(j)));
            return same_by_multipart_etag(name, has);
        }
        src_.resolve(i);
        dst_.resolve(j);
        if (equal_md5(i, j)) return true;
        if (log::enabled(log::DEBUG))
            log::debug(sformat("XFER: %s (md5 mismatch: src=%s dst=%s)", log_safe(name).c_str(),
                               src_.md5(i).value_or("None").c_str(), dst_.md5(j).value_or("None").c_str()));
        return false;
    }

    // The digest of a source entry for copy detection; none when unknown or unreadable.
    const uint64_t* digest(CompareList& list, uint32_t i) {
        try {
            list.resolve(i);
        } catch (const std::system_error&) {
            return nullptr;  // transferred normally, where the failure is reported
        }
        const auto& e = list.entries_[i];
        if (e.md5_state != CompareList::kDigest) return nullptr;
        if (std::memcmp(e.md5, empty_content_digest(), 16) == 0) return nullptr;
        return e.md5;
    }

  private:
    static bool multipart(const CompareList& list, uint32_t i) {
        const auto& e = list.entries_[i];
        return e.md5_state == CompareList::kText &&
               std::string_view(list.arena_).substr(e.md5[0], e.md5[1]).find('-') != std::string_view::npos;
    }
    bool equal_md5(uint32_t i, uint32_t j) {
        const auto& a = src_.entries_[i];
        const auto& b = dst_.entries_[j];
        if (a.md5_state == CompareList::kDigest && b.md5_state == CompareList::kDigest)
            return std::memcmp(a.md5, b.md5, 16) == 0;
        return src_.md5(i) == dst_.md5(j);
    }

    CompareList& src_;
    CompareList& dst_;
    bool src_remote_, dst_remote_;
    const CompareSettings& s_;
};

CompareList compare_side(FileDict& list) {
    CompareList out;
    const auto keys = list.keys();
    size_t bytes = 0;
    for (const auto& k : keys) bytes += k.size();
    out.reserve(keys.size(), bytes);
    for (const auto& k : keys) {
        const FileRecord& r = list.at(k);
        const std::optional<std::string> md5 = r.md5();
        out.add(k, r.size, md5 ? std::optional<std::string_view>(*md5) : std::nullopt, r.is_dir, r.has_md5);
    }
    out.set_md5_reader([&list](std::string_view name) { return list.get_md5(std::string(name)); });
    out.set_etag_reader([&list](std::string_view name, std::string_view etag) -> std::optional<bool> {
        const FileRecord& r = list.at(std::string(name));
        const LocalListSettings s = LocalListSettings::from_config(Config::instance());
        if (!s.md5_check || r.is_dir || !r.size || !r.mtime) return std::nullopt;
        const FileStamp stamp{r.dev.value_or(0), r.inode.value_or(0), *r.mtime, *r.size};
        return file_has_multipart_etag(nullptr, fs_deunicodise(r.full_name.view(), s.encoding), stamp, etag,
                                       s.part_size);
    });
    return out;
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

CompareList compare_side(const RemoteList& list) {
    CompareList out;
    const auto keys = list.entries.keys();
    size_t bytes = 0;
    for (const auto& k : keys) bytes += k.size();
    out.reserve(keys.size(), bytes);
    for (const auto& k : keys) {
        const RemoteRecord& r = list.entries.at(k);
        const std::optional<std::string> md5 = r.md5();
        out.add(k, r.size, md5 ? std::optional<std::string_view>(*md5) : std::nullopt, r.is_dir);
    }
    return out;
}

CompareResult compare_filelists(CompareList& src, CompareList& dst, bool src_remote, bool dst_remote,
                                const CompareSettings& settings) {
    log::info("Verifying attributes...");
    log::debug(sformat("Comparing filelists (direction: %s -> %s)", src_remote ? "remote" : "local",
                       dst_remote ? "remote" : "local"));
    const bool debug = log::enabled(log::DEBUG);
    CompareRun run(src, dst, src_remote, dst_remote, settings);

    // Pass 1, a merge over both sorted lists: which names match, which destination contents get replaced.
    enum : uint8_t { kUnmatched = 0, kSettled, kNew, kChanged };
    std::vector<uint8_t> src_state(src.size(), kNew);
    std::vector<uint8_t> dst_state(dst.size(), kUnmatched);
    uint32_t j = 0;
    for (uint32_t i = 0; i < src.size(); ++i) {
        const std::string_view name = src.name(i);
        if (debug) log::debug(sformat("CHECK: '%s'", log_safe(name).c_str()));
        while (j < dst.size() && dst.name(j) < name) ++j;
        if (j >= dst.size() || dst.name(j) != name) continue;
        if (settings.skip_existing) {
            if (debug) log::debug(sformat("IGNR: '%s' (used --skip-existing)", log_safe(name).c_str()));
            src_state[i] = dst_state[j] = kSettled;
            continue;
        }
        bool same = false;
        try {
            same = run.same(i, j);
        } catch (const std::system_error&) {
            if (debug) log::debug(sformat("IGNR: '%s' (disappeared)", log_safe(name).c_str()));
            log::warning(sformat("%s: file disappeared, ignoring.", log_safe(name).c_str()));
            src_state[i] = dst_state[j] = kSettled;
            continue;
        }
        if (same) {
            if (debug) log::debug(sformat("IGNR: '%s' (transfer not needed)", log_safe(name).c_str()));
            src_state[i] = dst_state[j] = kSettled;
        } else {
            src_state[i] = kChanged;
            dst_state[j] = kChanged;
        }
    }

    // Copy sources: destination contents that stay as they are, then names this run transfers.
    DigestIndex index(dst.size() + src.size());
    for (uint32_t d = 0; d < dst.size(); ++d) {
        if (dst_state[d] == kChanged) continue;
        if (const uint64_t* digest = run.digest(dst, d)) index.record(digest, d);
    }

    // Pass 2, in source order: copy what the destination holds, transfer the rest.
    CompareResult out;
    for (uint32_t i = 0; i < src.size(); ++i) {
        if (src_state[i] == kSettled) continue;
        const uint64_t* digest = run.digest(src, i);
        const uint32_t found = digest ? index.find(digest) : DigestIndex::kEmpty;
        if (found != DigestIndex::kEmpty) {
            std::string from(found & kSourceRef ? src.name(found & ~kSourceRef) : dst.name(found));
            if (debug)
                log::debug(sformat(
                    src_state[i] == kChanged ? "DST COPY src: '%s' -> '%s'" : "DST COPY dst: '%s' -> '%s'",
                    log_safe(from).c_str(), log_safe(src.name(i)).c_str()));
            out.copies.push_back({i, std::move(from), found & ~kSourceRef, (found & kSourceRef) != 0});
            continue;
        }
        (src_state[i] == kChanged ? out.updates : out.transfers).push_back(i);
        if (digest) index.record(digest, i | kSourceRef);
    }

    // A destination directory entry stays while source names below it exist.
    for (uint32_t d = 0; d < dst.size(); ++d) {
        if (dst_state[d] != kUnmatched) continue;
        const std::string_view name = dst.name(d);
        if (src_remote && !name.empty() && name.back() == '/') {
            const uint32_t k = src.lower_bound(name);
            if (k < src.size() && src.name(k).starts_with(name)) continue;
        }
        out.deletes.push_back(d);
    }
    return out;
}

}  // namespace tev
