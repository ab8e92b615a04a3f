/*
 * Turns the command line into a ParsedOptions by way of one table of options, which the help text
 * reads too. The parser derives getopt_long's tables from the rows, maps each returned code back
 * to its row and stores the checked value in the slot named by the row's dest; other words are
 * collected in order. A second table ties options to command words, but parsing does not consult
 * it. Afterwards typed accessors read the slots and treat one that is unset or holds another type
 * as not given. Bad input leaves as UsageError.
 */
#include "cli/options.hpp"

#include <getopt.h>

#include <cctype>
#include <cstdlib>

#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"

namespace tev {

using K = OptKind;

// Both the parser and the help depend on this: it decides whether getopt demands an argument and
// whether a placeholder is shown. A new kind that carries a value must be added here, or its value
// would be read as a positional word.
bool OptionSpec::takes_value() const {
    return kind == K::Value || kind == K::Append || kind == K::Int || kind == K::Choice ||
           kind == K::MimeType;
}

std::string OptionSpec::shown_metavar() const {
    // Without a metavar the placeholder comes from dest and not from the long name, so
    // --limit-rate is shown as "--limit-rate=LIMITRATE".
    if (metavar) return metavar;
    return to_upper(dest);
}

// A table (one row per option), not logic: its length is the number of options.
const std::vector<OptionSpec>& option_table() {  // NOLINT(readability-function-size): rows of data
    // Rows that share a dest write the same slot, which is how a Flag and an Off row form a pair
    // such as --ssl and --no-ssl. A row's position also matters: an option without a short letter
    // is known to getopt by its index, and the help lists the options in this order. The table is
    // built once and never changes, so pointers to its rows and their strings stay valid for the
    // whole run.
    static const std::vector<OptionSpec> table = {
        {'h', "help", "help", K::Help, nullptr, "show this help message and exit"},
        {0, "configure", "run_configure", K::Flag, nullptr,
         "Invoke interactive (re)configuration tool. Optionally use as '--configure tevra://some-bucket' to "
         "test access to a specific bucket instead of attempting to list them all."},
        {'c', "config", "config", K::Value, "FILE", "Config file name. Defaults to %default"},
        {0, "dump-config", "dump_config", K::Flag, nullptr,
         "Dump current configuration after parsing config files and command line options and exit."},
        {0, "access_key", "access_key", K::Value, nullptr, "Corvane Access Key"},
        {0, "secret_key", "secret_key", K::Value, nullptr, "Corvane Secret Key"},
        {0, "access_token", "access_token", K::Value, nullptr, "Corvane Access Token"},
        {'n', "dry-run", "dry_run", K::Flag, nullptr,
         "Only show what should be uploaded or downloaded but don't actually do it. May still perform Tevra "
         "requests to get bucket listings and other information though (only for file transfer commands)"},
        {'s', "ssl", "use_https", K::Flag, nullptr,
         "Use HTTPS connection when communicating with Tevra. (default)"},
        {0, "no-ssl", "use_https", K::Off, nullptr, "Don't use HTTPS."},
        {'e', "encrypt", "encrypt", K::Flag, nullptr, "Encrypt files before uploading to Tevra."},
        {0, "no-encrypt", "encrypt", K::Off, nullptr, "Don't encrypt files."},
        {'f', "force", "force", K::Flag, nullptr, "Force overwrite and other dangerous operations."},
        {0, "continue", "get_continue", K::Flag, nullptr,
         "Continue getting a partially downloaded file (only for [get] command)."},
        {0, "continue-put", "put_continue", K::Flag, nullptr,
         "Continue uploading partially uploaded files or multipart upload parts. Restarts parts/files that "
         "don't have matching size and md5. Skips files/parts that do. Note: md5sum checks are not always "
         "sufficient to check (part) file equality. Enable this at your own risk."},
        {0, "upload-id", "upload_id", K::Value, nullptr,
         "UploadId for Multipart Upload, in case you want to continue an existing upload (equivalent to "
         "--continue-put) and there are multiple partial uploads. Use tevcli multipart [URI] to see what "
         "UploadIds are associated with the given URI."},
        {0, "skip-existing", "skip_existing", K::Flag, nullptr,
         "Skip over files that exist at the destination (only for [get] and [sync] commands)."},
        {'r', "recursive", "recursive", K::Flag, nullptr,
         "Recursive upload, download or removal; a sync from the store needs it for a prefix."},
        {0, "follow-symlinks", "follow_symlinks", K::Flag, nullptr,
         "Follow symbolic links as if they are regular files or directories when listing local files."},
        {0, "cache-file", "cache_file", K::Value, "FILE",
         "Cache FILE containing local source MD5 values, so unchanged files are not read again."},
        {0, "check-md5", "check_md5", K::Flag, nullptr,
         "Check MD5 sums when comparing files for [sync]. (default)"},
        {0, "no-check-md5", "check_md5", K::Off, nullptr,
         "Do not check MD5 sums when comparing files for [sync]. Only size will be compared. May "
         "significantly "
         "speed up transfer but may also miss some changed files."},
        {'P', "acl-public", "acl_public", K::Flag, nullptr,
         "Store objects with ACL allowing read for anyone."},
        {0, "acl-private", "acl_public", K::Off, nullptr,
         "Store objects with default ACL allowing access for you only."},
        {0, "acl-public-read-write", "acl_public_write", K::Flag, nullptr,
         "Store objects with ACL allowing read and write for anyone."},
        {0, "acl-grant", "acl_grants", K::Append, "PERMISSION:GRANTEE",
         "Grant stated permission to a given Tevra user (canonical id), e-mail address or group URI. "
         "Permission is one of: read, write, read_acp, write_acp, full_control, all. [setacl]"},
        {0, "acl-revoke", "acl_revokes", K::Append, "PERMISSION:GRANTEE",
         "Revoke stated permission for a given Tevra user (canonical id), e-mail address or group URI. "
         "Permission is one of: read, write, read_acp, write_acp, full_control, all. [setacl]"},
        {0, "crr", "crr_copy", K::Flag, nullptr, "Copy objects to the second cluster (cross-cluster copy)."},
        {'D', "restore-days", "restore_days", K::Value, "NUM",
         "Number of days to keep restored file available (only for 'restore' command). Default is 1 day."},
        {0,
         "restore-priority",
         "restore_priority",
         K::Choice,
         nullptr,
         "Priority for restoring files from Glacier storage (only for 'restore' command). Choices available: "
         "standard, expedited, bulk",
         {"standard", "expedited", "bulk"}},
        {0, "delete-removed", "delete_removed", K::Flag, nullptr,
         "Delete destination objects with no corresponding source file [sync]"},
        {0, "no-delete-removed", "delete_removed", K::Off, nullptr,
         "Don't delete destination objects [sync]"},
        {0, "delete-after", "delete_after", K::Flag, nullptr,
         "Perform deletes AFTER new uploads when delete-removed is enabled [sync]"},
        {0, "delay-updates", "delay_updates", K::Flag, nullptr,
         "*OBSOLETE* Put all updated files into place at end [sync]"},
        {0, "max-delete", "max_delete", K::Value, "NUM",
         "Do not delete more than NUM files. [del] and [sync]"},
        {0, "limit", "limit", K::Value, "NUM",
         "Limit number of objects returned in the response body (only for [ls] and [la] commands)"},
        {0, "add-destination", "additional_destinations", K::Append, nullptr,
         "Additional destination for parallel uploads, in addition to last arg. May be repeated."},
        {0, "delete-after-fetch", "delete_after_fetch", K::Flag, nullptr,
         "Delete remote objects after fetching to local file (only for [get] and [sync] commands)."},
        {0, "keep-dirs", "keep_dirs", K::Flag, nullptr,
         "Preserve empty local directories as objects (only for [put] and [sync] commands)."},
        {0, "exclude", "exclude", K::Append, "GLOB",
         "Filenames and paths matching GLOB will be excluded from sync"},
        {0, "exclude-from", "exclude_from", K::Append, "FILE", "Read --exclude GLOBs from FILE"},
        {0, "rexclude", "rexclude", K::Append, "REGEXP",
         "Filenames and paths matching REGEXP (regular expression) will be excluded from sync"},
        {0, "rexclude-from", "rexclude_from", K::Append, "FILE", "Read --rexclude REGEXPs from FILE"},
        {0, "include", "include", K::Append, "GLOB",
         "Filenames and paths matching GLOB will be included even if previously excluded by one of "
         "--(r)exclude(-from) patterns"},
        {0, "include-from", "include_from", K::Append, "FILE", "Read --include GLOBs from FILE"},
        {0, "rinclude", "rinclude", K::Append, "REGEXP",
         "Same as --include but uses REGEXP (regular expression) instead of GLOB"},
        {0, "rinclude-from", "rinclude_from", K::Append, "FILE", "Read --rinclude REGEXPs from FILE"},
        {0, "files-from", "files_from", K::Append, "FILE",
         "Read list of source-file names from FILE. Use - to read from stdin."},
        {0, "host", "host_base", K::Value, "HOSTNAME",
         "HOSTNAME:PORT for the Tevra endpoint (default: %default). You should also set --host-bucket."},
        {0, "host-bucket", "host_bucket", K::Value, nullptr,
         "DNS-style bucket+hostname:port template for accessing a bucket (default: %default)"},
        {0,
         "storage-class",
         "storage_class",
         K::Value,
         "CLASS",
         "Store object with specified CLASS (STANDARD, STANDARD_IA, or GLACIER). [put, cp, mv]",
         {"STANDARD", "STANDARD_IA", "GLACIER"}},
        {'m', "mime-type", "mime_type", K::MimeType, "MIME/TYPE", "Force MIME-type of uploaded objects."},
        {0, "add-header", "add_header", K::Append, "NAME:VALUE",
         "Add a given HTTP header to the upload request. Can be used multiple times. For instance set "
         "'Expires' or 'Cache-Control' headers (or both) using this option."},
        {0, "remove-header", "remove_headers", K::Append, "NAME",
         "Remove a given HTTP header. Can be used multiple times. For instance, remove 'Expires' or "
         "'Cache-Control' headers (or both) using this option. [modify]"},
        {0, "encoding", "encoding", K::Value, "ENCODING",
         "Override autodetected terminal and filesystem encoding (character set). Autodetected: %default"},
        {0, "add-encoding-exts", "add_encoding_exts", K::Value, "EXTENSIONs",
         "Add encoding to these comma delimited extensions i.e. (css,js,html) when uploading to Tevra"},
        {0, "disable-multipart", "enable_multipart", K::Off, nullptr,
         "Disable multipart upload on files bigger than --multipart-chunk-size-mb"},
        {0, "multipart-chunk-size-mb", "multipart_chunk_size_mb", K::Int, "SIZE",
         "Size of each chunk of a multipart upload. Files bigger than SIZE are automatically uploaded as "
         "multithreaded-multipart, smaller files are uploaded using the traditional method. SIZE is in "
         "Mega-Bytes, default chunk size is 15MB, minimum allowed chunk size is 5MB, maximum is 5GB."},
        {0, "list-md5", "list_md5", K::Flag, nullptr,
         "Include MD5 sums in bucket listings (only for 'ls' command)."},
        {0, "list-allow-unordered", "list_allow_unordered", K::Flag, nullptr,
         "Not an AWS standard. Allow the listing results to be returned in unsorted order. This may be "
         "faster "
         "when listing very large buckets."},
        {'H', "human-readable-sizes", "human_readable_sizes", K::Flag, nullptr,
         "Print sizes in human readable form (eg 1kB instead of 1234)."},
        {0, "expiry-date", "expiry_date", K::Value, nullptr,
         "Expiry time of a signed URL as seconds since the epoch (only for [signurl] command)."},
        {0, "expiry-days", "expiry_days", K::Value, nullptr,
         "Expiry of a signed URL in days from now (only for [signurl] command)."},
        {0, "skip-destination-validation", "skip_destination_validation", K::Flag, nullptr,
         "Skip validation of the destination (kept for compatibility)."},
        {0, "progress", "progress_meter", K::Flag, nullptr, "Display progress meter (default on TTY)."},
        {0, "no-progress", "progress_meter", K::Off, nullptr,
         "Don't display progress meter (default on non-TTY)."},
        {0, "stats", "stats", K::Flag, nullptr, "Give some file-transfer stats."},
        {0, "enable", "enable", K::Flag, nullptr, "Enable the given setting (kept for compatibility)."},
        {0, "disable", "enable", K::Off, nullptr, "Disable the given setting (kept for compatibility)."},
        {'v', "verbose", "verbosity", K::Const, nullptr, "Enable verbose output.", {}, log::INFO},
        {'d', "debug", "verbosity", K::Const, nullptr, "Enable debug output.", {}, log::DEBUG},
        {0, "version", "show_version", K::Flag, nullptr, "Show tevcli version and exit."},
        {'q', "quiet", "quiet", K::Flag, nullptr, "Silence output on stdout"},
        {0, "signature-v2", "signature_v2", K::Flag, nullptr,
         "Use Tevra signature v2 instead of the default signature v4."},
        {0, "signature-v4", "signature_v4", K::Flag, nullptr,
         "Produce signature v4 pre-signed URLs (only for [signurl] command)."},
        {0, "limit-rate", "limitrate", K::Value, nullptr,
         "Limit the upload or download speed to amount bytes per second. Amount may be expressed in bytes, "
         "kilobytes with the k suffix, or megabytes with the m suffix"},
        {0, "no-connection-pooling", "connection_pooling", K::Off, nullptr, "Disable connection re-use"},
        {'l', "long-listing", "long_listing", K::Flag, nullptr, "Produce long listing [ls]"},
        {0, "json", "json_output", K::Flag, nullptr,
         "Print listings and results as JSON Lines: one JSON object per line (a listed entry, a transfer, "
         "copy, deletion or other change, a summary), times in ISO 8601 UTC, sizes in bytes, names as "
         "stored; "
         "warnings, errors and a failing exit code go to standard error as JSON objects too."},
        {0, "stop-on-error", "stop_on_error", K::Flag, nullptr, "Stop if error in transfer"},
        {0, "max-retries", "max_retries", K::Value, "NUM",
         "Maximum number of times to retry a failed request before giving up. Default is 5"},
        {0, "content-disposition", "content_disposition", K::Value, nullptr,
         "Provide a Content-Disposition for signed URLs, e.g., \"inline; filename=myvideo.mp4\""},
        {0, "content-type", "content_type", K::Value, nullptr,
         "Provide a Content-Type for signed URLs, e.g., \"video/mp4\""},
        {0, "concurrent-threads", "concurrent_threads", K::Value, nullptr,
         "Number of files to put or get at the same time. Default is 1"},
        {0, "multipart-concurrent-threads", "multipart_concurrent_threads", K::Value, nullptr,
         "Number of parts of one multipart upload to send at the same time. Default is 1"},
        {0, "download-ranges", "download_ranges", K::Int, "NUM",
         "Number of ranges of one large object to download at the same time, each over a connection of "
         "its own (1: one stream). Default is %default"},
        {0, "download-ranges-threshold-mb", "download_ranges_threshold_mb", K::Int, "SIZE",
         "Objects of at least SIZE megabytes are downloaded in parallel ranges (see --download-ranges). "
         "Default is %default"},
    };
    // Handed out by reference; the parser and the help keep pointers into it.
    return table;
}

namespace {

// Command words that several options share.
constexpr const char* kUploads = "put sync";
// The lists are single strings with one blank between the words, since option_applies splits them
// at blanks and compares whole words.
constexpr const char* kTransfers = "put get sync";
constexpr const char* kCopies = "cp mv modify";
// Both "del" and "rm" are listed because the words are compared as typed; a command with two names
// needs both of them in each list.
constexpr const char* kPatterned = "put get del rm cp mv modify sync";
constexpr const char* kListings = "ls la";

}  // namespace

// Rows are found by long name and not by dest, so both halves of a pair such as check-md5 and
// no-check-md5 need a row. An option without a row counts as one of every command: a misspelt name
// here raises no error but moves the option to the common list of the help.
const std::vector<OptionScope>& option_scope_table() {
    static const std::vector<OptionScope> table = {
        {"dry-run", "put get del rm rb cp mv modify sync"},
        {"encrypt", kTransfers},
        {"no-encrypt", kTransfers},
        {"force", "get del rm rb sync"},
        {"continue", "get"},
        {"continue-put", "put"},
        {"upload-id", "put"},
        {"skip-existing", kTransfers},
        {"recursive", "put get del rm cp mv modify ls du setacl restore sync"},
        {"follow-symlinks", kUploads},
        {"cache-file", kUploads},
        {"check-md5", "sync"},
        {"no-check-md5", "sync"},
        {"acl-public", "put cp mv modify setacl sync"},
        {"acl-private", "put cp mv modify setacl sync"},
        {"acl-public-read-write", "put cp mv modify setacl sync"},
        {"acl-grant", "setacl"},
        {"acl-revoke", "setacl"},
        {"crr", "cp mv"},
        {"restore-days", "restore"},
        {"restore-priority", "restore"},
        {"delete-removed", "sync"},
        {"no-delete-removed", "sync"},
        {"delete-after", "sync"},
        {"delay-updates", "sync"},
        {"max-delete", "sync"},
        {"limit", kListings},
        {"add-destination", "sync"},
        {"delete-after-fetch", "get sync"},
        {"keep-dirs", kUploads},
        {"exclude", kPatterned},
        {"exclude-from", kPatterned},
        {"rexclude", kPatterned},
        {"rexclude-from", kPatterned},
        {"include", kPatterned},
        {"include-from", kPatterned},
        {"rinclude", kPatterned},
        {"rinclude-from", kPatterned},
        {"files-from", kUploads},
        {"storage-class", "put cp mv sync"},
        {"mime-type", kUploads},
        {"add-header", "put cp mv modify sync"},
        {"remove-header", kCopies},
        {"add-encoding-exts", kUploads},
        {"disable-multipart", "put cp mv sync"},
        {"multipart-chunk-size-mb", "put cp mv sync"},
        {"list-md5", kListings},
        {"list-allow-unordered", kListings},
        {"human-readable-sizes", "ls la du"},
        {"expiry-date", "signurl"},
        {"expiry-days", "signurl"},
        {"skip-destination-validation", "sync"},
        {"progress", "put get sync cp mv"},
        {"no-progress", "put get sync cp mv"},
        {"stats", "sync"},
        {"signature-v4", "signurl"},
        {"long-listing", kListings},
        {"json", "ls la du info listmp multipart"},
        {"stop-on-error", "put get cp mv sync"},
        {"content-disposition", "signurl"},
        {"content-type", "signurl"},
        {"concurrent-threads", kTransfers},
        {"multipart-concurrent-threads", "put cp mv sync"},
        {"download-ranges", "get sync"},
        {"download-ranges-threshold-mb", "get sync"},
    };
    return table;
}

const OptionScope* option_scope(const OptionSpec& option) {
    // A linear search, short enough for help output. The string_view makes the comparison one of
    // characters and not of pointers.
    for (const auto& row : option_scope_table())
        if (row.long_name == std::string_view(option.long_name)) return &row;
    // Null is a meaningful answer and not an error: the option is not tied to particular commands.
    return nullptr;
}

bool option_applies(const OptionSpec& option, const std::string& command) {
    const OptionScope* scope = option_scope(option);
    // An option without a row, such as --config, applies to any word, even one that is no command.
    if (!scope) return true;
    // Whole words are compared, so a scope with "listmp" does not let in "ls". For --json the list
    // is "ls la du info listmp multipart": "du" matches at the third word, while "put" runs
    // through all six and gets false.
    for (const auto& word : split(scope->commands, ' '))
        if (word == command) return true;
    return false;
}

// --- ParsedOptions accessors ---

bool ParsedOptions::flag(const std::string& dest) const {
    // Unset and switched off look the same here. A caller that must tell them apart, for instance
    // to let a configured value stand, needs opt_flag.
    return opt_flag(dest).value_or(false);
}

std::optional<bool> ParsedOptions::opt_flag(const std::string& dest) const {
    auto it = slots.find(dest);
    if (it == slots.end()) return std::nullopt;
    // With --ssl and --no-ssl on one dest there are three results: true, false, or none when
    // neither was given. A slot that holds text, a number or a list also gives none instead of
    // throwing.
    if (const bool* b = std::get_if<bool>(&it->second)) return *b;
    return std::nullopt;
}

std::optional<std::string> ParsedOptions::text(const std::string& dest) const {
    auto it = slots.find(dest);
    if (it == slots.end()) return std::nullopt;
    // Holds for the Value, Choice and MimeType kinds. An option given with an empty value, as in
    // "--host=", returns an empty string, which differs from none.
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

std::optional<int64_t> ParsedOptions::number(const std::string& dest) const {
    auto it = slots.find(dest);
    if (it == slots.end()) return std::nullopt;
    // Filled by the Int and Const kinds. Options such as --max-delete and --restore-days are of
    // kind Value although they take a number, so this returns none for them; their digits come
    // unchecked from text().
    if (const auto* n = std::get_if<int64_t>(&it->second)) return *n;
    return std::nullopt;
}

std::vector<std::string> ParsedOptions::list(const std::string& dest) const {
    auto it = slots.find(dest);
    // An empty result means that the option was not given, since an Append option puts at least
    // one entry in its slot. The entries keep the order of the command line.
    if (it == slots.end()) return {};
    if (const auto* l = std::get_if<std::vector<std::string>>(&it->second)) return *l;
    return {};
}

std::optional<std::string> ParsedOptions::config_text(const std::string& dest) const {
    auto it = slots.find(dest);
    if (it == slots.end()) return std::nullopt;
    const OptionValue& v = it->second;
    // Booleans become "True" and "False", so --no-ssl yields "False" for use_https, while numbers
    // become decimal text. Strings pass unchanged, and an unset slot gives none so that a caller
    // can leave the configured value alone.
    if (const bool* b = std::get_if<bool>(&v)) return std::string(*b ? "True" : "False");
    if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;  // lists are never configuration values
}

// --- value checks ---

bool check_mimetype(const std::string& value) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // have for bytes above 127.
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    size_t i = 0;
    while (i < value.size() && alnum(value[i])) ++i;
    // The part before the slash must have at least one character and may hold letters and digits
    // only, so "x-foo/bar" fails at the "-". The length is tested before value[i] is read, which
    // also covers a text without a slash.
    if (i == 0 || i >= value.size() || value[i] != '/') return false;
    size_t start = ++i;
    while (i < value.size() && (alnum(value[i]) || value[i] == '+' || value[i] == '.' || value[i] == '-'))
        ++i;
    // "text/" ends up here: nothing follows the slash.
    if (i == start) return false;
    // For "text/html; charset=utf-8" the first loop stops at 4 and the second at 9, on the
    // semicolon, and the text is accepted. What follows the semicolon is not examined.
    return i == value.size() || value[i] == ';';
}

namespace {

// Integer option values may have blanks around them, as the usual int() conversion allows.
std::optional<int64_t> parse_whole_number(const std::string& text) {
    // None, for text that is no integer, is turned into a UsageError by store.
    return parse_int64(trim(text, " \t"));
}

// Names the option in the form the user typed, "-m" or "--mime-type". as_short may be true only
// for an option that has a short letter.
std::string option_label(const OptionSpec& option, bool as_short) {
    return as_short ? std::string("-") + option.short_name : std::string("--") + option.long_name;
}

// The reason for a refused long option word ("--name" or "--name=value").
std::string long_option_problem(const std::string& word) {
    // getopt says just that the word was refused, so the reason is worked out again from the word
    // itself. The name is what stands between the two dashes and the first "=", if there is one.
    std::string name =
        word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
    std::vector<std::string> matches;
    for (const auto& option : option_table()) {
        std::string ln = option.long_name;
        // An exact name wins over longer names that begin with it, as getopt decides too: "--host"
        // is not ambiguous although --host-bucket exists. As the name is known, only two reasons
        // remain. With a "=" the option must be one that takes no value; without it, the value is
        // missing.
        if (ln == name)
            return word.find('=') != std::string::npos ? "--" + ln + " option does not take a value"
                                                       : "--" + ln + " option requires 1 argument";
        // getopt accepts unambiguous abbreviations, so prefixes are gathered to give the same
        // verdict.
        if (ln.compare(0, name.size(), name) == 0) matches.push_back("--" + ln);
    }
    // "--exp" matches two names and gives "ambiguous option: --exp (--expiry-date,
    // --expiry-days?)".
    if (matches.size() > 1) {
        std::string list;
        for (const auto& m : matches) list += (list.empty() ? "" : ", ") + m;
        return "ambiguous option: --" + name + " (" + list + "?)";
    }
    // A single match is a valid abbreviation, so the fault lies in its value: "--verb=1" is
    // reported under the full name as "--verbose option does not take a value".
    if (matches.size() == 1) {
        return word.find('=') != std::string::npos ? matches[0] + " option does not take a value"
                                                   : matches[0] + " option requires 1 argument";
    }
    return "no such option: --" + name;
}

// Writes one parsed option into its slot, checking the value first where the kind asks for it.
// Except for Append, a later option replaces an earlier one with the same dest, so "--progress
// --no-progress" ends as false.
void store(ParsedOptions& out, const OptionSpec& option, bool as_short, const char* arg) {
    // getopt leaves the argument null for options without a value, and a std::string must not be
    // built from null.
    const std::string value = arg ? arg : "";
    switch (option.kind) {
        case K::Help:
            // Help has no slot; the parser looks at this field right after the call and stops.
            out.help = true;
            break;
        case K::Flag:
            out.slots[option.dest] = true;
            break;
        case K::Off:
            out.slots[option.dest] = false;
            break;
        case K::Value:
            out.slots[option.dest] = value;
            break;
        case K::Const:
            // -v and -d share the verbosity slot and the last one counts, not the more detailed
            // one: "-d -v" ends at INFO.
            out.slots[option.dest] = static_cast<int64_t>(option.const_value);
            break;
        case K::Append: {
            OptionValue& slot = out.slots[option.dest];
            // operator[] has just made the slot on the first use, and it may hold another
            // alternative of the variant, for which std::get would throw. Later uses find the list
            // and add to it.
            if (!std::holds_alternative<std::vector<std::string>>(slot)) slot = std::vector<std::string>{};
            std::get<std::vector<std::string>>(slot).push_back(value);
            break;
        }
        case K::Int: {
            // Only the form of the number is checked. Limits, such as the smallest chunk size
            // named in the help text, are not applied at this point.
            auto n = parse_whole_number(value);
            if (!n)
                throw UsageError("option " + option_label(option, as_short) +
                                 ": invalid integer value: " + quoted_repr(value));
            out.slots[option.dest] = *n;
            break;
        }
        case K::Choice: {
            // The loop does not stop at a match because it also builds the list for the error
            // message. The comparison is exact, so "Bulk" is refused where "bulk" is allowed.
            bool ok = false;
            std::string list;
            for (const auto& c : option.choices) {
                ok = ok || c == value;
                list += (list.empty() ? "" : ", ") + quoted_repr(c);
            }
            if (!ok)
                throw UsageError("option " + option_label(option, as_short) +
                                 ": invalid choice: " + quoted_repr(value) + " (choose from " + list + ")");
            out.slots[option.dest] = value;
            break;
        }
        case K::MimeType:
            if (!check_mimetype(value))
                throw UsageError("option " + option_label(option, as_short) +
                                 ": invalid MIME-Type format: " + quoted_repr(value));
            // The value is stored as typed, with any parameters after the semicolon.
            out.slots[option.dest] = value;
            break;
    }
}

}  // namespace

// argv includes the program name at index 0, which is skipped. Throws UsageError at the first bad
// option, and nothing parsed so far is returned. getopt keeps its position in global variables, so
// two threads must not parse at the same time.
ParsedOptions parse_command_line(const std::vector<std::string>& argv, const std::string& default_config) {
    const auto& table = option_table();
    // Codes for options without a short letter start above any character code, so they cannot
    // clash with a letter, with the 1 that marks a positional word, or with "?" and ":".
    constexpr int kLongOnlyBase = 1000;

    // "-" returns positional words in place (interleaving without depending on POSIXLY_CORRECT);
    // ":" reports a missing value apart from an unknown option.
    std::string shorts = "-:";
    std::vector<option> longs;
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& option = table[i];
        // --config keeps the code of its letter, "c" (99), so both forms reach the same row;
        // --configure, at index 1 and without a letter, gets 1001.
        int val = option.short_name ? option.short_name : kLongOnlyBase + static_cast<int>(i);
        if (option.short_name) {
            shorts += option.short_name;
            // A colon after the letter tells getopt that a value must follow, either attached or
            // as the next word.
            if (option.takes_value()) shorts += ':';
        }
        // The null flag pointer makes getopt_long return val instead of writing it somewhere. The
        // names are not copied; they belong to the static table.
        longs.push_back(
            {option.long_name, option.takes_value() ? required_argument : no_argument, nullptr, val});
    }
    // getopt_long finds the end of the array by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});

    // The reverse of the code assignment above: 1001 leads to row 1, and 99 to the row with the
    // letter "c". Rows without a letter are skipped in the search.
    auto find_by_val = [&](int val) -> const OptionSpec* {
        if (val >= kLongOnlyBase && val < kLongOnlyBase + static_cast<int>(table.size()))
            return &table[val - kLongOnlyBase];
        for (const auto& option : table)
            if (option.short_name && option.short_name == val) return &option;
        return nullptr;
    };

    // getopt wants writable char pointers, so it works on a copy. The words must not be added to
    // or removed once their pointers have been collected, or those pointers would dangle.
    std::vector<std::string> words = argv;
    // getopt starts at index 1, so something must stand at index 0 even for an empty argv.
    if (words.empty()) words.push_back("tevcli");
    std::vector<char*> cargv;
    for (auto& w : words) cargv.push_back(w.data());
    cargv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    ParsedOptions out;
    // These two slots exist even when the options are not given, so for them the accessors never
    // report "not given"; -c and -q overwrite the values.
    out.slots["config"] = default_config;
    out.slots["quiet"] = false;

    optind = 0;  // full re-initialisation, so the parser can run more than once per process
    // getopt prints no messages of its own; errors reach the user through the exceptions below.
    opterr = 0;
    while (true) {
        // Read before the call, because getopt moves optind past the word and past a separate
        // value. In a cluster such as "-rf" it stays on the same word until the last letter is
        // done.
        const int current = optind < 1 ? 1 : optind;  // the word getopt is about to look at
        int longindex = -1;
        int c = getopt_long(argc, cargv.data(), shorts.c_str(), longs.data(), &longindex);
        if (c == -1) break;
        // Code 1 is how getopt delivers a positional word under the leading "-" of the short
        // string. Options may therefore stand before, between or after the command's arguments.
        if (c == 1) {
            out.positional.emplace_back(optarg);
            continue;
        }
        const std::string word = current < argc ? words[current] : std::string();
        // The returned code does not tell which form was typed, since -m and --mime-type give the
        // same one. The word does, and the error messages follow it.
        const bool long_word = word.rfind("--", 0) == 0;
        if (c == '?' || c == ':') {
            if (long_word) throw UsageError(long_option_problem(word));
            // For short options optopt holds the letter at fault: "-c" as the last word gives "-c
            // option requires 1 argument", and in a cluster such as "-rZ" only the Z is named.
            if (c == ':')
                throw UsageError(std::string("-") + static_cast<char>(optopt) +
                                 " option requires 1 argument");
            throw UsageError(std::string("no such option: -") + static_cast<char>(optopt));
        }
        const OptionSpec* option = find_by_val(c);
        if (!option) throw UsageError("no such option: " + word);
        store(out, *option, !long_word, optarg);
        // Nothing after the help option is looked at, so "ls --help --bogus" raises no error;
        // positional then holds the words before it, here "ls".
        if (out.help) return out;
    }
    // Words are left over only after a "--", which ends the options. In "del -- -x" the loop has
    // already collected "del", and "-x" is added here as a plain argument.
    for (int i = optind; i < argc; ++i) out.positional.push_back(words[i]);
    return out;
}

}  // namespace tev
