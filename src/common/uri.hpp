#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace tev {

// What a public (anonymous) object address is built from; callers fill it from the configuration
// (host_base, host_bucket, public_url_use_https).
struct PublicUrlSettings {
    std::string host_base;
    std::string host_bucket;
    bool use_https = false;
};

// A storage location: a remote object ("s3"), an s3fs location ("s3fs"), a local path ("file") or a CDN
// distribution ("cf"). Immutable. Constructors of the kinds throw std::invalid_argument for strings that
// are not theirs; parse() picks the kind.
class S3Uri {
  public:
    virtual ~S3Uri() = default;

    // The first kind (s3, s3fs, file, cf) that accepts the string; otherwise std::invalid_argument
    // "%s: not a recognized URI".
    static std::shared_ptr<const S3Uri> parse(const std::string& text);

    // The kind's tag: "s3", "s3fs", "file" or "cf".
    virtual std::string_view type() const = 0;
    // The textual form, used in messages and output lines.
    virtual std::string uri() const = 0;
    // Anonymous HTTP address; only remote objects have one (std::invalid_argument otherwise).
    virtual std::string public_url(const PublicUrlSettings& settings) const;
    // The part of uri() after its last "/".
    virtual std::string basename() const;

    // The URI as its concrete kind; std::bad_cast when it is another kind.
    template <typename T>
    const T& as() const {
        return dynamic_cast<const T&>(*this);
    }

  protected:
    S3Uri() = default;
    S3Uri(const S3Uri&) = default;
    S3Uri& operator=(const S3Uri&) = default;
};

// tevra://BUCKET/OBJECT
class S3UriS3 : public S3Uri {
  public:
    static constexpr std::string_view kType = "s3";

    explicit S3UriS3(const std::string& text);

    std::string_view type() const override { return kType; }
    std::string uri() const override { return compose_uri(bucket_, object_); }
    std::string public_url(const PublicUrlSettings& settings) const override;

    const std::string& bucket() const { return bucket_; }
    const std::string& object() const { return object_; }
    bool has_bucket() const { return !bucket_.empty(); }
    bool has_object() const { return !object_.empty(); }
    // Whether the bucket can be addressed as a virtual host under this host_bucket pattern.
    bool is_dns_compatible(const std::string& host_bucket) const;

    static std::string compose_uri(const std::string& bucket, const std::string& object = "");

  private:
    std::string bucket_;
    std::string object_;
};

// s3fs://FSNAME/PATH (recognised, used by no command)
class S3UriS3FS : public S3Uri {
  public:
    static constexpr std::string_view kType = "s3fs";

    explicit S3UriS3FS(const std::string& text);

    std::string_view type() const override { return kType; }
    std::string uri() const override;

    const std::string& fsname() const { return fsname_; }
    std::string path() const;

  private:
    std::string fsname_;
    std::vector<std::string> path_;
};

// A local path, "-" (standard input or output) or file://PATH.
class S3UriFile : public S3Uri {
  public:
    static constexpr std::string_view kType = "file";

    explicit S3UriFile(const std::string& text);

    std::string_view type() const override { return kType; }
    std::string uri() const override;
    // Last component of path(), "" when it ends in "/".
    std::string basename() const override;

    std::string path() const;
    // Directory part of path(): up to the last "/", trailing slashes dropped unless it is all slashes.
    std::string dirname() const;

  private:
    std::vector<std::string> path_;
};

// cf://DISTRIBUTION[/REQUEST]
class S3UriCloudFront : public S3Uri {
  public:
    static constexpr std::string_view kType = "cf";

    explicit S3UriCloudFront(const std::string& text);

    std::string_view type() const override { return kType; }
    std::string uri() const override;

    const std::string& dist_id() const { return dist_id_; }
    const std::optional<std::string>& request_id() const { return request_id_; }

  private:
    std::string dist_id_;
    std::optional<std::string> request_id_;
};

}  // namespace tev
