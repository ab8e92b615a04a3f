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

// Listing times are shown as the service's UTC time plus 8 hours; "" when the text does not parse.
std::string convert_date_data8(const std::string& text) {
    try {
        DateTime dt = parse_date_lenient(text);
        return DateTime::from_unix(dt.to_unix() + 8 * 3600).format("%Y-%m-%d %H:%M");
    } catch (const std::exception&) {
        return "";
    }
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y = yoe + era * 400 + (m <= 2);
}

// The form every listing date has, "YYYY-MM-DDTHH:MM:SS[.fff]Z", read directly: the lenient parser costs
// more than the rest of a listing line. Anything else (or an impossible date) takes the slow path.
std::optional<std::string> fast_listing_time(std::string_view t) {
    auto num = [&](size_t at, size_t len, int64_t& out) {
        out = 0;
        for (size_t i = at; i < at + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
        return {};
    size_t end = 19;
    if (t[end] == '.') {
        ++end;
        while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    }
    if (end + 1 != t.size() || t[end] != 'Z') return {};
    int64_t y, mo, d, h, mi, s;
    if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) ||
        !num(17, 2, s))
        return {};
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 60) return {};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return {};
    // Shown as UTC plus 8 hours, like the slow path.
    const int64_t minutes = (days_from_civil(y, mo, d) * 24 + h + 8) * 60 + mi;
    int64_t days = minutes / 1440, rest = minutes % 1440;
    if (rest < 0) {
        rest += 1440;
        --days;
    }
    civil_from_days(days, y, mo, d);
    if (y < 0 || y > 9999) return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", static_cast<int>(y), static_cast<int>(mo),
                  static_cast<int>(d), static_cast<int>(rest / 60), static_cast<int>(rest % 60));
    return std::string(buf);
}

// A date that even the plain formatter cannot read is a value failure, never shown raw.
std::string listing_time(const std::string& text) {
    if (auto fast = fast_listing_time(text)) return *fast;
    std::string converted = convert_date_data8(text);
    return converted.empty() ? formatDateTime(text) : converted;
}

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
        std::rewind(spool.get());
        std::string text;
        for (uint64_t n; std::fread(&n, sizeof n, 1, spool.get()) == 1;) {
            text.resize(n);
            if (std::fread(text.data(), 1, n, spool.get()) != n) break;
            output(text);
        }
        if (std::ferror(spool.get()))
            throw std::system_error(errno, std::generic_category(), "Unable to read a temporary file");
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
