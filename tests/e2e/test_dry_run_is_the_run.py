"""A dry run is the run without its effects: each case runs with --dry-run and then for real on the same
state, against the real server, and both must show the same action lines, the same warnings and the
same exit code.
"""

import re

import pytest

from conftest import path_style
from fake_store import FakeStore
from test_put_get import read_tree, write_tree
from test_sync import bucket_tree

# case -> (objects in the bucket, local tree below src/, command line with {b}, {src} and {dst})
CASES = {
    "sync up, empty source, --delete-removed": (
        {"d/a": b"a", "d/b": b"b"}, None, ["sync", "--delete-removed", "{src}/", "{b}/d/"]),
    "sync down, empty source, --delete-removed": (
        {"other": b"o"}, {"a": b"a"}, ["sync", "-r", "--delete-removed", "{b}/e/", "{src}/"]),
    "sync between buckets, empty source, --delete-removed": (
        {"d/a": b"a"}, None, ["sync", "-r", "--delete-removed", "{b}/e/", "{b}/d/"]),
    "sync up, --max-delete below the candidates": (
        {"d/x1": b"1", "d/x2": b"2"}, {"new": b"n"},
        ["sync", "--delete-removed", "--max-delete", "1", "{src}/", "{b}/d/"]),
    "sync down, --max-delete below the candidates": (
        {"d/new": b"n"}, {"x1": b"1", "x2": b"2"},
        ["sync", "-r", "--delete-removed", "--max-delete", "1", "{b}/d/", "{src}/"]),
    "sync up, an upload, a copy and a deletion": (
        {"d/a.txt": b"alpha", "d/gone": b"g"}, {"b.txt": b"alpha", "c.txt": b"new"},
        ["sync", "--delete-removed", "{src}/", "{b}/d/"]),
    "sync up, deletions after": (
        {"d/gone": b"g"}, {"c.txt": b"new"}, ["sync", "--delete-removed", "--delete-after", "{src}/", "{b}/d/"]),
    "sync down, a download and a deletion": (
        {"d/a": b"a", "d/b": b"b"}, {"a": b"a", "old": b"o"}, ["sync", "-r", "--delete-removed", "{b}/d/", "{src}/"]),
    "put -r": ({}, {"a": b"a", "s/b": b"b"}, ["put", "-r", "{src}/", "{b}/p/"]),
    "get -r": ({"d/a": b"a", "d/s/b": b"b"}, None, ["get", "-r", "{b}/d/", "{dst}/"]),
    "get -r onto a file already there": ({"d/a": b"a", "d/b": b"b"}, {"b": b"old"}, ["get", "-r", "{b}/d/", "{src}/"]),
    "get -r --skip-existing": (
        {"d/a": b"a", "d/b": b"b"}, {"b": b"old"}, ["get", "-r", "--skip-existing", "{b}/d/", "{src}/"]),
    "get -r --continue": (
        {"d/a": b"a", "d/b": b"bbb"}, {"a": b"a", "b": b"b"}, ["get", "-r", "--continue", "{b}/d/", "{src}/"]),
    "cp -r": ({"d/a": b"a", "d/s/b": b"b"}, None, ["cp", "-r", "{b}/d/", "{b}/c/"]),
    "mv -r": ({"d/a": b"a", "d/s/b": b"b"}, None, ["mv", "-r", "{b}/d/", "{b}/m/"]),
    "del -r": ({"d/a": b"a", "d/s/b": b"b", "e": b"e"}, None, ["del", "-r", "{b}/d/"]),
    "del -r with a pattern": ({"d/a": b"a", "d/s/b": b"b"}, None, ["del", "-r", "--exclude", "*b", "{b}/d/"]),
    "del -r, --max-delete below the candidates": (
        {"d/a": b"a", "d/s/b": b"b"}, None, ["del", "-r", "--max-delete", "1", "{b}/d/"]),
    "del of one object": ({"d/a": b"a"}, None, ["del", "{b}/d/a"]),
    "setacl -r": ({"d/a": b"a", "d/s/b": b"b"}, None, ["setacl", "-P", "-r", "{b}/d/"]),
    "setacl -r, one already public": ({"d/a": b"a"}, None, ["setacl", "-P", "-r", "{b}/d/"]),
}


def action_lines(stdout: str) -> list:
    """The result lines without what only a transfer can know (bytes, time, speed) or the summary."""
    out = []
    for line in stdout.splitlines():
        if line.startswith("Done.") or not line.strip():
            continue
        line = re.sub(r" \(\d+ bytes in [^)]*\)", "", line)
        # the numbering only a real run gives
        line = re.sub(r"\s*\[\d+ of \d+\]$", "", line)
        out.append(line.rstrip())
    return out


def warnings(stderr: str) -> list:
    return sorted(ln for ln in stderr.splitlines()
                  if ln.startswith(("WARNING:", "ERROR:")) and "because of --dry-run" not in ln)


@pytest.mark.parametrize("case", CASES.keys())
def test_the_dry_run_shows_the_real_run(tevcli, s3, bucket, workdir, case):
    objects, local, args = CASES[case]
    for key, body in objects.items():
        s3.put_object(Bucket=bucket, Key=key, Body=body)
    if case == "setacl -r, one already public":
        s3.put_object_acl(Bucket=bucket, Key="d/a", ACL="public-read")
    src, dst = workdir / "src", workdir / "dst"
    src.mkdir()
    dst.mkdir()
    write_tree(src, local or {})
    argv = [a.format(b=f"tevra://{bucket}", src=src, dst=dst) for a in args]

    before_bucket, before_local = bucket_tree(s3, bucket), read_tree(src)
    dry = tevcli("--dry-run", *argv)
    assert bucket_tree(s3, bucket) == before_bucket and read_tree(src) == before_local
    assert read_tree(dst) == {}
    real = tevcli(*argv)
    assert (dry.rc, action_lines(dry.stdout), warnings(dry.stderr)) == \
        (real.rc, action_lines(real.stdout), warnings(real.stderr)), (dry, real)


def test_the_dry_run_of_a_restore_shows_the_real_run(tevcli):
    # the local server restores nothing; the fake answers as a cold-storage service does
    store = FakeStore({"d/a": b"a", "d/s/": b"", "d/s/b": b"b"})
    with store.serve() as srv:
        dry, real = (tevcli(*opts, "restore", "-r", "tevra://b/d/", endpoint=srv.hostport, config=path_style())
                     for opts in (["--dry-run"], []))
        restores = [r.target for r in srv.seen("POST")]
    assert (dry.rc, action_lines(dry.stdout)) == (real.rc, action_lines(real.stdout)) == \
        (0, ["restore: 'tevra://b/d/a'", "restore: 'tevra://b/d/s/b'"]), (dry, real)
    assert len(restores) == 2
