// Single-request uploads: content types, the multipart decision, the resume skip check, and what an upload
// adds to the send loop: its digests, the expect-continue wait, the throttled body and the ETag check.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "client/multipart.hpp"
#include "client/operation.hpp"
#include "client/tevra.hpp"
#include "client/upload.hpp"
#include "common/attrs.hpp"
#include "common/epoch.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/net_errors.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "common/utils.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"
#include "signing/digest.hpp"
#include "transport/http_connection.hpp"
#include "transport/socket.hpp"

namespace tev {

// An offset at or past the end gives 0, which readers take as the end; that early return also
// keeps the unsigned subtraction below from wrapping. With 10 bytes held, a read of 4 at offset 8
// copies 2.
size_t BytesSource::read_at(uint64_t offset, char* buf, size_t n) {
    if (offset >= bytes_.size()) return 0;
    n = std::min<size_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, n);
    return n;
}

// Offsets count from the start of the slice, and the length is cut so that a read never runs into
// the bytes behind it. For a slice of 50 bytes at 100, a read of 20 at offset 40 becomes a read of
// 10 at 140 of the whole source.
size_t SliceSource::read_at(uint64_t offset, char* buf, size_t n) {
    if (offset >= length_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, length_ - offset));
    return whole_.read_at(offset_ + offset, buf, n);
}

// Keeps reading until n bytes are there or the input ends, because a pipe may hand over less than
// asked for. A count below n therefore means the end of the input, and 0 means nothing was left.
size_t FdStream::read(char* buf, size_t n) {
    size_t have = 0;
    while (have < n) {
        ssize_t got = ::read(fd_, buf + have, n - have);
        if (got < 0) {
            // A signal that cut the read short is no read error: after the interrupt check the
            // read goes on behind the bytes already in the buffer.
            if (errno == EINTR) {
                interrupt::check();
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    return have;
}

namespace {

using MimeTable = std::map<std::string, std::string>;  // lower-case extension without dot -> type

MimeTable builtin_mime_table() {
    return {{"txt", "text/plain"},        {"html", "text/html"},        {"htm", "text/html"},
            {"css", "text/css"},          {"csv", "text/csv"},          {"js", "application/javascript"},
            {"json", "application/json"}, {"xml", "application/xml"},   {"pdf", "application/pdf"},
            {"zip", "application/zip"},   {"tar", "application/x-tar"}, {"png", "image/png"},
            {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
            {"svg", "image/svg+xml"},     {"webp", "image/webp"},       {"ico", "image/vnd.microsoft.icon"},
            {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},         {"wasm", "application/wasm"}};
}

// "type ext ext ..." lines; '#' starts a comment. The first type listed for an extension wins.
MimeTable read_mime_table(const std::string& path) {
    std::ifstream in(path);
    // Only a table that cannot be opened falls back to the built-in types; one that opens but
    // lists nothing gives an empty table, and then no extension is known.
    if (!in) return builtin_mime_table();
    MimeTable table;
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#', find gives npos and substr keeps the whole line. Blank and comment-only
        // lines then yield no type word and are skipped.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string type, ext;
        if (!(words >> type)) continue;
        while (words >> ext) table.emplace(to_lower(ext), type);
    }
    return table;
}

const MimeTable& system_mime_table() {
    // Read once, at the first call, and shared from then on; the language makes this
    // initialization safe between threads. Later edits of the file are not seen by a running
    // process.
    static const MimeTable table = read_mime_table("/etc/mime.types");
    return table;
}

// The text after the last dot, lower-cased, provided the dot belongs to the last path component:
// "x/Notes.TXT" gives "txt", while "conf.d/readme" gives an empty string because its dot lies
// before the slash. A name ending in a dot gives an empty string as well.
std::string lower_extension(const std::string& name) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return to_lower(name.substr(dot + 1));
}

// Bytes of one attempt's body: the MD5 (for the ETag check) and SHA-256 (the payload hash) from one
// read, and the bytes themselves when they are small enough to keep, so they are read only once.
struct PreparedBody {
    std::string md5_hex;
    // Kept as a digest object rather than as text, since begin() hands it to the request that is
    // signed for this attempt.
    Digest sha{DigestKind::SHA256};
    std::unique_ptr<char[]> held;  // read from a file and kept
    // A view that owns nothing: it is valid only while `held` or the caller's source lives and
    // stays unchanged.
    std::string_view bytes;        // what is sent from memory (held or the caller's buffer)
    bool from_memory = false;      // otherwise read again from the source while sending
};

// Reads of the local source: a shorter source cannot be sent correctly, and a failing disk is the
// file's problem, not the service's.
size_t read_source(BodySource& src, uint64_t offset, char* buf, size_t n) {
    // May return fewer bytes than asked for, so callers must advance by the result. An
    // InvalidFileError from the source is treated like a read of zero bytes, and zero bytes where
    // some were wanted means the source ended before the promised size.
    size_t got;
    try {
        got = src.read_at(offset, buf, n);
    } catch (const InvalidFileError&) {
        got = 0;
    } catch (const std::system_error& e) {
        throw InvalidFileError(e.code().message());
    }
    if (got == 0 && n > 0) throw_short_source();
    return got;
}

// The returned function refers to the source without owning it, so it must not be kept longer than
// the source.
ReadAt local_reads(BodySource& src) {
    return [&src](uint64_t offset, char* buf, size_t n) { return read_source(src, offset, buf, n); };
}

// Fills in the digests and decides where send_body takes the bytes from. Sources already in memory
// are used in place, files up to kMaxHeldBody are read once and kept, and larger ones are only
// digested here. The ready-made digests come first so that such bytes are not hashed again; they
// count only if the sizes are equal, as they cover exactly those bytes.
void prepare_body(BodySource& src, uint64_t size, size_t block, PreparedBody& body) {
    if (auto* digested = dynamic_cast<DigestedBytes*>(&src); digested && digested->size() == size) {
        body.bytes = digested->bytes();
        body.md5_hex = digested->md5_hex();
        body.sha = digested->sha();
        body.from_memory = true;
        return;
    }
    Digest md5(DigestKind::MD5);
    // The source may hold more than the request announces; only the first `size` bytes are
    // digested and sent, so digests, content-length and body agree.
    if (auto* mem = dynamic_cast<BytesSource*>(&src); mem && mem->size() >= size) {
        body.bytes = mem->bytes().substr(0, size);
        md5.update(body.bytes);
        body.sha.update(body.bytes);
        body.from_memory = true;
    } else if (size <= kMaxHeldBody) {
        // Not zero-filled: every byte is read into it before use.
        body.held.reset(new char[size]);
        digest_reads(local_reads(src), size, block, {&md5, &body.sha}, body.held.get());
        body.bytes = std::string_view(body.held.get(), size);
        body.from_memory = true;
    } else {
        // Too large to keep: from_memory stays false, so send_body reads the source a second time,
        // block by block.
        digest_reads(local_reads(src), size, block, {&md5, &body.sha});
    }
    body.md5_hex = md5.hexdigest();
}

// A speed of -1 marks a transfer with no measurable duration and avoids a division by zero.
void set_transfer_figures(Response& r, int64_t size, double elapsed) {
    r.size = size;
    r.elapsed = elapsed;
    r.speed = elapsed > 0 ? static_cast<double>(size) / elapsed : -1.0;
}

// Resets and broken pipes: the service may have answered and closed while the body was still going out.
bool may_have_answered(const std::exception& e) {
    // After a timeout the other side has been silent, so waiting for its answer once more would
    // only add delay. Timeouts reported as ETIMEDOUT are ruled out below for the same reason.
    if (dynamic_cast<const SocketTimeout*>(&e)) return false;
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
        int err = se->code().value();
        return err != 0 && err != ETIMEDOUT;
    }
    return false;
}

// At least 1: a block of 0 would keep the loop in send_body from ever advancing, and a negative
// setting would turn into a huge size in the cast.
size_t block_size(const Config& cfg) {
    return static_cast<size_t>(std::max<int64_t>(cfg.send_chunk, 1));
}

// A missing or non-numeric header counts as 0, which makes the upload send an empty body. That is
// why callers must set content-length before send_file.
int64_t content_length_of(const S3Request& request) {
    const std::string* v = request.headers.find("content-length");
    return v ? std::atoll(v->c_str()) : 0;
}

}  // namespace

// Peels the name from the right: a short archive suffix is spelled out, a compression ending
// becomes the encoding, and what is left decides the type. "backup.tgz" becomes "backup.tar.gz",
// then gives encoding gzip and the name "backup.tar", whose "tar" is looked up in the table.
// Either half of the result may be none.
std::pair<std::optional<std::string>, std::optional<std::string>> guess_mime_type(
    const std::string& name, const std::string& table_path) {
    static const std::map<std::string, std::string> kEncodings = {
        {"gz", "gzip"}, {"z", "compress"}, {"bz2", "bzip2"}, {"xz", "xz"}, {"br", "br"}};
    static const std::map<std::string, std::string> kSuffixes = {
        {"tgz", "tar.gz"}, {"taz", "tar.gz"}, {"tz", "tar.gz"}, {"tbz2", "tar.bz2"}, {"txz", "tar.xz"}};
    std::string base = name;
    std::string ext = lower_extension(base);
    if (auto s = kSuffixes.find(ext); s != kSuffixes.end()) {
        // Cutting only the extension leaves its dot in place, so the replacement needs none of its
        // own.
        base = base.substr(0, base.size() - ext.size()) + s->second;
        ext = lower_extension(base);
    }
    std::optional<std::string> encoding;
    if (auto e = kEncodings.find(ext); e != kEncodings.end()) {
        encoding = e->second;
        // The extra 1 removes the dot too, so that the next extension can be found.
        base.resize(base.size() - ext.size() - 1);
        ext = lower_extension(base);
    }
    std::optional<MimeTable> own;
    // A table at another path is read anew on each call; the standard one comes from the shared
    // copy.
    if (table_path != "/etc/mime.types") own = read_mime_table(table_path);
    const MimeTable& table = own ? *own : system_mime_table();
    std::optional<std::string> type;
    if (!ext.empty()) {
        if (auto t = table.find(ext); t != table.end()) type = t->second;
    }
    return {type, encoding};
}

// Tells whether the type should get a charset, going by the extension list in the settings. A type
// that already names a charset is left alone, and an empty list matches nothing.
bool Tevra::add_encoding(const std::string& filename, const std::string& content_type) const {
    if (content_type.find("charset=") != std::string::npos) return false;
    if (config.add_encoding_exts.empty()) return false;
    // At most three pieces from the right: the next-to-last one decides (notes.html.bak: "html").
    std::vector<std::string> pieces;
    std::string rest = filename;
    for (int i = 0; i < 2; ++i) {
        size_t dot = rest.rfind('.');
        if (dot == std::string::npos) break;
        pieces.insert(pieces.begin(), rest.substr(dot + 1));
        rest.resize(dot);
    }
    pieces.insert(pieces.begin(), rest);
    // Without a dot there is a single piece and no extension to look up. With one dot, as in
    // "page.html", the pieces are "page" and "html", so the element at index 1 is the ordinary
    // extension. The comparison below is exact, including case.
    if (pieces.size() < 2) return false;
    const std::string& ext = pieces[1];
    for (const auto& wanted : split(config.add_encoding_exts, ',')) {
        if (wanted == ext) return true;
    }
    return false;
}

std::string Tevra::_guess_content_type(const std::string& filename) const {
    std::string content_type = config.default_mime_type;
    std::optional<std::string> charset;
    if (config.guess_mime_type) {
        std::string name = filename;
        if (config.follow_symlinks) {
            // When links are followed, the name of the file they lead to decides the type, since a
            // link may carry another extension or none. If the path cannot be resolved, the name
            // as given is used.
            char resolved[PATH_MAX];
            if (::realpath(filename.c_str(), resolved)) name = resolved;
        }
        auto [type, encoding] = guess_mime_type(name);
        if (type && !type->empty()) content_type = *type;
        charset = encoding;
    }
    if (!charset) charset = to_upper(config.encoding);
    if (add_encoding(filename, content_type)) content_type += "; charset=" + *charset;
    return content_type.empty() ? config.default_mime_type : content_type;
}

// Standard input has no name to guess from, so the type must come from the settings: the explicit
// one first, then the default. With neither set, the upload is refused instead of being stored
// without a type.
std::string Tevra::stdin_content_type() const {
    std::string type = !config.mime_type.empty() ? config.mime_type : config.default_mime_type;
    if (type.empty())
        throw ParameterError(
            "You must specify --mime-type or --default-mime-type for files uploaded from stdin.");
    return type + "; charset=" + to_upper(config.encoding);
}

// The order decides: "-" is handled before everything else, and a directory marker keeps its fixed
// type even when a MIME type is set. Guessing from the name is the last resort.
std::string Tevra::content_type(const std::string& filename, bool is_dir) const {
    if (filename == "-") return stdin_content_type();
    if (is_dir) return "application/x-directory";
    if (!config.mime_type.empty()) return config.mime_type;
    return _guess_content_type(filename);
}

namespace {

// The local side of a put: standard input, a directory (sent as an empty object) or a regular file.
struct PutSource {
    bool from_stdin = false;
    bool is_dir = false;
    // Stays 0 for standard input, whose length is unknown, and for a directory. object_put
    // therefore tests from_stdin as well and does not rely on the size alone.
    int64_t size = 0;
    // Set for a regular file only; a put without it sends either the stream or an empty body.
    std::optional<FileSource> file;
};

void open_put_source(const std::string& filename, const std::optional<ListedFile>& listed, PutSource& src) {
    src.from_stdin = filename == "-";
    if (src.from_stdin) return;
    // A name from a listing is opened together with what the listing saw, so that another file put
    // in its place is not sent. System errors on this path are turned into InvalidFileError by
    // object_put.
    if (listed) {
        src.file.emplace(filename, *listed);
        src.size = static_cast<int64_t>(src.file->size());
        return;
    }
    struct stat st;
    // stat follows symbolic links, so a link to a directory is treated as a directory and a link
    // to a file as that file. Pipes, devices and sockets are refused below.
    if (::stat(filename.c_str(), &st) != 0) throw InvalidFileError(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
        src.is_dir = true;
    } else if (!S_ISREG(st.st_mode)) {
        throw InvalidFileError("Not a regular file");
    } else {
        try {
            src.file.emplace(filename);
        } catch (const std::system_error& e) {
            throw InvalidFileError(e.code().message());
        }
        src.size = static_cast<int64_t>(src.file->size());
    }
}

// The caller's headers, then encryption, content type, canned ACL and storage class.
SortedDict<std::string> put_headers(const Tevra& s3, const std::string& filename, bool is_dir,
                                    const SortedDict<std::string>& extra_headers) {
    SortedDict<std::string> headers(true);
    // The caller's headers go in first; the settings written after them win where both give the
    // same name.
    for (const auto& name : extra_headers.insertion_order()) headers[name] = extra_headers.at(name);
    if (s3.config.server_side_encryption) headers["x-amz-server-side-encryption"] = "AES256";
    // Written after the AES256 value on purpose: a configured key replaces it, since the header
    // can name one kind of encryption only.
    if (!s3.config.kms_key.empty()) {
        headers["x-amz-server-side-encryption"] = "aws:kms";
        headers["x-amz-server-side-encryption-aws-kms-key-id"] = s3.config.kms_key;
    }
    headers["content-type"] = s3.content_type(filename, is_dir);
    s3.set_canned_acl_header(headers);
    headers["x-amz-storage-class"] = s3.storage_class();
    return headers;
}

// --continue: true when the object already there has the local size and MD5, so nothing is sent.
bool already_uploaded(Tevra& s3, const S3UriS3& target, PutSource& src) {
    std::optional<Response> remote;
    try {
        remote = s3.object_info(target);
    } catch (const Interrupted&) {
        // Must stand before the general handler, which would otherwise swallow the interruption
        // and let the upload carry on.
        throw;
    } catch (const std::exception&) {
        // Anything but an answer means there is nothing to compare with.
    }
    if (!remote) return false;
    // An answer without a length counts as -1, which no local size equals, so the file is sent
    // again. Sizes are compared first because the MD5 below needs a read of the whole file.
    const int64_t remote_size = std::atoll(remote->header("content-length", "-1").c_str());
    if (remote_size != src.size) {
        log::warning(sformat("MultiPart: size (%lld vs %lld) does not match for %s, reuploading.",
                             (long long)remote_size, (long long)src.size, log_safe(target.uri()).c_str()));
        return false;
    }
    // The MD5 of no bytes stands for a directory, which is stored as an empty object and has no
    // file to read.
    std::string local_md5 = md5_hex("");
    if (src.file) {
        Digest md5(DigestKind::MD5);
        digest_reads(local_reads(*src.file), src.file->size(), block_size(s3.config), {&md5});
        local_md5 = md5.hexdigest();
    }
    // The ETag of an object stored in parts is not a plain MD5, so it does not match here and the
    // file is sent again.
    const std::string remote_md5 = erase_quotes(remote->header("etag"));
    if (remote_md5 == local_md5) {
        log::warning(sformat("Put: size and md5sum match for %s, skipping.", log_safe(target.uri()).c_str()));
        return true;
    }
    log::warning(sformat("MultiPart: checksum (%s vs %s) does not match for %s, reuploading.",
                         log_safe(remote_md5).c_str(), local_md5.c_str(), log_safe(target.uri()).c_str()));
    return false;
}

}  // namespace

// Opens the source, builds the headers and then chooses the route: standard input and files above
// the chunk size go to send_file_multipart, all else goes out as one request through send_file.
// The source is checked before anything is sent, so an unusable file costs no request.
std::optional<Response> Tevra::object_put(const std::string& filename, const S3Uri& uri,
                                          const SortedDict<std::string>& extra_headers,
                                          const std::string& extra_label,
                                          const std::optional<ListedFile>& listed) {
    if (uri.type() != "s3")
        throw std::invalid_argument(sformat("Expected URI type 's3', got '%s'", uri.uri().c_str()));
    const S3UriS3& target = uri.as<S3UriS3>();

    PutSource src;
    try {
        open_put_source(filename, listed, src);
    } catch (const std::system_error& e) {
        throw InvalidFileError(e.code().message());
    }
    SortedDict<std::string> headers = put_headers(*this, filename, src.is_dir, extra_headers);

    if (src.from_stdin && !config.enable_multipart)
        throw ParameterError("Multi-part upload is required to upload from stdin");
    // Chunk size in bytes. With 15 MB it is 15728640: a file of exactly that size still goes in
    // one request, one byte more makes it multipart.
    const int64_t chunk = config.multipart_chunk_size_mb * SIZE_1MB;
    if (config.enable_multipart && (src.size > chunk || src.from_stdin)) {
        // With 15 MB chunks and a maximum of 10000, the largest file accepted is 157286400000
        // bytes. Standard input passes with its size of 0, as its length cannot be known here.
        if (src.size > config.multipart_max_chunks * chunk)
            throw ParameterError(
                sformat("Chunk size %d MB results in more than %d chunks. Please increase "
                        "--multipart-chunk-size-mb",
                        (int)config.multipart_chunk_size_mb, (int)config.multipart_max_chunks));
        if (src.from_stdin) {
            FdStream in(STDIN_FILENO);
            MultipartSource source{"<stdin>", nullptr, &in, nullptr};
            return send_file_multipart(source, headers, target, src.size, extra_label);
        }
        // The source only borrows the file held by `src`, which lives until the call returns.
        MultipartSource source{filename, &*src.file, nullptr, nullptr};
        return send_file_multipart(source, headers, target, src.size, extra_label);
    }

    // Reached by single-request uploads only; the multipart route has returned by now and resumes
    // through its own upload state.
    if (config.put_continue && already_uploaded(*this, target, src)) return std::nullopt;

    // send_file has no size parameter and takes the length of the body from this header.
    headers["content-length"] = std::to_string(src.size);
    S3Request request = create_request(Op::ObjectPut, RequestAddress::of(target), headers);
    Progress::Labels labels{{"source", filename}, {"destination", target.uri()}, {"extra", extra_label}};
    // A directory has no file, so an empty source stands in for it. Standard input cannot get
    // here: it has either gone multipart or been refused.
    BytesSource empty{std::string_view()};
    BodySource& body = src.file ? static_cast<BodySource&>(*src.file) : empty;
    return send_file(request, body, filename, labels);
}

namespace {

// An upload as the send loop drives it: the body read and digested once per attempt, the optional
// expect-continue wait, the body in pieces at the throttled pace, and the ETag check.
class Upload : public Operation {
  public:
    // Stream, name and labels are kept by reference and must outlive the send loop. The size is
    // read from content-length once and is the same for each attempt.
    Upload(Tevra& s3, S3Request& request, BodySource& stream, const std::string& stream_name,
           const Progress::Labels& labels)
        : Operation(request),
          s3_(s3),
          cfg_(s3.config),
          stream_(stream),
          stream_name_(stream_name),
          labels_(labels),
          size_(content_length_of(request)),
          attempt_(request) {}

    void begin() override;
    S3Request& outgoing() override { return attempt_; }
    HttpResponse& send(Exchange& x) override;
    void answered(Response& response) override;
    void failed() override {
        if (meter_) meter_->done("failed");
        meter_.reset();
    }
    Failure failure(const std::exception_ptr& e) override;
    Failure refused(const S3Error& err) override;
    std::optional<Failure> own_status(const Response& response) override;
    std::optional<Failure> check(Response& response) override;

  protected:
    // The last failure goes with it: the line that ends the file must say what went wrong.
    std::exception_ptr exhausted(const std::string& why) const override {
        return std::make_exception_ptr(
            S3UploadError("Upload failed for: " + request.resource.uri + " (" + why + ")"));
    }

  private:
    // How far the attempt has come. failure() uses it to tell a local error while preparing the
    // body from a connection error before the body and from one while the body was going out.
    enum class Phase { Prepare, Head, Body };
    std::string giving_up() const {
        return sformat("Too many failures. Giving up on '%s'", log_safe(stream_name_).c_str());
    }
    void send_body(HttpConnection& c);

    Tevra& s3_;
    const Config& cfg_;
    BodySource& stream_;
    const std::string& stream_name_;
    const Progress::Labels& labels_;
    const int64_t size_;
    // A copy, so that the expect header and the body digest of one attempt do not stick to the
    // request the next attempt starts from.
    S3Request attempt_;               // the request as this attempt signs it
    // A value overrides the setting for the next attempt: false after a 417, or the choice of the
    // attempt whose body transfer failed.
    std::optional<bool> use_expect_;  // none: the setting
    bool expect_ = false;
    Phase phase_ = Phase::Prepare;
    PreparedBody body_;
    std::unique_ptr<Progress> meter_;
    std::chrono::steady_clock::time_point started_;
};

// Prepares one attempt from scratch: meter, digests and a fresh copy of the request. Phase::Head
// is set last, so whatever is thrown before that counts as a local problem and is not retried.
void Upload::begin() {
    phase_ = Phase::Prepare;
    const bool parallel = cfg_.concurrent_threads > 1 || cfg_.multipart_concurrent_threads > 1;
    // Meters of parallel transfers would overwrite each other's line.
    meter_.reset();
    if (s3_.run.progress_meter && !parallel) {
        Progress::Labels labels = labels_;
        labels["action"] = "upload";
        meter_ = make_progress("ProgressCR", labels, size_);
    } else {
        log::info(sformat("Sending file '%s', please wait...", log_safe(stream_name_).c_str()));
    }
    // The clock starts before the digests are computed, so the elapsed time and speed reported
    // include that reading.
    started_ = std::chrono::steady_clock::now();
    body_ = PreparedBody{};
    prepare_body(stream_, static_cast<uint64_t>(size_), block_size(cfg_), body_);

    expect_ = use_expect_.value_or(cfg_.use_http_expect);
    // The flag belongs to the client, so one upload that found the wait useless switches it off
    // for the others too. An empty body has nothing to hold back.
    if (s3_.expect_continue_not_supported || size_ == 0) expect_ = false;
    attempt_ = request;
    attempt_.body_source = nullptr;
    attempt_.body_digest = body_.sha;
    if (expect_) {
        attempt_.headers["expect"] = "100-continue";
    } else {
        // Removes the header even if the caller supplied it; otherwise the service could wait for
        // an exchange that send() does not carry out.
        attempt_.headers.erase("expect");
    }
    phase_ = Phase::Head;
}

// Sends the head, waits for the go-ahead if asked to, then sends the body and fetches the answer.
// An error answer is returned like any other and judged by the send loop.
HttpResponse& Upload::send(Exchange& x) {
    x.send_head();
    phase_ = Phase::Body;
    HttpConnection& c = x.connection();
    try {
        if (expect_) {
            if (c.wait_readable(Tevra::EXPECT_CONTINUE_TIMEOUT)) {
                HttpResponse& r = c.getresponse();
                if (r.status != 100) {
                    // Refused before the body: the body is not sent and the connection not reused.
                    x.forbid_reuse();
                    return r;
                }
                // A 100 is only an interim answer. It is read off and the connection is set back
                // to the state after a sent request, so that the final answer can be fetched once
                // the body is out.
                r.read_all();
                c.set_state(HttpConnection::State::RequestSent);
            } else {
                // Silence is not a refusal: the body is sent anyway, and later attempts of this
                // client skip the wait.
                log::warning(sformat(
                    "HTTP Expect Continue feature disabled because of no reply of the server in %.2fs.",
                    static_cast<double>(Tevra::EXPECT_CONTINUE_TIMEOUT)));
                s3_.expect_continue_not_supported = true;
            }
        }
        send_body(c);
        return c.getresponse();
    } catch (const std::exception& e) {
        // Local files, settings and interrupts are no connection failure: they leave at once.
        if (retries <= 0 || !may_have_answered(e)) throw;
        // A service that refuses an upload may answer and close while the body is still going out,
        // which shows up here as a reset or a broken pipe. Its answer says more than the socket
        // error, so it is fetched and returned if it can be had; the connection is not used again.
        try {
            HttpResponse& r = c.getresponse();
            x.forbid_reuse();
            return r;
        } catch (const Interrupted&) {
            throw;
        } catch (const std::exception&) {
            log::error(
                "Cannot retrieve any response status before encountering an EPIPE or ECONNRESET exception");
        }
        // Rethrows the original send error, not the one met while looking for an answer; that
        // inner handler has ended by now.
        throw;
    }
}

void Upload::send_body(HttpConnection& c) {
    const size_t block = block_size(cfg_);
    std::string buf;
    // The buffer is needed only when the source is read again; bytes in memory are sent straight
    // from their view.
    if (!body_.from_memory) buf.resize(block);
    for (int64_t pos = 0; pos < size_;) {
        const auto piece_start = std::chrono::steady_clock::now();
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block), size_ - pos));
        std::string_view piece;
        if (body_.from_memory) {
            piece = body_.bytes.substr(static_cast<size_t>(pos), n);
        } else {
            // The read may come back short, so n takes the real count, and the position, the meter
            // and the rate limit all go by it.
            n = read_source(stream_, static_cast<uint64_t>(pos), buf.data(), n);
            piece = std::string_view(buf.data(), n);
        }
        c.wrapper_send_body(HttpBody(piece));
        if (meter_) meter_->update(-1, static_cast<int64_t>(n));
        pos += static_cast<int64_t>(n);
        // The longer of two pauses is used: the throttle, or the time the piece still owes to the
        // rate limit. A piece of 65536 bytes at a limit of 32768 per second is due after 2 s; if
        // it went out in 0.5 s, 1.5 s remain. throttle_max caps either pause.
        double pause = throttle;
        if (cfg_.limitrate > 0)
            pause = std::max(pause, static_cast<double>(n) / static_cast<double>(cfg_.limitrate) -
                                        seconds_since(piece_start));
        if (pause > 0) interrupt::sleep_for(std::min(pause, static_cast<double>(cfg_.throttle_max)));
    }
}

void Upload::answered(Response& response) {
    set_transfer_figures(response, size_, seconds_since(started_));
    if (meter_) {
        meter_->update(size_);
        meter_->done("done");
    }
    // With the meter gone, a later failed() does not end its line a second time.
    meter_.reset();
}

// Sorts errors into those that end the upload and those worth another attempt. Errors from
// preparation, settings, the local file and interruptions are thrown on, because repeating the
// request would not cure them; the rest become a retry.
Failure Upload::failure(const std::exception_ptr& e) {
    // Reading the local body is not the service's doing.
    if (phase_ == Phase::Prepare) std::rethrow_exception(e);
    try {
        std::rethrow_exception(e);
    } catch (const ParameterError&) {
        throw;
    } catch (const InvalidFileError&) {
        throw;
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& failed) {
        const std::string why = log_safe(failed.what());
        if (phase_ == Phase::Head) {
            // No byte of the body had gone out, so the failure says nothing about the wait and the
            // next attempt goes back to the setting.
            use_expect_.reset();
            return retry(why);
        }
        // The body was already due, so the next attempt keeps the same choice about the wait as
        // this one.
        use_expect_ = expect_;
        Failure f = retry(why);
        f.warnings = {sformat("Upload failed: %s (%s)", log_safe(request.resource.uri).c_str(), why.c_str())};
        return f;
    }
}

// Turns an error answer into a retryable failure. The answer's text is kept as an S3UploadError in
// `last`, so the reason is still known if the attempts run out.
Failure Upload::refused(const S3Error& err) {
    Failure f;
    f.warnings.push_back(sformat("Upload failed: %s (%s)", log_safe(request.resource.uri).c_str(),
                                 log_safe(err.what()).c_str()));
    if (throttle > 0) f.warnings.push_back(sformat("Retrying on lower speed (throttle=%0.2f)", throttle));
    f.last = std::make_exception_ptr(S3UploadError(err.what()));
    f.giving_up = giving_up();
    return f;
}

std::optional<Failure> Upload::own_status(const Response& response) {
    // With no attempts left, the 417 is passed on to the shared rules like any other error answer.
    if (response.status != 417 || retries <= 0) return std::nullopt;
    // The service refuses the expect-continue wait: the next attempt sends without it, at once.
    s3_.expect_continue_not_supported = true;
    use_expect_ = false;
    return Failure{{}, false, std::make_exception_ptr(S3Error(response)), {}};
}

// Compares the MD5 of the bytes prepared for this attempt with the ETag. An ETag containing '-' or
// one of an object encrypted with a KMS key is not the MD5 of the body, so such answers pass
// unchecked. An answer without an ETag counts as a mismatch and is retried.
std::optional<Failure> Upload::check(Response& response) {
    const std::string etag = erase_quotes(response.headers["etag"]);
    const bool comparable =
        etag.find('-') == std::string::npos && response.header("x-amz-server-side-encryption") != "aws:kms";
    if (!comparable || etag == body_.md5_hex) return std::nullopt;
    log::warning("MD5 Sums don't match!");
    return Failure{{sformat("Retrying upload of %s", log_safe(stream_name_).c_str())},
                   false,
                   std::make_exception_ptr(S3UploadError("MD5 sums of sent and received files don't match!")),
                   giving_up()};
}

}  // namespace

Response Tevra::send_file(S3Request& request, BodySource& stream, const std::string& stream_name,
                          const Progress::Labels& labels) {
    // The operation lives on this stack frame, and perform drives it to the end before it goes
    // away.
    Upload upload(*this, request, stream, stream_name, labels);
    return perform(upload);
}

namespace {

// Drops an upload nobody can resume; a failure to do so leaves the hint to do it by hand.
void abort_upload(Tevra& s3, const S3UriS3& uri, const std::string& upload_id) {
    // Errors are logged and not thrown: this also runs while another error is being handled, and
    // that one must reach the caller.
    try {
        s3.abort_multipart(uri, upload_id);
        log::info(
            sformat("Aborted the upload %s of %s", log_safe(upload_id).c_str(), log_safe(uri.uri()).c_str()));
    } catch (const std::exception& e) {
        log::warning(sformat("Could not abort the upload (%s). Use\n  %s abortmp %s %s\nto abort it.",
                             e.what(), s3.invoked_as.c_str(), log_safe(uri.uri()).c_str(),
                             log_safe(upload_id).c_str()));
    }
}

}  // namespace

// Creates or resumes the upload, sends the parts, then completes it. A failed upload from a file
// stays on the service so that it can be resumed; one this run started from a stream is aborted,
// as its bytes are gone.
Response Tevra::send_file_multipart(const MultipartSource& source, const SortedDict<std::string>& headers,
                                    const S3UriS3& uri, int64_t size, const std::string& extra_label) {
    const auto start = std::chrono::steady_clock::now();
    MultiPartUpload upload(*this, source, uri, headers, size);
    // A stream cannot be read again, so an upload from it that this run started can never be resumed.
    bool abort_on_failure = source.stream && upload.started_here();
    Response response;
    try {
        // Parts copied from a remote source go one after another here, whatever the thread setting
        // says.
        if (config.multipart_concurrent_threads > 1 && !source.remote) {
            upload.upload_all_parts_concurrently(extra_label,
                                                 static_cast<int>(config.multipart_concurrent_threads));
        } else {
            upload.upload_all_parts(extra_label);
        }
        if (source.stream && upload.parts().empty()) {
            // An empty stream: the service refuses a completion without parts, so send an empty object.
            if (abort_on_failure) abort_upload(*this, uri, upload.upload_id());
            // Cleared because the upload has just been dropped: if sending the empty object fails,
            // the handler below must not abort it again.
            abort_on_failure = false;
            SortedDict<std::string> put_headers(true);
            for (const auto& name : headers.insertion_order()) put_headers[name] = headers.at(name);
            put_headers["content-length"] = "0";
            S3Request request = create_request(Op::ObjectPut, RequestAddress::of(uri), put_headers);
            BytesSource empty{std::string_view()};
            return send_file(request, empty, source.name,
                             {{"source", source.name}, {"destination", uri.uri()}, {"extra", extra_label}});
        }
        // Parts read from a file that was written meanwhile would make an object that never existed.
        if (const auto* file = dynamic_cast<const FileSource*>(source.file);
            file && file->changed_since_open())
            throw InvalidFileError(sformat(
                "the file changed while it was being uploaded; the upload was not completed. Use\n  %s "
                "put --continue-put ...\nto send the changed parts and complete it, or\n  %s abortmp "
                "%s %s\nto abort it",
                invoked_as.c_str(), invoked_as.c_str(), log_safe(uri.uri()).c_str(),
                log_safe(upload.upload_id()).c_str()));
        response = upload.complete_multipart_upload();
        // The service can report a failed completion inside an answer with a success status, so
        // the root element of the body is checked too.
        if (!response.data.empty() && getRootTagName(response.data) == "Error")
            throw S3UploadError(getTextFromXml(response.data, ".//Message").value_or(""));
    } catch (...) {
        // Runs for every kind of exception, interruptions included, and then passes the original
        // one on.
        if (abort_on_failure) abort_upload(*this, uri, upload.upload_id());
        throw;
    }
    // A stream's size is known only once it has been read.
    set_transfer_figures(response, size >= 0 && !source.stream ? size : std::max(size, upload.stream_bytes()),
                         seconds_since(start));
    return response;
}

}  // namespace tev
