/*
 * Collects the object keys written by a sync and, once the transfers are done, passes them to the
 * CloudFront invalidation with an optional index document. Workers append under a mutex, but
 * keys() reads without it, so the final step must wait for the last worker.
 */
#include "sync/invalidate.hpp"

#include "cdn/cloudfront.hpp"
#include "common/log.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"

namespace tev {

void UploadedKeys::add(const std::string& object_uri) {
    if (!keep_) return;
    // The URI is parsed before the lock is taken, so concurrent workers queue for just the
    // push_back.
    std::string key = S3Uri::parse(object_uri)->as<S3UriS3>().object();
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back(std::move(key));
}

std::optional<std::string> cf_default_index(
    const Config& cfg, const std::function<std::optional<Tevra::WebsiteInfo>()>& website_info) {
    if (!cfg.invalidate_default_index_on_cf && !cfg.invalidate_default_index_root_on_cf) return std::nullopt;
    const auto site = website_info();
    if (!site || !site->index_document || site->index_document->empty()) return std::nullopt;
    return site->index_document;
}

void sync_invalidate_on_cf(Tevra& s3, const std::string& dest_base, const UploadedKeys& uploaded) {
    if (uploaded.keys().empty()) {
        log::info("Nothing to invalidate in CloudFront");
        return;
    }
    const auto dest = S3Uri::parse(dest_base);
    const auto index = cf_default_index(
        s3.config, [&] { return s3.website_info(dest->as<S3UriS3>(), s3.config.bucket_location); });
    invalidate_uploaded_paths(s3, *dest, uploaded.keys(), index, s3.line_writer);
}

}  // namespace tev
