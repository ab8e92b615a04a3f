// Copies and deletions within the store, shared by the upload and remote-to-remote syncs.

#include <algorithm>
#include <memory>
#include <mutex>

#include "cli/deletion.hpp"
#include "cli/sync_common.hpp"
#include "cli/sync_directions.hpp"
#include "cli/sync_invalidate.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "sync/remote_list.hpp"

namespace tev {

// Turns each position below count into a copy job for run_transfers and gathers what the jobs
// report. make(k) runs when the job is built, in the main thread; the shared item then keeps its
// strings alive for the worker that runs the returned function.
RemoteCopyResult remote_copy(Tevra& s3, size_t count, const std::function<CopyItem(size_t k)>& make,
                             UploadedKeys* uploaded) {
    RemoteCopyResult result;
    std::mutex failed_mutex;
    auto job = [&](size_t k) -> TransferJob {
        auto item = std::make_shared<CopyItem>(make(k));
        log::debug(sformat("Remote Copying from %s to %s", item->src_uri.c_str(), item->dst_uri.c_str()));
        return [&s3, &result, &failed_mutex, uploaded, item, k](const std::string& label) {
            TransferOutcome out;
            try {
                s3.object_copy(*S3Uri::parse(item->src_uri), *S3Uri::parse(item->dst_uri), item->headers,
                               item->size, label);
            } catch (const Interrupted&) {
                // Goes ahead of the general handler so that an interrupt leaves the job instead of
                // being recorded as a failed copy.
                throw;
            } catch (const std::exception&) {
                log::warning(sformat("Unable to remote copy files '%s' -> '%s'", item->src_uri.c_str(),
                                     item->dst_uri.c_str()));
                // Jobs may run at once, so the shared vector is only appended to under the lock.
                // The outcome goes back with failure still EX_OK: a failed copy does not end the
                // pass even with --stop-on-error, and the caller learns of it through the
                // positions.
                std::lock_guard<std::mutex> lock(failed_mutex);
                result.failed.push_back(k);
                return out;
            }
            // Reached only after object_copy returned, so a failed copy's destination is not
            // added.
            if (uploaded) uploaded->add(item->dst_uri);
            out.line = sformat("remote copy: '%s' -> '%s' ", item->from_name.c_str(), item->name.c_str());
            out.bytes = item->size;
            out.done = true;
            return out;
        };
    };
    PassTotals totals;
    run_transfers(s3.config, count, job, static_cast<int>(count), totals);
    result.bytes = totals.bytes;
    // Workers append in the order they fail: 5 then 2 becomes 2, 5.
    std::sort(result.failed.begin(), result.failed.end());
    return result;
}

int64_t sync_remote_deletes(Tevra& s3, const RemoteList& candidates, int& rc) {
    // With no candidates rc stays as it was and no batch delete is started.
    if (candidates.empty()) return 0;
    int64_t deleted = 0;
    // An earlier non-zero rc is kept over the batch delete's own code.
    merge_rc(rc, subcmd_batch_del(s3, BatchDelSource::of_list(candidates), std::nullopt, &deleted));
    return deleted;
}

}  // namespace tev
