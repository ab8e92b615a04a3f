/*
 * Carries out the copies and deletions of a sync whose destination is the store. remote_copy turns
 * each index into a job for run_transfers and hands back the indices whose copy failed.
 * StoreDestination builds those items from the plan's decisions, while the derived class supplies
 * target URIs and headers. Existing destination objects are found through dest_uri, so either
 * dest_ or dest_stream_ must be filled before a copy or deletion asks for one.
 */
#include "sync/store_destination.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "sync/deletion.hpp"
#include "sync/invalidate.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

CopiesDone remote_copy(Tevra& s3, size_t count, const std::function<CopyItem(size_t k)>& make,
                       UploadedKeys* uploaded) {
    CopiesDone result;
    std::mutex failed_mutex;
    auto job = [&](size_t k) -> TransferJob {
        auto item = std::make_shared<CopyItem>(make(k));
        log::debug(sformat("Remote Copying from %s to %s", item->src_uri.c_str(), item->dst_uri.c_str()));
        // The result and the mutex are locals of remote_copy held by reference, so no job may
        // outlive the run_transfers call below. The item is shared, so copying the job does not
        // copy its strings and headers.
        return [&s3, &result, &failed_mutex, uploaded, item, k](const std::string& label) {
            TransferOutcome out;
            try {
                s3.object_copy(*S3Uri::parse(item->src_uri), *S3Uri::parse(item->dst_uri), item->headers,
                               item->size, label);
            } catch (const Interrupted&) {
                // Must stand before the general handler: an interruption has to leave the job, not
                // be noted as a failed copy.
                throw;
            } catch (const std::exception&) {
                log::warning(sformat("Unable to remote copy files '%s' -> '%s'", item->src_uri.c_str(),
                                     item->dst_uri.c_str()));
                print_result(failed_result("remote copy", item->src_uri, item->dst_uri), s3.line_writer);
                // Jobs can fail at the same time, and they share one vector.
                std::lock_guard<std::mutex> lock(failed_mutex);
                result.failed.push_back(k);
                return out;
            }
            if (uploaded) uploaded->add(item->dst_uri);
            out.line = action_result("remote copy", item->src_uri, item->dst_uri);
            // The text names both ends below the destination; the label follows after two blanks.
            out.line->text =
                sformat("remote copy: '%s' -> '%s' ", item->from_name.c_str(), item->name.c_str());
            out.line->size = item->size;
            out.bytes = item->size;
            out.done = true;
            return out;
        };
    };
    PassTotals totals;
    totals.print = s3.line_writer;
    run_transfers(s3.config, count, job, static_cast<int>(count), totals);
    result.bytes = totals.bytes;
    // Failures arrive in the order jobs end; 7 then 2 is returned as 2, 7.
    std::sort(result.failed.begin(), result.failed.end());
    return result;
}

std::string StoreDestination::dest_uri(std::string_view name) const {
    if (dest_stream_) return dest_stream_->object_uri(name);
    // at() throws std::out_of_range for a name the listing does not hold.
    return dest_.list.entries.at(std::string(name)).object_uri_str();
}

std::string StoreDestination::delete_name(const SyncDecision& d) {
    return dest_uri(d.name);
}

Deleted StoreDestination::delete_destination(const SyncPlan& plan, int& rc) {
    Deleted deleted;
    // With nothing to delete, no batch is started and rc stays as it was.
    if (plan.delete_count() == 0) return deleted;
    PlanReader deletes(plan, PlanReader::kDeletes);
    const BatchDelSource source =
        BatchDelSource::of_stream(plan.delete_count(), [&](std::string& uri, int64_t& size) {
            const SyncDecision* d = deletes.next();
            // The batch asks by the plan's count, so a reader that runs dry early means count and
            // plan disagree.
            if (!d) throw std::logic_error("the plan holds fewer deletions than it counted");
            uri = dest_uri(d->name);
            size = d->size.value_or(0);
        });
    merge_rc(rc, subcmd_batch_del(s3_, source, std::nullopt, &deleted.count));
    return deleted;
}

// Each copy takes its content from the object the source entry was transferred to this run, or from the
// destination's object holding it already.
CopiesDone StoreDestination::copy(size_t count, const CopySource& next) {
    const CopiesDone copied = remote_copy(
        s3_, count,
        [&](size_t k) {
            const SyncDecision& c = next(k);
            CopyItem item;
            item.from_name = c.from;
            item.name = std::string(c.name);
            // A from name on the source side is read at its target URI, so that object must
            // already have been written; otherwise the existing destination object is read.
            item.src_uri = c.from_source ? target_of(c.from) : dest_uri(c.from);
            item.dst_uri = target_of(item.name);
            item.size = c.size.value_or(0);
            item.headers = copy_headers(c);
            return item;
        },
        written_);
    log::debug("Process files that were not remotely copied");
    return copied;
}

}  // namespace tev
