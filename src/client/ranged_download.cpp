// Large downloads in parallel ranges: each range comes over a connection of its own and is written at
// its offset, while a hashing thread follows the contiguous part of the file from the page cache, so the
// MD5 check costs no second download. The file never holds a hole below its end that looks like data:
// the last byte of the object is written last, and a failure cuts the file back to its contiguous part,
// which a later --continue resumes from.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "client/download_check.hpp"
#include "client/operation.hpp"
#include "client/tevra.hpp"
#include "common/epoch.hpp"
#include "common/errors.hpp"
#include "common/integers.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "signing/digest.hpp"
#include "transport/body.hpp"

namespace tev {

namespace {

// A range is at least this long, so a small object is not cut into requests that cost more than they
// carry, and at most kMaxRange, so the ranges of a large object stay balanced among the connections.
constexpr int64_t kMinRange = 8 * 1024 * 1024;
constexpr int64_t kMaxRange = 64 * 1024 * 1024;
constexpr int kMaxConnections = 64;
// A listed size is outside input: however large it claims to be, the ranges' bookkeeping stays small.
constexpr int64_t kMaxRangeCount = 4096;
// Writes of 128 KiB cost a fifth of the system time of 1 MiB ones here; the hashing reads larger pieces.
constexpr size_t kWritePiece = 128 * 1024;
constexpr size_t kHashPiece = 1024 * 1024;

// The service did not answer the ranges as asked (it ignored Range, or the object changed under the
// download): the download goes on in one stream.
class RangesUnusable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Ends a range's transfer once another one failed.
class RangesStopped : public std::exception {};

struct Range {
    int64_t first = 0;
    int64_t end = 0;                  // exclusive
    std::atomic<int64_t> reached{0};  // every byte from first up to here is written
};

// What the connections, the hashing thread and the caller share.
struct Ranges {
    Ranges(Tevra& s3, const S3Uri& uri, const Tevra::DownloadStream& stream, int64_t begin, int64_t total)
        : s3(s3), uri(uri), stream(stream), begin(begin), total(total) {}

    Tevra& s3;
    const S3Uri& uri;
    const Tevra::DownloadStream& stream;
    const int64_t begin;  // the bytes before it were in the file already (a resumed download)
    const int64_t total;
    std::vector<std::unique_ptr<Range>> ranges;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::string etag;              // the first answer's; every other answer must carry it
    std::optional<Response> head;  // the answer of the first range, for the caller
    size_t head_index = SIZE_MAX;
    std::exception_ptr error;       // the first failure
    std::optional<char> last_byte;  // the object's last byte, written once every other one is

    // The end of the bytes written without a gap from byte 0.
    int64_t contiguous() const {
        int64_t at = begin;
        for (const auto& r : ranges) {
            at = r->reached.load(std::memory_order_acquire);
            if (at < r->end) break;
        }
        return at;
    }
    void fail(std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = std::move(e);
        }
        stop = true;
        changed.notify_all();
    }
};

void write_at(int fd, const char* data, size_t n, int64_t offset, const std::string& name) {
    while (n > 0) {
        const ssize_t k = ::pwrite(fd, data, n, offset);
        if (k < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), name);
        }
        data += k;
        n -= static_cast<size_t>(k);
        offset += k;
    }
}

// One range as the send loop drives it: asked for from the byte it reached, checked against the
// object the first answer described, written at its offset.
class RangeGet : public ObjectReceive {
  public:
    RangeGet(S3Request& request, Ranges& shared, Range& range)
        : ObjectReceive(request), shared_(shared), range_(range) {}

    HttpResponse& send(Exchange& x) override {
        if (shared_.stop) throw RangesStopped();
        const int64_t from = range_.reached.load();
        x.headers.emplace_back("Range", sformat("bytes=%lld-%lld", static_cast<long long>(from),
                                                static_cast<long long>(range_.end - 1)));
        std::string etag;
        {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            etag = shared_.etag;
        }
        if (!etag.empty()) x.headers.emplace_back("If-Match", etag);
        return x.send(HttpBody{});
    }
    std::optional<Failure> own_status(const Response& response) override {
        // 412: the object changed since the first answer; 416: it shrank.
        if (response.status == 412 || response.status == 416)
            throw RangesUnusable(sformat("the object changed while it was downloaded (%d)", response.status));
        return std::nullopt;
    }
    void receive(HttpResponse& r, Response& response) override;
    Failure failure(const std::exception_ptr& e) override {
        try {
            std::rethrow_exception(e);
        } catch (const RangesUnusable&) {
            throw;
        } catch (const RangesStopped&) {
            throw;
        } catch (...) {
        }
        return body_failure(e);
    }

  private:
    void check_answer(const HttpResponse& r, const Response& response, int64_t from);

    Ranges& shared_;
    Range& range_;
};

// The answer must hold exactly the bytes asked for, of the object the first answer described.
void RangeGet::check_answer(const HttpResponse& r, const Response& response, int64_t from) {
    if (r.status != 206) throw RangesUnusable(sformat("the answer to a range is %d, not 206", r.status));
    std::optional<int64_t> announced;
    auto cl = response.headers.find("content-length");
    if (cl != response.headers.end()) announced = parse_object_size(cl->second);
    Extent extent;
    try {
        extent = partial_extent(response, announced);
    } catch (const S3ResponseError& e) {
        throw RangesUnusable(e.what());
    }
    if (extent.first != from || extent.end != range_.end || extent.object_size != shared_.total)
        throw RangesUnusable(sformat("the answer holds bytes %lld-%lld of %s, not %lld-%lld of %lld",
                                     static_cast<long long>(extent.first),
                                     static_cast<long long>(extent.end.value_or(0) - 1),
                                     extent.object_size ? std::to_string(*extent.object_size).c_str() : "*",
                                     static_cast<long long>(from), static_cast<long long>(range_.end - 1),
                                     static_cast<long long>(shared_.total)));
    const std::string etag = response.header("etag");
    std::lock_guard<std::mutex> lock(shared_.mutex);
    if (shared_.etag.empty()) shared_.etag = etag;
    if (etag.empty() || etag != shared_.etag)
        throw RangesUnusable("the object changed while it was downloaded (another ETag)");
}

void RangeGet::receive(HttpResponse& r, Response& response) {
    const int64_t from = range_.reached.load();
    check_answer(r, response, from);
    in_body_ = true;
    const bool holds_last_byte = range_.end == shared_.total;
    std::vector<char> buffer(kWritePiece);
    int64_t position = from;
    size_t since_wake = 0;
    while (position < range_.end) {
        if (shared_.stop) throw RangesStopped();
        const size_t want = static_cast<size_t>(std::min<int64_t>(kWritePiece, range_.end - position));
        size_t got = 0;
        while (got < want) {
            const size_t k = r.read_into(buffer.data() + got, want - got);
            if (k == 0) break;
            got += k;
        }
        if (got == 0) throw S3ResponseError("EOF from S3!");
        size_t to_write = got;
        if (holds_last_byte && position + static_cast<int64_t>(got) == shared_.total) {
            // The last byte waits for every other one: until then the file is shorter than the object.
            std::lock_guard<std::mutex> lock(shared_.mutex);
            shared_.last_byte = buffer[got - 1];
            --to_write;
        }
        write_at(shared_.stream.fd, buffer.data(), to_write, position, shared_.stream.name);
        position += static_cast<int64_t>(to_write);
        range_.reached.store(position, std::memory_order_release);
        if (to_write < got) break;
        if (++since_wake == 8) {
            since_wake = 0;
            shared_.changed.notify_all();
        }
    }
    shared_.changed.notify_all();
}

// One connection: takes the next range until none is left or the download stops.
void take_ranges(Ranges& shared) {
    try {
        for (size_t i = shared.next++; i < shared.ranges.size() && !shared.stop; i = shared.next++) {
            S3Request request = shared.s3.create_request(Op::ObjectGet, RequestAddress::of(shared.uri));
            RangeGet get(request, shared, *shared.ranges[i]);
            Response answer = shared.s3.perform(get);
            std::lock_guard<std::mutex> lock(shared.mutex);
            if (i < shared.head_index) {
                shared.head_index = i;
                shared.head = std::move(answer);
            }
        }
    } catch (const RangesStopped&) {
    } catch (...) {
        shared.fail(std::current_exception());
    }
}

// The MD5 of the file from byte 0, read as the contiguous part grows; none when the download stopped.
std::optional<Digest> hash_in_order(Ranges& shared) {
    Digest md5(DigestKind::MD5);
    std::vector<char> buffer(kHashPiece);
    int64_t hashed = 0;
    while (hashed < shared.total) {
        int64_t ready = 0;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.changed.wait_for(lock, std::chrono::milliseconds(20),
                                    [&] { return shared.stop.load() || shared.contiguous() > hashed; });
            if (shared.stop) return std::nullopt;
            ready = shared.contiguous();
        }
        while (hashed < ready) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(kHashPiece, ready - hashed));
            const ssize_t k = ::pread(shared.stream.fd, buffer.data(), n, hashed);
            if (k <= 0) {
                if (k < 0 && errno == EINTR) continue;
                shared.fail(std::make_exception_ptr(
                    std::system_error(k < 0 ? errno : EIO, std::generic_category(), shared.stream.name)));
                return std::nullopt;
            }
            md5.update(buffer.data(), static_cast<size_t>(k));
            hashed += k;
        }
    }
    return md5;
}

// The descriptor's O_APPEND is off while ranges are written at their offsets (with it, Linux appends
// whatever offset pwrite names), and back on afterwards.
class AppendOff {
  public:
    explicit AppendOff(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && (flags_ & O_APPEND) && ::fcntl(fd_, F_SETFL, flags_ & ~O_APPEND) != 0)
            throw std::system_error(errno, std::generic_category(), "fcntl");
    }
    ~AppendOff() {
        if (flags_ >= 0 && (flags_ & O_APPEND)) ::fcntl(fd_, F_SETFL, flags_);
    }
    AppendOff(const AppendOff&) = delete;
    AppendOff& operator=(const AppendOff&) = delete;

  private:
    int fd_;
    int flags_;
};

void cut_ranges(Ranges& shared, int connections) {
    const int64_t rest = shared.total - shared.begin;
    const int64_t length =
        std::max(std::clamp<int64_t>((rest + connections * 4 - 1) / (connections * 4), kMinRange, kMaxRange),
                 rest / kMaxRangeCount + 1);
    for (int64_t at = shared.begin; at < shared.total; at += length) {
        auto range = std::make_unique<Range>();
        range->first = at;
        range->end = std::min(shared.total, at + length);
        range->reached = at;
        shared.ranges.push_back(std::move(range));
    }
}

// Runs the connections and the hashing thread to the end, drawing the meter meanwhile; the MD5 of
// the whole file when every range arrived.
std::optional<Digest> run_ranges(Ranges& shared, int connections, Progress* meter) {
    std::optional<Digest> md5;
    std::thread hasher([&] { md5 = hash_in_order(shared); });
    std::vector<std::thread> workers;
    const size_t count = std::min<size_t>(static_cast<size_t>(connections), shared.ranges.size());
    std::atomic<size_t> finished{0};
    for (size_t i = 0; i < count; ++i)
        workers.emplace_back([&] {
            take_ranges(shared);
            ++finished;
            shared.changed.notify_all();
        });
    // The meter is drawn on this thread only: it is not made for several.
    while (meter && finished < count) {
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return finished == count; });
        }
        int64_t done = 0;
        for (const auto& r : shared.ranges) done += r->reached.load() - r->first;
        meter->update(shared.begin + done);
    }
    for (auto& w : workers) w.join();
    if (!shared.error && shared.last_byte) {
        write_at(shared.stream.fd, &*shared.last_byte, 1, shared.total - 1, shared.stream.name);
        shared.ranges.back()->reached.store(shared.total);
        shared.changed.notify_all();
    } else if (!shared.error) {
        shared.fail(std::make_exception_ptr(S3ResponseError("EOF from S3!")));
    }
    hasher.join();
    return md5;
}

}  // namespace

std::optional<int> Tevra::download_ranges_for(const DownloadStream& stream, int64_t start_position,
                                              std::optional<int64_t> listed_size) const {
    const int64_t ranges = std::min<int64_t>(config.download_ranges, kMaxConnections);
    const int64_t threshold = std::max<int64_t>(config.download_ranges_threshold_mb, 0) * SIZE_1MB;
    if (ranges < 2 || config.limitrate > 0 || !stream.rewindable || !listed_size) return std::nullopt;
    if (*listed_size < threshold || *listed_size - start_position <= kMinRange) return std::nullopt;
    // Ranges are written at their offsets and hashed by reading the file: a regular file open for both.
    struct stat st {};
    const int flags = ::fcntl(stream.fd, F_GETFL);
    if (::fstat(stream.fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || (flags & O_ACCMODE) != O_RDWR)
        return std::nullopt;
    return static_cast<int>(ranges);
}

Response Tevra::recv_ranges(const S3Uri& uri, const DownloadStream& stream, const Progress::Labels& labels,
                            int64_t start_position, int64_t total, int connections) {
    const auto started = std::chrono::steady_clock::now();
    Ranges shared(*this, uri, stream, start_position, total);
    cut_ranges(shared, connections);
    std::unique_ptr<Progress> meter;
    if (run.progress_meter) {
        Progress::Labels l = labels;
        l["action"] = "download";
        meter = make_progress("ProgressCR", l, total);
        meter->initial_position = meter->current_position = start_position;
    } else {
        log::info(sformat("Receiving file '%s', please wait...", log_safe(stream.name).c_str()));
    }
    std::optional<Digest> md5;
    {
        AppendOff positional(stream.fd);
        md5 = run_ranges(shared, connections, meter.get());
        if (shared.error) {
            // Only the contiguous part stays: what follows a gap is not the object's until the gap is
            // filled, and a resumed download starts where the file ends.
            const int64_t keep = shared.contiguous();
            if (meter) meter->done("failed");
            if (::ftruncate(stream.fd, keep) != 0 || ::lseek(stream.fd, keep, SEEK_SET) < 0)
                throw std::system_error(errno, std::generic_category(), stream.name);
            try {
                std::rethrow_exception(shared.error);
            } catch (const RangesUnusable& e) {
                log::warning(sformat("Ranges of '%s' are not usable (%s); downloading the rest in one stream",
                                     log_safe(uri.uri()).c_str(), log_safe(e.what()).c_str()));
            }
        }
    }
    if (shared.error) {
        S3Request request = create_request(Op::ObjectGet, RequestAddress::of(uri));
        return recv_file(request, stream, labels, shared.contiguous(), -1, total);
    }
    if (meter) {
        meter->update(total);
        meter->done("done");
    }
    Response response = std::move(*shared.head);
    response.status = 200;
    response.headers.erase("content-range");
    response.headers["content-length"] = std::to_string(total);
    const double elapsed = seconds_since(started);
    response.elapsed = elapsed;
    response.size = total;
    response.speed = elapsed > 0 ? static_cast<double>(total) / elapsed : -1;
    if (const auto mismatch = check_download(response, stream, md5, total, config)) {
        // Start over in one stream, which checks (and retries) on its own.
        log::warning(*mismatch);
        if (::ftruncate(stream.fd, 0) != 0 || ::lseek(stream.fd, 0, SEEK_SET) < 0)
            throw std::system_error(errno, std::generic_category(), stream.name);
        S3Request request = create_request(Op::ObjectGet, RequestAddress::of(uri));
        return recv_file(request, stream, labels, 0, -1, total);
    }
    return response;
}

}  // namespace tev
