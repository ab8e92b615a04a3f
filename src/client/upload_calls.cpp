// The two places where object operations hand work to the upload engine.

#include "client/multipart.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/uri.hpp"

namespace tev {

Response Tevra::copy_file_multipart(const S3UriS3& src, const S3UriS3& dst, int64_t size,
                                    const SortedDict<std::string>& headers, const std::string& extra_label) {
    MultipartSource source{src.uri(), nullptr, nullptr, &src};
    return send_file_multipart(source, headers, dst, size, extra_label);
}

Response Tevra::crr_upload(const std::string& filename, const S3UriS3& dst) {
    std::optional<Response> response = object_put(filename, dst, SortedDict<std::string>(true));
    if (response) return *response;
    // --continue-put found the same object there already: nothing was sent, nothing failed.
    Response skipped;
    skipped.status = 200;
    skipped.reason = "OK";
    return skipped;
}

}  // namespace tev
