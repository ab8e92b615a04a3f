#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>

#include "common/response.hpp"

namespace pugi {
class xml_node;
}

namespace tev {

// Base of all the program's own failures; its text is the message.
class S3Exception : public std::exception {
  public:
    explicit S3Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    // Last component of the type name, as the crash report shows it.
    virtual const char* class_name() const { return "S3Exception"; }

  protected:
    std::string message_;
};

#define TEV_EXCEPTION(Name, Base)                                 \
    class Name : public Base {                                    \
      public:                                                     \
        using Base::Base;                                         \
        const char* class_name() const override { return #Name; } \
    }

TEV_EXCEPTION(S3UploadError, S3Exception);
TEV_EXCEPTION(S3DownloadError, S3Exception);
TEV_EXCEPTION(S3RequestError, S3Exception);
TEV_EXCEPTION(S3ResponseError, S3Exception);
TEV_EXCEPTION(InvalidFileError, S3Exception);
TEV_EXCEPTION(ParameterError, S3Exception);
// TLS failures of the transport: any TLS failure, and a certificate that does not match the host.
TEV_EXCEPTION(S3SSLError, S3Exception);
TEV_EXCEPTION(S3SSLCertificateError, S3SSLError);

// An error response of the storage service.
class S3Error : public S3Exception {
  public:
    explicit S3Error(const Response& response);
    const char* class_name() const override { return "S3Error"; }

    int status = 0;
    std::string reason;
    // Child elements of the error document; always holds Code, Message and Resource.
    std::map<std::string, std::optional<std::string>> info;
    std::string code;
    std::string message;
    std::string resource;
    // Headers of the error response (region discovery reads x-amz-bucket-region).
    std::map<std::string, std::string> headers;

    int get_error_code() const;

    // Map of the Error element of an error document; throws S3ResponseError when there is none.
    static std::map<std::string, std::optional<std::string>> parse_error_xml(const pugi::xml_node& tree);
};

class CloudFrontError : public S3Error {
  public:
    using S3Error::S3Error;
    const char* class_name() const override { return "CloudFrontError"; }
};

}  // namespace tev
