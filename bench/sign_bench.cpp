// Cost of one version 4 request signature (every request, and every retry, is signed afresh).
#include <benchmark/benchmark.h>

#include <string>

#include "common/sorted_dict.hpp"
#include "signing/clock.hpp"
#include "signing/sigv4.hpp"

namespace {

const tev::SigningKeys kKeys{"AKIDEXAMPLEBENCH0001", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};

// Times, headers, parameters and body hash are prepared once before the loop, which leaves the
// signing itself as the measured work.
void BM_SignRequestV4(benchmark::State& state) {
    // A fixed time gives each iteration the same input.
    const auto when = tev::clock::from_utc(2024, 5, 17, 10, 30, 0);
    tev::SortedDict<std::string> headers;
    headers["content-type"] = "application/octet-stream";
    headers["x-amz-storage-class"] = "STANDARD";
    headers["x-amz-meta-tevcli-attrs"] = "atime:1715941800/ctime:1715941800/gid:1000/mode:33188/uid:1000";
    const tev::QueryParams params{{"partNumber", "3"}, {"uploadId", "2~bench-upload-id"}};
    // Hashed outside the loop, so the cost of reading a body does not depend on its size here; the
    // signature takes only the hash.
    const std::string body_hash = tev::payload_hash(std::string(1024, 'x'));
    for (auto _ : state) {
        auto signed_headers = tev::sign_request_v4("PUT", "bench-bucket.s3.tevtest", "/dir/photo 01.jpg",
                                                   params, "us-east-1", headers, body_hash, kKeys, when);
        benchmark::DoNotOptimize(signed_headers.size());
    }
}

// Measures the key derivation alone, which in version 4 chains HMAC-SHA256 over date, region,
// service and a closing constant.
void BM_SigningKeyV4(benchmark::State& state) {
    for (auto _ : state) {
        auto key = tev::getSignatureKey(kKeys.secret_key, "20240517", "us-east-1", "s3");
        benchmark::DoNotOptimize(key.data());
    }
}

void BM_SignStringV4(benchmark::State& state) {
    // The lines are algorithm, time, scope and the hash of the canonical request. The date in the
    // scope has to agree with the date argument passed below.
    const std::string to_sign =
        "AWS4-HMAC-SHA256\n20240517T103000Z\n20240517/us-east-1/s3/aws4_request\n"
        "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972";
    for (auto _ : state) {
        auto sig = tev::sign_string_v4(to_sign, "20240517", kKeys);
        benchmark::DoNotOptimize(sig.data());
    }
}

}  // namespace

BENCHMARK(BM_SignRequestV4);
BENCHMARK(BM_SigningKeyV4);
BENCHMARK(BM_SignStringV4);
