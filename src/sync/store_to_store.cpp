// sync between two store locations, copying server-side; and the command that picks the direction.

#include <set>

#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "sync/deletion.hpp"
#include "sync/directions.hpp"
#include "sync/remote_list.hpp"
#include "sync/store_destination.hpp"
#include "sync/stream_sides.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"
#include "transfer/upload_headers.hpp"

namespace tev {

namespace {

// The job owns copies of both URIs and the size, since it runs after the decision it was made from
// may have moved on. Only s3 is held by reference and must outlive it.
TransferJob copy_job(Tevra& s3, const std::string& from, const std::string& to, int64_t size) {
    // Worked out once when the job is made; copies of the closure share the one dictionary.
    auto headers = std::make_shared<SortedDict<std::string>>(extra_headers_copy(s3.config));
    return [&s3, from, to, size, headers](const std::string& label) {
        TransferOutcome out;
        try {
            s3.object_copy(*S3Uri::parse(from), *S3Uri::parse(to), *headers, size, label);
        } catch (const S3Exception& e) {
            // Only these two kinds count as the failure of a single file. Any other S3Exception is
            // thrown on, as are exceptions of other types, which this handler does not catch.
            if (!dynamic_cast<const S3Error*>(&e) && !dynamic_cast<const S3UploadError*>(&e)) throw;
            log::error(sformat("File '%s' could not be copied: %s", from.c_str(), e.what()));
            // The failure travels in the outcome, with a failed result line, instead of as an
            // exception; bytes and done are not set.
            out.failure = EX_DATAERR;
            out.line = failed_result("remote copy", from, to);
            return out;
        }
        out.line = action_result("remote copy", from, to);
        out.line->text += ' ';  // the label follows after two blanks
        out.bytes = size;
        out.done = true;
        return out;
    };
}

// Between two store locations: the sources' objects against those below dest_base.
class RemoteDirection final : public StoreDestination {
  public:
    // The null pointer means no record of written objects is kept: remote_copy skips its
    // uploaded->add step.
    RemoteDirection(Tevra& s3, const std::vector<std::string>& sources, const std::string& dest_base)
        : StoreDestination(s3, nullptr), sources_(sources), dest_base_(dest_base) {}

    SyncLists list() override;
    std::optional<SyncPlan> stream_plan(const CompareSettings& settings) override;
    void check(const SyncPlan& plan) override {
        const std::string summary =
            sformat("Summary: %d source files to copy, %d files at destination to delete",
                    static_cast<int>(plan.transfers), static_cast<int>(plan.delete_count()));
        // Not a result: with --json it goes with the other messages.
        if (json_lines()) {
            log::info(summary);
        } else {
            s3_.line_writer(summary);
        }
    }
    ResultLine planned_transfer(const SyncDecision& d) override {
        return action_result("remote copy", source_uri(d), target_of(d.name));
    }
    TransferJob transfer(const SyncDecision& d) override {
        return copy_job(s3_, source_uri(d), target_of(d.name), d.size.value_or(0));
    }
    // Adds to what stats already holds: 3 files from before and 2 now make the Done line say 5.
    // The rate does not accumulate; it divides this run's totals.number by this run's elapsed
    // time.
    void report(const SyncCounts& counts, StatsInfo& stats) override {
        const PassTotals& totals = counts.totals;
        stats.files_copied = totals.files + stats.files_copied.value_or(0);
        stats.size_copied = totals.bytes + stats.size_copied.value_or(0);
        sync_done(s3_,
                  {"sync", *stats.files_copied, *stats.size_copied, counts.elapsed,
                   sformat("Done. Copied %lld files in %0.1f seconds, %0.2f files/s.",
                           static_cast<long long>(*stats.files_copied), counts.elapsed,
                           static_cast<double>(totals.number) / counts.elapsed)},
                  stats, totals.number > 0);
    }

  protected:
    std::string target_of(std::string_view name) const override { return dest_base_ + std::string(name); }
    SortedDict<std::string> copy_headers(const SyncDecision&) override {
        return extra_headers_copy(s3_.config);
    }

  private:
    // Follows whichever path made the plan. A set source_stream_ wins; otherwise the name must be
    // in source_, or at() throws std::out_of_range.
    std::string source_uri(const SyncDecision& d) const {
        if (source_stream_) return source_stream_->object_uri(d.name);
        return source_.list.entries.at(std::string(d.name)).object_uri_str();
    }

    // A reference, not a copy: the caller's vector must live as long as the direction.
    const std::vector<std::string>& sources_;
    std::string dest_base_;
    RemoteListing source_;                             // the whole-list path's source listing
    std::unique_ptr<RemoteListStream> source_stream_;  // or the streamed one
};

// Lists both sides whole. The results stay in source_ and dest_ after the return, because the
// transfers, copies and deletions look up their object URIs there by name.
SyncLists RemoteDirection::list() {
    SubtreeRoots roots;
    std::vector<std::string> bases;
    // Each component returned gives one destination prefix, so the destination is listed only
    // below the places the sources map to. This call comes first because the steps below use
    // roots.
    for (const auto& comp : remote_source_roots(sources_, roots)) bases.push_back(dest_base_ + comp);
    source_ = fetch_remote_list(s3_, sources_, true, std::nullopt, configured_remote_filter());
    dest_ = fetch_remote_list(s3_, bases, true, std::nullopt, configured_remote_filter());
    own_named_objects(sources_, source_, roots);
    // Excluded names are confined along with the listed ones, on both sides, so that all four
    // lists cover the same subtrees before they are compared.
    for (RemoteList* l : {&source_.list, &source_.excluded, &dest_.list, &dest_.excluded})
        confine_remote(roots, *l);
    log::info(sformat("Found %d source files, %d destination files", static_cast<int>(source_.list.size()),
                      static_cast<int>(dest_.list.size())));
    return SyncLists{.src = compare_side(source_.list),
                     .dst = compare_side(dest_.list),
                     .src_side = SyncSide::remote,
                     .dst_side = SyncSide::remote,
                     .excluded_src = source_.excluded.entries.insertion_order(),
                     .excluded_dst = dest_.excluded.entries.insertion_order(),
                     .source_count = static_cast<int64_t>(source_.list.size()),
                     .source_size = source_.total_size,
                     .unread = {}};
}

// One storage directory to another: both listings are compared as streams.
std::optional<SyncPlan> RemoteDirection::stream_plan(const CompareSettings& settings) {
    // Without a parsed storage directory there is no streamed plan. Returning before the streams
    // are made leaves both pointers null, so URI lookups go to the whole listings.
    const std::shared_ptr<const S3Uri> parsed = storage_directory_source(sources_, s3_.config.recursive);
    if (!parsed) return std::nullopt;
    const SubtreeRoots roots;  // each listing is the source's whole
    // Kept as members, not locals: source_uri and dest_uri ask the streams for object URIs after
    // this method has returned.
    source_stream_ = std::make_unique<RemoteListStream>(s3_, parsed->as<S3UriS3>(), roots);
    dest_stream_ = std::make_unique<RemoteListStream>(s3_, S3Uri::parse(dest_base_)->as<S3UriS3>(), roots);
    RemoteListStream& src = *source_stream_;
    RemoteListStream& dst = *dest_stream_;
    SyncLists lists;
    lists.src_side = SyncSide::remote;
    // Both callbacks write into the local lists by reference, so they may fire only until lists is
    // moved into the plan at the end.
    src.on_excluded([&lists](const std::string& name) { lists.excluded_src.push_back(name); });
    dst.on_excluded([&lists](const std::string& name) { lists.excluded_dst.push_back(name); });
    StreamCompareResult result = compare_sync_streams(src, dst, lists, settings);
    log::info(sformat("Found %lld source files, %lld destination files", static_cast<long long>(src.owned()),
                      static_cast<long long>(dst.owned())));
    // The counts and the total size are taken after the comparison, since the streams are read
    // while it runs; taken earlier they would not cover the listing.
    lists.source_count = src.owned();
    lists.source_size = src.total_size();
    return plan_of(std::move(result), std::move(lists));
}

}  // namespace

int sync_between_stores(Tevra& s3, const std::vector<std::string>& sources, const std::string& dest_base) {
    // The direction lives through the whole of run_sync, and with it the listings or streams that
    // its jobs' URIs are made from.
    RemoteDirection direction(s3, sources, dest_base);
    return run_sync(SyncRun::of(s3), direction);
}

}  // namespace tev
