"""Large objects come down in parallel ranges, and the file is the object or is not reported as such.

Against the real server (through the fault proxy, which records the Range of every GET and can cut
answers short): whole objects and objects uploaded in parts, by get, get -r and sync; a download cut
off half-way keeps only a prefix of the object, which --continue completes. A hostile server shows what
the real one cannot: a server that ignores Range, an object that changes between two ranges.
"""

import hashlib
import io
import random
import re

import pytest
from boto3.s3.transfer import TransferConfig

from conftest import path_style
from hostile_server import HostileServer, answer

PATH_STYLE = path_style(bucket_location="us-east-1")
MIB = 1024 * 1024
SIZE = 40 * MIB + 12345  # several ranges of the smallest length, and a short last one
DATA = random.Random(25).randbytes(SIZE)
RANGES = ["--download-ranges=4", "--download-ranges-threshold-mb=1"]
NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}


def object_ranges(proxy, bucket, key):
    """The Range header of every GET of the object, "" for a whole GET."""
    return [r.header("range", "") for r in proxy.seen("GET", rf"^/{bucket}/{re.escape(key)}$")]


def covered(ranges) -> list:
    """The byte spans the Range headers asked for, merged."""
    spans = sorted(tuple(int(x) for x in re.fullmatch(r"bytes=(\d+)-(\d+)", r).groups()) for r in ranges)
    merged = []
    for first, last in spans:
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return merged


@pytest.fixture
def stored(s3, bucket):
    """The object twice: stored whole (its ETag an MD5) and uploaded in 8 MiB parts."""
    s3.put_object(Bucket=bucket, Key="whole.bin", Body=DATA)
    parts = TransferConfig(multipart_threshold=8 * MIB, multipart_chunksize=8 * MIB)
    s3.upload_fileobj(io.BytesIO(DATA), bucket, "parts.bin", Config=parts)
    assert "-" in s3.head_object(Bucket=bucket, Key="parts.bin")["ETag"]
    return bucket


@pytest.mark.parametrize("key", ["whole.bin", "parts.bin"])
@pytest.mark.parametrize("command", ["get", "get-r", "sync"])
def test_a_large_object_comes_in_ranges_and_is_checked(tevcli, fault_proxy, stored, workdir, key, command):
    out = workdir / "out"
    out.mkdir()
    src = f"tevra://{stored}/{key}"
    args = {"get": ["get", src, str(out / key)],
            "get-r": ["get", "-r", f"tevra://{stored}/", str(out) + "/"],
            "sync": ["sync", "-r", f"tevra://{stored}/", str(out) + "/"]}[command]
    r = tevcli(*RANGES, *args, endpoint=fault_proxy.hostport, config=PATH_STYLE)
    assert r.rc == 0, r
    assert (out / key).read_bytes() == DATA
    ranges = object_ranges(fault_proxy, stored, key)
    assert len(ranges) >= 4 and "" not in ranges, ranges
    assert covered(ranges) == [(0, SIZE - 1)]
    assert "WARNING" not in r.stderr, r.stderr


@pytest.mark.parametrize("options", [[], ["--download-ranges=1"], ["--limit-rate=1000m"]],
                         ids=["below-threshold", "one-range", "rate-limited"])
def test_one_stream_where_ranges_are_not_asked_for(tevcli, fault_proxy, stored, workdir, options):
    r = tevcli(*options, "get", f"tevra://{stored}/whole.bin", str(workdir / "f"),
               endpoint=fault_proxy.hostport, config=PATH_STYLE)
    assert r.rc == 0, r
    assert (workdir / "f").read_bytes() == DATA
    assert object_ranges(fault_proxy, stored, "whole.bin") == [""]


def test_to_standard_output_the_bytes_keep_their_order(tevcli, fault_proxy, stored):
    r = tevcli(*RANGES, "get", f"tevra://{stored}/whole.bin", "-", endpoint=fault_proxy.hostport,
               config=PATH_STYLE)
    assert r.rc == 0, r
    assert hashlib.md5(r.stdout_bytes).hexdigest() == hashlib.md5(DATA).hexdigest()
    assert object_ranges(fault_proxy, stored, "whole.bin") == [""]


@pytest.mark.parametrize("key", ["whole.bin", "parts.bin"])
def test_a_download_cut_off_keeps_a_prefix_and_continue_completes_it(tevcli, fault_proxy, stored, workdir,
                                                                     key):
    target = workdir / key
    target.write_bytes(DATA[:3 * MIB])  # a download begun earlier
    # Every answer breaks off after 2 MiB: no range of 8 MiB or more can arrive, retries or not.
    fault_proxy.drop_response(after_bytes=2 * MIB, times=None, method="GET", path=rf"/{key}$")
    cfg = dict(PATH_STYLE, max_retries=1)
    src = f"tevra://{stored}/{key}"
    r = tevcli(*RANGES, "get", "--continue", src, str(target), endpoint=fault_proxy.hostport, config=cfg,
               env=NO_PAUSE)
    assert r.rc != 0, r
    kept = target.read_bytes()
    assert 3 * MIB <= len(kept) < SIZE
    assert kept == DATA[:len(kept)], "the file holds bytes that are not the object's"
    fault_proxy.clear_rules()
    fault_proxy.clear_requests()
    r = tevcli(*RANGES, "get", "--continue", src, str(target), endpoint=fault_proxy.hostport, config=cfg)
    assert r.rc == 0, r
    assert target.read_bytes() == DATA
    assert covered(object_ranges(fault_proxy, stored, key)) == [(len(kept), SIZE - 1)]


# A server of its own for what the real one does not do.
BUCKET, KEY = "hb", "big"
ETAG = hashlib.md5(DATA).hexdigest()
LAST_MODIFIED = "Tue, 01 Oct 2024 10:00:00 GMT"


def listing(size: int = SIZE) -> bytes:
    return (f'<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>{BUCKET}</Name>'
            f"<Prefix></Prefix><IsTruncated>false</IsTruncated><Contents><Key>{KEY}</Key>"
            f"<LastModified>2024-10-01T10:00:00.000Z</LastModified><ETag>&quot;{ETAG}&quot;</ETag>"
            f"<Size>{size}</Size><StorageClass>STANDARD</StorageClass></Contents>"
            f"</ListBucketResult>").encode()


class RangedStore:
    """Serves the object's listing and its ranges: honestly, ignoring Range, or with another ETag for
    every range but the first one asked for."""

    def __init__(self, behaviour: str):
        self.behaviour = behaviour
        self.ranged = 0

    def __call__(self, req):
        claimed = 2 ** 50 if self.behaviour == "claims-a-petabyte" else SIZE
        if req.method == "GET" and req.path in (f"/{BUCKET}", f"/{BUCKET}/"):
            return answer(200, listing(claimed), {"Content-Type": "application/xml"})
        headers = {"ETag": f'"{ETAG}"', "Last-Modified": LAST_MODIFIED}
        if req.method == "HEAD" and req.path == f"/{BUCKET}/{KEY}":
            return answer(200, b"", headers, content_length=claimed)
        if req.method != "GET" or req.path != f"/{BUCKET}/{KEY}":
            return answer(404)
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", req.headers.get("range", ""))
        if not m or self.behaviour == "ignores-range":
            return answer(200, DATA, headers)
        first = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else SIZE - 1
        self.ranged += 1
        if self.behaviour == "changes" and first != 0:
            headers["ETag"] = '"' + "e" * 32 + '"'
        headers["Content-Range"] = f"bytes {first}-{last}/{SIZE}"
        return answer(206, DATA[first:last + 1], headers)


@pytest.mark.parametrize("behaviour", ["honest", "ignores-range", "changes"])
def test_ranges_the_server_does_not_keep_to_end_in_one_stream(tevcli, workdir, behaviour):
    with HostileServer(RangedStore(behaviour)) as srv:
        r = tevcli(*RANGES, "get", f"tevra://{BUCKET}/{KEY}", str(workdir / "f"), endpoint=srv.hostport,
                   config=PATH_STYLE)
    assert r.rc == 0, r
    assert (workdir / "f").read_bytes() == DATA
    unusable = "are not usable" in r.stderr
    assert unusable == (behaviour != "honest"), r.stderr


def test_a_listing_that_claims_a_petabyte_fails_without_a_file(tevcli, workdir):
    # The ranges are cut from the listed size, which the answers then contradict.
    with HostileServer(RangedStore("claims-a-petabyte")) as srv:
        r = tevcli(*RANGES, "get", f"tevra://{BUCKET}/{KEY}", str(workdir / "f"), endpoint=srv.hostport,
                   config=dict(PATH_STYLE, max_retries=1), env=NO_PAUSE, timeout=120)
    assert r.rc == 2, r
    assert not (workdir / "f").exists()
