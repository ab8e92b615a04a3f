#pragma once

// The checks of a download, shared by the single stream and the parallel ranges.

#include <cstdint>
#include <optional>
#include <string>

#include "client/operation.hpp"
#include "client/tevra.hpp"
#include "common/response.hpp"
#include "signing/digest.hpp"

namespace tev {

class Config;

// The bytes an answer carries: from first to end (exclusive; none: until the body ends), and the
// object's size when the answer states it.
struct Extent {
    int64_t first = 0;
    std::optional<int64_t> end;
    std::optional<int64_t> object_size;
};

// The extent of a 206 answer from its "bytes FIRST-LAST/SIZE" (SIZE may be "*"); S3ResponseError for a
// header that is missing, malformed or at odds with the Content-Length.
Extent partial_extent(const Response& response, std::optional<int64_t> content_length);

// Compares what was written to the stream (size bytes) with the object the answer describes: the stored
// MD5, the ETag, or the ETag of an upload in parts computed from the written file. md5 is the digest of
// every byte when it was computed while receiving; without it the output is read back. Sets
// response.md5 and md5match; gives the warning text when the content is not the object's.
std::optional<std::string> check_download(Response& response, const Tevra::DownloadStream& stream,
                                          const std::optional<Digest>& md5, int64_t size, const Config& cfg);

// What every GET of an object's bytes shares, in one stream or in ranges: an error answer is asked again
// with a "giving up" warning, a socket or write failure once the body arrives is not retried, and an
// exhausted budget ends in S3DownloadError.
class ObjectReceive : public Operation {
  public:
    using Operation::Operation;
    Failure refused(const S3Error& err) override;

  protected:
    // The shared rule for a failed attempt, after the operation's own.
    Failure body_failure(const std::exception_ptr& e);
    std::exception_ptr exhausted(const std::string& why) const override;

    bool in_body_ = false;  // the answer's body has begun to arrive
};

}  // namespace tev
