/*
 * Turns a command argument into a storage URI: it is parsed first, then the type is compared
 * before as<S3UriS3>() is used, so the cast is reached for a matching type alone.
 */
#include "cli/uri_args.hpp"

#include "common/errors.hpp"
#include "common/strformat.hpp"

namespace tev {

S3UriS3 bucket_arg(const std::string& arg) {
    auto uri = S3Uri::parse(arg);
    if (uri->type() != S3UriS3::kType || !uri->as<S3UriS3>().has_bucket())
        throw ParameterError(sformat("Expecting Tevra URI instead of '%s'", arg.c_str()));
    return uri->as<S3UriS3>();
}

S3UriS3 object_arg(const std::string& arg) {
    auto uri = S3Uri::parse(arg);
    if (uri->type() != S3UriS3::kType || !uri->as<S3UriS3>().has_object())
        throw ParameterError(sformat("Expecting Tevra URI with a filename: %s", arg.c_str()));
    return uri->as<S3UriS3>();
}

}  // namespace tev
