"""sync in its three directions against the real server, with boto3 as the oracle.

Local trees are compared with what boto3 lists and reads back (keys and MD5s), downloaded trees with
the original bytes; the fault proxy cuts one download in the middle.
"""

import hashlib
import os
import re
import stat

import pytest

from conftest import path_style
from test_put_get import read_tree, write_tree

PATH_STYLE = path_style(bucket_location="us-east-1")
NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}
MD5_LINE = "doing file I/O to read md5 of"
TRANSFER = re.compile(r"^(upload|download|remote copy|delete): ", re.M)


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def bucket_tree(s3, bucket: str, prefix: str = "") -> dict:
    """Key (below prefix) to content MD5, read back through boto3."""
    out = {}
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        for o in page.get("Contents", []):
            body = s3.get_object(Bucket=bucket, Key=o["Key"])["Body"].read()
            out[o["Key"][len(prefix):]] = md5(body)
    return out


def md5_tree(files: dict) -> dict:
    return {k: md5(v) for k, v in files.items()}


def lines(out: str, verb: str) -> list:
    return [l for l in out.splitlines() if l.startswith(verb + ": ")]


TREE = {
    "a.txt": b"alpha",
    "b.txt": b"bravo" * 100,
    "sub/c.txt": b"charlie",
    "sub/deep/d.bin": os.urandom(3000),
    "twin1.txt": b"same content",
    "twin2.txt": b"same content",
}


# ---- local to remote ------------------------------------------------------------------------------


def test_upload_then_noop_then_changes_make_the_bucket_equal_to_the_tree(tevcli, bucket, s3, workdir):
    src = workdir / "src"
    write_tree(src, TREE)
    cfg = {"cache_file": workdir / "md5.cache"}
    r = tevcli("sync", f"{src}/", f"tevra://{bucket}/", config=cfg)
    assert r.rc == 0, r
    assert len(lines(r.stdout, "upload")) == len(TREE) - 1
    # equal content goes up once and is copied server-side
    assert "remote copy: 'twin1.txt' -> 'twin2.txt'  [1 of 1]" in r.stdout, r
    assert bucket_tree(s3, bucket) == md5_tree(TREE)

    # nothing changed: no transfer lines and, with the cache, no file read
    r = tevcli("-d", "sync", f"{src}/", f"tevra://{bucket}/", config=cfg)
    assert r.rc == 0, r
    assert not TRANSFER.findall(r.stdout), r
    assert r.stderr.count(MD5_LINE) == 0

    # edit, add, rename (content now at a new name) and delete
    (src / "a.txt").write_bytes(b"alpha, edited")
    (src / "new.txt").write_bytes(b"brand new")
    (src / "sub" / "c.txt").rename(src / "sub" / "c-renamed.txt")
    (src / "b.txt").unlink()
    r = tevcli("sync", "--delete-removed", f"{src}/", f"tevra://{bucket}/", config=cfg)
    assert r.rc == 0, r
    ups = lines(r.stdout, "upload")
    assert sorted(l.split("'")[1].rsplit("/", 1)[1] for l in ups) == ["a.txt", "new.txt"], r
    assert "remote copy: 'sub/c.txt' -> 'sub/c-renamed.txt'  [1 of 1]" in r.stdout, r
    assert f"delete: 'tevra://{bucket}/b.txt'" in r.stdout
    assert f"delete: 'tevra://{bucket}/sub/c.txt'" in r.stdout
    assert bucket_tree(s3, bucket) == md5_tree(read_tree(src))
    # the copy carries the attributes of the local file it stands for
    head = s3.head_object(Bucket=bucket, Key="sub/c-renamed.txt")
    assert f"md5:{md5(b'charlie')}" in head["Metadata"]["tevcli-attrs"]


@pytest.mark.parametrize("after", [False, True])
def test_deletes_run_before_or_after_the_transfers(tevcli, bucket, s3, workdir, after):
    write_tree(workdir / "src", {"keep.txt": b"k"})
    s3.put_object(Bucket=bucket, Key="gone.txt", Body=b"old")
    opts = ["--delete-removed"] + (["--delete-after"] if after else [])
    r = tevcli("sync", *opts, f"{workdir}/src/", f"tevra://{bucket}/")
    assert r.rc == 0, r
    order = [m.group(1) for m in TRANSFER.finditer(r.stdout)]
    assert order == (["upload", "delete"] if after else ["delete", "upload"]), r
    assert bucket_tree(s3, bucket) == {"keep.txt": md5(b"k")}


def test_max_delete_refuses_and_dry_run_changes_nothing(tevcli, bucket, s3, workdir):
    write_tree(workdir / "src", {"new.txt": b"n"})
    for key in ("x1.txt", "x2.txt"):
        s3.put_object(Bucket=bucket, Key=key, Body=b"x")
    r = tevcli("sync", "--delete-removed", "--max-delete", "1", f"{workdir}/src/", f"tevra://{bucket}/")
    assert r.rc == 0, r
    assert "delete: maximum requested number of deletes would be exceeded" in r.stderr, r
    assert set(bucket_tree(s3, bucket)) == {"new.txt", "x1.txt", "x2.txt"}

    (workdir / "src" / "more.txt").write_bytes(b"m")
    r = tevcli("sync", "--dry-run", "--delete-removed", f"{workdir}/src/", f"tevra://{bucket}/")
    assert r.rc == 0, r
    order = [m.group(1) for m in TRANSFER.finditer(r.stdout)]
    assert order == ["delete", "delete", "upload"], r  # the order the real run takes
    assert "WARNING: Exiting now because of --dry-run" in r.stderr
    assert set(bucket_tree(s3, bucket)) == {"new.txt", "x1.txt", "x2.txt"}


def test_two_destinations_both_end_equal(tevcli, bucket_factory, s3, workdir):
    b1, b2 = bucket_factory(), bucket_factory()
    write_tree(workdir / "src", TREE)
    r = tevcli("sync", "--add-destination", f"tevra://{b2}/copy/", f"{workdir}/src/", f"tevra://{b1}/")
    assert r.rc == 0, r
    assert bucket_tree(s3, b1) == md5_tree(TREE)
    assert bucket_tree(s3, b2, "copy/") == md5_tree(TREE)


def test_two_destinations_report_a_failing_child(tevcli, bucket, workdir):
    write_tree(workdir / "src", {"a.txt": b"a"})
    r = tevcli("sync", "--add-destination", "tevra://no-such-bucket-for-sync/", f"{workdir}/src/",
               f"tevra://{bucket}/")
    assert r.rc != 0, r


def test_excluded_files_are_neither_uploaded_nor_deleted(tevcli, bucket, s3, workdir):
    write_tree(workdir / "src", {"a.txt": b"a", "local.log": b"l"})
    s3.put_object(Bucket=bucket, Key="remote.log", Body=b"r")
    r = tevcli("sync", "--delete-removed", "--exclude", "*.log", f"{workdir}/src/", f"tevra://{bucket}/")
    assert r.rc == 0, r
    assert set(bucket_tree(s3, bucket)) == {"a.txt", "remote.log"}


def test_encryption_is_refused_before_anything_is_sent(tevcli, bucket, s3, workdir):
    write_tree(workdir / "src", {"a.txt": b"a"})
    r = tevcli("sync", "-e", f"{workdir}/src/", f"tevra://{bucket}/", config={"gpg_passphrase": "pw"})
    assert r.rc == 64, r
    assert "ERROR: tevcli 'sync' doesn't yet support GPG encryption, sorry." in r.stderr
    assert bucket_tree(s3, bucket) == {}


# ---- remote to local ------------------------------------------------------------------------------


OWNER = (1, 1)  # daemon:daemon, which every Debian system has


def test_download_restores_attributes_copies_duplicates_and_deletes(tevcli, bucket, s3, workdir):
    src = workdir / "src"
    write_tree(src, TREE)
    when = 1_500_000_000
    for rel in TREE:
        path = src / rel
        os.chown(path, *OWNER)
        path.chmod(0o640)
        os.utime(path, (when, when))
    r = tevcli("sync", f"{src}/", f"tevra://{bucket}/")
    assert r.rc == 0, r

    dst = workdir / "dst"
    r = tevcli("sync", "-r", f"tevra://{bucket}/", f"{dst}/")
    assert r.rc == 0, r
    assert read_tree(dst) == TREE
    # the twin arrives by a local copy, not a download
    assert len(lines(r.stdout, "download")) == len(TREE) - 1, r
    for rel in TREE:
        st = os.stat(dst / rel)
        assert (st.st_uid, st.st_gid) == OWNER, rel
        assert stat.S_IMODE(st.st_mode) == 0o640, rel
        assert int(st.st_mtime) == when, rel
    assert not list(dst.rglob(".tevcli.*"))

    s3.delete_object(Bucket=bucket, Key="a.txt")
    (dst / "extra.txt").write_bytes(b"local only")
    r = tevcli("sync", "-r", "--delete-removed", f"tevra://{bucket}/", f"{dst}/")
    assert r.rc == 0, r
    assert f"delete: '{dst}/a.txt'" in r.stdout
    assert read_tree(dst) == {k: v for k, v in TREE.items() if k != "a.txt"}


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give files away")
def test_an_owner_this_system_does_not_know_is_not_given_the_file(tevcli, bucket, s3, workdir):
    # Ids from the store that nobody holds here would hand the file to whoever gets them later.
    src = workdir / "src"
    write_tree(src, {"f.txt": b"mine"})
    os.chown(src / "f.txt", 4321, 4322)
    (src / "f.txt").chmod(0o640)
    assert tevcli("sync", f"{src}/", f"tevra://{bucket}/").rc == 0
    dst = workdir / "dst"
    r = tevcli("sync", "-r", f"tevra://{bucket}/", f"{dst}/")
    assert r.rc == 0, r
    assert "Owner of '" in r.stderr and "not restored" in r.stderr, r
    st = os.stat(dst / "f.txt")
    assert (st.st_uid, st.st_gid) == (0, 0)
    assert stat.S_IMODE(st.st_mode) == 0o640
    assert (dst / "f.txt").read_bytes() == b"mine"


def test_cut_download_leaves_no_partial_file_and_the_next_sync_completes(tevcli, fault_proxy, bucket, s3,
                                                                         workdir):
    big = os.urandom(256 * 1024)
    s3.put_object(Bucket=bucket, Key="ok.txt", Body=b"fine")
    s3.put_object(Bucket=bucket, Key="big.bin", Body=big)
    fault_proxy.truncate(body_bytes=64 * 1024, times=None, method="GET", path=r"/big\.bin$")
    dst = workdir / "dst"
    r = tevcli("sync", "-r", f"tevra://{bucket}/", f"{dst}/", endpoint=fault_proxy.hostport,
               config={**PATH_STYLE, "max_retries": 1}, env=NO_PAUSE)
    assert r.rc == 2, r
    assert read_tree(dst) == {"ok.txt": b"fine"}
    assert not list(dst.rglob(".tevcli.*"))

    r = tevcli("sync", "-r", f"tevra://{bucket}/", f"{dst}/")
    assert r.rc == 0, r
    assert lines(r.stdout, "download")[0].startswith(f"download: 'tevra://{bucket}/big.bin'"), r
    assert read_tree(dst) == {"ok.txt": b"fine", "big.bin": big}


# ---- remote to remote -----------------------------------------------------------------------------


@pytest.mark.parametrize("dest", ["x/", "x"])
def test_remote_to_remote_with_deletes(tevcli, bucket_factory, s3, dest):
    b1, b2 = bucket_factory(), bucket_factory()
    files = {"photos/a.jpg": b"a", "photos/b.jpg": b"b", "photos/c.jpg": b"a"}
    for k, v in files.items():
        s3.put_object(Bucket=b1, Key=k, Body=v)
    s3.put_object(Bucket=b1, Key="photos-old/not-mine.jpg", Body=b"n")  # a sibling of the source
    s3.put_object(Bucket=b2, Key="x/photos/stale.jpg", Body=b"stale")
    s3.put_object(Bucket=b2, Key="x/photos-old/keep.jpg", Body=b"k")  # a sibling at the destination
    r = tevcli("sync", "-r", "--delete-removed", f"tevra://{b1}/photos", f"tevra://{b2}/{dest}")
    assert r.rc == 0, r
    assert f"remote copy: 'tevra://{b1}/photos/a.jpg' -> 'tevra://{b2}/x/photos/a.jpg'" in r.stdout, r
    expected = {"x/" + k: md5(v) for k, v in files.items()}
    assert bucket_tree(s3, b2) == {**expected, "x/photos-old/keep.jpg": md5(b"k")}


# ---- mends ----------------------------------------------------------------------------------------


def test_sibling_of_the_source_survives_an_upload_with_deletes(tevcli, bucket, s3, workdir):
    write_tree(workdir, {"photos/a.jpg": b"a"})
    for key in ("photos-old/keep.jpg", "photos.txt", "photos/gone.jpg"):
        s3.put_object(Bucket=bucket, Key=key, Body=b"s")
    r = tevcli("sync", "--delete-removed", "photos", f"tevra://{bucket}/", cwd=workdir)
    assert r.rc == 0, r
    assert set(bucket_tree(s3, bucket)) == {"photos/a.jpg", "photos-old/keep.jpg", "photos.txt"}


def test_sibling_of_the_source_survives_a_download_with_deletes(tevcli, bucket, s3, workdir):
    s3.put_object(Bucket=bucket, Key="photos/a.jpg", Body=b"a")
    s3.put_object(Bucket=bucket, Key="photos-old/x.jpg", Body=b"x")
    write_tree(workdir / "dst", {"photos/gone.jpg": b"g", "photos-old/mine.jpg": b"m"})
    r = tevcli("sync", "-r", "--delete-removed", f"tevra://{bucket}/photos", f"{workdir}/dst/")
    assert r.rc == 0, r
    assert read_tree(workdir / "dst") == {"photos/a.jpg": b"a", "photos-old/mine.jpg": b"m"}


def test_swapped_contents_end_right_at_both_names(tevcli, bucket, s3, workdir):
    one, two = b"content one" * 10, b"content two" * 10  # equal sizes: the MD5 decides
    write_tree(workdir / "src", {"a.txt": one, "b.txt": two})
    assert tevcli("sync", f"{workdir}/src/", f"tevra://{bucket}/").rc == 0
    write_tree(workdir / "src", {"a.txt": two, "b.txt": one})
    r = tevcli("sync", f"{workdir}/src/", f"tevra://{bucket}/")
    assert r.rc == 0, r
    assert bucket_tree(s3, bucket) == {"a.txt": md5(two), "b.txt": md5(one)}

    dst = workdir / "dst"
    write_tree(dst, {"a.txt": one, "b.txt": two})
    r = tevcli("sync", "-r", f"tevra://{bucket}/", f"{dst}/")
    assert r.rc == 0, r
    assert read_tree(dst) == {"a.txt": two, "b.txt": one}


def test_escaping_key_never_writes_outside(tevcli, bucket, s3, tmp_path):
    s3.put_object(Bucket=bucket, Key="a/../../escape.txt", Body=b"evil")
    s3.put_object(Bucket=bucket, Key="ok.txt", Body=b"ok")
    dest = tmp_path / "deep" / "dest"
    dest.mkdir(parents=True)
    (dest / "keep.txt").write_bytes(b"mine")
    r = tevcli("sync", "-r", "--delete-removed", f"tevra://{bucket}/", f"{dest}/")
    assert r.rc == 2, r
    assert "ERROR: Refusing to download 'a/../../escape.txt'" in r.stderr, r
    assert not list(tmp_path.rglob("escape.txt"))
    assert read_tree(tmp_path / "deep") == {"dest/ok.txt": b"ok"}  # keep.txt: not in the source


def test_dry_run_with_a_refused_key_fails_like_the_real_run(tevcli, bucket, s3, tmp_path):
    s3.put_object(Bucket=bucket, Key="a/../../escape.txt", Body=b"evil")
    s3.put_object(Bucket=bucket, Key="ok.txt", Body=b"ok")
    dest = tmp_path / "dest"
    dest.mkdir()
    r = tevcli("sync", "-r", "--dry-run", f"tevra://{bucket}/", f"{dest}/")
    assert r.rc == 2, r
    assert "ERROR: Refusing to download 'a/../../escape.txt'" in r.stderr, r
    assert f"download: 'tevra://{bucket}/ok.txt' -> '{dest}/ok.txt'" in r.stdout, r
    assert not list(tmp_path.rglob("*.txt"))


# ---- transfers on several workers -----------------------------------------------------------------


def test_concurrent_threads_transfer_everything_in_all_directions(tevcli, bucket_factory, s3, workdir):
    b1, b2 = bucket_factory(), bucket_factory()
    files = {f"f{i:02d}.txt": f"file {i}".encode() for i in range(20)}
    files["dup.txt"] = files["f00.txt"]
    write_tree(workdir / "src", files)
    opts = ["--concurrent-threads", "4"]
    r = tevcli("sync", *opts, f"{workdir}/src/", f"tevra://{b1}/")
    assert r.rc == 0, r
    labels = re.findall(r"^upload: .* \[(\d+) of 20\]$", r.stdout, re.M)
    assert sorted(map(int, labels)) == list(range(1, 21)), r
    assert bucket_tree(s3, b1) == md5_tree(files)
    r = tevcli("sync", "-r", *opts, f"tevra://{b1}/", f"tevra://{b2}/")
    assert r.rc == 0, r
    assert bucket_tree(s3, b2) == md5_tree(files)
    r = tevcli("sync", "-r", *opts, f"tevra://{b2}/", f"{workdir}/down/")
    assert r.rc == 0, r
    assert read_tree(workdir / "down") == files
