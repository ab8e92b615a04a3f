#pragma once

// One object written to a local file, the step get and sync down share: the file opened below the
// destination (every name reached from the destination's descriptor, never through a link below it),
// the object received through the client (ranges, retries, the checks of what arrived), made whole, its
// times and mode restored, and the object deleted from the store only once its file is in place and
// verified. Where the bytes go while they arrive is the policy of the step.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/destination_dir.hpp"
#include "common/response.hpp"

namespace tev {

class Config;
class Tevra;

enum class LocalWrite {
    // Into the target itself, after what it holds (get; --continue resumes a prefix). A failure removes
    // a file this run created and leaves one that was there holding a prefix of the object.
    kInPlace,
    // Into a new file beside the target, renamed over it once whole (sync): the target never holds part
    // of an object, and a failure leaves it as it was.
    kTemporary,
    // To standard output as it arrives: never rewound, closed or restored.
    kStandardOutput,
};

// The local entry of one object: below a destination directory, or (no destination) the name the user
// gave, reached as named.
struct LocalTarget {
    const DestinationDir* dest = nullptr;
    std::string rel;   // below dest
    std::string name;  // shown in messages; "-" for standard output
};

// How a written entry gets its attributes back.
struct RestoreRules {
    // Mode, times and owner from the object's attribute header when it has one (sync with attributes kept).
    bool attrs_from_store = false;
    // A permission failure is thrown rather than warned about.
    bool stop_on_error = false;
};

class LocalDownload {
  public:
    // Opens the target as the policy writes it: in place, the file itself (made with its missing
    // directories); temporary, a new file in the target's directory. Failures are thrown: DestinationError
    // below a destination, else std::system_error.
    static LocalDownload open(LocalTarget target, LocalWrite policy);
    static LocalDownload standard_output();

    LocalWrite policy() const { return policy_; }
    const LocalTarget& target() const { return target_; }
    // The descriptor written to (-1 once closed).
    int fd() const;
    // The name the bytes are written to, for messages: the temporary file's, "<stdout>", or the target's.
    std::string stream_name() const;
    // In place: the file was there before this run (a failure leaves it).
    bool existed() const { return existed_; }

    // The object from start on (in place: the bytes before start are the file's own and stay). On any
    // failure what this run wrote is taken away (see LocalWrite) before the error propagates, with the
    // client's errors: S3DownloadError when retries run out, S3Error for an error answer, operating-system
    // errors at once.
    Response receive(Tevra& s3, const std::string& uri, const std::string& label, int64_t start,
                     std::optional<int64_t> listed_size);

    // Makes the received file the target: temporary, given its mode and renamed over the target (refused
    // with ELOOP when the target is a link); otherwise nothing to do.
    void commit(mode_t mode);

    // In place: the descriptor closed, the file kept (standard output stays open).
    void close();

    // Times (and, when the rules take them from the store, mode and owner) of the written entry; false
    // after a reported failure the run goes on after. See restore_local_entry.
    bool restore(const RestoreRules& rules, const Response* response,
                 std::optional<int64_t> listed_time) const;

  private:
    LocalDownload() = default;
    void discard();

    LocalTarget target_;
    LocalWrite policy_ = LocalWrite::kInPlace;
    UniqueFd file_;  // in place
    std::optional<DestinationDir::Temporary> tmp_;
    bool existed_ = false;
};

// Restores the entry at target (through fd when it is open, else by its name, a link there never
// followed): from the store's attribute header under rules.attrs_from_store (permission bits only, an
// owner only when known here), else both times to the object's Last-Modified, else the listing's time (none
// when neither is known). A permission failure on the store's attributes is warned about and gives false
// unless rules.stop_on_error; other failures are thrown as std::system_error (DestinationError below a
// destination).
bool restore_local_entry(const RestoreRules& rules, const LocalTarget& target, int fd,
                         const Response* response, std::optional<int64_t> listed_time);

// Whether a fetched object may leave the store: delete after fetch asked for, and what arrived verified
// against the object (no response: nothing was fetched to compare, a directory placeholder).
bool may_delete_after_fetch(const Config& cfg, const std::string& uri, const Response* response);

// Deletes the fetched object and prints its result line with text as shown.
void delete_after_fetch(Tevra& s3, const std::string& uri, const std::string& text);

}  // namespace tev
