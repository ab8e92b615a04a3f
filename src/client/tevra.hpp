#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/listing.hpp"
#include "client/operation.hpp"
#include "client/operations.hpp"
#include "client/request.hpp"
#include "client/upload_listing.hpp"
#include "common/acl.hpp"
#include "common/progress.hpp"
#include "common/response.hpp"
#include "common/sorted_dict.hpp"
#include "config/run_settings.hpp"
#include "transport/body.hpp"

namespace tev {

class Config;
class S3Uri;
class S3UriS3;
struct MultipartSource;

// Marker header of an object uploaded encrypted: its attribute header's MD5 is the plain file's, not the
// stored body's, so a download checks the ETag instead.
inline constexpr const char* kGpgMarkerHeader = "x-amz-meta-quillon-gpgenc";

// Bucket-keyed facts learned from the service, shared by every client of the process.
class LearnedMap {
  public:
    std::optional<std::string> get(const std::string& bucket) const;
    void set(const std::string& bucket, const std::string& value);
    void clear();

  private:
    std::map<std::string, std::string> map_;
};

// Where a request goes: a storage URI, or a bucket and an object key (not both).
struct RequestAddress {
    const S3Uri* uri = nullptr;
    std::optional<std::string> bucket;
    std::optional<std::string> object;

    static RequestAddress of(const S3Uri& u) { return {&u, std::nullopt, std::nullopt}; }
    static RequestAddress of(std::optional<std::string> b, std::optional<std::string> o = std::nullopt) {
        return {nullptr, std::move(b), std::move(o)};
    }
};

// The facts the info command shows about a bucket.
struct BucketInfo {
    std::string bucket_location;
    std::optional<std::string> requester_pays;
    std::optional<std::string> versioning;
    std::optional<std::string> ownership;
    std::map<std::string, bool> public_access_block;
};

// The storage client: turns operations into signed requests and sends them with retries, redirects and
// region discovery.
class Tevra {
  public:
    static constexpr int EXPECT_CONTINUE_TIMEOUT = 2;  // seconds
    static constexpr int64_t SIZE_1MB = 1048576;
    // Largest answer body held in memory (listing pages and error documents are far smaller); a larger
    // one ends the request with BodyTooLarge.
    static constexpr size_t kMaxMemoryBody = 64 * 1024 * 1024;
    // Redirects (or other repeats) of one operation before it is given up.
    static constexpr int kMaxRepeats = 10;

    // The configuration is only read; the credentials of each attempt come from a source made of it (or
    // handed in), which renews a role's token.
    explicit Tevra(const Config& config);
    Tevra(const Config& config, const RunSettings& run,
          std::shared_ptr<CredentialSource> credentials = nullptr);
    // A client for another run or another endpoint that writes as `like` does; what `like` learned about
    // its endpoint, and its credentials, carry over when both share the configuration.
    Tevra(const Config& config, const RunSettings& run, const Tevra& like);

    const Config& config;
    // Where each attempt's keys come from.
    const std::shared_ptr<CredentialSource> credentials;
    // What this run decided; set before any transfer starts, read-only while they run.
    RunSettings run;
    // One-way flags: once set they stay set for the life of the client.
    std::atomic<bool> fallback_to_signature_v2{false};
    std::atomic<bool> endpoint_requires_signature_v4{false};
    std::atomic<bool> expect_continue_not_supported{false};

    // Error texts for failed bucket operations, by service error code ("%s" is the bucket).
    static const std::map<std::string, std::string>& codes();
    // The codes() text for the error code with the bucket put in, or none.
    static std::optional<std::string> bucket_error_text(const std::string& code, const std::string& bucket);

    static LearnedMap& region_map();
    static LearnedMap& redir_map();
    // Forgets every learned host, region and discovery verdict (tests).
    static void forget_learned();

    // A request for an operation; throws std::invalid_argument when both a URI and a
    // bucket/object are given, ParameterError "Error: Parameter input error" for an unusable URI.
    S3Request create_request(Op operation, const RequestAddress& where,
                             const SortedDict<std::string>& headers = SortedDict<std::string>(true),
                             std::string body = {}, QueryParams params = {});

    // Signing (sign_request.cpp). Version 2 when the setting or a fallback the service asked for wants
    // it, unless the endpoint demanded version 4.
    bool signs_v2() const;
    // Dates and signs the request for one attempt and gives what goes on the wire.
    S3Request::Triplet signed_for_attempt(S3Request& request) const;

    // Addressing: the host of a bucket (none: the endpoint), whether it goes path style, the request path.
    // via_endpoint: the endpoint itself, path style, whatever was learned for the bucket.
    std::string get_hostname(const std::optional<std::string>& bucket, bool via_endpoint = false) const;
    // The host a request names on the wire (Host header, version 4 signature, absolute proxy URI):
    // get_hostname without the endpoint's base path and without the scheme's default port.
    std::string request_host(const std::optional<std::string>& bucket, bool via_endpoint = false) const;
    void set_hostname(const std::string& bucket, const std::string& host);
    bool use_path_style(const std::string& bucket) const;
    std::string format_uri(const Resource& resource, const std::optional<std::string>& base_path,
                           bool via_endpoint = false) const;

    // Sends with retries (-1: max_retries), redirects and region discovery; raises S3Error for an error
    // answer, S3RequestError when retries run out, and transport errors that are not retried.
    Response send_request(S3Request& request, int retries = -1);
    // The same with a progress meter (when configured) for slow requests.
    Response send_request_with_progress(S3Request& request, const Progress::Labels& labels, int64_t size = 0);
    // The send loop every operation goes through: attempts (-1: max_retries), pauses, the throttle,
    // redirects and signature or region changes, each attempt shaped by the operation.
    Response perform(Operation& op, int retries = -1);
    void update_region_inner_request(S3Request& request);

    // Retry pause in nominal seconds: (max_retries - retries + 1) * 3.
    int _fail_wait(int retries) const;
    // Sleeps for _fail_wait(retries), scaled by TEVCLI_RETRY_PAUSE_UNIT (seconds per 3 nominal seconds).
    void pause_before_retry(int retries) const;

    // Value for x-amz-storage-class; ParameterError for a class the service does not take.
    std::string storage_class() const;
    // Sets x-amz-acl from acl_public / acl_public_write; ParameterError when both are asked for.
    void set_canned_acl_header(SortedDict<std::string>& headers) const;

    // Bucket and listing operations.
    BucketsList list_all_buckets();
    BucketListing bucket_list(const std::string& bucket, const std::string& prefix = "",
                              std::optional<bool> recursive = std::nullopt, const QueryParams& params = {},
                              int64_t limit = -1);
    BucketListingStream bucket_list_streaming(const std::string& bucket, const std::string& prefix = "",
                                              std::optional<bool> recursive = std::nullopt,
                                              const QueryParams& params = {}, int64_t limit = -1);
    // One page; fills the caller's params with prefix, delimiter, max-keys and allow-unordered.
    Response bucket_list_noparse(const std::string& bucket, const std::string& prefix,
                                 std::optional<bool> recursive, QueryParams& params, int64_t max_keys = -1);
    Response bucket_create(const std::string& bucket, const std::string& location,
                           const SortedDict<std::string>& extra_headers);
    Response bucket_delete(const std::string& bucket);
    std::string get_bucket_location(const S3UriS3& uri, bool force_us_default = false);
    std::optional<std::string> get_bucket_requester_pays(const S3UriS3& uri);
    std::optional<std::string> get_versioning(const S3UriS3& uri);
    std::optional<std::string> get_bucket_ownership(const S3UriS3& uri);
    std::map<std::string, bool> get_bucket_public_access_block(const S3UriS3& uri);
    BucketInfo bucket_info(const S3UriS3& uri);

    // HEAD of an object; a body-less 404 gets the code NoSuchKey.
    Response object_info(const S3UriS3& uri);

    // Bucket and object settings (subresources.cpp). An object URI addresses the object's own ACL and
    // tags; everything else belongs to the bucket.
    ACL get_acl(const S3UriS3& uri);
    // Canned ACL from acl_public / acl_public_write ("private" when neither); the model is not sent.
    Response set_acl(const S3UriS3& uri, const ACL& acl);
    // The whole list as a document (explicit grants).
    Response put_acl(const S3UriS3& uri, const ACL& acl);
    Response set_versioning(const S3UriS3& uri, bool enabled);
    std::string get_policy(const S3UriS3& uri);
    Response set_policy(const S3UriS3& uri, const std::string& policy);
    Response delete_policy(const S3UriS3& uri);
    std::string get_cors(const S3UriS3& uri);
    Response set_cors(const S3UriS3& uri, const std::string& cors);
    Response delete_cors(const S3UriS3& uri);
    Response set_lifecycle_policy(const S3UriS3& uri, const std::string& policy);
    Response get_lifecycle_policy(const S3UriS3& uri);
    Response delete_lifecycle_policy(const S3UriS3& uri);
    // std::invalid_argument "Expected URI type 's3', got '%s'" for another kind of URI.
    Response set_tagging(const S3Uri& uri, const std::vector<std::pair<std::string, std::string>>& tags);
    std::vector<ListEntry> get_tagging(const S3UriS3& uri);
    Response delete_tagging(const S3UriS3& uri);
    // The website answer with index_document, error_document and website_endpoint; none when the bucket
    // has no website configuration.
    struct WebsiteInfo {
        Response response;
        std::optional<std::string> index_document;
        std::optional<std::string> error_document;
        std::string website_endpoint;
    };
    std::optional<WebsiteInfo> website_info(const S3UriS3& uri, const std::string& location = "");

    // Unfinished multipart uploads of a bucket and the parts of one (upload_listing.cpp), page by page;
    // S3ResponseError when the service answers a continuation with a page it already gave.
    MultipartListingStream get_multipart_streaming(const S3UriS3& uri, const QueryParams& params = {},
                                                   int64_t limit = -1);
    std::vector<ListEntry> get_multipart(const S3UriS3& uri, const QueryParams& params = {},
                                         int64_t limit = -1);
    Response list_multipart_noparse(const S3UriS3& uri, const std::string& upload_id, QueryParams& params,
                                    int64_t max_parts = -1);
    MultipartListingStream list_multipart_streaming(const S3UriS3& uri, const std::string& upload_id,
                                                    const QueryParams& params = {}, int64_t limit = -1);
    std::vector<ListEntry> list_multipart(const S3UriS3& uri, const std::string& upload_id,
                                          const QueryParams& params = {}, int64_t limit = -1);
    Response abort_multipart(const S3UriS3& uri, const std::string& upload_id);

    // Downloads and object operations (download.cpp, objects.cpp)
    // Namespace of the service's request documents (restore, bucket settings).
    static constexpr const char* kDocumentNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";
    // Where a download goes: a descriptor the caller opened (and closes), and the name used in messages
    // and to read a resumed file back ("<stdout>" for standard output). A resumed download appends, so
    // the descriptor stands at the end of the bytes already present. A rewindable output (a regular
    // file that holds nothing but this object) is emptied when the download must start over, and when
    // it finally fails its MD5 check.
    struct DownloadStream {
        int fd = -1;
        std::string name;
        bool rewindable = true;
    };
    // GET of one object into the stream from start_position on; std::invalid_argument for a URI that is
    // not a storage object. An answer whose range, size (against listed_size too) or MD5 is not the
    // object's fails the attempt. S3DownloadError when retries run out, S3Error for an error answer,
    // and operating-system errors (socket, full disk) at once. The record carries headers, attrs, size
    // (the position reached), elapsed, speed, md5 and md5match.
    Response object_get(const S3Uri& uri, const DownloadStream& stream, const std::string& destination,
                        int64_t start_position = 0, const std::string& extra_label = "",
                        std::optional<int64_t> listed_size = std::nullopt);
    // The receiving loop of object_get: Range resume, retries from the byte reached (-1: max_retries),
    // from byte 0 after a failed MD5 check, rate limit, progress meter and the checks.
    Response recv_file(S3Request& request, const DownloadStream& stream, const Progress::Labels& labels,
                       int64_t start_position = 0, int retries = -1,
                       std::optional<int64_t> listed_size = std::nullopt);
    // How many ranges of the object object_get fetches at once: none (one stream) below the threshold,
    // with a rate limit, or for an output that is not a regular file open for reading and writing.
    std::optional<int> download_ranges_for(const DownloadStream& stream, int64_t start_position,
                                           std::optional<int64_t> listed_size) const;
    // The object from start_position to total in ranges over that many connections at once, with the
    // checks of recv_file; on an answer the ranges cannot use, the rest comes in one stream.
    Response recv_ranges(const S3Uri& uri, const DownloadStream& stream, const Progress::Labels& labels,
                         int64_t start_position, int64_t total, int connections);

    // Server-side copy; metadata is replaced when asked, when extra headers are given or when mime_type
    // is set. Large sources go in parts (copy_file_multipart).
    Response object_copy(const S3Uri& src, const S3Uri& dst,
                         const SortedDict<std::string>& extra_headers = SortedDict<std::string>(true),
                         std::optional<int64_t> src_size = std::nullopt, const std::string& extra_label = "",
                         bool replace_meta = false);
    // Copies the source onto itself with REPLACE; dst is ignored.
    Response object_modify(const S3Uri& src, const S3Uri& dst,
                           const SortedDict<std::string>& extra_headers = SortedDict<std::string>(true),
                           std::optional<int64_t> src_size = std::nullopt,
                           const std::string& extra_label = "");
    // Copy, then delete the source once the copy's answer shows success; a move onto the source itself
    // (same bucket and key) copies in place and never deletes.
    Response object_move(const S3Uri& src, const S3Uri& dst,
                         const SortedDict<std::string>& extra_headers = SortedDict<std::string>(true),
                         std::optional<int64_t> src_size = std::nullopt, const std::string& extra_label = "");
    Response object_delete(const S3Uri& uri);
    // One multi-object delete of object URI texts of one bucket (callers keep it to 1000); argument
    // errors (std::invalid_argument) come before anything is sent, among them a key XML cannot carry
    // (xml_can_carry: the service would refuse the whole batch). Per-key failures of a 200 answer:
    // parse_batch_delete_result.
    Response object_batch_delete_uri_strs(const std::vector<std::string>& uris);
    // What a multi-object delete answer reports: the deleted keys and, even in a 200 answer, the keys the
    // service refused with its code and message.
    struct BatchDeleteResult {
        struct KeyError {
            std::string key, code, message;
        };
        std::vector<std::string> deleted;
        std::vector<KeyError> errors;
    };
    static BatchDeleteResult parse_batch_delete_result(const std::string& xml);
    // Why each key asked for is not deleted: the service's "Code: Message" for a refused key, a failure
    // for a key the answer does not list as deleted; none for a confirmed deletion.
    static std::vector<std::optional<std::string>> batch_delete_failures(const std::vector<std::string>& keys,
                                                                         const BatchDeleteResult& result);
    Response object_restore(const S3Uri& uri);
    // Copy of a source above the multipart threshold in upload-part-copy requests.
    Response copy_file_multipart(const S3UriS3& src, const S3UriS3& dst, int64_t size,
                                 const SortedDict<std::string>& headers, const std::string& extra_label);
    // Copy to another cluster: download to a temporary file, upload with the crr credentials and endpoint.
    Response crr_copy(const S3Uri& src, const S3Uri& dst);
    // The upload step of crr_copy: a local file to dst with the settings in force, no extra headers.
    Response crr_upload(const std::string& filename, const S3UriS3& dst);
    // Response headers of a HEAD, cleaned of those that must not be sent back (and of remove_headers).
    SortedDict<std::string> _sanitize_headers(const std::map<std::string, std::string>& headers) const;

    // Uploads (upload.cpp, multipart.cpp)
    // Stores a local file, a directory (an empty marker object) or standard input ("-") as one object,
    // with the caller's headers (the attribute header among them). None: --continue-put found the same
    // object stored already. InvalidFileError for an unusable source, ParameterError for settings that
    // cannot work, S3UploadError when retries run out, S3Error for other error answers. `listed`: the
    // file a listing saw under that name, the only one that may be sent (InvalidFileError otherwise).
    std::optional<Response> object_put(const std::string& filename, const S3Uri& uri,
                                       const SortedDict<std::string>& extra_headers,
                                       const std::string& extra_label = "",
                                       const std::optional<ListedFile>& listed = std::nullopt);
    // Sends one body (the request must carry content-length) through the send loop, with the slow-down
    // throttle, the optional expect-continue wait and the ETag check.
    Response send_file(S3Request& request, BodySource& stream, const std::string& stream_name,
                       const Progress::Labels& labels);
    // Initiates (or resumes), sends every part and completes a multipart upload; the response of the
    // completion with size, elapsed and speed.
    Response send_file_multipart(const MultipartSource& source, const SortedDict<std::string>& headers,
                                 const S3UriS3& uri, int64_t size, const std::string& extra_label);
    std::string content_type(const std::string& filename, bool is_dir) const;
    std::string _guess_content_type(const std::string& filename) const;
    std::string stdin_content_type() const;
    bool add_encoding(const std::string& filename, const std::string& content_type) const;
    // The program name the abort/resume hints show.
    std::string invoked_as = "tevcli";
    // Writes one result line (the command's line writer); unset: standard output.
    std::function<void(const std::string&)> line_writer;

  private:
    // One attempt of the operation and the verdict on its answer.
    Verdict attempt(Operation& op);
    // The verdict on an answer: the operation's result, a failure worth another attempt, a repeat after
    // a change of host, region or signature, or an error thrown.
    Verdict judge(Operation& op, Response& response);
    // Answers that ask for a change: each makes it (learned host, region, signature version) and asks for
    // a repeat, or throws the answer's error; after a 400, none leaves the answer to the shared rules.
    Repeat redirected(S3Request& request, const Response& response);
    std::optional<Repeat> changed_after_400(S3Request& request, const Response& response);
    Repeat changed_after_403(const Response& response);
    // Signs the headers (version 2 or 4) with the keys of this attempt.
    void sign(S3Request& request, const SigningKeys& keys) const;
    // Publishes a discovery's verdict (none: interrupted, ask again later) and wakes the waiting threads.
    void finish_discovery(const std::string& bucket, std::optional<bool> succeeded);
};

}  // namespace tev
