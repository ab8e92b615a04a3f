"""Downloads never write outside their destination, and object metadata cannot plant set-id files.

A symbolic link below the destination (a directory or a file, planted before the run or swapped in
while it runs) is never followed by `get -r` or `sync` down: the entry that would pass it fails on its
own ("... is a symbolic link"), the run ends with exit code 2, and a victim directory and file in a
separate temporary directory keep their bytes, mode and times. boto3 writes the objects.
"""

import hashlib
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from test_gpg import GPG, gpg_config, gpg_env  # noqa: F401 (gpg_env is a fixture)

EX_PARTIAL = 2
LINK_ERROR = "is a symbolic link"


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def snapshot(root) -> dict:
    """Every entry below root and root itself: kind, mode, mtime and content MD5 (links not followed)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        for name in [".", *dirnames, *filenames]:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            digest = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = md5(f.read())
            elif stat.S_ISLNK(st.st_mode):
                digest = os.readlink(path)
            out[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                                                st.st_mtime_ns, st.st_uid, digest)
    return out


def local_files(root) -> dict:
    """Relative name to content MD5 of the regular files below root (links not followed)."""
    out = {}
    for dirpath, _, filenames in os.walk(root, followlinks=False):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if stat.S_ISREG(os.lstat(path).st_mode):
                with open(path, "rb") as f:
                    out[os.path.relpath(path, root)] = md5(f.read())
    return out


@pytest.fixture
def victim(tmp_path_factory):
    """A directory with one file, outside every destination, with fixed mode and times."""
    d = tmp_path_factory.mktemp("victim")
    f = d / "victim.txt"
    f.write_bytes(b"must stay as it is")
    f.chmod(0o640)
    os.utime(f, (1_000_000_000, 1_000_000_000))
    d.chmod(0o755)
    os.utime(d, (1_000_000_000, 1_000_000_000))
    return d


def put(s3, bucket, objects: dict) -> None:
    for key, body in objects.items():
        s3.put_object(Bucket=bucket, Key=key, Body=body)


def download(tevcli, how: str, bucket: str, dst, *extra, **kw):
    if how == "get":
        return tevcli("get", "-r", "--force", *extra, f"tevra://{bucket}/", f"{dst}/", **kw)
    return tevcli("sync", "-r", *extra, f"tevra://{bucket}/", f"{dst}/", **kw)


# name: (objects, plant(dst, victim) -> the link's relative name, entries expected to fail)
PLANTED = {
    "directory link": (
        {"top.txt": b"top", "sub/a.txt": b"alpha", "sub/deeper/b.txt": b"bravo"},
        lambda dst, v: os.symlink(v, dst / "sub"),
        ["sub/a.txt", "sub/deeper/b.txt"]),
    "directory link below a directory": (
        {"top.txt": b"top", "d/sub/a.txt": b"alpha"},
        lambda dst, v: ((dst / "d").mkdir(), os.symlink(v, dst / "d" / "sub")),
        ["d/sub/a.txt"]),
    "file link": (
        {"top.txt": b"top", "f.txt": b"new content"},
        lambda dst, v: os.symlink(v / "victim.txt", dst / "f.txt"),
        ["f.txt"]),
    "directory placeholder that is a link": (
        {"top.txt": b"top", "sub/": b""},
        lambda dst, v: os.symlink(v, dst / "sub"),
        ["sub/"]),
}


@pytest.mark.parametrize("how", ["get", "sync"])
@pytest.mark.parametrize("case", PLANTED)
def test_a_link_planted_below_the_destination_is_not_followed(tevcli, bucket, s3, workdir, victim, how,
                                                              case):
    objects, plant, failing = PLANTED[case]
    put(s3, bucket, objects)
    dst = workdir / "dst"
    dst.mkdir()
    plant(dst, victim)
    links_before = {p: os.readlink(p) for p in dst.rglob("*") if p.is_symlink()}
    before = snapshot(victim)

    r = download(tevcli, how, bucket, dst)

    assert r.rc == EX_PARTIAL, r
    assert snapshot(victim) == before
    # the links are left as they were, and everything not behind one arrived whole
    assert {p: os.readlink(p) for p in dst.rglob("*") if p.is_symlink()} == links_before
    assert local_files(dst) == {"top.txt": md5(b"top")}, r
    errors = [l for l in r.stderr.splitlines() if l.startswith("ERROR: ") and LINK_ERROR in l]
    if how == "sync" and not case.startswith("directory placeholder"):
        assert len(errors) == len(failing), r
    else:
        assert len(errors) >= 1, r
    for name in failing:
        assert any(name in l for l in errors), (name, r)
    assert not [p for p in dst.rglob(".tevcli.*")]


@pytest.mark.parametrize("extra", [[], ["--continue"]], ids=["force", "continue"])
def test_a_fifo_under_a_key_name_is_refused_not_waited_on(tevcli, bucket, s3, workdir, extra):
    put(s3, bucket, {"top.txt": b"top", "pipe": b"would never drain"})
    dst = workdir / "dst"
    dst.mkdir()
    os.mkfifo(dst / "pipe")
    r = download(tevcli, "get", bucket, dst, *extra, timeout=60)
    assert r.rc == EX_PARTIAL, r
    assert "is not a regular file" in r.stderr, r
    assert stat.S_ISFIFO(os.lstat(dst / "pipe").st_mode)
    assert local_files(dst) == {"top.txt": md5(b"top")}


def test_deletions_never_pass_a_link_the_listing_followed(tevcli, bucket, s3, workdir, victim):
    # with follow_symlinks the local listing sees the victim's file below the link; it is no candidate
    # to delete through the link
    put(s3, bucket, {"top.txt": b"top"})
    dst = workdir / "dst"
    dst.mkdir()
    (dst / "gone.txt").write_bytes(b"only here")
    os.symlink(victim, dst / "sub")
    before = snapshot(victim)

    r = tevcli("sync", "-r", "--delete-removed", f"tevra://{bucket}/", f"{dst}/",
               config={"follow_symlinks": True})

    assert r.rc == EX_PARTIAL, r
    assert snapshot(victim) == before
    assert (dst / "sub").is_symlink()
    assert f"ERROR: Deletion of '{dst}/sub/victim.txt' failed (Reason: {dst}/sub {LINK_ERROR})" in r.stderr
    assert f"delete: '{dst}/gone.txt'" in r.stdout
    assert local_files(dst) == {"top.txt": md5(b"top")}


def test_a_resumed_download_never_appends_through_a_link(tevcli, bucket, s3, workdir, victim):
    body = os.urandom(300_000)
    put(s3, bucket, {"big.bin": body, "top.txt": b"top"})
    dst = workdir / "dst"
    dst.mkdir()
    os.symlink(victim / "victim.txt", dst / "big.bin")
    before = snapshot(victim)

    r = tevcli("get", "-r", "--continue", f"tevra://{bucket}/", f"{dst}/")

    assert r.rc == EX_PARTIAL, r
    assert f"Creation of file '{dst}/big.bin' failed (Reason: {dst}/big.bin {LINK_ERROR})" in r.stderr
    assert snapshot(victim) == before
    assert (dst / "big.bin").is_symlink()
    assert local_files(dst) == {"top.txt": md5(b"top")}


@pytest.mark.parametrize("how", ["get", "sync"])
def test_the_link_named_as_the_destination_of_one_object_is_followed(tevcli, bucket, s3, workdir, how):
    # naming the link is the user's choice
    put(s3, bucket, {"k": b"chosen"})
    target = workdir / "real.txt"
    target.write_bytes(b"old")
    (workdir / "named").symlink_to(target)
    extra = ["--force"] if how == "get" else []
    r = tevcli(how, *extra, f"tevra://{bucket}/k", f"{workdir}/named")
    assert r.rc == 0, r
    assert target.read_bytes() == b"chosen"
    assert (workdir / "named").is_symlink()
    assert not list(workdir.glob(".tevcli.*"))


@pytest.mark.parametrize("how", ["get", "sync"])
def test_one_object_to_a_file_in_missing_directories(tevcli, bucket, s3, workdir, how):
    put(s3, bucket, {"k": b"deep"})
    r = tevcli(how, f"tevra://{bucket}/k", f"{workdir}/new/dir/out.txt")
    assert r.rc == 0, r
    assert (workdir / "new/dir/out.txt").read_bytes() == b"deep"


@pytest.mark.parametrize("how,threads", [("get", 1), ("get", 4), ("sync", 1), ("sync", 4)])
def test_a_directory_swapped_for_a_link_during_the_run(tevcli, bucket, s3, workdir, victim, how, threads):
    count = 40
    objects = {f"sub/f{i:03d}.bin": os.urandom(4096) for i in range(count)}
    put(s3, bucket, objects)
    dst = workdir / "dst"
    dst.mkdir()
    before = snapshot(victim)
    swapped = {}

    def swap_when_the_first_file_lands(proc):
        deadline = time.monotonic() + 60
        sub = dst / "sub"
        while time.monotonic() < deadline and proc.poll() is None:
            if sub.is_dir() and not sub.is_symlink() and any(
                    p.name.startswith("f") for p in sub.iterdir()):
                sub.rename(dst / "moved")
                os.symlink(victim, sub)
                swapped["while running"] = proc.poll() is None
                return
            time.sleep(0.002)

    # a slow rate keeps the run going long after the first file: 4 KiB at 64 KiB/s is ~60 ms per object
    extra = ("--limit-rate=64k",)
    with tevcli.popen(*(["get", "-r", "--force"] if how == "get" else ["sync", "-r"]), *extra,
                      f"tevra://{bucket}/", f"{dst}/", config={"concurrent_threads": threads}) as proc:
        swapper = threading.Thread(target=swap_when_the_first_file_lands, args=(proc,))
        swapper.start()
        out, err = proc.communicate(timeout=120)
        swapper.join(65)
    err = err.decode()

    assert swapped.get("while running"), err
    assert proc.returncode == EX_PARTIAL, err
    assert snapshot(victim) == before
    # what arrived before the swap is whole, in the directory that was moved away; nothing else landed
    got = local_files(dst)
    assert got, err
    assert all(name.startswith("moved/") for name in got), got
    assert all(got[name] == md5(objects["sub/" + name[len("moved/"):]]) for name in got), got
    assert len(got) < count
    assert err.count(LINK_ERROR) >= 1, err
    assert not [p for p in dst.rglob(".tevcli.*")]


# name: (mode word in the attribute header, expected permission bits)
MODES = {
    "setuid file": (0o104777, 0o777),
    "setgid file": (0o102750, 0o750),
    "sticky and set-id file": (0o107755, 0o755),
}
NOBODY = 65534


def run_as(tevcli, uid: int, *args) -> subprocess.CompletedProcess:
    """The program as another user (setpriv), with its configuration and home where that user can read."""
    argv, cfg = tevcli.command(*args)
    home = Path(tempfile.mkdtemp(prefix="tev-user-"))
    try:
        home.chmod(0o755)
        shutil.copy(cfg, home / "tevcli.cfg")
        (home / "tevcli.cfg").chmod(0o644)
        argv[argv.index(str(cfg))] = str(home / "tevcli.cfg")
        if uid != os.geteuid():
            argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *argv]
        return subprocess.run(argv, env=tevcli.environment({"HOME": home}), cwd=home, capture_output=True,
                              text=True, timeout=120)
    finally:
        shutil.rmtree(home)


@pytest.fixture
def shared_dir():
    """A directory every user may write to (pytest's own are private to root)."""
    d = Path(tempfile.mkdtemp(prefix="tev-shared-"))
    d.chmod(0o777)
    yield d
    shutil.rmtree(d)


@pytest.mark.parametrize("user", ["root", "nobody"])
@pytest.mark.parametrize("case", MODES)
def test_set_id_bits_from_the_attribute_header_are_never_restored(tevcli, bucket, s3, shared_dir, case, user):
    if os.geteuid() != 0:
        pytest.skip("switching users needs root")
    uid = 0 if user == "root" else NOBODY
    mode, expected = MODES[case]
    when = 1_500_000_000
    attrs = f"gid:{uid}/mode:{mode}/mtime:{when}/uid:{uid}"
    s3.put_object(Bucket=bucket, Key="tool", Body=b"#!/bin/sh\n", Metadata={"tevcli-attrs": attrs})
    dst = shared_dir / "dst"

    r = run_as(tevcli, uid, "sync", "-r", f"tevra://{bucket}/", f"{dst}/")

    assert r.returncode == 0, r
    st = os.lstat(dst / "tool")
    assert st.st_mode & 0o7000 == 0, oct(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == expected
    assert int(st.st_mtime) == when
    assert (st.st_uid, st.st_gid) == (uid, uid)
    assert (dst / "tool").read_bytes() == b"#!/bin/sh\n"


@pytest.mark.parametrize("preserve", [True, False])
def test_a_directory_placeholder_gets_permission_bits_only(tevcli, bucket, s3, workdir, preserve):
    # without preserve_attrs the placeholder has no metadata to restore and keeps its time from the listing
    s3.put_object(Bucket=bucket, Key="dir/", Body=b"",
                  Metadata={"tevcli-attrs": f"mode:{0o43777}/mtime:1500000000"})
    s3.put_object(Bucket=bucket, Key="dir/f.txt", Body=b"inside")
    dst = workdir / "dst"
    r = tevcli("sync", "-r", f"tevra://{bucket}/", f"{dst}/", config={"preserve_attrs": preserve})
    assert r.rc == 0, r
    st = os.lstat(dst / "dir")
    assert stat.S_ISDIR(st.st_mode)
    assert st.st_mode & 0o7000 == 0, oct(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == (0o777 if preserve else 0o775)
    assert (dst / "dir" / "f.txt").read_bytes() == b"inside"
    assert f"mkdir: 'tevra://{bucket}/dir/' -> " in r.stdout, r


def test_decryption_stays_in_the_directory_it_began_in(tevcli, bucket, s3, workdir, victim, gpg_env,
                                                       tmp_path):
    # a gpg stand-in swaps the object's directory for a link just before it decrypts
    if GPG is None:
        pytest.skip("gpg is not installed")
    src = workdir / "src"
    src.mkdir()
    (src / "f.txt").write_bytes(b"plain text")
    r = tevcli("put", "-e", f"{src}/f.txt", f"tevra://{bucket}/sub/f.txt", config=gpg_config(),
               env=gpg_env)
    assert r.rc == 0, r
    dst = workdir / "dst"
    dst.mkdir()
    script = tmp_path / "gpg-swapper"
    script.write_text(f"""#!/bin/sh
if [ -d {dst}/sub ] && [ ! -L {dst}/sub ]; then mv {dst}/sub {dst}/moved; ln -s {victim} {dst}/sub; fi
exec {GPG} "$@"
""")
    script.chmod(0o755)
    before = snapshot(victim)

    r = tevcli("get", "-r", f"tevra://{bucket}/", f"{dst}/", config=gpg_config(command=script), env=gpg_env)

    assert snapshot(victim) == before
    assert (dst / "sub").is_symlink()
    assert (dst / "moved" / "f.txt").read_bytes() == b"plain text"
    # the times could not be set through the link: reported, and the run is not a success
    assert r.rc == EX_PARTIAL, r
    assert f"WARNING: Attrs not writable: '{dst}/sub/f.txt' ({dst}/sub {LINK_ERROR})" in r.stderr
    assert sorted(p.name for p in (dst / "moved").iterdir()) == ["f.txt"]
