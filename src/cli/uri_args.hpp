#pragma once

#include <string>

#include "common/uri.hpp"

namespace tev {

// Command arguments that must name storage, checked the same way by every command that takes them.

// A tevra:// URI naming a bucket, with or without an object; ParameterError otherwise.
S3UriS3 bucket_arg(const std::string& arg);

// A tevra:// URI naming an object; ParameterError otherwise.
S3UriS3 object_arg(const std::string& arg);

}  // namespace tev
