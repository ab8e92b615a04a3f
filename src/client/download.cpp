// Object downloads: the body goes from the socket to the caller's descriptor in bounded pieces, and a
// failed attempt hands the position it reached to the next one, which asks only for the missing bytes.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "client/retry_rules.hpp"
#include "client/tevra.hpp"
#include "client/transport_settings.hpp"
#include "common/attrs.hpp"
#include "common/errors.hpp"
#include "common/integers.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "common/utils.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"
#include "transport/body.hpp"
#include "transport/conn_man.hpp"

namespace tev {

namespace {

// Bodies from this size on are digested on a second thread, in pieces of kBackgroundPiece.
constexpr int64_t kBackgroundDigestFrom = 8 * 1024 * 1024;
constexpr int64_t kBackgroundPiece = 128 * 1024;
// Upper bound of one piece whatever recv_chunk says, so a misconfigured value cannot take the memory.
constexpr int64_t kMaxPiece = 16 * 1024 * 1024;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string strip_quotes(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == '"' || s[b] == '\'')) ++b;
    while (e > b && (s[e - 1] == '"' || s[e - 1] == '\'')) --e;
    return s.substr(b, e - b);
}

// State that outlives one attempt of a download.
struct Chain {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // MD5 of every byte written since position 0, when the download began there; a resumed attempt of
    // such a download keeps feeding it instead of reading the file back.
    std::optional<Digest> md5;
};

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

class Download {
  public:
    Download(Tevra& s3, S3Request& request, const Tevra::DownloadStream& stream,
             const Progress::Labels& labels, Chain& chain)
        : s3_(s3), cfg_(s3.config), request_(request), stream_(stream), labels_(labels), chain_(chain) {}

    Response run(int64_t start, int retries);

  private:
    Response retry_or_fail(int64_t position, int retries, const std::string& failure);
    Response receive_body(HttpResponse& r, Response response, int64_t start, int retries);
    Response finish(Response response, int64_t position, std::optional<int64_t> total);
    void end_meter(const char* word) {
        if (progress_) progress_->done(word);
        progress_.reset();
    }

    Tevra& s3_;
    Config& cfg_;
    S3Request& request_;
    const Tevra::DownloadStream& stream_;
    const Progress::Labels& labels_;
    Chain& chain_;
    std::unique_ptr<Progress> progress_;
    std::unique_ptr<PooledConnection> conn_;
};

Response Download::retry_or_fail(int64_t position, int retries, const std::string& failure) {
    if (retries > 0) {
        log::warning(sformat("Retrying failed request: %s (%s)", request_.resource.uri.c_str(),
                             log_safe(failure).c_str()));
        s3_.pause_before_retry(retries);
        return Download(s3_, request_, stream_, labels_, chain_).run(position, retries - 1);
    }
    throw S3DownloadError("Download failed for: " + request_.resource.uri);
}

Response Download::run(int64_t start, int retries) {
    s3_.update_region_inner_request(request_);
    if (cfg_.progress_meter) {
        Progress::Labels l = labels_;
        l["action"] = "download";
        progress_ = make_progress("ProgressCR", l, 0);
    } else {
        log::info(sformat("Receiving file '%s', please wait...", log_safe(stream_.name).c_str()));
    }

    // Phase A: the request and the answer's head.
    HttpResponse* head = nullptr;
    try {
        S3Request::Triplet t = request_.get_triplet();
        std::string host = s3_.get_hostname(t.resource.bucket, request_.via_endpoint);
        bool parallel = cfg_.concurrent_threads > 1 || cfg_.multipart_concurrent_threads > 1;
        const TransportSettings settings = transport_settings_from(cfg_);
        conn_ = parallel ? ConnMan::multi_get(host, settings) : ConnMan::get(host, settings);
        std::string path = s3_.format_uri(t.resource, conn_->path, request_.via_endpoint);
        HttpHeaders headers;
        for (const auto& name : t.headers.insertion_order()) headers.emplace_back(name, t.headers.at(name));
        if (start > 0) {
            log::debug(sformat("Requesting Range: %lld .. end", static_cast<long long>(start)));
            headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-");
        }
        conn_->c->request(t.method, path, HttpBody{}, headers);
        head = &conn_->c->getresponse();
    } catch (const ParameterError&) {
        ConnMan::close(std::move(conn_));
        end_meter("failed");
        throw;
    } catch (...) {
        ConnMan::close(std::move(conn_));
        end_meter("failed");
        return retry_or_fail(start, retries, retryable_failure_text(std::current_exception()));
    }

    HttpResponse& r = *head;
    Response response;
    response.status = r.status;
    response.reason = r.reason;
    response.headers = convertHeaderTupleListToDict(r.getheaders());
    try {
        auto attrs = response.headers.find(kAttrsHeader);
        if (attrs != response.headers.end()) response.attrs = parse_attrs_header(attrs->second);
    } catch (const AttrsHeaderError& e) {
        ConnMan::close(std::move(conn_));
        end_meter("failed");
        return retry_or_fail(start, retries, e.what());
    }

    const int status = r.status;
    if (status < 200 || status > 299) {
        // Error answers are small documents; the connection of a failed exchange is not reused.
        try {
            MemorySink sink(Tevra::kMaxMemoryBody);
            r.read_to(sink);
            response.data = sink.take();
        } catch (...) {
            ConnMan::close(std::move(conn_));
            end_meter("failed");
            return retry_or_fail(start, retries, retryable_failure_text(std::current_exception()));
        }
        ConnMan::close(std::move(conn_));
        end_meter("failed");
        Tevra::Repeat repeat = [this, start] {
            return Download(s3_, request_, stream_, labels_, chain_)
                .run(start, static_cast<int>(cfg_.max_retries));
        };
        if (status == 301 || status == 307) return s3_._http_redirection_handler(request_, response, repeat);
        if (status == 400) {
            if (auto repeated = s3_._http_400_handler(request_, response, repeat)) return *repeated;
            throw S3Error(response);
        }
        if (status == 403) return s3_._http_403_handler(request_, response, repeat);
        if (status == 429 || status == 503) {
            S3Error err(response);
            if (retries > 0) return retry_or_fail(start, retries, err.what());
            log::warning(sformat("Too many failures. Giving up on '%s'", request_.resource.uri.c_str()));
            throw S3DownloadError("Download failed for: " + request_.resource.uri);
        }
        throw S3Error(response);
    }
    return receive_body(r, std::move(response), start, retries);
}

Response Download::receive_body(HttpResponse& r, Response response, int64_t start, int retries) {
    // Phase B: the body, piece by piece, from start on.
    int64_t position = start;
    std::optional<int64_t> content_length, total;
    auto cl = response.headers.find("content-length");
    // A 200 to a Range request carries the whole object: drop what the file already holds.
    const int64_t skip = (start > 0 && r.status == 200) ? start : 0;
    std::optional<int64_t> announced;
    std::exception_ptr bad_length;  // reported below, where failures of the body are handled
    try {
        if (cl != response.headers.end()) announced = parse_object_size(cl->second);
    } catch (const std::exception&) {
        bad_length = std::current_exception();
    }
    const int64_t chunk = std::clamp<int64_t>(cfg_.recv_chunk > 0 ? cfg_.recv_chunk : 65536, 1, kMaxPiece);
    // A large body is received in bigger pieces and digested on a second thread; a throttled one keeps
    // the configured piece, which the pauses are measured in.
    const bool background = cfg_.limitrate <= 0 && announced && *announced - skip >= kBackgroundDigestFrom;
    FileSink sink(stream_.fd, chain_.md5 ? *chain_.md5 : Digest(DigestKind::MD5),
                  static_cast<size_t>(background ? std::max<int64_t>(chunk, kBackgroundPiece) : chunk),
                  background);
    try {
        if (bad_length) std::rethrow_exception(bad_length);
        content_length = announced;
        if (content_length && *content_length < skip)
            throw S3DownloadError("Download failed for: " + request_.resource.uri);
        if (content_length) total = start + *content_length - skip;

        if (cfg_.concurrent_threads > 1 && cfg_.progress_meter) cfg_.progress_meter = false;
        if (progress_) {
            progress_->total_size = total.value_or(0);
            progress_->initial_position = start;
            progress_->current_position = start;
        }
        const int64_t piece = static_cast<int64_t>(sink.piece_size());
        if (skip > 0) skip_body(r, sink.buffer(), sink.piece_size(), skip);
        if (content_length && *content_length - skip == 0) {
            // Nothing may follow an empty body.
            if (read_piece(r, sink.buffer(), 1) != 0)
                throw S3ResponseError("Unexpected data after an empty body");
        }
        while (!total || position < *total) {
            const int64_t want = total ? std::min(piece, *total - position) : piece;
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
                if (!total) break;  // a chunked body ended
                throw S3ResponseError("EOF from S3!");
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
        ConnMan::put(std::move(conn_));
    } catch (const std::system_error&) {
        // Socket failures and a failed write (a full disk) are not retried.
        if (chain_.md5) chain_.md5 = sink.md5();
        ConnMan::close(std::move(conn_));
        end_meter("failed");
        throw;
    } catch (const Interrupted&) {
        ConnMan::close(std::move(conn_));
        end_meter("failed");
        throw;
    } catch (const S3DownloadError&) {
        ConnMan::close(std::move(conn_));
        end_meter("failed");
        throw;
    } catch (...) {
        if (chain_.md5) chain_.md5 = sink.md5();
        position = start + static_cast<int64_t>(sink.bytes_written());
        ConnMan::close(std::move(conn_));
        end_meter("failed");
        return retry_or_fail(position, retries, retryable_failure_text(std::current_exception()));
    }
    return finish(std::move(response), position, total);
}

Response Download::finish(Response response, int64_t position, std::optional<int64_t> total) {
    if (progress_) {
        progress_->update(position);
        end_meter("done");
    }
    std::string expected = strip_quotes(response.header("etag"));
    if (!response.headers.count("x-amz-meta-quillon-gpgenc") && response.attrs) {
        auto md5 = response.attrs->find("md5");
        if (md5 != response.attrs->end()) expected = md5->second;
    }
    const bool single_part = expected.find('-') == std::string::npos;
    bool unverified = false;
    if (single_part) {
        if (chain_.md5) {
            response.md5 = chain_.md5->hexdigest();
        } else {
            try {
                response.md5 = hash_file_md5(stream_.name);
            } catch (const std::system_error& e) {
                if (e.code().value() != ENOENT)
                    log::warning(sformat("Unable to open file: %s: %s", log_safe(stream_.name).c_str(),
                                         log_safe(e.what()).c_str()));
                log::warning("Unable to verify MD5. Assume it matches.");
                unverified = true;
            }
        }
    }
    response.md5match = unverified || (response.md5 && *response.md5 == expected);
    const double elapsed = seconds_since(chain_.started);
    response.elapsed = elapsed;
    response.size = position;
    response.speed = elapsed > 0 ? static_cast<double>(position) / elapsed : -1;
    if (total && *total != position)
        log::warning(sformat("Reported size (%lld) does not match received size (%lld)",
                             static_cast<long long>(*total), static_cast<long long>(position)));
    if (single_part && !unverified && !*response.md5match &&
        response.header("x-amz-server-side-encryption") != "aws:kms")
        log::warning(sformat("MD5 signatures do not match: computed=%s, received=%s",
                             response.md5.value_or("").c_str(), log_safe(expected).c_str()));
    return response;
}

}  // namespace

Response Tevra::recv_file(S3Request& request, const DownloadStream& stream, const Progress::Labels& labels,
                          int64_t start_position, int retries) {
    if (retries < 0) retries = static_cast<int>(config.max_retries);
    Chain chain;
    if (start_position == 0) chain.md5.emplace(DigestKind::MD5);
    return Download(*this, request, stream, labels, chain).run(start_position, retries);
}

Response Tevra::object_get(const S3Uri& uri, const DownloadStream& stream, const std::string& destination,
                           int64_t start_position, const std::string& extra_label) {
    if (uri.type() != S3UriS3::kType)
        throw std::invalid_argument(
            sformat("Expected URI type 's3', got '%s'", std::string(uri.type()).c_str()));
    S3Request request = create_request("OBJECT_GET", RequestAddress::of(uri));
    Progress::Labels labels{{"source", uri.uri()}, {"destination", destination}, {"extra", extra_label}};
    return recv_file(request, stream, labels, start_position);
}

}  // namespace tev
