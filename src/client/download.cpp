// Object downloads: the body goes from the socket to the caller's descriptor in bounded pieces, and a
// failed attempt hands the position it reached to the next one, which asks only for the missing bytes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "client/download_check.hpp"
#include "client/operation.hpp"
#include "client/tevra.hpp"
#include "common/attrs.hpp"
#include "common/epoch.hpp"
#include "common/errors.hpp"
#include "common/integers.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "common/utils.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"
#include "signing/multipart_etag.hpp"
#include "transport/body.hpp"

namespace tev {

namespace {

// Bodies from this size on are digested on a second thread, in pieces of kBackgroundPiece.
constexpr int64_t kBackgroundDigestFrom = 8 * 1024 * 1024;
constexpr int64_t kBackgroundPiece = 128 * 1024;
// Upper bound of one piece whatever recv_chunk says, so a misconfigured value cannot take the memory.
constexpr int64_t kMaxPiece = 16 * 1024 * 1024;

// State that outlives one attempt of a download.
struct Chain {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // MD5 of every byte written since position 0, when the download began there; a resumed attempt of
    // such a download keeps feeding it instead of reading the file back.
    std::optional<Digest> md5;
    // The object's size as the caller listed it; an answer of another size is not this object.
    std::optional<int64_t> listed_size;
};

// An answer that does not carry the object asked for. The attempt fails; with restart the bytes already
// written cannot be trusted either and the next attempt begins at byte 0.
class CheckFailed : public S3ResponseError {
  public:
    CheckFailed(const std::string& why, bool restart) : S3ResponseError(why), restart(restart) {}
    bool restart;
};

[[noreturn]] void check_failed(const std::string& why, bool restart = false) {
    log::warning(why);
    throw CheckFailed(why, restart);
}

// Empties the output so a download can start over at byte 0; false for an output that must not be
// emptied (standard output, which may hold earlier objects) or cannot be.
bool rewind_output(const Tevra::DownloadStream& stream) {
    struct stat st {};
    if (!stream.rewindable || ::fstat(stream.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::ftruncate(stream.fd, 0) == 0 && ::lseek(stream.fd, 0, SEEK_SET) == 0;
}

// Reads into buf until n bytes arrived or the body ended; got counts them even when a read fails.
size_t read_piece(HttpResponse& r, char* buf, size_t n, size_t& got) {
    got = 0;
    while (got < n) {
        size_t k = r.read_into(buf + got, n - got);
        if (k == 0) break;
        got += k;
    }
    return got;
}

size_t read_piece(HttpResponse& r, char* buf, size_t n) {
    size_t got = 0;
    return read_piece(r, buf, n, got);
}

// Reads and drops n bytes of the body (a server that ignored the Range header sent the whole object).
void skip_body(HttpResponse& r, char* buf, size_t cap, int64_t n) {
    while (n > 0) {
        size_t k = read_piece(r, buf, static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(cap))));
        if (k == 0) throw S3ResponseError("EOF from S3!");
        n -= static_cast<int64_t>(k);
    }
}

// A download as the send loop drives it: a Range from the byte reached, the body into the output with
// its checks, and the MD5 check at the end.
class Download : public ObjectReceive {
  public:
    Download(Tevra& s3, S3Request& request, const Tevra::DownloadStream& stream,
             const Progress::Labels& labels, Chain& chain, int64_t start)
        : ObjectReceive(request),
          s3_(s3),
          cfg_(s3.config),
          stream_(stream),
          labels_(labels),
          chain_(chain),
          position_(start) {}

    void begin() override;
    HttpResponse& send(Exchange& x) override;
    void receive(HttpResponse& r, Response& response) override;
    void answered(Response& response) override {
        if (response.status < 200 || response.status > 299) end_meter("failed");
    }
    void failed() override { end_meter("failed"); }
    Failure failure(const std::exception_ptr& e) override;
    std::optional<Failure> check(Response& response) override;

  private:
    Failure restart(const std::string& why);
    void end_meter(const char* word) {
        if (progress_) progress_->done(word);
        progress_.reset();
    }

    Tevra& s3_;
    const Config& cfg_;
    const Tevra::DownloadStream& stream_;
    const Progress::Labels& labels_;
    Chain& chain_;
    int64_t position_;   // where the next attempt starts
    int64_t start_ = 0;  // where this attempt started
    std::unique_ptr<Progress> progress_;
};

// After a failed check of bytes already written: the next attempt asks for the whole object again into
// an emptied output. Out of attempts, the output is emptied all the same, so no byte that failed the
// check stays behind looking like the object.
Failure Download::restart(const std::string& why) {
    const bool rewound = rewind_output(stream_);
    if (!rewound) std::rethrow_exception(exhausted(why));
    chain_.md5.emplace(DigestKind::MD5);
    position_ = 0;
    return retry(log_safe(why));
}

void Download::begin() {
    start_ = position_;
    in_body_ = false;
    if (s3_.run.progress_meter) {
        Progress::Labels l = labels_;
        l["action"] = "download";
        progress_ = make_progress("ProgressCR", l, 0);
    } else {
        log::info(sformat("Receiving file '%s', please wait...", log_safe(stream_.name).c_str()));
    }
}

HttpResponse& Download::send(Exchange& x) {
    if (start_ > 0) {
        log::debug(sformat("Requesting Range: %lld .. end", static_cast<long long>(start_)));
        x.headers.emplace_back("Range", "bytes=" + std::to_string(start_) + "-");
    }
    return x.send(HttpBody{});
}

Failure Download::failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const CheckFailed& failed) {
        if (failed.restart) return restart(failed.what());
        return retry(log_safe(failed.what()));
    } catch (...) {
    }
    return body_failure(e);
}

void Download::receive(HttpResponse& r, Response& response) {
    // The body, piece by piece, from start_ on.
    in_body_ = true;
    const int64_t start = start_;
    int64_t& position = position_;
    const int64_t chunk = std::clamp<int64_t>(cfg_.recv_chunk > 0 ? cfg_.recv_chunk : 65536, 1, kMaxPiece);
    std::optional<int64_t> announced;
    std::exception_ptr unusable;  // reported below, where failures of the body are handled
    Extent extent;
    try {
        auto cl = response.headers.find("content-length");
        if (cl != response.headers.end()) announced = parse_object_size(cl->second);
        if (r.status == 206) {
            extent = partial_extent(response, announced);
        } else {
            // The whole object; a 200 to a Range request too, which drops what the file already holds.
            if (announced) extent.end = extent.object_size = announced;
        }
    } catch (const std::exception&) {
        unusable = std::current_exception();
    }
    const int64_t skip = start - extent.first;
    // A large body is received in bigger pieces and digested on a second thread; a throttled one keeps
    // the configured piece, which the pauses are measured in.
    const bool background = cfg_.limitrate <= 0 && extent.end && *extent.end - start >= kBackgroundDigestFrom;
    FileSink sink(stream_.fd, chain_.md5 ? *chain_.md5 : Digest(DigestKind::MD5),
                  static_cast<size_t>(background ? std::max<int64_t>(chunk, kBackgroundPiece) : chunk),
                  background);
    const std::optional<int64_t> listed = chain_.listed_size;
    try {
        if (unusable) std::rethrow_exception(unusable);
        if (skip < 0 || (r.status == 206 && skip != 0))
            check_failed(sformat("The answer starts at byte %lld, not at the requested byte %lld",
                                 static_cast<long long>(extent.first), static_cast<long long>(start)));
        if (extent.end && *extent.end < start)
            check_failed(sformat("The answer ends at byte %lld, before the requested byte %lld",
                                 static_cast<long long>(*extent.end), static_cast<long long>(start)));
        const std::optional<int64_t> stated = extent.object_size ? extent.object_size : extent.end;
        if (listed && stated && *stated != *listed)
            check_failed(sformat("Reported size (%lld) does not match the listed size (%lld)",
                                 static_cast<long long>(*stated), static_cast<long long>(*listed)));

        if (progress_) {
            progress_->total_size = extent.object_size.value_or(listed.value_or(extent.end.value_or(0)));
            progress_->initial_position = start;
            progress_->current_position = start;
        }
        const int64_t piece = static_cast<int64_t>(sink.piece_size());
        if (skip > 0) skip_body(r, sink.buffer(), sink.piece_size(), skip);
        if (extent.end && *extent.end == start) {
            // Nothing may follow an empty body.
            if (read_piece(r, sink.buffer(), 1) != 0)
                throw S3ResponseError("Unexpected data after an empty body");
        }
        // A body without a length is read up to the listed size, and must end there.
        const std::optional<int64_t> until = extent.end ? extent.end : listed;
        while (!until || position < *until) {
            const int64_t want = until ? std::min(piece, *until - position) : piece;
            auto t0 = std::chrono::steady_clock::now();
            size_t got = 0;
            char* buf = sink.buffer();
            try {
                read_piece(r, buf, static_cast<size_t>(want), got);
            } catch (...) {
                // Keep what arrived before the failure: the next attempt starts after it.
                if (got > 0) sink.commit(got);
                throw;
            }
            if (got == 0) {
                if (extent.end) throw S3ResponseError("EOF from S3!");
                break;  // the body ended
            }
            if (cfg_.limitrate > 0) {
                double should = static_cast<double>(got) / static_cast<double>(cfg_.limitrate);
                double took = seconds_since(t0);
                if (should > took) interrupt::sleep_for(should - took);
            }
            sink.commit(got);
            position += static_cast<int64_t>(got);
            if (progress_) progress_->update(-1, static_cast<int64_t>(got));
        }
        if (chain_.md5) chain_.md5 = sink.md5();
        if (!extent.end && listed) {
            if (position < *listed) throw S3ResponseError("EOF from S3!");
            if (read_piece(r, sink.buffer(), 1) != 0)
                check_failed(
                    sformat("The body goes on past the listed size (%lld)", static_cast<long long>(*listed)),
                    true);
        }
    } catch (const Interrupted&) {
        throw;
    } catch (...) {
        // The next attempt goes on after the bytes written.
        if (chain_.md5) chain_.md5 = sink.md5();
        position = start + static_cast<int64_t>(sink.bytes_written());
        throw;
    }
}

std::optional<Failure> Download::check(Response& response) {
    const int64_t position = position_;
    if (progress_) {
        progress_->update(position);
        end_meter("done");
    }
    const std::optional<std::string> mismatch = check_download(response, stream_, chain_.md5, position, cfg_);
    const double elapsed = seconds_since(chain_.started);
    response.elapsed = elapsed;
    response.size = position;
    response.speed = elapsed > 0 ? static_cast<double>(position) / elapsed : -1;
    if (mismatch) {
        log::warning(*mismatch);
        return restart(*mismatch);
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Whether the output written has the ETag of an upload in parts (content_has_multipart_etag), read back
// through its descriptor; none when unknown or unreadable.
std::optional<bool> output_has_multipart_etag(const Tevra::DownloadStream& stream, std::string_view etag,
                                              int64_t size, const Config& cfg, std::string& computed) {
    if (!stream.rewindable) return std::nullopt;  // standard output: nothing to read back
    auto read = [&](const std::vector<int64_t>& part_sizes) {
        std::vector<MultipartEtag> got = multipart_etags_of_fd(stream.fd, size, part_sizes);
        if (!got.empty()) computed = got.front().digest_hex + "-" + std::to_string(got.front().parts);
        return got;
    };
    try {
        return content_has_multipart_etag(etag, size, cfg.multipart_chunk_size_mb * Tevra::SIZE_1MB, {},
                                          read);
    } catch (const std::system_error& e) {
        // Standard output or a pipe cannot be read back: the download stays unverified.
        log::debug(
            sformat("cannot read back %s: %s", log_safe(stream.name).c_str(), log_safe(e.what()).c_str()));
        return std::nullopt;
    }
}

// The MD5 of everything in the output, read back through the descriptor written to when it is readable:
// the name may have been swapped for another file since it was opened. None after a warning.
std::optional<std::string> read_back_md5(const Tevra::DownloadStream& stream) {
    try {
        try {
            return checksum_file_descriptor(stream.fd, 0, std::numeric_limits<int64_t>::max(),
                                            DigestKind::MD5)
                .hexdigest();
        } catch (const std::system_error& e) {
            if (e.code().value() != EBADF) throw;
            return hash_file_md5(stream.name);
        }
    } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT)
            log::warning(sformat("Unable to open file: %s: %s", log_safe(stream.name).c_str(),
                                 log_safe(e.what()).c_str()));
        log::warning("Unable to verify MD5. Assume it matches.");
        return std::nullopt;
    }
}

}  // namespace

Failure ObjectReceive::refused(const S3Error& err) {
    Failure f = retry(log_safe(err.what()));
    f.giving_up = sformat("Too many failures. Giving up on '%s'", log_safe(request.resource.uri).c_str());
    return f;
}

Failure ObjectReceive::body_failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error&) {
        // Socket failures and a failed write (a full disk) while the body arrives are not retried.
        if (in_body_) throw;
    } catch (...) {
    }
    return Operation::failure(e);
}

std::exception_ptr ObjectReceive::exhausted(const std::string&) const {
    return std::make_exception_ptr(S3DownloadError("Download failed for: " + request.resource.uri));
}

std::optional<std::string> check_download(Response& response, const Tevra::DownloadStream& stream,
                                          const std::optional<Digest>& md5, int64_t size, const Config& cfg) {
    std::string expected(trim_quotes(response.header("etag")));
    if (!response.headers.count(kGpgMarkerHeader) && response.attrs) {
        auto stored = response.attrs->find("md5");
        if (stored != response.attrs->end()) expected = stored->second;
    }
    if (expected.find('-') != std::string::npos) {
        // An upload in parts: its ETag is computed from the written file for the part sizes it may have.
        std::string computed;
        const std::optional<bool> has = output_has_multipart_etag(stream, expected, size, cfg, computed);
        response.md5match = has.value_or(false);
        if (has && !*has)
            return sformat("MD5 signatures do not match: computed=%s, received=%s", computed.c_str(),
                           log_safe(expected).c_str());
        return std::nullopt;
    }
    response.md5 = md5 ? std::optional<std::string>(md5->hexdigest()) : read_back_md5(stream);
    const bool unverified = !response.md5;
    response.md5match = unverified || *response.md5 == expected;
    // An object encrypted with a managed key has an ETag that is no MD5 of its content.
    if (!*response.md5match && response.header("x-amz-server-side-encryption") != "aws:kms")
        return sformat("MD5 signatures do not match: computed=%s, received=%s", response.md5->c_str(),
                       log_safe(expected).c_str());
    return std::nullopt;
}

// The extent of a 206 answer from its "bytes FIRST-LAST/SIZE" (SIZE may be "*"); a header that is
// missing, malformed or at odds with the Content-Length fails the check.
Extent partial_extent(const Response& response, std::optional<int64_t> content_length) {
    const std::string text = response.header("content-range");
    const std::string bad = "Unusable Content-Range " + quoted_repr(text);
    const std::string_view unit = "bytes ";
    if (text.compare(0, unit.size(), unit) != 0) check_failed(bad);
    const std::string rest = text.substr(unit.size());
    const auto dash = rest.find('-'), slash = rest.find('/');
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) check_failed(bad);
    const auto first = parse_int64(rest.substr(0, dash));
    const auto last = parse_int64(rest.substr(dash + 1, slash - dash - 1));
    if (rest.find('+') != std::string::npos || !first || !last || *first < 0 || *last < *first ||
        *last == std::numeric_limits<int64_t>::max())
        check_failed(bad);
    Extent e{*first, *last + 1, std::nullopt};
    const std::string size = rest.substr(slash + 1);
    if (size != "*") {
        const auto n = parse_int64(size);
        if (!n || *n < *e.end) check_failed(bad);
        e.object_size = *n;
    }
    if (content_length && *content_length != *e.end - e.first) check_failed(bad);
    return e;
}

Response Tevra::recv_file(S3Request& request, const DownloadStream& stream, const Progress::Labels& labels,
                          int64_t start_position, int retries, std::optional<int64_t> listed_size) {
    if (retries < 0) retries = static_cast<int>(config.max_retries);
    Chain chain;
    chain.listed_size = listed_size;
    if (start_position == 0) chain.md5.emplace(DigestKind::MD5);
    Download download(*this, request, stream, labels, chain, start_position);
    return perform(download, retries);
}

Response Tevra::object_get(const S3Uri& uri, const DownloadStream& stream, const std::string& destination,
                           int64_t start_position, const std::string& extra_label,
                           std::optional<int64_t> listed_size) {
    if (uri.type() != S3UriS3::kType)
        throw std::invalid_argument(
            sformat("Expected URI type 's3', got '%s'", std::string(uri.type()).c_str()));
    S3Request request = create_request(Op::ObjectGet, RequestAddress::of(uri));
    Progress::Labels labels{{"source", uri.uri()}, {"destination", destination}, {"extra", extra_label}};
    if (const auto connections = download_ranges_for(stream, start_position, listed_size))
        return recv_ranges(uri, stream, labels, start_position, *listed_size, *connections);
    return recv_file(request, stream, labels, start_position, -1, listed_size);
}

}  // namespace tev
