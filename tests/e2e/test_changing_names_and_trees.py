"""A name is the same name on both sides, and an upload sends only the file the walk saw.

Names with a newline, a tab, ESC and DEL are held identically in the bucket and below the destination;
a tree has a file swapped for a link to an outside file while the upload runs. Each case checks every
local file's bytes, what was sent and the exit code, on the raw-socket fake store.
"""

import os

import pytest

from conftest import path_style
from fake_store import BUCKET, FakeStore
from test_hostile_listings import deletions
from test_put_get import read_tree, write_tree

NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}
CONTROL_NAMES = ["a\nb.txt", "tab\there.txt", "esc\x1b[31m.txt", "del\x7f.txt", "plain.txt"]


def run(tevcli, srv, *args, **config):
    return tevcli(*args, endpoint=srv.hostport, config=path_style(max_retries=1, **config), env=NO_PAUSE)


@pytest.mark.parametrize("same_content", [False, True], ids=["own content", "one content"])
@pytest.mark.parametrize("delete_after", [False, True])
def test_sync_down_of_an_identical_tree_keeps_names_with_control_characters(tevcli, workdir, same_content,
                                                                            delete_after):
    # one content for all: every name is a copy source for every other
    tree = {name: b"same" if same_content else name.encode() for name in CONTROL_NAMES}
    store = FakeStore({f"dir/{k}": v for k, v in tree.items()})
    local = workdir / "local"
    write_tree(local, tree)
    opts = ["--delete-removed"] + (["--delete-after"] if delete_after else [])
    with store.serve() as srv:
        for dry_run in ([], ["--dry-run"]):
            r = run(tevcli, srv, *dry_run, "sync", "-r", *opts, f"tevra://{BUCKET}/dir/", f"{local}/")
            assert r.rc == 0, r
            assert "delete:" not in r.stdout and "download:" not in r.stdout and "copy" not in r.stdout, r
        gets = [x for x in srv.seen("GET") if x.path != f"/{BUCKET}/"]
    assert read_tree(local) == tree
    assert gets == [], [x.target for x in gets]
    assert deletions(srv) == []


def test_sync_down_still_fetches_and_deletes_by_the_bytes_of_names(tevcli, workdir):
    store = FakeStore({"dir/new\nline.txt": b"new", "dir/kept\t.txt": b"kept"})
    local = workdir / "local"
    write_tree(local, {"kept\t.txt": b"kept", "gone\x1b.txt": b"old"})
    with store.serve() as srv:
        r = run(tevcli, srv, "sync", "-r", "--delete-removed", f"tevra://{BUCKET}/dir/", f"{local}/")
    assert r.rc == 0, r
    assert read_tree(local) == {"kept\t.txt": b"kept", "new\nline.txt": b"new"}


# ---- an upload sends only the file the walk saw ------------------------------------------------------

SECRET = b"root's own secret"
UPLOADERS = {
    "put -r": ["put", "-r", "{local}/", f"tevra://{BUCKET}/dir/"],
    "sync up": ["sync", "{local}/", f"tevra://{BUCKET}/dir/"],
    "sync up --delete-removed": ["sync", "--delete-removed", "{local}/", f"tevra://{BUCKET}/dir/"],
}


@pytest.mark.parametrize("command", UPLOADERS.keys())
@pytest.mark.parametrize("swap", ["link", "other file"])
def test_a_file_swapped_after_the_walk_is_not_uploaded(tevcli, workdir, command, swap):
    local, outside = workdir / "local", workdir / "outside"
    write_tree(local, {"a.txt": b"first", "b.txt": b"second", "c.txt": b"third"})
    write_tree(outside, {"secret": SECRET})
    store = FakeStore({"dir/old.txt": b"stays unless deleted"})

    def swap_b(key, body):
        # the answer to the first upload comes after b.txt was replaced
        if key == "dir/a.txt":
            (local / "b.txt").unlink()
            if swap == "link":
                (local / "b.txt").symlink_to(outside / "secret")
            else:
                os.link(outside / "secret", local / "b.txt")

    store.on_put = swap_b
    args = [a.format(local=local) for a in UPLOADERS[command]]
    with store.serve() as srv:
        r = run(tevcli, srv, *args, concurrent_threads=1)
        bodies = [x.body for x in srv.seen("PUT")]
    assert r.rc == 2, r  # an error for that file; the others go on
    assert "b.txt" in r.stderr and ("symbolic link" in r.stderr or "no longer the file" in r.stderr), r
    assert all(SECRET not in b for b in bodies)
    assert store.objects.get("dir/a.txt") == b"first" and store.objects.get("dir/c.txt") == b"third"
    assert "dir/b.txt" not in store.objects
    assert (outside / "secret").read_bytes() == SECRET
