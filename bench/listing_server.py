#!/usr/bin/python3
"""A loopback S3 server for one bucket of N generated objects, with no storage behind it.

  listing_server.py --count N [--seed S] [--changed-every K] [--bucket B]
                    [--max-seconds T] [--log FILE]

Object i (0 <= i < N) is named d<i/1000 in 4 digits>/f<i in 7 digits>.bin, so the names sort in byte order
as they do by number and each folder holds 1000 of them. Its contents are one short line made from the seed,
the name and a version (content() below; make_tree.py writes the same files); its ETag is the MD5 of that
line. With --changed-every K every K-th object (i % K == 0) is listed and served at version 1 while
make_tree.py writes version 0, so a sync of the local tree finds one name in K changed.

Answers: bucket listings of both kinds (marker, or list-type=2 with continuation-token and start-after;
prefix, delimiter and max-keys up to 1000), the bucket's HEAD and location, GET and HEAD of an object
(its generated contents), PUT of an object (the body is read, its MD5 sent back as the ETag, and dropped)
and DELETE (nothing to do). Signatures are not checked. Anything else is answered 501, so a client that
asks for more shows in its exit code.

Listens on a free port of 127.0.0.1 and prints its number on standard output; exits after --max-seconds. --log writes
one "METHOD TARGET" line per request (to see what a client asks for; it slows the server down).
"""
import argparse
import bisect
import hashlib
import os
import sys
import time
from email.utils import formatdate
from urllib.parse import quote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from hostile_server import HostileServer, answer, error_xml  # noqa: E402

# Nothing is kept per name (listings and bodies are computed from the index), so the count only costs time.
MAX_COUNT = 10_000_000
PAGE = 1000
MODIFIED = "2026-01-01T00:00:00.000Z"
MODIFIED_HTTP = formatdate(1767225600, usegmt=True)  # the same instant


def name(i):
    return "d%04d/f%07d.bin" % (i // 1000, i)


def content(seed, i, version=0):
    return b"%d %s %d\n" % (seed, name(i).encode(), version)


class _Names:
    """The N names as a sorted sequence, for bisect."""

    def __init__(self, count):
        self.count = count

    def __len__(self):
        return self.count

    def __getitem__(self, i):
        return name(i)


class Bucket:
    def __init__(self, bucket, count, seed, changed_every, log):
        self.bucket, self.count, self.seed, self.changed_every = bucket, count, seed, changed_every
        self.names = _Names(count)
        self.log = log

    def version(self, i):
        return 1 if self.changed_every and i % self.changed_every == 0 else 0

    def body(self, i):
        return content(self.seed, i, self.version(i))

    def index(self, key):
        i = bisect.bisect_left(self.names, key)
        return i if i < self.count and name(i) == key else None

    def past(self, common):
        """The index of the first name after every name that starts with `common`."""
        return bisect.bisect_left(self.names, common[:-1] + chr(ord(common[-1]) + 1))

    # --- listing ----------------------------------------------------------------------------------
    def listing(self, q):
        v2 = q.get("list-type") == "2"
        prefix, delim = q.get("prefix", ""), q.get("delimiter", "")
        after = q.get("continuation-token") or q.get("start-after", "") if v2 else q.get("marker", "")
        try:
            limit = max(0, min(PAGE, int(q.get("max-keys", PAGE))))
        except ValueError:
            return answer(400, error_xml("InvalidArgument"))
        url = q.get("encoding-type") == "url"
        enc = (lambda s: quote(s, safe="/")) if url else (lambda s: s)
        i = bisect.bisect_left(self.names, prefix)
        if after >= prefix:
            i = max(i, bisect.bisect_right(self.names, after))
            cut = after.find(delim, len(prefix)) if delim else -1
            if cut >= 0:  # a marker inside a common prefix continues after all of it
                i = max(i, self.past(after[: cut + len(delim)]))
        out, last, emitted = [], None, 0
        while i < self.count and emitted < limit:
            key = name(i)
            if not key.startswith(prefix):
                break
            cut = key.find(delim, len(prefix)) if delim else -1
            if cut >= 0:
                common = key[: cut + len(delim)]
                out.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % enc(common))
                last = common
                i = self.past(common)
            else:
                body = self.body(i)
                out.append("<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>&quot;%s&quot;</ETag>"
                           "<Size>%d</Size><StorageClass>STANDARD</StorageClass></Contents>"
                           % (enc(key), MODIFIED, hashlib.md5(body).hexdigest(), len(body)))
                last = key
                i += 1
            emitted += 1
        truncated = i < self.count and name(i).startswith(prefix) and emitted > 0
        head = ['<?xml version="1.0" encoding="UTF-8"?>'
                '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                "<Name>%s</Name><Prefix>%s</Prefix><MaxKeys>%d</MaxKeys>" % (self.bucket, enc(prefix), limit)]
        if delim:
            head.append("<Delimiter>%s</Delimiter>" % enc(delim))
        if url:
            head.append("<EncodingType>url</EncodingType>")
        head.append("<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false"))
        if v2:
            head.append("<KeyCount>%d</KeyCount>" % emitted)
            if truncated:
                head.append("<NextContinuationToken>%s</NextContinuationToken>" % enc(last))
        else:
            head.append("<Marker>%s</Marker>" % enc(after))
            if truncated and delim:
                head.append("<NextMarker>%s</NextMarker>" % enc(last))
        xml = "".join(head + out) + "</ListBucketResult>"
        return answer(200, xml.encode(), {"Content-Type": "application/xml"})

    # --- requests ---------------------------------------------------------------------------------
    def handle(self, req):
        if self.log:
            self.log.write("%s %s\n" % (req.method, req.target))
        path = req.path
        bucket, _, key = path.lstrip("/").partition("/")
        if bucket != self.bucket:
            return answer(404, error_xml("NoSuchBucket"))
        q = req.query
        if not key:
            if req.method == "HEAD":
                return answer(200)
            if req.method == "GET" and "location" in q:
                return answer(200, b'<?xml version="1.0" encoding="UTF-8"?><LocationConstraint '
                                   b'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"></LocationConstraint>')
            if req.method == "GET" and not (set(q) - {"list-type", "prefix", "delimiter", "marker", "max-keys",
                                                      "encoding-type", "continuation-token", "start-after",
                                                      "fetch-owner"}):
                return self.listing(q)
            return answer(501, error_xml("NotImplemented"))
        if q:
            return answer(501, error_xml("NotImplemented"))
        if req.method == "PUT":
            if "x-amz-copy-source" in req.headers or req.headers.get("x-amz-content-sha256", "").startswith("STREAMING"):
                return answer(501, error_xml("NotImplemented"))
            return answer(200, b"", {"ETag": '"%s"' % hashlib.md5(req.body).hexdigest()})
        if req.method == "DELETE":
            return answer(204)
        if req.method not in ("GET", "HEAD"):
            return answer(501, error_xml("NotImplemented"))
        i = self.index(key)
        if i is None:
            return answer(404, error_xml("NoSuchKey"))
        body = self.body(i)
        headers = {"ETag": '"%s"' % hashlib.md5(body).hexdigest(), "Last-Modified": MODIFIED_HTTP,
                   "Content-Type": "application/octet-stream"}
        if req.method == "HEAD":
            return answer(200, b"", headers, content_length=len(body))
        return answer(200, body, headers)


class _Discard(list):
    """The request record of HostileServer, kept empty: a million requests would fill memory."""

    def append(self, _):
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--changed-every", type=int, default=0)
    ap.add_argument("--bucket", default="scale")
    ap.add_argument("--max-seconds", type=float, default=3600)
    ap.add_argument("--log")
    a = ap.parse_args()
    if not 0 <= a.count <= MAX_COUNT:
        ap.error("--count must be 0..%d" % MAX_COUNT)
    if a.changed_every < 0 or not 0 < a.max_seconds <= 86400:
        ap.error("--changed-every must be >= 0 and --max-seconds 1..86400")
    log = open(a.log, "a", buffering=1) if a.log else None
    bucket = Bucket(a.bucket, a.count, a.seed, a.changed_every, log)
    srv = HostileServer(bucket.handle)
    srv.requests = _Discard()
    with srv:
        print(srv.hostport.rsplit(":", 1)[1], flush=True)
        time.sleep(a.max_seconds)
        print("listing_server: time limit reached", file=sys.stderr)


if __name__ == "__main__":
    main()
