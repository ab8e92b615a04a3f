// Deleting objects: one by one, from a list in batches, and streaming a listing page by page.

#include "sync/deletion.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/format_size.hpp"
#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/stats_info.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"
#include "sync/remote_list.hpp"
#include "sync/remote_tree.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

namespace {

// A multi-object delete takes at most this many keys.
constexpr size_t kBatchSize = 1000;

constexpr const char* kMaxDeleteRefused =
    "delete: maximum requested number of deletes would be exceeded, none performed.";

// Tally of one delete_batch call. In a dry run nothing is sent, so deleted and deleted_size count
// what would be deleted and refused stays 0.
struct BatchReport {
    int64_t deleted = 0;
    int64_t deleted_size = 0;
    size_t refused = 0;
};

// Deletes the object URIs of one bucket (unless dry-running) and reports each: the "delete:" line only
// for a deletion the service confirmed, else an error line. A key that XML cannot carry would make the
// service refuse the whole multi-object delete: it goes in a request of its own. sizes: parallel to uris,
// or empty.
BatchReport delete_batch(Tevra& s3, const std::vector<std::string>& uris, const std::vector<int64_t>& sizes) {
    BatchReport report;
    // One slot per URI, in the order of uris; an empty slot means success. A dry run leaves every
    // slot empty, so the loop below prints each URI as deleted without a request having gone out.
    std::vector<std::optional<std::string>> failures(uris.size());
    if (!s3.config.dry_run) {
        std::vector<std::string> batch, keys;
        // Maps a position in the batch back to its position in uris. With three URIs of which the
        // second cannot be carried by XML, at is {0, 2}, and the batch's outcome 1 belongs to
        // failures[2].
        std::vector<size_t> at;
        for (size_t i = 0; i < uris.size(); ++i) {
            const S3UriS3 uri(uris[i]);
            if (xml_can_carry(uri.object())) {
                batch.push_back(uris[i]);
                keys.push_back(uri.object());
                at.push_back(i);
                continue;
            }
            // A service error on a single key becomes that key's failure, so the rest of the list
            // still goes out. An error thrown by the multi-object request below is not caught and
            // leaves before any result line is printed.
            try {
                s3.object_delete(uri);
            } catch (const S3Error& e) {
                failures[i] = e.code + ": " + e.message;
            }
        }
        // Empty when every key went out in a request of its own, or when uris was empty; no
        // multi-object request is made then.
        if (!batch.empty()) {
            Response response = s3.object_batch_delete_uri_strs(batch);
            auto outcome =
                Tevra::batch_delete_failures(keys, Tevra::parse_batch_delete_result(response.data));
            for (size_t k = 0; k < at.size(); ++k) failures[at[k]] = std::move(outcome[k]);
        }
    }
    // Reporting waits until all requests are done, which keeps the lines in the order of uris
    // although the single deletions ran before the batch.
    for (size_t i = 0; i < uris.size(); ++i) {
        if (failures[i]) {
            log::error(sformat("Delete failed for: '%s' (%s)", uris[i].c_str(), failures[i]->c_str()));
            print_result(failed_result("delete", uris[i]));
            ++report.refused;
            continue;
        }
        ResultLine deleted = action_result("delete", uris[i]);
        // sizes may be empty, so the index is checked before each read; the line then carries no
        // size and the byte total stays as it was.
        if (i < sizes.size()) deleted.size = sizes[i];
        print_result(deleted);
        ++report.deleted;
        if (i < sizes.size()) report.deleted_size = saturating_add(report.deleted_size, sizes[i]);
    }
    return report;
}

// After a batch with refused keys: whether to stop here.
bool stop_after_refusal(const Config& cfg, const BatchReport& report) {
    if (report.refused == 0 || !cfg.stop_on_error) return false;
    log::error("Exiting now because of --stop-on-error");
    return true;
}

}  // namespace

// Fetches the whole list first, then sends one request per object. Nothing is caught here: the
// first failing deletion ends the run, with the objects before it already deleted and printed.
bool subcmd_object_del_uri(Tevra& s3, const std::string& uri_str, std::optional<bool> recursive) {
    const Config& cfg = s3.config;
    RemoteListing listing = fetch_remote_list(s3, {uri_str}, false, recursive, configured_remote_filter());
    const RemoteList& list = listing.list;
    log::info(sformat("Summary: %d remote files to delete", static_cast<int>(list.size())));
    // A limit of 0 or below means no limit. The check precedes the dry-run branch, so a dry run is
    // refused just as the real run would be.
    if (cfg.max_delete > 0 && static_cast<int64_t>(list.size()) > cfg.max_delete) {
        log::warning(kMaxDeleteRefused);
        return false;
    }
    const auto keys = list.entries.keys();
    if (cfg.dry_run) {
        // Names left out by the patterns are shown in a dry run only; the real run passes over
        // them silently.
        for (const auto& key : listing.excluded.entries.keys()) print_result(excluded_result(key));
        for (const auto& key : keys)
            print_result(action_result("delete", list.entries.at(key).object_uri_str()));
        log::warning("Exiting now because of --dry-run");
        return true;
    }
    for (const auto& key : keys) {
        const std::string& uri = list.entries.at(key).object_uri_str();
        s3.object_delete(*S3Uri::parse(uri));
        print_result(action_result("delete", uri));
    }
    return true;
}

int subcmd_batch_del(Tevra& s3, const BatchDelSource& source, std::optional<bool> recursive,
                     int64_t* deleted) {
    const Config& cfg = s3.config;
    // Counts the sources that are set; a std::function converts to true when it holds a callable.
    const int given = int(source.uri_str.has_value()) + int(source.bucket.has_value()) +
                      int(source.remote_list != nullptr) + int(bool(source.pull));
    if (given != 1)
        throw std::invalid_argument(
            "One and only one of 'uri_str', 'bucket', 'remote_list', 'pull' can be specified.");

    // A listing of its own is streamed: counted and kept compactly (on disk beyond a budget), then read
    // back in batches. A ready list, and a listing out of order, go through the whole list.
    std::optional<RemoteTreeList> tree;
    // Declared out here because list may point into it until the last batch has been sent.
    RemoteListing fetched;
    const RemoteList* list = source.remote_list;
    if (!list && !source.pull) {
        const std::string uri = source.uri_str ? *source.uri_str : "tevra://" + *source.bucket;
        if (recursive.value_or(cfg.recursive)) stream_remote_tree(s3, uri, tree);
        // No tree means a non-recursive listing or one that could not be streamed; the list is
        // then fetched whole, and list is non-null whenever neither tree nor pull supplies the
        // objects.
        if (!tree) {
            fetched = fetch_remote_list(s3, {uri}, false, recursive, configured_remote_filter());
            list = &fetched.list;
        }
    }
    const size_t count = tree ? tree->objects() : source.pull ? source.stream_count : list->size();
    if (count == 0) {
        log::warning("Remote list is empty.");
        return EX_OK;
    }
    // The limit is held against the total before the first request, so a refusal leaves nothing
    // half done. It ends with EX_OK, and *deleted is left untouched.
    if (cfg.max_delete > 0 && static_cast<int64_t>(count) > cfg.max_delete) {
        log::warning(kMaxDeleteRefused);
        return EX_OK;
    }

    // The objects in order, one call each: from the streamed listing, or from the list's keys.
    std::function<void(std::string & uri, int64_t & size)> next;
    // The reader, the keys and the position are captured by reference in next, so they have to
    // live as long as the batch loop.
    std::optional<RemoteTreeList::Reader> reader;
    std::vector<std::string> keys;
    size_t at = 0;
    if (source.pull) {
        next = source.pull;
    } else if (tree) {
        reader.emplace(tree->read());
        next = [&](std::string& uri, int64_t& size) {
            RemoteTreeEntry e;
            // Reads past entries marked as excluded, so that one call hands out one object to
            // delete.
            while (reader->next(e) && e.excluded) {
            }
            uri = e.uri;
            // An unknown size counts as 0 bytes.
            size = e.size.value_or(0);
        };
    } else {
        keys = list->entries.keys();
        next = [&](std::string& uri, int64_t& size) {
            const RemoteRecord& rec = list->entries.at(keys[at++]);
            uri = rec.object_uri_str();
            size = rec.size.value_or(0);
        };
    }
    int rc = EX_OK;
    std::vector<std::string> uris;
    std::vector<int64_t> sizes;
    // With 2500 objects the batches cover 0 to 1000, 1000 to 2000 and 2000 to 2500, and the debug
    // line gives 1500, 500 and 0 as remaining.
    for (size_t start = 0; start < count; start += kBatchSize) {
        const size_t end = std::min(count, start + kBatchSize);
        log::debug(sformat("Batch delete %d, remaining %d", static_cast<int>(end - start),
                           static_cast<int>(count - end)));
        // The two vectors are reused from batch to batch and shrink for a short last one, keeping
        // sizes parallel to uris.
        uris.resize(end - start);
        sizes.resize(end - start);
        for (size_t i = 0; i < end - start; ++i) next(uris[i], sizes[i]);
        const BatchReport report = delete_batch(s3, uris, sizes);
        // Added to, not set, so the caller provides the starting value. Updating it per batch
        // keeps the count right when --stop-on-error returns early.
        if (deleted) *deleted += report.deleted;
        // Once set, EX_PARTIAL stays: a later batch without refusals does not reset it.
        if (report.refused) rc = EX_PARTIAL;
        if (stop_after_refusal(cfg, report)) return rc;
    }
    if (cfg.dry_run) log::warning("Exiting now because of --dry-run");
    return rc;
}

int subcmd_batch_del_iterative(Tevra& s3, const std::optional<std::string>& uri_str,
                               const std::optional<std::string>& bucket) {
    const Config& cfg = s3.config;
    // Equal flags mean both were given or neither, so one test covers both mistakes.
    if (uri_str.has_value() == bucket.has_value())
        throw std::invalid_argument("Pass only one of uri_str or bucket");
    const S3UriS3 uri(uri_str ? *uri_str : "tevra://" + *bucket);
    const std::string base = "tevra://" + uri.bucket() + "/";

    int rc = EX_OK;
    BatchReport total;
    std::vector<std::string> uris;
    std::vector<int64_t> sizes;
    BucketListingStream pages = s3.bucket_list_streaming(uri.bucket(), uri.object(), true);
    while (auto page = pages.next()) {
        // A page without objects is skipped, as it would only lead to an empty batch; the listing
        // goes on with the next one.
        if (page->objects.empty()) continue;
        uris.clear();
        sizes.clear();
        for (const ListEntry& object : page->objects) {
            uris.push_back(base + object.at("Key"));
            auto size = object.find("Size");
            sizes.push_back(size == object.end() ? 0 : parse_object_size(size->second));
        }
        page.reset();  // the page's entries are no longer needed while the batch is out
        const BatchReport report = delete_batch(s3, uris, sizes);
        total.deleted += report.deleted;
        // Saturating addition keeps the byte total at the limit of int64_t instead of overflowing,
        // which would be undefined behaviour for a signed type.
        total.deleted_size = saturating_add(total.deleted_size, report.deleted_size);
        total.refused += report.refused;
        if (report.refused) rc = EX_PARTIAL;
        // An early stop returns before the summary below, so neither statistics nor the closing
        // line appear.
        if (stop_after_refusal(cfg, report)) return rc;
    }

    if (cfg.dry_run) log::warning("Exiting now because of --dry-run");
    // Refused keys count as found: a run in which every deletion was refused does not claim that
    // the list was empty.
    if (total.deleted == 0 && total.refused == 0) {
        log::warning("Remote list is empty.");
    } else if (cfg.stats) {
        StatsInfo stats;
        stats.files_deleted = total.deleted;
        stats.size_deleted = total.deleted_size;
        output(stats.format_output());
    } else {
        const auto [value, unit] = formatSize(total.deleted_size, cfg.human_readable_sizes);
        log::info(sformat("Deleted %lld objects (%lld%s) from %s", static_cast<long long>(total.deleted),
                          static_cast<long long>(value), unit.c_str(), uri.uri().c_str()));
    }
    return rc;
}

}  // namespace tev
