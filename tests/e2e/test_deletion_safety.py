"""Objects and files are never deleted by mistake.

A move onto itself, a one-name sync beside look-alike names, a source directory that cannot be read,
keys that XML changes or cannot carry, and a listing page that is no listing: each run is checked
against the bucket (boto3, MD5 of every object), the local tree, the requests sent and the exit code.
"""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import path_style
from hostile_server import HostileServer, answer
from test_put_get import read_tree, write_tree
from test_sync import bucket_tree, md5

NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}
NOBODY = 65534


def put_all(s3, bucket: str, objects: dict) -> None:
    for key, body in objects.items():
        s3.put_object(Bucket=bucket, Key=key, Body=body)


def methods(proxy) -> list:
    return sorted({r.method for r in proxy.requests})


def deletes(proxy) -> list:
    """DELETE requests and multi-object deletes the program sent."""
    return [r for r in proxy.requests if r.method == "DELETE" or (r.method == "POST" and "delete" in r.query)]


# ---- a move onto itself --------------------------------------------------------------------------

MOVES = {
    "add-header": (["--add-header", "x-amz-meta-note:moved"], {}, "note", "moved"),
    "mime-type option": (["-m", "text/x-moved"], {}, None, "text/x-moved"),
    "mime_type setting": ([], {"mime_type": "text/x-set"}, None, "text/x-set"),
    "recursive": (["-r", "--add-header", "x-amz-meta-note:moved"], {}, "note", "moved"),
}


@pytest.mark.parametrize("case", MOVES.keys())
def test_move_onto_itself_changes_metadata_and_keeps_the_object(tevcli, s3, bucket, fault_proxy, case):
    extra, config, meta, value = MOVES[case]
    objects = {"dir/a.txt": b"alpha" * 100, "dir/b.bin": os.urandom(2048)}
    put_all(s3, bucket, objects)
    recursive = "-r" in extra
    src = f"tevra://{bucket}/dir/" if recursive else f"tevra://{bucket}/dir/a.txt"
    r = tevcli("mv", *extra, src, src, endpoint=fault_proxy.hostport, config=config)
    assert r.rc == 0, r
    moved = sorted(objects) if recursive else ["dir/a.txt"]
    assert r.stdout.count("move: ") == len(moved), r
    assert r.stderr.count("it is the destination of its own move") == len(moved), r
    assert deletes(fault_proxy) == []
    assert bucket_tree(s3, bucket) == {k: md5(v) for k, v in objects.items()}
    for key in moved:
        head = s3.head_object(Bucket=bucket, Key=key)
        assert (head["Metadata"].get(meta) if meta else head["ContentType"]) == value, head


def test_move_to_another_key_still_deletes_the_source(tevcli, s3, bucket):
    put_all(s3, bucket, {"a": b"alpha"})
    r = tevcli("mv", "--add-header", "x-amz-meta-note:moved", f"tevra://{bucket}/a", f"tevra://{bucket}/b")
    assert r.rc == 0, r
    assert bucket_tree(s3, bucket) == {"b": md5(b"alpha")}


# ---- one name beside names that begin like it ----------------------------------------------------

LOOKALIKES = {"dir/name.txt": b"sibling file", "dir/name-old/x": b"sibling folder",
              "dir/name/inner": b"below the name", "dir/other": b"unrelated"}


@pytest.mark.parametrize("dest", ["dir/name", "dir/"])
def test_one_file_synced_with_delete_removed_touches_only_its_own_key(tevcli, s3, bucket, workdir,
                                                                      fault_proxy, dest):
    put_all(s3, bucket, LOOKALIKES)
    local = workdir / "name"
    local.write_bytes(b"the one file")
    r = tevcli("sync", "--delete-removed", local, f"tevra://{bucket}/{dest}", endpoint=fault_proxy.hostport)
    assert r.rc == 0, r
    assert deletes(fault_proxy) == []
    expected = {k: md5(v) for k, v in LOOKALIKES.items()}
    expected["dir/name"] = md5(b"the one file")
    assert bucket_tree(s3, bucket) == expected
    # again: the object is there now and up to date
    r = tevcli("sync", "--delete-removed", local, f"tevra://{bucket}/{dest}", endpoint=fault_proxy.hostport)
    assert r.rc == 0 and "upload:" not in r.stdout, r
    assert deletes(fault_proxy) == []
    assert bucket_tree(s3, bucket) == expected


def test_one_object_synced_down_keeps_local_lookalikes(tevcli, s3, bucket, workdir):
    put_all(s3, bucket, {"dir/name": b"the object", **{k: v for k, v in LOOKALIKES.items() if k != "dir/name/inner"}})
    dst = workdir / "dst"
    local = {"name.txt": b"local sibling", "name-old/x": b"local folder", "other": b"local other"}
    write_tree(dst, local)
    r = tevcli("sync", "-r", "--delete-removed", f"tevra://{bucket}/dir/name", f"{dst}/")
    assert r.rc == 0, r
    assert "delete:" not in r.stdout, r
    assert read_tree(dst) == {**local, "name": b"the object"}


def test_one_object_synced_down_leaves_a_local_folder_of_its_name_alone(tevcli, s3, bucket, workdir):
    put_all(s3, bucket, {"dir/name": b"the object", "dir/name/remote": b"below the object's name"})
    dst = workdir / "dst"
    write_tree(dst, {"name/mine.txt": b"a file of mine"})
    r = tevcli("sync", "-r", "--delete-removed", f"tevra://{bucket}/dir/name", f"{dst}/")
    assert r.rc == 2, r  # the object cannot replace the folder
    assert "delete:" not in r.stdout, r
    assert read_tree(dst) == {"name/mine.txt": b"a file of mine"}


def test_one_object_synced_between_buckets_keeps_destination_lookalikes(tevcli, s3, bucket_factory,
                                                                        fault_proxy):
    src, dst = bucket_factory(), bucket_factory()
    put_all(s3, src, {"dir/name": b"the object", "dir/name.txt": b"source sibling"})
    theirs = {"d/name.txt": b"dest sibling", "d/name-old/x": b"dest folder", "d/name/inner": b"below"}
    put_all(s3, dst, theirs)
    r = tevcli("sync", "-r", "--delete-removed", f"tevra://{src}/dir/name", f"tevra://{dst}/d/",
               endpoint=fault_proxy.hostport)
    assert r.rc == 0, r
    assert deletes(fault_proxy) == []
    assert bucket_tree(s3, dst) == {**{k: md5(v) for k, v in theirs.items()}, "d/name": md5(b"the object")}


# ---- a source directory that cannot be read --------------------------------------------------------


@pytest.fixture
def nobody_dir():
    """A directory the unprivileged user owns (the test's own temporary tree is root's alone)."""
    path = Path(tempfile.mkdtemp(prefix="tev-nobody-"))
    path.chmod(0o755)
    os.chown(path, NOBODY, NOBODY)
    try:
        yield path
    finally:
        for p in [path, *path.rglob("*")]:
            if p.is_dir() and not p.is_symlink():
                p.chmod(0o755)
        shutil.rmtree(path)


def as_nobody(tevcli, home: Path, *args, **kw):
    """The program run as an unprivileged user: for root, a mode 000 directory is still readable."""
    cfg = home / "tevcli.cfg"
    if not cfg.exists():
        tevcli.write_config(path=cfg)
        os.chown(cfg, NOBODY, NOBODY)
    argv, _ = tevcli.command(*args, config_path=cfg, **kw)
    proc = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *argv],
                          env=tevcli.environment({"HOME": home}), cwd=home, capture_output=True,
                          timeout=300)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


def chown_tree(root: Path) -> None:
    for p in [root, *root.rglob("*")]:
        os.chown(p, NOBODY, NOBODY)


SRC_TREE = {"ok.txt": b"readable", "locked/secret.txt": b"unreadable", "locked/deep/x.txt": b"deeper"}


def test_sync_keeps_the_remote_copy_of_an_unreadable_directory(tevcli, s3, bucket, nobody_dir):
    put_all(s3, bucket, {f"d/{k}": v for k, v in SRC_TREE.items()} | {"d/stale.txt": b"removed locally"})
    src = nobody_dir / "src"
    write_tree(src, SRC_TREE)
    chown_tree(src)
    (src / "locked").chmod(0)
    rc, out, err = as_nobody(tevcli, nobody_dir, "sync", "--delete-removed", f"{src}/", f"tevra://{bucket}/d/")
    assert rc == 2, (out, err)
    assert err.count("Can't read directory") == 1, err
    assert f"'{src}/locked'" in err, err
    assert out.splitlines().count(f"delete: 'tevra://{bucket}/d/stale.txt'") == 1, out
    assert "locked" not in out, out
    assert bucket_tree(s3, bucket) == {f"d/{k}": md5(v) for k, v in SRC_TREE.items()}


def test_sync_of_an_unreadable_source_root_deletes_nothing(tevcli, s3, bucket, nobody_dir):
    theirs = {"d/a.txt": b"a", "d/sub/b.txt": b"b"}
    put_all(s3, bucket, theirs)
    src = nobody_dir / "src"
    src.mkdir(mode=0)
    os.chown(src, NOBODY, NOBODY)
    rc, out, err = as_nobody(tevcli, nobody_dir, "sync", "--delete-removed", "--force", f"{src}/",
                             f"tevra://{bucket}/d/")
    assert rc == 2, (out, err)
    assert "Can't read directory" in err and "delete:" not in out, (out, err)
    assert bucket_tree(s3, bucket) == {k: md5(v) for k, v in theirs.items()}


def test_sync_down_keeps_an_unreadable_directory_and_the_ones_holding_it(tevcli, s3, bucket, nobody_dir):
    # The bucket no longer has old/: old/locked/ cannot be read, so neither it nor old/ may go, and
    # the run still downloads and deletes what it can.
    put_all(s3, bucket, {"d/new.txt": b"new"})
    dst = nobody_dir / "dst"
    write_tree(dst, {"stale.txt": b"stale", "old/locked/secret.txt": b"kept", "old/gone.txt": b"gone"})
    chown_tree(dst)
    (dst / "old" / "locked").chmod(0)
    rc, out, err = as_nobody(tevcli, nobody_dir, "sync", "-r", "--delete-removed", f"tevra://{bucket}/d/",
                             f"{dst}/")
    (dst / "old" / "locked").chmod(0o755)
    assert rc == 2, (out, err)
    assert err.count("Can't read directory") == 1, err
    assert (dst / "new.txt").read_bytes() == b"new"
    assert not (dst / "stale.txt").exists() and not (dst / "old" / "gone.txt").exists(), out
    assert (dst / "old" / "locked" / "secret.txt").read_bytes() == b"kept"
    assert "old/locked" not in out and f"delete: '{dst}/old/'" not in out, out


def test_put_recursive_fails_for_an_unreadable_directory(tevcli, s3, bucket, nobody_dir):
    src = nobody_dir / "src"
    write_tree(src, SRC_TREE)
    chown_tree(src)
    (src / "locked").chmod(0o300)  # enterable and writable, but its names cannot be read
    rc, out, err = as_nobody(tevcli, nobody_dir, "put", "-r", f"{src}/", f"tevra://{bucket}/p/")
    assert rc == 2, (out, err)
    assert "Can't read directory" in err, err
    assert bucket_tree(s3, bucket) == {"p/ok.txt": md5(b"readable")}


def test_walks_never_list_our_own_temporary_files(tevcli, s3, bucket, workdir):
    src = workdir / "src"
    tree = {"a.txt": b"alpha", "sub/b.txt": b"bravo", ".tevcli.notours-1.tmp": b"a user's file"}
    ours = {".tevcli.Ab3dEf6hIj9kLm2n.tmp": b"half a download", "sub/.tevcli.x7Y8z9A0b1C2d3E4.tmp": b"half"}
    write_tree(src, {**tree, **ours})
    r = tevcli("sync", f"{src}/", f"tevra://{bucket}/s/")
    assert r.rc == 0, r
    r = tevcli("put", "-r", f"{src}/", f"tevra://{bucket}/p/")
    assert r.rc == 0, r
    expected = {k: md5(v) for k, v in tree.items()}
    assert bucket_tree(s3, bucket, "s/") == expected
    assert bucket_tree(s3, bucket, "p/") == expected


# ---- keys that XML changes or cannot carry ---------------------------------------------------------

ODD_KEYS = {"k/cr\rkey": b"carriage return", "k/lf\nkey": b"line feed", "k/tab\tkey": b"tab",
            "k/ctl\x01key": b"start of heading", "k/plain": b"plain"}


@pytest.fixture
def odd_keys_removed(s3, bucket):
    """Whatever a failed run leaves goes one by one: the bucket sweep's batch would be refused."""
    yield
    for key in ODD_KEYS:
        s3.delete_object(Bucket=bucket, Key=key)


@pytest.mark.parametrize("how", ["del", "sync"])
def test_keys_with_control_characters_are_deleted_exactly(tevcli, s3, bucket, workdir, fault_proxy,
                                                          odd_keys_removed, how):
    put_all(s3, bucket, {**ODD_KEYS, "other/keep": b"outside"})
    if how == "del":
        r = tevcli("del", "-r", f"tevra://{bucket}/k/", endpoint=fault_proxy.hostport)
        left = {"other/keep": md5(b"outside")}
    else:
        keep = workdir / "keep"
        write_tree(keep, {"plain": b"plain"})
        r = tevcli("sync", "--delete-removed", f"{keep}/", f"tevra://{bucket}/k/", endpoint=fault_proxy.hostport)
        left = {"other/keep": md5(b"outside"), "k/plain": md5(b"plain")}
    assert r.rc == 0, r
    assert "Delete failed" not in r.stderr, r
    assert r.stdout.count("delete: ") == len(set(ODD_KEYS) - set(left)), r
    assert bucket_tree(s3, bucket) == left
    # the key XML cannot carry went alone; the others in one multi-object delete
    sent = deletes(fault_proxy)
    assert [x.method for x in sent] == ["DELETE", "POST"], [(x.method, x.target) for x in sent]
    assert sent[0].target.endswith("/k/ctl%01key"), sent[0].target


def test_a_deletion_the_answer_does_not_confirm_is_a_failure(tevcli, workdir):
    key = "cr\rkey"

    def handler(req):
        if req.method == "GET" and "location" in req.query:
            return answer(200, b"<LocationConstraint/>")
        if req.method == "GET":
            listing = ("<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>cr&#13;key</Key>"
                       "<Size>1</Size><ETag>\"00000000000000000000000000000000\"</ETag>"
                       "<LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents></ListBucketResult>")
            return answer(200, listing.encode())
        # the service deleted another key than the one asked for
        return answer(200, b"<DeleteResult><Deleted><Key>cr\nkey</Key></Deleted></DeleteResult>")

    with HostileServer(handler) as srv:
        r = tevcli("del", "-r", "--force", "tevra://b/", endpoint=srv.hostport, config=path_style())
        posts = srv.seen("POST")
    assert r.rc == 2, r
    assert "Delete failed for: 'tevra://b/cr\rkey' (the answer does not confirm its deletion)" in r.stderr, r
    assert "delete:" not in r.stdout, r
    assert len(posts) == 1 and b"<Key>cr&#13;key</Key>" in posts[0].body, posts
    assert key.encode() not in posts[0].body


# ---- a listing page that is no listing -------------------------------------------------------------

NOT_A_LISTING = {
    "html": b"<!DOCTYPE html><html><body><h1>Down for maintenance</h1></body></html>",
    "other root": b"<?xml version=\"1.0\"?><ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>",
    "error": b"<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>x</Message></Error>",
}
PAGE_ONE = ["dir/a.txt", "dir/b.txt"]
PAGE_TWO = ["dir/y.txt", "dir/z.txt"]


def listing_page(keys, truncated: bool) -> bytes:
    items = "".join(f"<Contents><Key>{k}</Key><Size>5</Size><ETag>\"{md5(b'local')}\"</ETag>"
                    f"<LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>" for k in keys)
    return (f"<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name><IsTruncated>{str(truncated).lower()}"
            f"</IsTruncated>{items}</ListBucketResult>").encode()


@pytest.mark.parametrize("bad", NOT_A_LISTING.keys())
@pytest.mark.parametrize("direction", ["down", "up"])
def test_a_page_that_is_no_listing_fails_the_run_and_deletes_nothing(tevcli, workdir, bad, direction):
    def handler(req):
        if req.method == "GET" and "location" in req.query:
            return answer(200, b"<LocationConstraint/>")
        if req.method == "GET" and req.path == "/b/":
            if "marker" in req.query:
                return answer(200, NOT_A_LISTING[bad], {"Content-Type": "text/html"})
            return answer(200, listing_page(PAGE_ONE, truncated=True))
        return answer(500, b"")

    local = workdir / "local"
    # down: the local files the missing page lists; up: files the bucket does not hold at all
    tree = ({k.removeprefix("dir/"): b"local" for k in PAGE_ONE + PAGE_TWO} if direction == "down"
            else {"new.txt": b"only here"})
    write_tree(local, tree)
    src, dst = (("tevra://b/dir/", f"{local}/") if direction == "down" else (f"{local}/", "tevra://b/dir/"))
    with HostileServer(handler) as srv:
        r = tevcli("sync", "-r", "--delete-removed", src, dst, endpoint=srv.hostport,
                   config=path_style(max_retries=2), env=NO_PAUSE)
        seen = srv.seen()
    assert r.rc not in (0, 2), r  # the run failed; it did not finish with some files left out
    assert "Retrying failed request" in r.stderr and "is no ListBucketResult document" in r.stderr, r
    assert read_tree(local) == tree
    assert {x.method for x in seen} == {"GET"}, [(x.method, x.target) for x in seen]
    assert sum("marker" in x.query for x in seen) == 3  # the first try and max_retries more


# ---- a listing out of key order -----------------------------------------------------------------

# Keys of one listing the sync merges with the local walk: each breaks the order the merge relies on.
DISORDERED = {
    "backwards": ["dir/b.txt", "dir/a.txt"],
    "repeated": ["dir/a.txt", "dir/a.txt"],
    "outside the prefix": ["dir/a.txt", "other/z.txt"],
}


@pytest.mark.parametrize("case", DISORDERED.keys())
def test_an_upload_sync_refuses_a_listing_out_of_order_and_changes_nothing(tevcli, workdir, case):
    def handler(req):
        if req.method == "GET" and "location" in req.query:
            return answer(200, b"<LocationConstraint/>")
        if req.method == "GET" and req.path == "/b/":
            return answer(200, listing_page(DISORDERED[case], truncated=False))
        return answer(500, b"")

    local = workdir / "local"
    tree = {"new.txt": b"only here", "zz.txt": b"local"}
    write_tree(local, tree)
    with HostileServer(handler) as srv:
        r = tevcli("sync", "--delete-removed", f"{local}/", "tevra://b/dir/", endpoint=srv.hostport,
                   config=path_style(), env=NO_PAUSE)
        seen = srv.seen()
    assert r.rc not in (0, 2), r  # failed, not a run that finished with some names left out
    assert "Bucket listing " in r.stderr, r
    assert "upload:" not in r.stdout and "delete:" not in r.stdout, r
    assert {x.method for x in seen} == {"GET"}, [(x.method, x.target) for x in seen]
    assert read_tree(local) == tree
