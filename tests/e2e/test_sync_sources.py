"""sync up of several source directories and of a --files-from list, compared as sorted streams.

Both are read without a whole list in memory: several directories are merged in name order (the later
source's entry taken where two hold a name), a --files-from list is sorted through temporary files. The
tiny comparison budget makes every sorted record and every decision go through those files. boto3 reads
back what the bucket holds.
"""

import hashlib

from test_put_get import write_tree
from test_sync import bucket_tree

SPILL = {"TEVCLI_SYNC_MEMORY": "1"}
STREAMED = "Compared the listings as streams"


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def test_several_directories_merge_and_the_later_source_wins(tevcli, bucket, s3, workdir):
    write_tree(workdir / "one" / "photos", {"a.jpg": b"first a", "same.jpg": b"from one", "z/deep.jpg": b"z1"})
    write_tree(workdir / "two" / "photos", {"b.jpg": b"second b", "same.jpg": b"from two"})
    write_tree(workdir / "docs", {"readme.txt": b"docs"})
    # A name outside what the sources own stays, with deletions on.
    for key, body in (("photos-old/keep.jpg", b"k"), ("docs/gone.txt", b"g"), ("other.txt", b"o")):
        s3.put_object(Bucket=bucket, Key=key, Body=body)
    args = ["sync", "--delete-removed", "one/photos", "docs", "two/photos", f"tevra://{bucket}/"]
    r = tevcli("-d", *args, cwd=workdir, env=SPILL)
    assert r.rc == 0, r
    assert STREAMED in r.stderr
    assert bucket_tree(s3, bucket) == {
        "photos/a.jpg": md5(b"first a"),
        "photos/b.jpg": md5(b"second b"),
        "photos/same.jpg": md5(b"from two"),
        "photos/z/deep.jpg": md5(b"z1"),
        "docs/readme.txt": md5(b"docs"),
        "photos-old/keep.jpg": md5(b"k"),
        "other.txt": md5(b"o"),
    }
    again = tevcli(*args, cwd=workdir, env=SPILL)
    assert again.rc == 0, again
    assert "upload:" not in again.stdout and "delete:" not in again.stdout, again


def test_files_from_list_in_any_order_uploads_each_named_file_once(tevcli, bucket, s3, workdir):
    src = workdir / "src"
    write_tree(src, {"b.txt": b"bravo", "a.txt": b"alpha", "sub/c.txt": b"charlie", "unlisted.txt": b"u"})
    listing = workdir / "list.txt"
    # Out of order, twice, with blanks around, one name outside the directory and one that is not there.
    listing.write_text("sub/c.txt\n  b.txt \n\nb.txt\n../outside.txt\na.txt\nmissing.txt\n")
    (workdir / "outside.txt").write_bytes(b"never")
    args = ["sync", "--files-from", str(listing), "src/", f"tevra://{bucket}/up/"]
    dry = tevcli("-d", "--dry-run", *args, cwd=workdir, env=SPILL)
    assert dry.rc == 0, dry
    assert STREAMED in dry.stderr
    assert "--files-from entry ../outside.txt is not below" in dry.stderr
    planned = sorted(l.split("'")[1] for l in dry.stdout.splitlines() if l.startswith("upload: "))
    assert planned == ["src/a.txt", "src/b.txt", "src/sub/c.txt"], dry.stdout
    assert bucket_tree(s3, bucket) == {}

    r = tevcli(*args, cwd=workdir, env=SPILL)
    assert r.rc == 0, r
    assert len([l for l in r.stdout.splitlines() if l.startswith("upload: ")]) == 3, r.stdout
    assert bucket_tree(s3, bucket, "up/") == {
        "a.txt": md5(b"alpha"),
        "b.txt": md5(b"bravo"),
        "sub/c.txt": md5(b"charlie"),
    }
    again = tevcli(*args, cwd=workdir, env=SPILL)
    assert again.rc == 0 and "upload:" not in again.stdout, again


def test_download_deletes_nested_local_entries_contents_first(tevcli, bucket, s3, workdir):
    # The deletions are read back from the spill store last name first: every directory is empty by the
    # time its turn comes, whatever the budget.
    s3.put_object(Bucket=bucket, Key="keep/k.txt", Body=b"k")
    dest = workdir / "dest"
    write_tree(dest, {"keep/k.txt": b"k", "old/a/b/f.txt": b"f", "old/a/g.txt": b"g", "old/z.txt": b"z",
                      "old2/x.txt": b"x"})
    r = tevcli("sync", "-r", "--delete-removed", f"tevra://{bucket}/", f"{dest}/", env=SPILL)
    assert r.rc == 0, r
    deleted = [l.split("'")[1][len(str(dest)) + 1:] for l in r.stdout.splitlines() if l.startswith("delete: ")]
    assert deleted == ["old2/x.txt", "old2", "old/z.txt", "old/a/g.txt", "old/a/b/f.txt", "old/a/b",
                       "old/a", "old"], r.stdout
    left = sorted(str(p.relative_to(dest)) for p in dest.rglob("*"))
    assert left == ["keep", "keep/k.txt"]
