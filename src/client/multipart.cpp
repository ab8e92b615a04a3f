// The multipart upload engine: initiation or resume, the part loops (sequential, concurrent with a
// bounded read-ahead, server-side range copies), and completion.

#include "client/multipart.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "client/listing.hpp"
#include "client/part_feed.hpp"
#include "common/errors.hpp"
#include "common/format_size.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/thread_pool.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"
#include "signing/digest.hpp"

namespace tev {

namespace {

// What the progress line of one finished part names.
struct PartLine {
    std::string source;
    std::string destination;
    // The text made by part_label. A failed part names it in the debug log, and a finished one
    // ends its progress line with it.
    std::string seq_label;
};

// MD5 of a part read in send_chunk pieces.
std::string md5_of(BodySource& src, size_t block) {
    // The cheapest way comes first: a source that carries its digest hands it over, bytes held in
    // memory are hashed in one go, and only another kind of source is read through in pieces of
    // block bytes.
    if (auto* digested = dynamic_cast<DigestedBytes*>(&src)) return digested->md5_hex();
    if (auto* mem = dynamic_cast<BytesSource*>(&src)) return md5_hex(mem->bytes());
    Digest md5(DigestKind::MD5);
    const ReadAt read = [&](uint64_t pos, char* buf, size_t n) { return src.read_at(pos, buf, n); };
    // Fewer bytes than the source announced means it ended early. The digest of such a fragment
    // must not be compared with a stored part, so this throws instead.
    if (digest_reads(read, src.size(), block, {&md5}) < src.size()) throw_short_source();
    return md5.hexdigest();
}

// Up to n bytes of a stream; fewer only at its end.
std::string read_part(ByteStream& stream, int64_t n) {
    // The buffer has the full n bytes before the read and is then cut to what arrived, so a part
    // costs its whole size in memory even near the end of the stream. An empty result means the
    // stream is used up, and both part loops stop on it.
    std::string data(static_cast<size_t>(n), '\0');
    data.resize(stream.read(data.data(), data.size()));
    return data;
}

}  // namespace

// Construction settles which upload the parts belong to, and may send requests for it. A
// configured id wins, then with put_continue an unfinished upload of the same object, and
// otherwise a new one is initiated. The upload_all_ methods refuse to run if the id is still empty
// afterwards.
MultiPartUpload::MultiPartUpload(Tevra& s3, MultipartSource source, const S3UriS3& dst_uri,
                                 SortedDict<std::string> headers_baseline, int64_t src_size)
    : s3_(s3),
      source_(std::move(source)),
      dst_uri_(dst_uri),
      headers_baseline_(std::move(headers_baseline)),
      src_size_(src_size) {
    const Config& cfg = s3_.config;
    if (source_.remote) {
        // The ranges of a server-side copy are cut from this size alone, since no local data would
        // show where the object ends. Zero is refused as well as a negative size.
        if (src_size_ <= 0) throw ParameterError("Source size is missing for MultipartUploadCopy operation");
        chunk_size_ = cfg.multipart_copy_chunk_size_mb * Tevra::SIZE_1MB;
    } else {
        chunk_size_ = cfg.multipart_chunk_size_mb * Tevra::SIZE_1MB;
    }
    if (!cfg.upload_id.empty()) {
        // The id is taken as given and no request is sent. started_here_ is not set on this path,
        // so a failed stream upload still prints the advice on how to continue or abort.
        upload_id_ = cfg.upload_id;
        return;
    }
    if (cfg.put_continue) upload_id_ = get_unique_upload_id(dst_uri_);
    if (upload_id_.empty()) {
        // headers_baseline_ goes out with this request only. The part and completion requests
        // build their own headers, so whatever should apply to the finished object has to be in
        // the baseline by now.
        S3Request request = s3_.create_request(Op::ObjectPost, RequestAddress::of(dst_uri_),
                                               headers_baseline_, {}, QueryParams{{"uploads", std::nullopt}});
        Response response = s3_.send_request(request);
        // An answer without an UploadId leaves the id empty and started_here_ false. Nothing is
        // thrown here; the error appears when the parts are about to be sent.
        upload_id_ = getTextFromXml(response.data, ".//UploadId").value_or("");
        started_here_ = !upload_id_.empty();
    }
}

// Gives the id of the one unfinished upload for exactly this object, or an empty string when there
// is none, which makes the constructor initiate a new upload. Two or more are an error, because
// nothing here tells which of them the user wants to continue.
std::string MultiPartUpload::get_unique_upload_id(const S3UriS3& uri) {
    std::string found;
    for (const auto& u : s3_.get_multipart(uri, QueryParams{{"prefix", uri.object()}})) {
        auto id = u.find("UploadId");
        auto key = u.find("Key");
        if (id == u.end() || key == u.end()) continue;
        log::info(
            sformat("mp_path: %s, object: %s", log_safe(id->second).c_str(), log_safe(key->second).c_str()));
        // The query filters by prefix, so asking for "a.txt" may also list an upload of
        // "a.txt.bak". Only the exact key counts, or parts would be added to another object's
        // upload.
        if (key->second != uri.object()) continue;
        if (!found.empty()) {
            const std::string text = uri.uri();
            throw std::invalid_argument(
                sformat("More than one UploadId for URI %s.  Disable multipart upload, or use\n %s "
                        "multipart %s\nto "
                        "list the Ids, then pass a unique --upload-id into the put command.",
                        text.c_str(), s3_.invoked_as.c_str(), text.c_str()));
        }
        found = id->second;
    }
    return found;
}

// Maps part numbers to the ETag and size the service holds for them. An entry that lacks any of
// the three fields is left out, so upload_part sees no stored part for it and sends it again.
std::map<int, RemotePart> MultiPartUpload::get_parts_information(const S3UriS3& uri,
                                                                 const std::string& upload_id) {
    std::map<int, RemotePart> parts;
    for (const auto& p : s3_.list_multipart(uri, upload_id)) {
        if (!p.count("PartNumber") || !p.count("ETag") || !p.count("Size")) continue;
        parts[std::atoi(p.at("PartNumber").c_str())] =
            RemotePart{p.at("ETag"), std::atoll(p.at("Size").c_str())};
    }
    return parts;
}

// total is text rather than a number because a stream read in sequence has no known part count: it
// passes "-", which gives "[part 2 of -, ...]". extra is set off by a space only when it is not
// empty.
std::string MultiPartUpload::part_label(int seq, const std::string& total, int64_t size,
                                        const std::string& extra) const {
    auto [value, unit] = formatSize(size, true);
    return sformat("[part %d of %s, %lld%sB]%s", seq, total.c_str(), (long long)value, unit.c_str(),
                   extra.empty() ? "" : (" " + extra).c_str());
}

Progress::Labels MultiPartUpload::labels_for(const std::string& label) const {
    return {{"source", source_.remote ? source_.remote->uri() : source_.name},
            {"destination", dst_uri_.uri()},
            {"extra", label}};
}

// remote_parts_ is filled before the first part is sent and only read after that, so no lock is
// taken. Without put_continue it stays empty and every part is uploaded.
std::optional<RemotePart> MultiPartUpload::remote_part(int seq) const {
    auto it = remote_parts_.find(seq);
    if (it == remote_parts_.end()) return std::nullopt;
    return it->second;
}

// Workers of the concurrent upload get here through upload_part at the same time, hence the lock.
// Parts may finish in any order; the map keeps them sorted by number for the completion request.
void MultiPartUpload::record_part(int seq, const std::string& etag) {
    std::lock_guard<std::mutex> lock(parts_mutex_);
    parts_[seq] = etag;
}

// Returns a copy made under the lock, so the caller can walk it without holding the mutex.
std::map<int, std::string> MultiPartUpload::parts() const {
    std::lock_guard<std::mutex> lock(parts_mutex_);
    return parts_;
}

// Only logs: the upload stays open on the service, and the callers rethrow the error afterwards.
// abort_the_upload changes nothing but the wording of the message.
void MultiPartUpload::log_part_failure(int seq, bool abort_the_upload) const {
    if (source_.stream && started_here_) {
        // Nothing to resume from: the caller aborts the upload.
        log::error(sformat("\nUpload of '%s' part %d failed.", log_safe(source_.name).c_str(), seq));
        return;
    }
    const std::string& prog = s3_.invoked_as;
    log::error(sformat(
        "\nUpload of '%s' part %d failed. Use\n  %s abortmp %s %s\n%s, or\n  %s --upload-id %s put ...\nto "
        "continue the upload.",
        log_safe(source_.name).c_str(), seq, prog.c_str(), log_safe(dst_uri_.uri()).c_str(),
        log_safe(upload_id_).c_str(), abort_the_upload ? "to abort the upload" : "to abort", prog.c_str(),
        log_safe(upload_id_).c_str()));
}

// Sends the parts one after the other, numbered from 1, in one of three ways: a stream is read
// piece by piece until it ends, remote copies and very large chunks are addressed by offset, and
// other files come through a PartFeed. The first failure is logged with its part number and
// rethrown, so later parts are not tried.
void MultiPartUpload::upload_all_parts(const std::string& extra_label) {
    if (upload_id_.empty())
        throw ParameterError("Attempting to use a multipart upload that has not been initiated.");
    if (s3_.config.put_continue) remote_parts_ = get_parts_information(dst_uri_, upload_id_);

    if (source_.stream && !source_.file) {
        log::debug(sformat("MultiPart: Uploading from %s", log_safe(source_.name).c_str()));
        for (int seq = 1;; ++seq) {
            try {
                std::string data = read_part(*source_.stream, chunk_size_);
                // The end shows only as an empty read. A stream of exactly two chunks is therefore
                // read a third time before the loop stops.
                if (data.empty()) break;
                // Counted as soon as it is read, so the total includes a part that is then skipped
                // or fails.
                stream_bytes_ += static_cast<int64_t>(data.size());
                const std::string label =
                    part_label(seq, "-", static_cast<int64_t>(data.size()), extra_label);
                BytesSource body(data);
                // The offset is 0 because the body already holds the part's bytes; upload_part
                // uses the offset only when it has to cut a slice from the file itself.
                upload_part(seq, 0, static_cast<int64_t>(data.size()), labels_for(label), &body,
                            remote_part(seq));
            } catch (...) {
                log_part_failure(seq, false);
                throw;
            }
        }
        return;
    }

    // Division rounded up, so that a remainder gets a part of its own: 40 bytes in chunks of 15
    // give (40 + 14) / 15 = 3 parts, of 15, 15 and 10 bytes.
    const int64_t nr_parts = (src_size_ + chunk_size_ - 1) / chunk_size_;
    log::debug(sformat("MultiPart: Uploading %s in %lld parts", log_safe(source_.name).c_str(),
                       (long long)nr_parts));
    int seq = 1;
    // A remote copy has no local bytes to read ahead, and a chunk above kMaxHeldBody is too large
    // to hold in memory, so it is sent from a slice of the file instead.
    if (source_.remote || chunk_size_ > static_cast<int64_t>(kMaxHeldBody)) {
        for (int64_t offset = 0; offset < src_size_; offset += chunk_size_, ++seq) {
            // The last part takes what is left: with 40 bytes and chunks of 15, offset 30 gives
            // min(15, 10) = 10.
            const int64_t size = std::min(chunk_size_, src_size_ - offset);
            const std::string label = part_label(seq, std::to_string(nr_parts), size, extra_label);
            try {
                if (source_.remote) {
                    copy_part(seq, offset, size, labels_for(label));
                } else {
                    upload_part(seq, offset, size, labels_for(label), nullptr, remote_part(seq));
                }
            } catch (...) {
                log_part_failure(seq, true);
                throw;
            }
        }
    } else {
        // The next part is read and digested while this one is on the wire: two parts in memory.
        PartFeed feed(*source_.file, chunk_size_, 1);
        for (;; ++seq) {
            try {
                auto part = feed.next();
                if (!part) break;
                const std::string label = part_label(seq, std::to_string(nr_parts), part->size, extra_label);
                // The body only views the bytes that part owns, so part must live until
                // upload_part returns. The digests are moved in, which saves hashing the data
                // again for the comparison with a stored part.
                DigestedBytes body(std::string_view(part->data.get(), static_cast<size_t>(part->size)),
                                   std::move(part->md5_hex), std::move(part->sha));
                upload_part(seq, part->offset, part->size, labels_for(label), &body, remote_part(seq));
            } catch (...) {
                log_part_failure(seq, true);
                throw;
            }
        }
    }
    // Either loop leaves seq one past the last part, so seq - 1 is the count, including parts that
    // were skipped because the service had them.
    log::debug(sformat("MultiPart: Upload finished: %d parts", seq - 1));
}

// The calling thread reads the parts and reports on them, while the pool's workers send them. A
// part's failure reaches the caller through report, which rethrows it on the calling thread.
void MultiPartUpload::upload_all_parts_concurrently(const std::string& extra_label, int workers) {
    if (upload_id_.empty())
        throw ParameterError("Attempting to use a multipart upload that has not been initiated.");
    if (source_.remote) throw ParameterError("Remote copies are sent one part after the other");
    if (s3_.config.put_continue) remote_parts_ = get_parts_information(dst_uri_, upload_id_);
    const int64_t nr_parts = (src_size_ + chunk_size_ - 1) / chunk_size_;
    const std::string total = std::to_string(nr_parts);

    // Indexed by completion id: one record is pushed right before each submit, so record 0 belongs
    // to part 1. A submit without its record, or in another order, would put the wrong names on
    // the progress lines. Only the calling thread touches it, so it needs no lock.
    std::vector<PartLine> records;
    auto write_line = [this](const std::string& line) {
        if (s3_.line_writer) {
            s3_.line_writer(line);
        } else {
            std::fputs((line + "\n").c_str(), stdout);
            std::fflush(stdout);
        }
    };
    auto report = [&](const ThreadPool::Completion& c) {
        if (c.error) {
            log::debug(sformat("fail to upload %s", log_safe(records[c.id].seq_label).c_str()));
            // The user needs the upload id to resume, whichever worker failed.
            log_part_failure(static_cast<int>(c.id) + 1, false);
            std::rethrow_exception(c.error);
        }
        const auto& rec = records[c.id];
        write_line("upload:" + rec.source + "->" + rec.destination + " " + rec.seq_label);
    };

    // While every worker sends one part, the next one is read (and, from a file, digested) ahead:
    // workers + 1 parts in memory.
    const size_t nr_workers = static_cast<size_t>(std::max(workers, 1));
    ThreadPool pool(nr_workers, nr_workers);
    std::optional<PartFeed> feed;
    if (source_.file) feed.emplace(*source_.file, chunk_size_, 1);
    int seq = 1;
    for (;; ++seq) {
        try {
            // Waiting comes before reading. Otherwise a fast source would pile up parts in memory
            // while the workers are still sending earlier ones.
            pool.wait_for_slot();
            // A Ctrl-C that freed worker slots must not start reading the next part.
            interrupt::check();
            // One of these two owns the part's buffer, and bytes is a view into it. The task
            // captures both pointers, so the buffer lives until the worker is done with it, even
            // though the loop has moved on.
            std::shared_ptr<std::string> data;
            std::shared_ptr<PartFeed::Part> part;
            std::string_view bytes;
            if (feed) {
                auto next = feed->next();
                if (!next) break;
                part = std::make_shared<PartFeed::Part>(std::move(*next));
                bytes = std::string_view(part->data.get(), static_cast<size_t>(part->size));
            } else {
                data = std::make_shared<std::string>(read_part(*source_.stream, chunk_size_));
                if (data->empty()) break;
                stream_bytes_ += static_cast<int64_t>(data->size());
                bytes = *data;
            }
            const std::string label = part_label(seq, total, static_cast<int64_t>(bytes.size()), extra_label);
            records.push_back({source_.name, dst_uri_.uri(), label});
            auto remote = remote_part(seq);
            // Everything is captured by value, since the loop's variables are gone or changed by
            // the time a worker runs this.
            pool.submit([this, seq, data, part, bytes, label, remote] {
                if (part) {
                    DigestedBytes body(bytes, part->md5_hex, part->sha);
                    upload_part(seq, part->offset, part->size, labels_for(label), &body, remote);
                } else {
                    BytesSource body(bytes);
                    upload_part(seq, 0, static_cast<int64_t>(bytes.size()), labels_for(label), &body, remote);
                }
            });
        } catch (...) {
            // Covers reading and submitting only. A part that failed in a worker is logged by
            // report, which runs outside this try, so it is not logged again under the number of
            // the part being read.
            log_part_failure(seq, false);
            throw;
        }
        // Report what has finished meanwhile, so a failed part stops the reading early.
        while (auto c = pool.try_next()) report(*c);
    }
    while (auto c = pool.next()) report(*c);
    log::debug(sformat("MultiPart: Upload finished: %d parts", seq - 1));
}

// Sends one part, or gives no response when the service already holds the same bytes under this
// number. Without data the part is cut from the file at offset; with data the offset is ignored.
// It may run on several workers at once, and the parts_ map they share is written through
// record_part.
std::optional<Response> MultiPartUpload::upload_part(int seq, int64_t offset, int64_t size,
                                                     const Progress::Labels& labels, BodySource* data,
                                                     const std::optional<RemotePart>& remote_status) {
    log::debug(sformat("Uploading part %i of '%s' (%lld bytes), label:%s", seq, log_safe(upload_id_).c_str(),
                       (long long)size, log_safe(labels.count("extra") ? labels.at("extra") : "").c_str()));
    // Declared at function level because data points to it until send_file returns.
    std::optional<SliceSource> slice;
    if (!data) {
        if (!source_.file) throw ParameterError("No data for part " + std::to_string(seq));
        slice.emplace(*source_.file, static_cast<uint64_t>(offset), static_cast<uint64_t>(size));
        data = &*slice;
    }
    if (remote_status) {
        const std::string dst = dst_uri_.uri();
        // The sizes are compared first because that costs nothing, while the MD5 may mean reading
        // the whole part.
        if (remote_status->size == size) {
            const size_t block = static_cast<size_t>(std::max<int64_t>(s3_.config.send_chunk, 1));
            const std::string local = md5_of(*data, block);
            // A listed ETag may come wrapped in quotes, whereas md5_of gives bare hex digits;
            // unstripped, equal parts would look different and be sent again.
            const std::string remote = erase_quotes(remote_status->etag);
            if (remote == local) {
                log::warning(sformat("MultiPart: size and md5sum match for %s part %d, skipping.",
                                     log_safe(dst).c_str(), seq));
                // A skipped part must be recorded too, since the completion request lists only
                // what is in parts_ and the object would otherwise lack these bytes.
                record_part(seq, remote_status->etag);
                return std::nullopt;
            }
            log::warning(sformat("MultiPart: checksum (%s vs %s) does not match for %s part %d, reuploading.",
                                 log_safe(remote).c_str(), local.c_str(), log_safe(dst).c_str(), seq));
        } else {
            log::warning(sformat("MultiPart: size (%lld vs %lld) does not match for %s part %d, reuploading.",
                                 (long long)remote_status->size, (long long)size, log_safe(dst).c_str(),
                                 seq));
        }
    }
    SortedDict<std::string> headers(true);
    headers["content-length"] = std::to_string(size);
    QueryParams params{{"partNumber", std::to_string(seq)}, {"uploadId", upload_id_}};
    S3Request request = s3_.create_request(Op::ObjectPut, RequestAddress::of(dst_uri_), headers, {}, params);
    Response response = s3_.send_file(request, *data, source_.name, labels);
    record_part(seq, erase_quotes(response.header("etag")));
    return response;
}

// The service reads the source object itself, so the request has no body, only headers that name
// the object and the byte range. Stored parts are not looked up here: a continued copy sends every
// part again.
Response MultiPartUpload::copy_part(int seq, int64_t offset, int64_t size, const Progress::Labels& labels) {
    log::debug(
        sformat("Copying part %i of '%s' (%lld bytes)", seq, log_safe(upload_id_).c_str(), (long long)size));
    SortedDict<std::string> headers(true);
    headers["x-amz-copy-source"] =
        s3_quote("/" + source_.remote->bucket() + "/" + source_.remote->object(), false);
    // The range includes its last byte, hence the - 1: offset 15 with size 15 gives bytes=15-29,
    // and the next part starts at 30.
    headers["x-amz-copy-source-range"] =
        sformat("bytes=%lld-%lld", (long long)offset, (long long)(offset + size - 1));
    QueryParams params{{"partNumber", std::to_string(seq)}, {"uploadId", upload_id_}};
    S3Request request = s3_.create_request(Op::ObjectPut, RequestAddress::of(dst_uri_), headers, {}, params);
    Progress::Labels l = labels;
    l["action"] = "remote copy";
    Response response = s3_.send_request_with_progress(request, l, size);
    // The ETag of a copied part comes in the XML of the answer, unlike an uploaded part's, which
    // is in the etag header.
    record_part(seq, getTextFromXml(response.data, ".//ETag").value_or(""));
    return response;
}

// Asks the service to join the recorded parts into the object. It must run after all parts are
// done, as it lists what parts_ holds at that moment. The map yields ascending part numbers, the
// order S3 demands, whatever order the workers finished in.
Response MultiPartUpload::complete_multipart_upload() {
    log::debug(sformat("MultiPart: Completing upload: %s", log_safe(upload_id_).c_str()));
    std::string body = "<CompleteMultipartUpload>";
    for (const auto& [seq, etag] : parts())
        body += sformat("<Part><PartNumber>%i</PartNumber><ETag>%s</ETag></Part>", seq, etag.c_str());
    body += "</CompleteMultipartUpload>";
    SortedDict<std::string> headers(true);
    headers["content-length"] = std::to_string(body.size());
    S3Request request = s3_.create_request(Op::ObjectPost, RequestAddress::of(dst_uri_), headers, body,
                                           QueryParams{{"uploadId", upload_id_}});
    return s3_.send_request(request);
}

}  // namespace tev
