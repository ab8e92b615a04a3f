// ls, la, du and mb.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/handlers.hpp"
#include "cli/listing_time.hpp"
#include "client/tevra.hpp"
#include "common/dates.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/format_size.hpp"
#include "common/integers.hpp"
#include "common/interrupt.hpp"
#include "common/json_line.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "transfer/output.hpp"

namespace tev {

namespace {

using ByteTotal = unsigned __int128;

// "%d%s" of formatSize for a byte total.
std::string size_text_of(ByteTotal total, bool human) {
    // The value may need more than 64 bits, for which std::to_string has no overload, so
    // to_decimal makes the digits.
    auto [value, unit] = formatSize(total, human);
    return to_decimal(value) + unit;
}

// Looks up a field and yields an empty string when it is missing. The reference points into the
// entry or at the static string, so it must not outlive the entry.
const std::string& entry(const ListEntry& e, const char* key) {
    static const std::string kNone;
    auto it = e.find(key);
    return it == e.end() ? kNone : it->second;
}

// Appends text right-aligned (left when negative width) in width bytes, as "%*s" would.
void append_padded(std::string& out, std::string_view text, int width) {
    // The sign of the width only picks the side. "42" in width 5 gets three spaces before it, in
    // width -5 three after it; longer text is never cut, and width 0 adds nothing.
    const size_t w = static_cast<size_t>(width < 0 ? -width : width);
    const size_t pad = text.size() < w ? w - text.size() : 0;
    if (width > 0) out.append(pad, ' ');
    out.append(text);
    if (width < 0) out.append(pad, ' ');
}

// The remote URI given as the first argument, when it names a bucket.
std::shared_ptr<const S3Uri> bucket_uri_arg(const std::vector<std::string>& args) {
    // A null result covers no argument, a URI of another type and one without a bucket; ls and du
    // then turn to all buckets. The type is tested before as<S3UriS3>() is used, and arguments
    // after the first are not looked at.
    if (args.empty()) return nullptr;
    auto uri = S3Uri::parse(args[0]);
    if (uri->type() != S3UriS3::kType || !uri->as<S3UriS3>().has_bucket()) return nullptr;
    return uri;
}

// Logs the bucket error text for the service error codes that have one.
void report_bucket_error(const S3Error& e, const std::string& bucket) {
    // Codes without a text log nothing here. Callers rethrow afterwards, so the error itself is
    // not lost.
    if (auto text = Tevra::bucket_error_text(e.code, bucket)) log::error(*text);
}

void list_all_buckets(Tevra& s3) {
    BucketsList buckets = s3.list_all_buckets();
    // Names are compared byte by byte, so upper case sorts before lower case. An entry without a
    // name compares as empty and comes first.
    std::stable_sort(buckets.list.begin(), buckets.list.end(), [](const ListEntry& a, const ListEntry& b) {
        return entry(a, "Name") < entry(b, "Name");
    });
    for (const auto& b : buckets.list) {
        const std::string& name = entry(b, "Name");
        if (json_lines()) {
            output(JsonLine()
                       .str("type", "bucket")
                       .str("bucket", name)
                       .str("uri", S3UriS3::compose_uri(name))
                       .str("created", listing_iso_time(entry(b, "CreationDate")))
                       .take());
        } else {
            output(sformat("%s  tevra://%s", listing_time(entry(b, "CreationDate")).c_str(), name.c_str()));
        }
    }
}

// The MD5 of an object's contents when known: a single-part ETag is one; with --list-md5 a multipart
// object's is its stored attribute (one HEAD each). None otherwise.
std::optional<std::string> listed_md5(Tevra& s3, const std::string& uri_base, const std::string& key,
                                      const std::string& etag) {
    // A dash marks the ETag of a multipart upload, such as "9b2c-4" for four parts, which is not a
    // digest of the contents. Testing it first avoids a request for objects whose ETag will do.
    if (etag.find('-') == std::string::npos) return etag;
    if (!s3.config.list_md5) return std::nullopt;
    // Costs one request per multipart object, which is why the setting is checked before this
    // point.
    Response info = s3.object_info(S3UriS3(uri_base + key));
    if (info.attrs) {
        auto it = info.attrs->find("md5");
        if (it != info.attrs->end()) return it->second;
    }
    return std::nullopt;
}

// The lines of one bucket listing, as text columns or as JSON objects.
class ListingLines {
  public:
    // The labels are padded once here and reused for each line. They depend on label_width(),
    // which reads cfg_, so cfg_ must stay declared before them: members are initialised in
    // declaration order. The configuration is held by reference and must outlive this object.
    ListingLines(const Config& cfg, const std::string& bucket)
        : cfg_(cfg),
          bucket_(bucket),
          uri_base_("tevra://" + bucket + "/"),
          dir_label_(sformat("%*s", label_width(), "DIR")),
          dirobj_label_(sformat("%*s", label_width(), "DIROBJ")) {}

    const std::string& uri_base() const { return uri_base_; }

    // The returned reference is to the shared line buffer, as it is for object(). The next call to
    // either overwrites it, so the caller must print or store the line first.
    const std::string& prefix(const std::string& prefix) {
        // The empty timestamp is still padded to 16 columns, which keeps DIR under the sizes of
        // the object lines.
        if (!json_lines()) return text_line("", dir_label_, "", "", prefix);
        line_buf_ = JsonLine()
                        .str("type", "prefix")
                        .str("bucket", bucket_)
                        .str("prefix", prefix)
                        .str("uri", uri_base_ + prefix)
                        .take();
        return line_buf_;
    }

    const std::string& object(const ListEntry& o, const std::string& etag,
                              const std::optional<std::string>& md5) {
        const std::string& key = entry(o, "Key");
        if (!json_lines()) {
            // A key ending in a slash stands for a directory, so its text line shows DIROBJ
            // instead of a size. The JSON form makes no such distinction and reports the size.
            const bool dirobj = !key.empty() && key.back() == '/';
            const std::string size_text =
                dirobj ? dirobj_label_ : size_cell(parse_object_size(entry(o, "Size")));
            // When no MD5 is known the text column falls back to the ETag; the JSON form keeps the
            // two in separate fields and leaves "md5" null.
            return text_line(listing_time(entry(o, "LastModified")), size_text, md5.value_or(etag),
                             entry(o, "StorageClass"), key);
        }
        JsonLine line;
        line.str("type", "object")
            .str("bucket", bucket_)
            .str("key", key)
            .str("uri", uri_base_ + key)
            .num("size", parse_object_size(entry(o, "Size")))
            .str("last_modified", listing_iso_time(entry(o, "LastModified")))
            .nonempty_or_null("etag", etag)
            .nonempty_or_null("storage_class", entry(o, "StorageClass"));
        // The field is present only when MD5s were asked for, so its absence differs from a null,
        // which means that none was found.
        if (cfg_.list_md5) line.str_or_null("md5", md5);
        line_buf_ = line.take();
        return line_buf_;
    }

  private:
    // Must equal the widths used in size_cell: 5 for the value plus 1 for the unit, or 12 with an
    // unpadded unit. Otherwise labels and sizes would not line up.
    int label_width() const { return cfg_.human_readable_sizes ? 6 : 12; }

    std::string size_cell(int64_t size) const {
        const bool human = cfg_.human_readable_sizes;
        auto [value, unit] = formatSize(size, human);
        std::string cell;
        // Outside human-readable mode a value of 2048 gets eight spaces before it.
        append_padded(cell, std::to_string(value), human ? 5 : 12);
        append_padded(cell, unit, human ? 1 : 0);
        return cell;
    }

    // One reused buffer: the line is assembled as "%16s %s  [%-35s  [%-11s  ]]%s" would print it.
    const std::string& text_line(std::string_view ts, std::string_view size, std::string_view md5,
                                 std::string_view storage_class, std::string_view name) {
        // Clearing keeps the allocated memory for the next line. It happens before the arguments
        // are copied, so none of the views passed in may point into line_buf_.
        line_buf_.clear();
        append_padded(line_buf_, ts, 16);
        line_buf_ += ' ';
        line_buf_ += size;
        line_buf_ += "  ";
        // Either setting brings in the MD5 column, but the storage class needs the long listing.
        // Both are padded on the right so that the URIs start in the same column.
        if (cfg_.long_listing || cfg_.list_md5) {
            append_padded(line_buf_, md5, -35);
            line_buf_ += "  ";
        }
        if (cfg_.long_listing) {
            append_padded(line_buf_, storage_class, -11);
            line_buf_ += "  ";
        }
        line_buf_ += uri_base_;
        line_buf_ += name;
        return line_buf_;
    }

    const Config& cfg_;
    const std::string bucket_;
    const std::string uri_base_;
    const std::string dir_label_;
    const std::string dirobj_label_;
    std::string line_buf_;
};

// Object lines held back until the directory lines are out: an anonymous temporary file, so memory stays
// flat however large the bucket. Records are length-prefixed: a key may itself hold a line feed.
class HeldLines {
  public:
    // The system removes a tmpfile() file when it is closed, and the unique_ptr closes it on each
    // way out, exceptions included.
    HeldLines() : file_(std::tmpfile(), &std::fclose) {
        if (!file_)
            throw std::system_error(errno, std::generic_category(), "Unable to create a temporary file");
    }

    void add(const std::string& text) {
        // The length goes first, as eight bytes in native order, which is enough because the same
        // process reads it back. "abc" takes 11 bytes in the file.
        const uint64_t n = text.size();
        if (std::fwrite(&n, sizeof n, 1, file_.get()) != 1 ||
            std::fwrite(text.data(), 1, n, file_.get()) != n)
            throw std::system_error(errno, std::generic_category(), "Unable to write a temporary file");
    }

    // Every record was written whole, so a read that ends inside one is a lost tail of the listing, never
    // its end.
    void output_all() {
        FILE* f = file_.get();
        // errno has a meaning only if the stream reports an error. A file that simply ends too
        // early sets none, so EIO stands in, as it also does when errno is zero.
        const auto fault = [f] {
            const int err = std::ferror(f) ? errno : EIO;
            throw std::system_error(err ? err : EIO, std::generic_category(),
                                    "Unable to read a temporary file");
        };
        // Buffered records may fail to reach the disk only now, for instance when it is full. The
        // check must come before rewind, which clears the error indicator, and C requires such a
        // step between writing and reading one stream.
        if (std::fflush(f) != 0) fault();
        std::rewind(f);
        std::string text;
        for (uint64_t n;;) {
            // Reading single bytes tells a clean end, where nothing is left, from a length cut off
            // after one to seven bytes, which is a fault.
            const size_t got = std::fread(&n, 1, sizeof n, f);
            if (got == 0 && std::feof(f) && !std::ferror(f)) break;
            if (got != sizeof n) fault();
            // Sized before the read so that fread can fill it directly; the string is reused from
            // record to record.
            text.resize(n);
            if (std::fread(text.data(), 1, n, f) != n) fault();
            output(text);
        }
    }

  private:
    std::unique_ptr<FILE, int (*)(FILE*)> file_;
};

void list_bucket(Tevra& s3, const S3UriS3& uri) {
    const Config& cfg = s3.config;
    const std::string bucket = uri.bucket();
    std::string prefix = uri.object();
    if (!prefix.empty() && prefix.back() == '*') prefix.pop_back();

    // Pages are printed as they arrive so memory stays flat however large the bucket. Directory lines
    // come first, so without --recursive the object lines are held back.
    std::optional<BucketListingStream> pages;
    // The stream is opened on the first call, so errors from opening it and from fetching later
    // pages pass through the same handler. An empty result ends the loop below.
    auto next_page = [&]() -> std::optional<ListingPage> {
        try {
            if (!pages) pages.emplace(s3.bucket_list_streaming(bucket, prefix, std::nullopt, {}, cfg.limit));
            return pages->next();
        } catch (const S3Error& e) {
            report_bucket_error(e, bucket);
            throw;
        }
    };
    std::optional<HeldLines> held;
    // A recursive listing prints object lines straight away and needs no temporary file.
    if (!cfg.recursive) held.emplace();
    ListingLines lines(cfg, bucket);
    OutputBatch batch;
    bool truncated = false;
    while (auto page = next_page()) {
        // Each page overwrites the flag, so the warning at the end depends on the last page
        // received.
        truncated = page->truncated;
        for (const auto& p : page->common_prefixes) output(lines.prefix(entry(p, "Prefix")));
        for (const auto& o : page->objects) {
            const std::string& key = entry(o, "Key");
            // Quotes around the ETag are removed here, so both the dash test and the printed
            // column see the bare value.
            const std::string etag(trim(entry(o, "ETag"), "\"'"));
            const std::string& line = lines.object(o, etag, listed_md5(s3, lines.uri_base(), key, etag));
            if (held)
                held->add(line);
            else
                output(line);
        }
        // Flushing after each page lets the user see it before the next request is made.
        output_flush();
    }
    // Runs after the last page because any page may still bring directory lines. If fetching a
    // page fails, the held object lines are not printed.
    if (held) held->output_all();
    if (truncated) log::warning("The list is truncated because the settings limit was reached.");
}

// What du counts: bytes are kept in 128 bits, where sums of 64-bit sizes cannot wrap.
struct Usage {
    ByteTotal size = 0;
    int64_t objects = 0;
};

// Prints the usage line of one bucket or prefix; returns what it counted.
Usage subcmd_bucket_usage(Tevra& s3, const S3UriS3& uri) {
    const bool human = s3.config.human_readable_sizes;
    ByteTotal total = 0;
    int64_t count = 0;
    bool interrupted = false;
    try {
        // Passes -1 where list_bucket passes the configured limit, so that setting does not cut
        // the totals short.
        auto pages = s3.bucket_list_streaming(uri.bucket(), uri.object(), true, {}, -1);
        for (;;) {
            auto page = pages.next();
            if (!page) break;
            for (const auto& o : page->objects) {
                total += static_cast<uint64_t>(parse_object_size(entry(o, "Size")));
                ++count;
            }
        }
    } catch (const S3Error& e) {
        report_bucket_error(e, uri.bucket());
        throw;
    } catch (const Interrupted&) {
        // Ctrl-C ends only this walk; a usage of all buckets goes on with the next one.
        interrupt::clear();
        // What was counted so far is kept: it is printed with a mark, and cmd_du adds it to the
        // grand total.
        interrupted = true;
    }
    if (json_lines()) {
        // The size is handed over as decimal text because the sum may exceed 64 bits; the object
        // count fits the ordinary number field.
        output(JsonLine()
                   .str("type", "usage")
                   .str("bucket", uri.bucket())
                   .str("prefix", uri.object())
                   .str("uri", uri.uri())
                   .digits("size", to_decimal(total))
                   .num("objects", count)
                   .boolean("interrupted", interrupted)
                   .take());
        return {total, count};
    }
    std::string size_text = size_text_of(total, human);
    // The star takes the column width from the argument before the text: 5 for human-readable
    // sizes, otherwise 12.
    output(sformat("%*s %7s objects %s%s", human ? 5 : 12, size_text.c_str(), std::to_string(count).c_str(),
                   uri.uri().c_str(), interrupted ? " [interrupted]" : ""));
    return {total, count};
}

}  // namespace

int cmd_ls(std::vector<std::string>& args) {
    Tevra s3(Config::instance());
    // Without a usable bucket URI, an argument of another kind included, the buckets themselves
    // are listed.
    if (auto uri = bucket_uri_arg(args)) {
        list_bucket(s3, uri->as<S3UriS3>());
    } else {
        list_all_buckets(s3);
    }
    return EX_OK;
}

int cmd_all_buckets_list_all_content(std::vector<std::string>&) {
    Tevra s3(Config::instance());
    BucketsList buckets = s3.list_all_buckets();
    // Buckets come in the order the client returns them, without the sorting by name that ls
    // applies. An error in one ends the run, so the rest are not listed.
    for (const auto& b : buckets.list) {
        list_bucket(s3, S3UriS3("tevra://" + entry(b, "Name")));
        // The blank line separates buckets for a reader; among JSON lines it would be a record
        // that is not an object.
        if (!json_lines()) output("");
    }
    return EX_OK;
}

int cmd_du(std::vector<std::string>& args) {
    Tevra s3(Config::instance());
    if (auto uri = bucket_uri_arg(args)) {
        subcmd_bucket_usage(s3, uri->as<S3UriS3>());
        return EX_OK;
    }
    BucketsList buckets = s3.list_all_buckets();
    Usage total;
    for (const auto& b : buckets.list) {
        // Each bucket prints its own line during the call, and its counts are added to the total
        // afterwards. An error leaves the loop before any total is printed.
        const Usage one = subcmd_bucket_usage(s3, S3UriS3("tevra://" + entry(b, "Name")));
        total.size += one.size;
        total.objects += one.objects;
    }
    if (json_lines()) {
        output(JsonLine()
                   .str("type", "total")
                   .digits("size", to_decimal(total.size))
                   .num("objects", total.objects)
                   .take());
        return EX_OK;
    }
    // Twelve dashes match the width of the left-aligned total below.
    output(std::string(12, '-'));
    output(sformat("%-12s Total", size_text_of(total.size, s3.config.human_readable_sizes).c_str()));
    return EX_OK;
}

int cmd_bucket_create(std::vector<std::string>& args) {
    Tevra s3(Config::instance());
    // Each argument is checked just before its own bucket is created, so an invalid second URI
    // stops the run with the first bucket already made.
    for (const auto& arg : args) {
        auto uri = S3Uri::parse(arg);
        // The type test has to come first, since the other two conditions treat the URI as an
        // S3UriS3. A URI with an object part is refused rather than having that part ignored.
        if (uri->type() != S3UriS3::kType || !uri->as<S3UriS3>().has_bucket() ||
            uri->as<S3UriS3>().has_object()) {
            throw ParameterError(
                sformat("Expecting Tevra URI with just the bucket name set instead of '%s'", arg.c_str()));
        }
        // Refers into the object owned by `uri`, which therefore has to live until the end of the
        // loop body.
        const auto& u = uri->as<S3UriS3>();
        try {
            // Location and extra headers come from the configuration, so all buckets of one call
            // are created with the same ones.
            s3.bucket_create(u.bucket(), s3.config.bucket_location, s3.config.extra_headers);
        } catch (const S3Error& e) {
            report_bucket_error(e, u.bucket());
            throw;
        }
        output(sformat("Bucket '%s' created", u.uri().c_str()));
    }
    return EX_OK;
}

}  // namespace tev
