#pragma once

// The three ways of deleting objects, shared by del/rm, rb and the sync commands.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tev {

class Tevra;
class RemoteList;

// Object by object, what one URI lists (recursion: none takes the setting). True, or false when
// --max-delete refused (nothing deleted). Service errors propagate.
bool subcmd_object_del_uri(Tevra& s3, const std::string& uri_str,
                           std::optional<bool> recursive = std::nullopt);

// What a list-based deletion deletes: exactly one of the three.
struct BatchDelSource {
    // The next object of a ready stream: its URI and size.
    using Pull = std::function<void(std::string& uri, int64_t& size)>;

    std::optional<std::string> uri_str;
    std::optional<std::string> bucket;
    const RemoteList* remote_list = nullptr;
    size_t stream_count = 0;  // objects `pull` hands out, in order
    Pull pull;

    static BatchDelSource of_uri(std::string uri) { return {std::move(uri), std::nullopt, nullptr, 0, {}}; }
    static BatchDelSource of_bucket(std::string name) {
        return {std::nullopt, std::move(name), nullptr, 0, {}};
    }
    static BatchDelSource of_list(const RemoteList& list) {
        return {std::nullopt, std::nullopt, &list, 0, {}};
    }
    static BatchDelSource of_stream(size_t count, Pull pull) {
        return {std::nullopt, std::nullopt, nullptr, count, std::move(pull)};
    }
};

// List-based deletion in multi-object requests of up to 1000 keys, honouring --max-delete and the
// patterns (applied when the list is fetched here; a ready list is taken as it is). recursive: none
// takes the setting (unused for a ready list). EX_OK, also for an empty list or a --max-delete refusal;
// EX_PARTIAL when the service refused some keys inside a successful answer or did not confirm their
// deletion (each one logged, only the confirmed ones printed as deleted; --stop-on-error stops after that
// request). A key XML cannot carry is deleted by a request of its own. std::invalid_argument when not exactly
// one source is given; service errors propagate.
// `deleted`, when given, receives the number of deletions the service confirmed (what a dry run would
// delete).
int subcmd_batch_del(Tevra& s3, const BatchDelSource& source, std::optional<bool> recursive = std::nullopt,
                     int64_t* deleted = nullptr);

// Streaming deletion of everything under a URI (or a whole bucket; exactly one of the two): one listing
// page is held and deleted at a time. Ignores patterns and --max-delete. EX_OK, or EX_PARTIAL as
// subcmd_batch_del. std::invalid_argument for both or neither source.
int subcmd_batch_del_iterative(Tevra& s3, const std::optional<std::string>& uri_str,
                               const std::optional<std::string>& bucket = std::nullopt);

}  // namespace tev
