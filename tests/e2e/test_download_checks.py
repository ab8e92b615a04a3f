"""Downloads that do not match their object fail, and --delete-after-fetch spares every such object.

A hostile server tells lies the real one cannot (a wrong ETag, a short Content-Length, a body that
ends early without a length, a Content-Range other than the one asked for, a passing 500); the
real server shows the objects that a skipped entry must leave in place and the order of output.
Every case asserts the bytes on disk, the requests sent and the exit code.
"""

import hashlib
import random
import re

import pytest

from conftest import path_style
from hostile_server import HostileServer, answer, error_xml

PATH_STYLE = path_style(bucket_location="us-east-1")
CONFIG = dict(PATH_STYLE, max_retries=2)
NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}
BUCKET = "hb"
KEY = "obj"
OBJ = random.Random(15).randbytes(300_000)  # several receive pieces
PART_ETAG = "0123456789abcdef0123456789abcdef-2"  # uploaded in parts: no MD5 to compare with
ATTEMPTS = CONFIG["max_retries"] + 1
LAST_MODIFIED = "Tue, 01 Oct 2024 10:00:00 GMT"


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def listing_xml(etag: str) -> bytes:
    return (f'<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>{BUCKET}</Name>'
            f"<Prefix></Prefix><IsTruncated>false</IsTruncated><Contents><Key>{KEY}</Key>"
            f"<LastModified>2024-10-01T10:00:00.000Z</LastModified><ETag>&quot;{etag}&quot;</ETag>"
            f"<Size>{len(OBJ)}</Size><StorageClass>STANDARD</StorageClass></Contents>"
            f"</ListBucketResult>").encode()


def whole(etag: str, body: bytes = OBJ, **kw):
    return answer(200, body, {"ETag": f'"{etag}"', "Last-Modified": LAST_MODIFIED}, **kw)


def part(first: int, etag: str, body: bytes = OBJ):
    rng = f"bytes {first}-{first + len(body[first:]) - 1}/{len(body)}"
    return answer(206, body[first:], {"ETag": f'"{etag}"', "Content-Range": rng,
                                      "Last-Modified": LAST_MODIFIED})


def corrupt(data: bytes) -> bytes:
    return data[:1000] + bytes([data[1000] ^ 0xFF]) + data[1001:]


def honest(start: int, etag: str):
    return part(start, etag) if start else whole(etag)


# The object's GET answers: name -> (ETag, answer of attempt n (0-based) to a request from byte start).
GOOD = md5(OBJ)
BEHAVIOURS = {
    "honest": (GOOD, lambda n, start: honest(start, GOOD)),
    "wrong-etag": (GOOD, lambda n, start: whole("f" * 32)),
    "short-content-length": (PART_ETAG, lambda n, start: whole(PART_ETAG, OBJ[:len(OBJ) // 2])),
    "ends-early-without-length": (PART_ETAG, lambda n, start: whole(PART_ETAG, OBJ[:len(OBJ) // 2],
                                                                    content_length=None)),
    "500-every-time": (GOOD, lambda n, start: answer(500, error_xml("InternalError"))),
    # one bad answer, then the truth
    "corrupt-once": (GOOD, lambda n, start: whole(GOOD, corrupt(OBJ)) if n == 0 else honest(start, GOOD)),
    "ends-early-once": (PART_ETAG, lambda n, start: whole(PART_ETAG, OBJ[:100_000], content_length=None)
                        if n == 0 else honest(start, PART_ETAG)),
    "500-once": (GOOD, lambda n, start: answer(500, error_xml("InternalError")) if n == 0
                 else honest(start, GOOD)),
    # resumed downloads (the local file holds the first 1000 bytes)
    "range-elsewhere": (GOOD, lambda n, start: part(0, GOOD)),
    "range-elsewhere-once": (GOOD, lambda n, start: part(0, GOOD) if n == 0 else honest(start, GOOD)),
}


class FakeStore:
    """Serves one object with the chosen behaviour, its listing and HEAD, and accepts DELETEs."""

    def __init__(self, behaviour: str):
        self.etag, self.reply = BEHAVIOURS[behaviour]
        self.gets = 0

    def __call__(self, req):
        if req.method == "HEAD" and req.path == f"/{BUCKET}/{KEY}":
            return answer(200, b"", {"ETag": f'"{self.etag}"', "Last-Modified": LAST_MODIFIED},
                          content_length=len(OBJ))
        if req.method == "GET" and req.path in (f"/{BUCKET}", f"/{BUCKET}/"):
            return answer(200, listing_xml(self.etag), {"Content-Type": "application/xml"})
        if req.method == "GET" and req.path == f"/{BUCKET}/{KEY}":
            m = re.fullmatch(r"bytes=(\d+)-", req.headers.get("range", "bytes=0-"))
            self.gets += 1
            return self.reply(self.gets - 1, int(m.group(1)))
        if req.method == "DELETE":
            return answer(204)
        return answer(404, error_xml("NoSuchKey"))


def object_gets(srv) -> list:
    """The Range header of each GET of the object ("" for a whole GET)."""
    return [r.headers.get("range", "") for r in srv.seen("GET") if r.path == f"/{BUCKET}/{KEY}"]


def leftovers(directory) -> list:
    return sorted(p.name for p in directory.iterdir())


STOPPED = "stopped"  # the stop code of --stop-on-error: neither success nor a completed partial run

# name: (behaviour, local bytes before, command, extra options, exit code, local bytes after (None:
#        no file), Range headers of the GETs)
CASES = {
    "get-wrong-etag": ("wrong-etag", None, "get", [], 2, None, [""] * ATTEMPTS),
    "get-wrong-etag-stops": ("wrong-etag", None, "get", ["--stop-on-error"], STOPPED, None,
                             [""] * ATTEMPTS),
    "get-short-content-length": ("short-content-length", None, "get", [], 2, None, [""] * ATTEMPTS),
    "get-ends-early-without-length": ("ends-early-without-length", None, "get", [], 2, None,
                                      ["", "bytes=150000-", "bytes=150000-"]),
    "get-500-every-time": ("500-every-time", None, "get", [], 2, None, [""] * ATTEMPTS),
    "get-corrupt-once": ("corrupt-once", None, "get", [], 0, OBJ, ["", ""]),
    "get-ends-early-once": ("ends-early-once", None, "get", [], 0, OBJ, ["", "bytes=100000-"]),
    "get-500-once": ("500-once", None, "get", [], 0, OBJ, ["", ""]),
    "get-r-500-once": ("500-once", None, "get-r", [], 0, OBJ, ["", ""]),
    "get-r-on-threads-wrong-etag": ("wrong-etag", None, "get-r", ["--concurrent-threads=2"], 2, None,
                                    [""] * ATTEMPTS),
    "get-continue-range-elsewhere": ("range-elsewhere", OBJ[:1000], "get", ["--continue"], 2, OBJ[:1000],
                                     ["bytes=1000-"] * ATTEMPTS),
    "get-continue-range-elsewhere-once": ("range-elsewhere-once", OBJ[:1000], "get", ["--continue"], 0,
                                          OBJ, ["bytes=1000-"] * 2),
    "get-continue-wrong-local-part": ("honest", b"x" + OBJ[1:1000], "get", ["--continue"], 0, OBJ,
                                      ["bytes=1000-", ""]),
    "get-stdout-wrong-etag": ("wrong-etag", None, "get-stdout", [], 2, None, [""]),
    "get-force-wrong-etag": ("wrong-etag", b"old", "get", ["--force"], 2, b"", [""] * ATTEMPTS),
    "sync-wrong-etag": ("wrong-etag", None, "sync", [], 2, None, [""] * ATTEMPTS),
    "sync-short-content-length": ("short-content-length", None, "sync", [], 2, None, [""] * ATTEMPTS),
    "sync-corrupt-once": ("corrupt-once", None, "sync", [], 0, OBJ, ["", ""]),
}


@pytest.mark.parametrize("delete", [False, True], ids=["keep", "delete-after-fetch"])
@pytest.mark.parametrize("name", CASES)
def test_download_must_match_its_object(tevcli, workdir, name, delete):
    behaviour, before, command, opts, rc, after, ranges = CASES[name]
    dest = workdir / "dest"
    dest.mkdir()
    local = dest / KEY
    if before is not None:
        local.write_bytes(before)
    args = {"get": ["get", f"tevra://{BUCKET}/{KEY}", local],
            "get-r": ["get", "-r", f"tevra://{BUCKET}/", f"{dest}/"],
            "get-stdout": ["get", f"tevra://{BUCKET}/{KEY}", "-"],
            "sync": ["sync", "-r", f"tevra://{BUCKET}/", f"{dest}/"]}[command]
    opts = opts + (["--delete-after-fetch"] if delete else [])
    store = FakeStore(behaviour)
    with HostileServer(store) as srv:
        r = tevcli(*args[:1], *opts, *args[1:], endpoint=srv.hostport, config=CONFIG, env=NO_PAUSE,
                   timeout=120)
    if rc == STOPPED:
        assert r.rc not in (0, 2), r
        assert "Exiting now because of --stop-on-error" in r.stderr, r
    else:
        assert r.rc == rc, r
    if after is None:
        assert leftovers(dest) == [], r  # neither the file nor a temporary one
    else:
        assert leftovers(dest) == [KEY], r
        assert md5(local.read_bytes()) == md5(after), r
    assert object_gets(srv) == ranges, r
    deletes = [q.path for q in srv.seen("DELETE")]
    # an object whose content could not be verified (a part ETag no part size reproduces) stays
    verified = store.etag != PART_ETAG
    assert deletes == ([f"/{BUCKET}/{KEY}"] if delete and rc == 0 and verified else []), r
    if delete and rc == 0 and not verified:
        assert "its content could not be verified" in r.stderr, r
    if rc != 0:  # reported as an error of the object
        assert "Download failed for" in r.stderr or "Download of" in r.stderr, r


# ---- the real server ---------------------------------------------------------------------------


def put_tree(s3, bucket, files: dict) -> None:
    for key, data in files.items():
        s3.put_object(Bucket=bucket, Key=key, Body=data)


def keys_of(s3, bucket) -> set:
    return {o["Key"] for o in s3.list_objects_v2(Bucket=bucket).get("Contents", [])}


def test_several_objects_to_stdout_arrive_whole_in_key_order(tevcli, bucket, s3):
    files = {f"k{n}": random.Random(n).randbytes(3 << 20) for n in range(4)}
    put_tree(s3, bucket, files)
    r = tevcli("get", "-r", "--concurrent-threads=4", f"tevra://{bucket}/", "-")
    assert r.rc == 0, r
    expected = b"".join(files[k] for k in sorted(files))
    assert len(r.stdout_bytes) == len(expected)
    assert md5(r.stdout_bytes) == md5(expected)


# name: (command, options, local bytes before (None: no file), object kept, local bytes after)
AFTER_FETCH = {
    "get": ("get", [], None, False, b"new"),
    "get-skip-existing": ("get", ["--skip-existing"], b"old", True, b"old"),
    "get-continue-complete": ("get", ["--continue"], b"new", True, b"new"),
    "sync": ("sync", [], None, False, b"new"),
    "sync-skip-existing": ("sync", ["--skip-existing"], b"old", True, b"old"),
}


@pytest.mark.parametrize("name", AFTER_FETCH)
def test_delete_after_fetch_only_after_a_download_in_place(tevcli, bucket, s3, workdir, name):
    command, opts, before, kept, after = AFTER_FETCH[name]
    put_tree(s3, bucket, {"k": b"new"})
    dest = workdir / "dest"
    dest.mkdir()
    local = dest / "k"
    if before is not None:
        local.write_bytes(before)
    target = local if command == "get" else f"{dest}/"
    source = f"tevra://{bucket}/k" if command == "get" else f"tevra://{bucket}/"
    recursive = ["-r"] if command == "sync" else []
    r = tevcli(command, *recursive, "--delete-after-fetch", *opts, source, target)
    assert r.rc == 0, r
    assert local.read_bytes() == after
    assert leftovers(dest) == ["k"]
    assert keys_of(s3, bucket) == ({"k"} if kept else set())
    removed = [n for n, line in enumerate(r.stdout.splitlines()) if "removed after" in line]
    downloaded = [n for n, line in enumerate(r.stdout.splitlines()) if line.startswith("download:")]
    if kept:
        assert removed == [] and downloaded == [], r
    else:
        assert len(removed) == 1 and len(downloaded) == 1 and downloaded[0] < removed[0], r
