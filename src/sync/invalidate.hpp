#pragma once

// The CDN step of an upload sync: the object keys a run writes, and their invalidation afterwards.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/tevra.hpp"

namespace tev {

class Config;

// Keys of the objects a sync run uploaded or copied, in the order they were written. Holds nothing
// unless the CDN is to be told, so a large sync keeps no per-file list for it.
class UploadedKeys {
  public:
    explicit UploadedKeys(bool keep) : keep_(keep) {}
    // The key of an object URI the run wrote; callable from transfer workers.
    void add(const std::string& object_uri);
    const std::vector<std::string>& keys() const { return keys_; }

  private:
    bool keep_;
    std::mutex mutex_;
    std::vector<std::string> keys_;
};

// The index document CDN paths are folded on: the bucket's website index suffix, asked for only when
// one of the index rules is on; none without a website configuration or with an empty suffix.
std::optional<std::string> cf_default_index(
    const Config& cfg, const std::function<std::optional<Tevra::WebsiteInfo>()>& website_info);

// After the sync of one destination with invalidate_on_cf: invalidates the run's keys on every
// distribution of the destination's bucket, or logs that there is nothing to invalidate.
void sync_invalidate_on_cf(Tevra& s3, const std::string& dest_base, const UploadedKeys& uploaded);

}  // namespace tev
