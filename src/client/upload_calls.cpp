// The two places where object operations hand work to the upload engine. Until that engine is linked
// in they fail as an upload that could not be made, which the copy commands report per object.

#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/uri.hpp"

namespace tev {

Response Tevra::copy_file_multipart(const S3UriS3& src, const S3UriS3& /*dst*/, int64_t /*size*/,
                                    const SortedDict<std::string>& /*headers*/,
                                    const std::string& /*extra_label*/) {
    throw S3UploadError("Copy in parts is not available: " + src.uri());
}

Response Tevra::crr_upload(const std::string& /*filename*/, const S3UriS3& dst) {
    throw S3UploadError("Upload is not available: " + dst.uri());
}

}  // namespace tev
