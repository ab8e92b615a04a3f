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
#include "cli/output.hpp"
#include "client/tevra.hpp"
#include "common/dates.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/format_size.hpp"
#include "common/integers.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"

namespace tev {

namespace {

using ByteTotal = unsigned __int128;

// "%d%s" of formatSize for a byte total.
std::string size_text_of(ByteTotal total, bool human) {
    auto [value, unit] = formatSize(total, human);
    return to_decimal(value) + unit;
}

const std::string& entry(const ListEntry& e, const char* key) {
    static const std::string kNone;
    auto it = e.find(key);
    return it == e.end() ? kNone : it->second;
}

// Appends text right-aligned (left when negative width) in width bytes, as "%*s" would.
void append_padded(std::string& out, std::string_view text, int width) {
    const size_t w = static_cast<size_t>(width < 0 ? -width : width);
    const size_t pad = text.size() < w ? w - text.size() : 0;
    if (width > 0) out.append(pad, ' ');
    out.append(text);
    if (width < 0) out.append(pad, ' ');
}

// The remote URI given as the first argument, when it names a bucket.
std::shared_ptr<const S3Uri> bucket_uri_arg(const std::vector<std::string>& args) {
    if (args.empty()) return nullptr;
    auto uri = S3Uri::parse(args[0]);
    if (uri->type() != S3UriS3::kType || !uri->as<S3UriS3>().has_bucket()) return nullptr;
    return uri;
}

// Logs the bucket error text for the service error codes that have one.
void report_bucket_error(const S3Error& e, const std::string& bucket) {
    if (auto text = Tevra::bucket_error_text(e.code, bucket)) log::error(*text);
}

void list_all_buckets(Tevra& s3) {
    BucketsList buckets = s3.list_all_buckets();
    std::stable_sort(buckets.list.begin(), buckets.list.end(), [](const ListEntry& a, const ListEntry& b) {
        return entry(a, "Name") < entry(b, "Name");
    });
    for (const auto& b : buckets.list) {
        output(sformat("%s  tevra://%s", listing_time(entry(b, "CreationDate")).c_str(),
                       entry(b, "Name").c_str()));
    }
}

void list_bucket(Tevra& s3, const S3UriS3& uri) {
    const Config& cfg = s3.config;
    const std::string bucket = uri.bucket();
    std::string prefix = uri.object();
    if (!prefix.empty() && prefix.back() == '*') prefix.pop_back();

    // Pages are printed as they arrive so memory stays flat however large the bucket. Directory lines
    // come first, so without --recursive the object lines wait in an anonymous temporary file.
    std::optional<BucketListingStream> pages;
    auto next_page = [&]() -> std::optional<ListingPage> {
        try {
            if (!pages) pages.emplace(s3.bucket_list_streaming(bucket, prefix, std::nullopt, {}, cfg.limit));
            return pages->next();
        } catch (const S3Error& e) {
            report_bucket_error(e, bucket);
            throw;
        }
    };
    std::unique_ptr<FILE, int (*)(FILE*)> spool(nullptr, &std::fclose);
    if (!cfg.recursive) {
        spool.reset(std::tmpfile());
        if (!spool)
            throw std::system_error(errno, std::generic_category(), "Unable to create a temporary file");
    }
    // Records are length-prefixed: a key may itself hold a line feed.
    auto emit_object_line = [&](const std::string& text) {
        if (!spool) return output(text);
        const uint64_t n = text.size();
        if (std::fwrite(&n, sizeof n, 1, spool.get()) != 1 ||
            std::fwrite(text.data(), 1, n, spool.get()) != n)
            throw std::system_error(errno, std::generic_category(), "Unable to write a temporary file");
    };
    const bool human = cfg.human_readable_sizes;
    const int label_width = human ? 6 : 12;
    auto size_cell = [&](int64_t size) {
        auto [value, unit] = formatSize(size, human);
        std::string cell;
        append_padded(cell, std::to_string(value), human ? 5 : 12);
        append_padded(cell, unit, human ? 1 : 0);
        return cell;
    };
    // One reused buffer: the line is assembled as "%16s %s  [%-35s  [%-11s  ]]%s" would print it.
    std::string line_buf;
    auto line = [&](std::string_view ts, std::string_view size, std::string_view md5,
                    std::string_view storage_class, std::string_view bucket_part,
                    std::string_view name) -> const std::string& {
        line_buf.clear();
        append_padded(line_buf, ts, 16);
        line_buf += ' ';
        line_buf += size;
        line_buf += "  ";
        if (cfg.long_listing || cfg.list_md5) {
            append_padded(line_buf, md5, -35);
            line_buf += "  ";
        }
        if (cfg.long_listing) {
            append_padded(line_buf, storage_class, -11);
            line_buf += "  ";
        }
        line_buf += bucket_part;
        line_buf += name;
        return line_buf;
    };
    const std::string uri_base = "tevra://" + bucket + "/";
    OutputBatch batch;

    const std::string dir_label = sformat("%*s", label_width, "DIR");
    const std::string dirobj_label = sformat("%*s", label_width, "DIROBJ");
    bool truncated = false;
    while (auto page = next_page()) {
        truncated = page->truncated;
        for (const auto& p : page->common_prefixes) {
            output(line("", dir_label, "", "", uri_base, entry(p, "Prefix")));
        }
        for (const auto& o : page->objects) {
            const std::string& key = entry(o, "Key");
            std::string md5(trim(entry(o, "ETag"), "\"'"));
            if (cfg.list_md5 && md5.find('-') != std::string::npos) {
                Response info = s3.object_info(S3UriS3(uri_base + key));
                if (info.attrs) {
                    auto it = info.attrs->find("md5");
                    if (it != info.attrs->end()) md5 = it->second;
                }
            }
            std::string size;
            if (!key.empty() && key.back() == '/') {
                size = dirobj_label;
            } else {
                size = size_cell(parse_object_size(entry(o, "Size")));
            }
            emit_object_line(line(listing_time(entry(o, "LastModified")), size, md5, entry(o, "StorageClass"),
                                  uri_base, key));
        }
        output_flush();
    }
    if (spool) {
        // Every record was written whole, so a read that ends inside one is a lost tail of the listing,
        // never its end.
        const auto spool_fault = [&] {
            const int err = std::ferror(spool.get()) ? errno : EIO;
            throw std::system_error(err ? err : EIO, std::generic_category(),
                                    "Unable to read a temporary file");
        };
        if (std::fflush(spool.get()) != 0) spool_fault();
        std::rewind(spool.get());
        std::string text;
        for (uint64_t n;;) {
            const size_t got = std::fread(&n, 1, sizeof n, spool.get());
            if (got == 0 && std::feof(spool.get()) && !std::ferror(spool.get())) break;
            if (got != sizeof n) spool_fault();
            text.resize(n);
            if (std::fread(text.data(), 1, n, spool.get()) != n) spool_fault();
            output(text);
        }
    }
    if (truncated) log::warning("The list is truncated because the settings limit was reached.");
}

// Prints the usage line of one bucket or prefix; the byte total. Totals are kept in 128 bits: sums of
// 64-bit sizes cannot wrap there.
ByteTotal subcmd_bucket_usage(Tevra& s3, const S3UriS3& uri) {
    const bool human = s3.config.human_readable_sizes;
    ByteTotal total = 0;
    int64_t count = 0;
    std::string suffix;
    try {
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
        suffix = " [interrupted]";
    }
    std::string size_text = size_text_of(total, human);
    output(sformat("%*s %7s objects %s%s", human ? 5 : 12, size_text.c_str(), std::to_string(count).c_str(),
                   uri.uri().c_str(), suffix.c_str()));
    return total;
}

}  // namespace

int cmd_ls(std::vector<std::string>& args) {
    Tevra s3(Config::instance());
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
    for (const auto& b : buckets.list) {
        list_bucket(s3, S3UriS3("tevra://" + entry(b, "Name")));
        output("");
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
    ByteTotal total = 0;
    for (const auto& b : buckets.list)
        total += subcmd_bucket_usage(s3, S3UriS3("tevra://" + entry(b, "Name")));
    output(std::string(12, '-'));
    output(sformat("%-12s Total", size_text_of(total, s3.config.human_readable_sizes).c_str()));
    return EX_OK;
}

int cmd_bucket_create(std::vector<std::string>& args) {
    Tevra s3(Config::instance());
    for (const auto& arg : args) {
        auto uri = S3Uri::parse(arg);
        if (uri->type() != S3UriS3::kType || !uri->as<S3UriS3>().has_bucket() ||
            uri->as<S3UriS3>().has_object()) {
            throw ParameterError(
                sformat("Expecting Tevra URI with just the bucket name set instead of '%s'", arg.c_str()));
        }
        const auto& u = uri->as<S3UriS3>();
        try {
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
