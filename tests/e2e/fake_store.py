"""A small object store on the raw-socket fake, for answers a real server never gives.

It holds objects in memory and answers what the program asks of one bucket: the location, listings
(paged by `page_size`), HEAD, GET, PUT, server-side copies, DELETE and multi-object deletes. A test
changes one thing: `pages` replaces the listing with pages it writes itself (each called with the
request's query), `on_put` runs when an object is stored. Every request is recorded by the server.

    store = FakeStore({"dir/a.txt": b"alpha"})
    with store.serve() as srv:
        tevcli("get", "-r", "tevra://b/dir/", dest, endpoint=srv.hostport, config=path_style())
"""

from __future__ import annotations

import hashlib
import re
from typing import Callable, Optional
from urllib.parse import unquote
from xml.sax.saxutils import escape

from hostile_server import HostileServer, Request, answer, error_xml

BUCKET = "b"
LAST_MODIFIED = "2024-01-01T00:00:00.000Z"
HTTP_DATE = "Mon, 01 Jan 2024 00:00:00 GMT"


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def xml_text(text: str) -> str:
    """Text as an XML element's content; control characters as character references."""
    return "".join(f"&#{ord(c)};" if ord(c) < 32 else c for c in escape(text))


def contents(key: str, body: bytes) -> str:
    return (f"<Contents><Key>{xml_text(key)}</Key><LastModified>{LAST_MODIFIED}</LastModified>"
            f"<ETag>&quot;{md5(body)}&quot;</ETag><Size>{len(body)}</Size>"
            f"<StorageClass>STANDARD</StorageClass></Contents>")


def listing_page(entries: list, truncated: bool, next_marker: Optional[str] = None,
                 prefixes: Optional[list] = None) -> bytes:
    """One ListBucketResult page of (key, body) pairs."""
    xml = f"<?xml version=\"1.0\"?><ListBucketResult><Name>{BUCKET}</Name>"
    xml += f"<IsTruncated>{str(truncated).lower()}</IsTruncated>"
    if next_marker is not None:
        xml += f"<NextMarker>{xml_text(next_marker)}</NextMarker>"
    xml += "".join(contents(k, b) for k, b in entries)
    xml += "".join(f"<CommonPrefixes><Prefix>{xml_text(p)}</Prefix></CommonPrefixes>" for p in prefixes or [])
    return (xml + "</ListBucketResult>").encode()


class FakeStore:
    def __init__(self, objects: Optional[dict] = None, page_size: int = 1000):
        self.objects: dict = dict(objects or {})
        self.page_size = page_size
        self.pages: Optional[Callable[[dict], bytes]] = None
        self.on_put: Optional[Callable[[str, bytes], None]] = None

    def serve(self) -> HostileServer:
        return HostileServer(self.handle)

    def key_of(self, req: Request) -> str:
        path = req.path
        assert path.startswith(f"/{BUCKET}"), path
        return path[len(BUCKET) + 2:]

    def listing(self, query: dict) -> bytes:
        if self.pages:
            return self.pages(query)
        prefix, marker = query.get("prefix", ""), query.get("marker", "")
        keys = sorted(k for k in self.objects if k.startswith(prefix) and k > marker)
        delimiter = query.get("delimiter")
        entries, prefixes = [], []
        for k in keys:
            rest = k[len(prefix):]
            if delimiter and delimiter in rest:
                p = prefix + rest.split(delimiter, 1)[0] + delimiter
                if p not in prefixes:
                    prefixes.append(p)
                continue
            entries.append((k, self.objects[k]))
        page = entries[:self.page_size]
        truncated = len(entries) > self.page_size
        return listing_page(page, truncated, prefixes=prefixes if not truncated else [])

    def object_headers(self, body: bytes) -> dict:
        return {"ETag": f'"{md5(body)}"', "Last-Modified": HTTP_DATE, "Content-Type": "application/octet-stream"}

    def handle(self, req: Request):
        query = req.query
        key = self.key_of(req)
        if req.method == "GET" and "location" in query:
            return answer(200, b"<LocationConstraint/>")
        if req.method == "GET" and key == "" and "uploads" not in query:
            return answer(200, self.listing(query))
        if req.method == "POST" and "delete" in query:
            deleted = re.findall(rb"<Key>(.*?)</Key>", req.body)
            for k in deleted:
                self.objects.pop(k.decode(), None)
            return answer(200, b"<DeleteResult>" + b"".join(b"<Deleted><Key>%s</Key></Deleted>" % k
                                                            for k in deleted) + b"</DeleteResult>")
        if req.method == "POST" and "restore" in query:
            return answer(202 if key in self.objects else 404, b"" if key in self.objects else error_xml("NoSuchKey"))
        if req.method == "DELETE":
            self.objects.pop(key, None)
            return answer(204)
        if req.method == "PUT":
            source = req.headers.get("x-amz-copy-source")
            if source:
                body = self.objects.get(unquote(source).split("/", 2)[2])
                if body is None:
                    return answer(404, error_xml("NoSuchKey"))
                self.objects[key] = body
                return answer(200, f"<CopyObjectResult><ETag>&quot;{md5(body)}&quot;</ETag>"
                                   f"<LastModified>{LAST_MODIFIED}</LastModified></CopyObjectResult>".encode())
            self.objects[key] = req.body
            if self.on_put:
                self.on_put(key, req.body)
            return answer(200, b"", {"ETag": f'"{md5(req.body)}"'})
        if req.method in ("GET", "HEAD"):
            body = self.objects.get(key)
            if body is None:
                return answer(404, b"" if req.method == "HEAD" else error_xml("NoSuchKey"))
            if req.method == "HEAD":
                return answer(200, b"", self.object_headers(body), content_length=len(body))
            return answer(200, body, self.object_headers(body))
        return answer(500, error_xml("InternalError"))
