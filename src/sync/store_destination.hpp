#pragma once

// What the directions writing to the store share: their destination entries are objects of a listing,
// their copies are server-side copies.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sorted_dict.hpp"
#include "sync/engine.hpp"
#include "sync/remote_list.hpp"
#include "sync/stream_sides.hpp"

namespace tev {

class Tevra;
class UploadedKeys;

// One copy within the store.
struct CopyItem {
    std::string from_name;  // names for the result line
    std::string name;
    std::string src_uri;
    std::string dst_uri;
    int64_t size = 0;
    SortedDict<std::string> headers{true};
};

// The copies make(k) describes (made in the main thread, in order), labelled "[n of count]"; a failed
// copy is warned about and returned for a transfer from its source. Each copy made is added to
// `uploaded` when given.
CopiesDone remote_copy(Tevra& s3, size_t count, const std::function<CopyItem(size_t k)>& make,
                       UploadedKeys* uploaded = nullptr);

class StoreDestination : public SyncDirection {
  public:
    // The objects written go to `written` when given.
    StoreDestination(Tevra& s3, UploadedKeys* written) : s3_(s3), written_(written) {}

    std::string delete_name(const SyncDecision& d) override;
    // The plan's deletions in batches, read from the plan as they go out.
    Deleted delete_destination(const SyncPlan& plan, int& rc) override;
    CopiesDone copy(size_t count, const CopySource& next) override;

  protected:
    // The object URI a source name goes to.
    virtual std::string target_of(std::string_view name) const = 0;
    // The headers a copy to a source entry's object carries.
    virtual SortedDict<std::string> copy_headers(const SyncDecision& d) = 0;
    // The object URI of a destination name: from the whole listing, or made by the streamed listing.
    std::string dest_uri(std::string_view name) const;

    Tevra& s3_;
    UploadedKeys* written_;
    RemoteListing dest_;                             // filled by list()
    std::unique_ptr<RemoteListStream> dest_stream_;  // or the listing a streamed plan compared
};

}  // namespace tev
