/*
 * Tells whether content matches the ETag of an upload in parts, although the ETag does not name
 * the part size. The parsed part count narrows the part sizes to those that would give that count,
 * and the ETag is worked out for each and compared. Digests already known are tried first, and
 * only the remaining sizes are passed to the reader. One read serves several sizes, since each has
 * its own PartState fed from the same blocks.
 */
#include "signing/multipart_etag.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "signing/digest.hpp"

namespace tev {

namespace {

constexpr uint32_t kMostParts = 10000;  // the most parts a store accepts for one object
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kCommonPartSizes[] = {5 * kMiB,   8 * kMiB,   15 * kMiB,  16 * kMiB,  32 * kMiB,  64 * kMiB,
                                        100 * kMiB, 128 * kMiB, 256 * kMiB, 512 * kMiB, 1024 * kMiB};
constexpr size_t kBlock = size_t{1} << 20;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One part size's running state: the digest of the current part and of the part digests so far.
struct PartState {
    // Must be above zero: with 0, feed would take no bytes and never finish.
    int64_t part_size;
    int64_t filled = 0;  // bytes in the current part
    uint32_t parts = 0;
    Digest part{DigestKind::MD5};
    Digest whole{DigestKind::MD5};

    // Blocks need not line up with parts. With part_size 5, a block of 12 bytes is taken as 5, 5
    // and 2: two parts close and filled stays at 2 for the next block.
    void feed(const char* data, size_t n) {
        while (n > 0) {
            const size_t take =
                static_cast<size_t>(std::min<int64_t>(part_size - filled, static_cast<int64_t>(n)));
            part.update(data, take);
            filled += static_cast<int64_t>(take);
            data += take;
            n -= take;
            if (filled == part_size) close_part();
        }
    }
    void close_part() {
        // The raw 16 bytes go in, not their hex text, and they must be read before part is
        // replaced by a fresh digest.
        whole.update(part.digest());
        part = Digest(DigestKind::MD5);
        filled = 0;
        ++parts;
    }
    MultipartEtag finish() {
        // Closes a shorter last part. Content that ends exactly on a part boundary has filled at 0
        // and gets no extra empty part.
        if (filled > 0) close_part();
        return MultipartEtag{whole.hexdigest(), parts};
    }
};

}  // namespace

std::optional<MultipartEtag> parse_multipart_etag(std::string_view etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    // 34 is 32 digits, the dash and one count digit; 38 allows five count digits, enough for
    // 10000.
    if (etag.size() < 34 || etag.size() > 38 || etag[32] != '-') return std::nullopt;
    MultipartEtag out;
    for (size_t i = 0; i < 32; ++i) {
        if (!is_hex(etag[i])) return std::nullopt;
        // Lower case, so that the text compares equal to what hexdigest returns.
        out.digest_hex.push_back(
            static_cast<char>(etag[i] >= 'A' && etag[i] <= 'F' ? etag[i] - 'A' + 'a' : etag[i]));
    }
    const std::string_view count = etag.substr(33);
    if (count.empty() || count.size() > 5 || count.front() == '0') return std::nullopt;
    uint32_t parts = 0;
    for (char c : count) {
        if (c < '0' || c > '9') return std::nullopt;
        // Five digits at most give 99999, so this cannot overflow before the range check below.
        parts = parts * 10 + static_cast<uint32_t>(c - '0');
    }
    if (parts == 0 || parts > kMostParts) return std::nullopt;
    out.parts = parts;
    return out;
}

std::vector<int64_t> candidate_part_sizes(int64_t size, uint32_t parts, int64_t extra) {
    std::vector<int64_t> out;
    if (size <= 0 || parts == 0 || parts > kMostParts) return out;
    // The division rounds up. For 20 MiB in 3 parts, 8 MiB gives 3 and is kept, while 5 MiB gives
    // 4 and 15 MiB gives 2, so both are dropped.
    auto consider = [&](int64_t p) {
        // p cuts size into exactly `parts`: (parts - 1) whole parts and a last one of 1 to p bytes.
        if (p <= 0 || (size + p - 1) / p != parts) return;
        // extra may equal a common size; keeping it once avoids hashing the content twice for the
        // same answer.
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    };
    for (int64_t p : kCommonPartSizes) consider(p);
    consider(extra);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<MultipartEtag> multipart_etags(const ReadAt& read, int64_t size,
                                           const std::vector<int64_t>& part_sizes) {
    std::vector<PartState> states;
    states.reserve(part_sizes.size());
    for (int64_t p : part_sizes) states.push_back(PartState{p});
    std::vector<char> buf(
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBlock), std::max<int64_t>(size, 1))));
    uint64_t pos = 0;
    while (pos < static_cast<uint64_t>(size)) {
        const size_t got =
            read(pos, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), size - pos)));
        if (got == 0) break;  // a shorter file: its ETags differ, as they should
        for (PartState& s : states) s.feed(buf.data(), got);
        pos += got;
    }
    std::vector<MultipartEtag> out;
    out.reserve(states.size());
    for (PartState& s : states) out.push_back(s.finish());
    return out;
}

std::vector<MultipartEtag> multipart_etags_of_fd(int fd, int64_t size,
                                                 const std::vector<int64_t>& part_sizes) {
    // pread takes the offset with each call, so the descriptor's own position is neither used nor
    // moved.
    auto read = [fd](uint64_t offset, char* buf, size_t n) -> size_t {
        for (;;) {
            const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
        }
    };
    return multipart_etags(read, size, part_sizes);
}

std::optional<bool> content_has_multipart_etag(std::string_view etag, int64_t size, int64_t extra,
                                               const KnownPartsDigest& known, const PartsReader& read) {
    const std::optional<MultipartEtag> want = parse_multipart_etag(etag);
    if (!want) return std::nullopt;
    const std::vector<int64_t> sizes = candidate_part_sizes(size, want->parts, extra);
    // No candidate means the question stays open, which callers must keep apart from false, a real
    // mismatch.
    if (sizes.empty()) return std::nullopt;
    std::vector<int64_t> missing;
    for (int64_t p : sizes) {
        // known may be an empty function. Its digest is compared without a part count because each
        // candidate already cuts size into the wanted number.
        const std::optional<std::string> digest = known ? known(p) : std::nullopt;
        if (!digest)
            missing.push_back(p);
        else if (*digest == want->digest_hex)
            return true;
    }
    // Every candidate was known and none matched, so the content need not be read.
    if (missing.empty()) return false;
    // The count is compared as well, because content that ended early may have been cut into fewer
    // parts.
    for (const MultipartEtag& got : read(missing))
        if (got.parts == want->parts && got.digest_hex == want->digest_hex) return true;
    return false;
}

}  // namespace tev
