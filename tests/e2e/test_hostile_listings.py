"""Listings that lie: pages that end early or never, keys outside the prefix, names that would land on
another name, and sizes that do not read.

Each case runs the real binary against the raw-socket fake store and checks the local tree (every
file's bytes), the requests sent (no deletion naming a key it should not) and the exit code.
"""

import json
import re

import pytest

from conftest import path_style
from fake_store import BUCKET, FakeStore, listing_page, md5
from hostile_server import HostileServer, answer, error_xml
from test_put_get import read_tree, write_tree

NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}
BODY = b"local"
KEYS = ["dir/a.txt", "dir/b.txt", "dir/y.txt", "dir/z.txt"]
LOCAL = {k.removeprefix("dir/"): BODY for k in KEYS}


def deletions(srv) -> list:
    """Keys named by the DELETE requests and multi-object deletes sent."""
    out = []
    for r in srv.requests:
        if r.method == "DELETE":
            out.append(r.path.split("/", 2)[2])
        elif r.method == "POST" and "delete" in r.query:
            out += [k.decode() for k in re.findall(rb"<Key>(.*?)</Key>", r.body)]
    return out


def run(tevcli, srv, *args):
    return tevcli(*args, endpoint=srv.hostport, config=path_style(max_retries=1), env=NO_PAUSE)


# ---- a listing ends only where the server says it ends --------------------------------------------

def paged(second_page: bytes):
    """Page one holds a and b (truncated, no NextMarker); after b comes `second_page`; after marker
    "dir/m" the rest."""
    def pages(query):
        marker = query.get("marker", "")
        if marker == "":
            return listing_page([(k, BODY) for k in KEYS[:2]], truncated=True)
        if marker == "dir/b.txt":
            return second_page
        return listing_page([(k, BODY) for k in KEYS[2:]], truncated=False)
    return pages


EARLY_ENDS = {
    # an empty truncated page that names where to go on: followed
    "empty page with a marker": (listing_page([], truncated=True, next_marker="dir/m"), True),
    # an empty truncated page that names nothing: the listing failed
    "empty page, no marker": (listing_page([], truncated=True), False),
    "empty page, empty marker": (listing_page([], truncated=True, next_marker=""), False),
}

# command -> (arguments, what a whole listing shows on stdout)
COMMANDS = {
    "sync down": (["sync", "-r", "--delete-removed", f"tevra://{BUCKET}/dir/", "{local}/"], None),
    "ls -r": (["ls", "-r", f"tevra://{BUCKET}/dir/"], "dir/z.txt"),
    "du": (["du", f"tevra://{BUCKET}/dir/"], "20"),
    "get -r": (["get", "-r", f"tevra://{BUCKET}/dir/", "{fresh}/"], "z.txt"),
    "cp -r": (["cp", "-r", f"tevra://{BUCKET}/dir/", f"tevra://{BUCKET}/copy/"], "copy/z.txt"),
    "del -r": (["del", "-r", "--force", f"tevra://{BUCKET}/dir/"], "dir/z.txt"),
}


@pytest.mark.parametrize("command", COMMANDS.keys())
@pytest.mark.parametrize("case", EARLY_ENDS.keys())
def test_a_listing_ends_only_where_the_server_says(tevcli, workdir, case, command):
    second, whole = EARLY_ENDS[case]
    store = FakeStore({k: BODY for k in KEYS})
    store.pages = paged(second)
    local, fresh = workdir / "local", workdir / "fresh"
    write_tree(local, LOCAL)
    fresh.mkdir()
    args, shown = COMMANDS[command]
    args = [a.format(local=local, fresh=fresh) for a in args]
    with store.serve() as srv:
        r = run(tevcli, srv, *args)
    assert read_tree(local) == LOCAL
    if whole:
        assert r.rc == 0, r
        if shown:
            assert shown in r.stdout, r
        if command == "get -r":
            assert read_tree(fresh) == LOCAL
        if command == "del -r":
            assert sorted(deletions(srv)) == KEYS
        else:
            assert deletions(srv) == []
        return
    assert r.rc not in (0, 2), r  # a failed listing, not a run that finished with some names left out
    assert "truncated but names no place to continue from" in r.stderr, r
    assert shown is None or shown not in r.stdout, r
    # what was deleted was asked for; nothing the missing pages hold
    assert set(deletions(srv)) <= set(KEYS[:2]) if command == "del -r" else deletions(srv) == []


def test_a_listing_whose_empty_pages_never_end_fails(tevcli, workdir):
    store = FakeStore()
    store.pages = lambda q: listing_page([], truncated=True, next_marker=q.get("marker", "") + "x")
    local = workdir / "local"
    write_tree(local, LOCAL)
    with store.serve() as srv:
        r = run(tevcli, srv, "sync", "-r", "--delete-removed", f"tevra://{BUCKET}/", f"{local}/")
        listed = len(srv.seen("GET"))
    assert r.rc not in (0, 2), r
    assert "truncated pages in a row with no entries" in r.stderr, r
    assert read_tree(local) == LOCAL
    assert listed < 110


UPLOADS = {
    # page one, and what follows it (key-marker "k1")
    "empty page with a marker": (
        b"<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>k5</NextKeyMarker>"
        b"</ListMultipartUploadsResult>", 0),
    "empty page, no marker": (
        b"<ListMultipartUploadsResult><IsTruncated>true</IsTruncated></ListMultipartUploadsResult>", None),
}


@pytest.mark.parametrize("case", UPLOADS.keys())
def test_an_upload_listing_ends_only_where_the_server_says(tevcli, case):
    second, rc = UPLOADS[case]

    def handler(req):
        if "location" in req.query:
            return answer(200, b"<LocationConstraint/>")
        marker = req.query.get("key-marker")
        if marker is None:
            return answer(200, b"<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><Upload><Key>k1</Key>"
                               b"<UploadId>u1</UploadId><Initiated>2024-01-01T00:00:00.000Z</Initiated></Upload>"
                               b"</ListMultipartUploadsResult>")
        if marker == "k1":
            return answer(200, second)
        return answer(200, b"<ListMultipartUploadsResult><IsTruncated>false</IsTruncated><Upload><Key>k9</Key>"
                           b"<UploadId>u9</UploadId><Initiated>2024-01-01T00:00:00.000Z</Initiated></Upload>"
                           b"</ListMultipartUploadsResult>")

    with HostileServer(handler) as srv:
        r = run(tevcli, srv, "multipart", f"tevra://{BUCKET}")
    if rc == 0:
        assert r.rc == 0 and "k9" in r.stdout, r
    else:
        assert r.rc not in (0, 2), r
        assert "truncated but names no place to continue from" in r.stderr, r


# ---- a deletion stays inside what it was asked to delete -------------------------------------------

OUTSIDE = {"aaa/first": b"before the prefix", "dir/a.txt": BODY, "dir/b.txt": BODY, "zzz": b"after it"}

DELETERS = {
    "del -r": ["del", "-r", "--force", f"tevra://{BUCKET}/dir/"],
    "del -r with a pattern": ["del", "-r", "--force", "--exclude", "*.bak", f"tevra://{BUCKET}/dir/"],
    "del -r --max-delete": ["del", "-r", "--force", "--max-delete", "10", f"tevra://{BUCKET}/dir/"],
    "sync down": ["sync", "-r", "--delete-removed", f"tevra://{BUCKET}/dir/", "{local}/"],
    "sync up": ["sync", "--delete-removed", "{empty}/", f"tevra://{BUCKET}/dir/"],
    "sync up --force": ["sync", "--delete-removed", "--force", "{empty}/", f"tevra://{BUCKET}/dir/"],
}


@pytest.mark.parametrize("command", DELETERS.keys())
def test_a_listing_with_keys_outside_the_prefix_deletes_nothing(tevcli, workdir, command):
    store = FakeStore(OUTSIDE)
    # a gateway that drops the prefix: every key of the bucket comes back
    store.pages = lambda q: listing_page(sorted(OUTSIDE.items()), truncated=False)
    local, empty = workdir / "local", workdir / "empty"
    write_tree(local, {"a.txt": BODY, "mine.txt": b"only here"})
    empty.mkdir()
    args = [a.format(local=local, empty=empty) for a in DELETERS[command]]
    with store.serve() as srv:
        r = run(tevcli, srv, *args)
    assert r.rc not in (0, 2), r
    assert "key outside the prefix listed" in r.stderr, r
    assert deletions(srv) == []
    assert store.objects == OUTSIDE
    assert read_tree(local) == {"a.txt": BODY, "mine.txt": b"only here"}


# ---- a key never lands on another name ---------------------------------------------------------------

DOTS = {"dir/./a.txt": b"dot", "dir/./sub/a.txt": b"dot below", "dir/b.txt": b"plain",
        "dir/x//y.txt": b"empty component", "dir/./c.txt": b"plain"}  # the last has b.txt's content
FETCHES = {
    "get -r": ["get", "-r", f"tevra://{BUCKET}/dir/", "{dest}/"],
    "sync down": ["sync", "-r", f"tevra://{BUCKET}/dir/", "{dest}/"],
    "sync down, delete after": ["sync", "-r", "--delete-removed", "--delete-after", f"tevra://{BUCKET}/dir/",
                                "{dest}/"],
}


@pytest.mark.parametrize("command", FETCHES.keys())
@pytest.mark.parametrize("dry_run", [False, True])
def test_a_dot_component_is_refused_and_lands_nowhere(tevcli, workdir, command, dry_run):
    store = FakeStore(DOTS)
    dest = workdir / "dest"
    # get writes b.txt itself; sync finds it there already
    before = {} if command == "get -r" else {"b.txt": b"plain"}
    write_tree(dest, before)
    dest.mkdir(exist_ok=True)
    args = [a.format(dest=dest) for a in FETCHES[command]]
    with store.serve() as srv:
        r = run(tevcli, srv, *(["--dry-run"] if dry_run else []), *args)
    assert r.rc == 2, r
    assert r.stderr.count("Refusing to download") == 4, r
    assert "'.' component" in r.stderr and "empty component" in r.stderr, r
    assert read_tree(dest) == (before if dry_run else {"b.txt": b"plain"})
    assert "a.txt" not in r.stdout and "c.txt" not in r.stdout and "y.txt" not in r.stdout, r


# ---- sizes that do not read ----------------------------------------------------------------------------

SIZES = {"negative": "-1", "past 2^63": "9223372036854775808", "text": "12x"}


@pytest.mark.parametrize("size", SIZES.keys())
def test_info_of_a_size_that_does_not_read(tevcli, size):
    def handler(req):
        if "location" in req.query:
            return answer(200, b"<LocationConstraint/>")
        if req.method == "HEAD":
            return answer(200, b"", {"ETag": f'"{md5(b"x")}"', "Content-Length": SIZES[size],
                                     "Last-Modified": "Mon, 01 Jan 2024 00:00:00 GMT"}, content_length=None)
        if "policy" in req.query:
            return answer(404, error_xml("NoSuchBucketPolicy"))
        if "cors" in req.query:
            return answer(404, error_xml("NoSuchCORSConfiguration"))
        if "acl" in req.query:
            return answer(200, b"<AccessControlPolicy><Owner><ID>o</ID></Owner><AccessControlList>"
                               b"</AccessControlList></AccessControlPolicy>")
        return answer(403, b"")

    with HostileServer(handler) as srv:
        text = run(tevcli, srv, "info", f"tevra://{BUCKET}/k")
        as_json = run(tevcli, srv, "--json", "info", f"tevra://{BUCKET}/k")
    assert text.rc not in (0, 2) and "Malformed object size" in text.stderr, text
    assert "File size: -" not in text.stdout
    assert as_json.rc == 0, as_json
    assert json.loads(as_json.stdout.splitlines()[0])["size"] is None


def test_listed_sizes_that_sum_past_2_63_do_not_wrap(tevcli):
    huge = 2**63 - 1
    store = FakeStore({"dir/a": b"x", "dir/b": b"y"})
    store.pages = lambda q: listing_page([], False).replace(
        b"</ListBucketResult>",
        b"".join(f"<Contents><Key>dir/{n}</Key><Size>{huge}</Size><ETag>&quot;{md5(b'x')}&quot;</ETag>"
                 f"<LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>".encode() for n in "ab")
        + b"</ListBucketResult>")
    with store.serve() as srv:
        r = run(tevcli, srv, "-v", "--stats", "del", "-r", "--force", f"tevra://{BUCKET}/dir/")
    assert r.rc == 0, r
    assert sorted(deletions(srv)) == ["dir/a", "dir/b"]
    assert not re.search(r"-\d{6,}", r.stdout + r.stderr), r
