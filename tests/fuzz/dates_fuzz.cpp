/*
 * Feeds one input to the lenient, S3 and RFC 822 date parsers in turn and puts each parsed value
 * through the DateTime conversions.
 */
#include "common/dates.hpp"
#include "fuzz_common.hpp"

using namespace tev;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logs();
    return 0;
}

static void use(const DateTime& d) {
    const int64_t t = d.to_unix();
    (void)d.to_tm();
    (void)d.format("%Y-%m-%d %H:%M:%S");
    (void)d.plus_seconds(3600);
    (void)DateTime::from_unix(t);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::as_string(data, size);
    try {
        use(parse_date_lenient(text));
    } catch (const DateParseError&) {
    }
    // A separate try block per parser lets the next one see the same text after a DateParseError.
    try {
        use(dateS3toDateTime(text));
        (void)dateS3toUnix(text);
        (void)formatDateTime(text);
    } catch (const DateParseError&) {
    }
    try {
        use(dateRFC822toDateTime(text));
        (void)dateRFC822toUnix(text);
    } catch (const DateParseError&) {
    }
    return 0;
}
