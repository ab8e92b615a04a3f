/*
 * Parses the input as a location and calls the accessors of the concrete kind that came back, with
 * an extra round-trip check for S3 locations.
 */
#include "common/uri.hpp"
#include "fuzz_common.hpp"

using namespace tev;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::as_string(data, size);
    std::shared_ptr<const S3Uri> uri;
    try {
        uri = S3Uri::parse(text);
    } catch (const std::invalid_argument&) {
        // Text that is no location is an ordinary outcome, so the run ends without saving it.
        return 0;
    }
    const std::string shown = uri->uri();
    (void)uri->basename();
    const std::string_view type = uri->type();
    if (type == S3UriS3::kType) {
        const auto& s3 = uri->as<S3UriS3>();
        // The textual form must read back as the same location.
        auto again = S3Uri::parse(shown);
        if (again->type() != S3UriS3::kType || again->as<S3UriS3>().bucket() != s3.bucket() ||
            again->as<S3UriS3>().object() != s3.object())
            fuzz::fail();
        (void)s3.is_dns_compatible("%(bucket)s.s3.example.test");
        (void)s3.is_dns_compatible("s3.example.test");
        try {
            (void)s3.public_url({"s3.example.test", "%(bucket)s.s3.example.test", (data[0] & 1) != 0});
        } catch (const std::invalid_argument&) {
        }
    } else if (type == S3UriS3FS::kType) {
        (void)uri->as<S3UriS3FS>().path();
    } else if (type == S3UriFile::kType) {
        const auto& f = uri->as<S3UriFile>();
        (void)f.path();
        (void)f.dirname();
    } else if (type == S3UriCloudFront::kType) {
        (void)uri->as<S3UriCloudFront>().dist_id();
    } else {
        // The four kinds above must cover every successful parse, so any other type counts as a
        // broken invariant.
        fuzz::fail();
    }
    // S3 locations were already asked for their URL with explicit options; the other kinds get
    // default ones and may refuse with std::invalid_argument.
    try {
        if (type != S3UriS3::kType) (void)uri->public_url({});
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
