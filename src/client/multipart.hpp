#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "client/tevra.hpp"
#include "client/upload.hpp"
#include "common/uri.hpp"

namespace tev {

// Where the parts of a multipart upload come from: a file read at offsets (known size), a stream read
// front to back (standard input), or an existing object copied by byte ranges. Nothing is owned.
struct MultipartSource {
    std::string name;              // shown in messages: the file name or "<stdin>"
    BodySource* file = nullptr;    // the whole file
    ByteStream* stream = nullptr;  // when there is no file
    const S3UriS3* remote = nullptr;
};

// What the service lists for a part already stored.
struct RemotePart {
    std::string etag;  // as listed, quotes included
    int64_t size = 0;
};

// One multipart upload: initiated (or resumed) at construction, then parts, then completion. The engine
// never aborts: a failed part leaves the upload open for --upload-id or abortmp. (Its caller aborts an
// upload from a stream that it started: a stream cannot be read again to resume it.)
class MultiPartUpload {
  public:
    static constexpr int64_t MIN_CHUNK_SIZE_MB = 5;
    static constexpr int64_t MAX_CHUNK_SIZE_MB = 5120;

    // ParameterError for a remote source without a size; starts or finds the upload.
    MultiPartUpload(Tevra& s3, MultipartSource source, const S3UriS3& dst_uri,
                    SortedDict<std::string> headers_baseline, int64_t src_size);

    void upload_all_parts(const std::string& extra_label = "");
    // Stream and file sources; holds at most workers + 1 parts in memory.
    void upload_all_parts_concurrently(const std::string& extra_label, int workers);
    // Sends one part from data (or from the file range when data is null); none when resume found it
    // stored already.
    std::optional<Response> upload_part(int seq, int64_t offset, int64_t size, const Progress::Labels& labels,
                                        BodySource* data = nullptr,
                                        const std::optional<RemotePart>& remote_status = std::nullopt);
    Response copy_part(int seq, int64_t offset, int64_t size, const Progress::Labels& labels);
    Response complete_multipart_upload();

    // The one in-progress upload of uri, or empty; std::invalid_argument when there are several.
    std::string get_unique_upload_id(const S3UriS3& uri);
    std::map<int, RemotePart> get_parts_information(const S3UriS3& uri, const std::string& upload_id);

    const std::string& upload_id() const { return upload_id_; }
    // True when this object initiated the upload (not --upload-id, not one found by --continue-put).
    bool started_here() const { return started_here_; }
    int64_t chunk_size() const { return chunk_size_; }
    // Bytes read from a stream source (standard input) so far.
    int64_t stream_bytes() const { return stream_bytes_; }
    // Part number to ETag, as recorded so far.
    std::map<int, std::string> parts() const;

  private:
    std::string part_label(int seq, const std::string& total, int64_t size, const std::string& extra) const;
    Progress::Labels labels_for(const std::string& label) const;
    std::optional<RemotePart> remote_part(int seq) const;
    // Logs the abort/resume lines for a failed part.
    void log_part_failure(int seq, bool abort_the_upload) const;
    void record_part(int seq, const std::string& etag);

    Tevra& s3_;
    MultipartSource source_;
    S3UriS3 dst_uri_;
    SortedDict<std::string> headers_baseline_;
    int64_t src_size_;
    int64_t chunk_size_;
    int64_t stream_bytes_ = 0;
    std::string upload_id_;
    bool started_here_ = false;
    std::map<int, RemotePart> remote_parts_;
    mutable std::mutex parts_mutex_;
    std::map<int, std::string> parts_;
};

}  // namespace tev
