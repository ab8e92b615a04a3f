"""Runs that fail or are ended part-way leave nothing wrong behind.

Copies take content only from a source whose transfer succeeded; SIGTERM and SIGHUP end a run like
Ctrl-C without leaving temporary or partial files; a cache file of another program is never written
over; uploads from standard input and from a file that changes end soundly; a run stopped by
--stop-on-error says so in its exit code. The fault proxy forces the failures; boto3 reads back what
the bucket holds.
"""

import hashlib
import os
import signal
import subprocess
import time

import pytest

from conftest import path_style
from test_interrupts_and_edges import wait_until
from test_put_get import read_tree, write_tree

PATH_STYLE = path_style(bucket_location="us-east-1")
NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}
FAIL_FAST = {**PATH_STYLE, "max_retries": 1}
HOLD = 60  # seconds the proxy keeps a request back: far longer than any test waits
PROMPT_EXIT = 1.0  # seconds from a signal to the end; the hard exit comes only after 2

OLD = b"old content, same name"
NEW = b"new content shared by two names"


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def body(s3, bucket: str, key: str) -> bytes:
    return s3.get_object(Bucket=bucket, Key=key)["Body"].read()


def copy_requests(proxy) -> list:
    return [r for r in proxy.seen("PUT") if "x-amz-copy-source" in r.headers]


def temp_files(root) -> list:
    return [p for p in root.rglob(".tevcli.*")]


# ---- copies wait for their source ----------------------------------------------------------------
#
# "a.txt" changes to NEW and "b.txt" appears with the same NEW content, so the run plans to copy b.txt
# from a.txt once a.txt is transferred. The transfer of a.txt fails every time: b.txt must then be
# transferred from its own source, never copied from the stale a.txt.


def copy_upload(tevcli, proxy, s3, buckets, workdir):
    b = buckets()
    src = workdir / "src"
    write_tree(src, {"a.txt": NEW, "b.txt": NEW})
    s3.put_object(Bucket=b, Key="d/a.txt", Body=OLD)
    proxy.drop_request(times=None, method="PUT", path=rf"^/{b}/d/a\.txt$")
    r = tevcli("sync", "-r", f"{src}/", f"tevra://{b}/d/", endpoint=proxy.hostport, config=FAIL_FAST,
               env=NO_PAUSE)
    got = {"a.txt": md5(body(s3, b, "d/a.txt")), "b.txt": md5(body(s3, b, "d/b.txt"))}
    return r, got, f"/{b}/d/a.txt"


def copy_download(tevcli, proxy, s3, buckets, workdir):
    b = buckets()
    s3.put_object(Bucket=b, Key="a.txt", Body=NEW)
    s3.put_object(Bucket=b, Key="b.txt", Body=NEW)
    dst = workdir / "dst"
    write_tree(dst, {"a.txt": OLD})
    proxy.drop_request(times=None, method="GET", path=rf"^/{b}/a\.txt$")
    r = tevcli("sync", "-r", f"tevra://{b}/", f"{dst}/", endpoint=proxy.hostport, config=FAIL_FAST,
               env=NO_PAUSE)
    assert temp_files(dst) == []
    return r, {k: md5(v) for k, v in read_tree(dst).items()}, None


def copy_remote(tevcli, proxy, s3, buckets, workdir):
    b1, b2 = buckets(), buckets()
    s3.put_object(Bucket=b1, Key="a.txt", Body=NEW)
    s3.put_object(Bucket=b1, Key="b.txt", Body=NEW)
    s3.put_object(Bucket=b2, Key="x/a.txt", Body=OLD)
    proxy.fail(403, times=None, method="PUT", path=rf"^/{b2}/x/a\.txt$")
    r = tevcli("sync", "-r", f"tevra://{b1}/", f"tevra://{b2}/x/", endpoint=proxy.hostport,
               config=FAIL_FAST, env=NO_PAUSE)
    got = {"a.txt": md5(body(s3, b2, "x/a.txt")), "b.txt": md5(body(s3, b2, "x/b.txt"))}
    return r, got, f"/{b2}/x/a.txt"


# direction: run (returns the result, name to content MD5 at the destination, and the copy source that
# must never be used: the destination's stale a.txt)
COPY_CASES = {"upload": copy_upload, "download": copy_download, "remote": copy_remote}


@pytest.mark.parametrize("case", COPY_CASES.keys())
def test_copy_never_takes_content_from_a_failed_source(tevcli, fault_proxy, bucket_factory, s3, workdir,
                                                       case):
    r, got, stale = COPY_CASES[case](tevcli, fault_proxy, s3, bucket_factory, workdir)
    assert r.rc == 2, r
    assert got == {"a.txt": md5(OLD), "b.txt": md5(NEW)}, r
    assert "Not copying 'a.txt' -> 'b.txt': the transfer of its source failed" in r.stderr, r
    sources = [q.headers["x-amz-copy-source"] for q in copy_requests(fault_proxy)]
    assert stale not in sources, sources
    assert fault_proxy.seen("DELETE") == []


def test_copy_from_a_source_that_was_sent_still_runs(tevcli, fault_proxy, bucket, s3, workdir):
    """The same plan without the fault: b.txt is copied server-side from the new a.txt."""
    src = workdir / "src"
    write_tree(src, {"a.txt": NEW, "b.txt": NEW})
    s3.put_object(Bucket=bucket, Key="d/a.txt", Body=OLD)
    r = tevcli("sync", "-r", f"{src}/", f"tevra://{bucket}/d/", endpoint=fault_proxy.hostport,
               config=PATH_STYLE)
    assert r.rc == 0, r
    assert "remote copy: 'a.txt' -> 'b.txt'" in r.stdout, r
    assert [q.headers["x-amz-copy-source"] for q in copy_requests(fault_proxy)] == [f"/{bucket}/d/a.txt"]
    assert body(s3, bucket, "d/b.txt") == NEW


# ---- SIGTERM and SIGHUP ----------------------------------------------------------------------------
#
# The proxy holds the download of "z.bin" (the last name) while the earlier ones complete; the signal
# comes while the program waits for it.

SIGNALS = {"SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP, "SIGINT": signal.SIGINT}
DOWNLOADS = {
    "sync": lambda b, dst: ("sync", "-r", f"tevra://{b}/", f"{dst}/"),
    "sync-parallel": lambda b, dst: ("sync", "-r", "--concurrent-threads=3", f"tevra://{b}/", f"{dst}/"),
    "get": lambda b, dst: ("get", "-r", f"tevra://{b}/", f"{dst}/"),
}


@pytest.mark.parametrize("how", DOWNLOADS.keys())
@pytest.mark.parametrize("sig", SIGNALS.keys())
def test_signal_ends_a_download_promptly_and_leaves_no_partial_file(tevcli, fault_proxy, bucket, s3,
                                                                    workdir, sig, how):
    files = {"a.txt": b"alpha", "b.txt": b"bravo", "z.bin": os.urandom(100_000)}
    for k, v in files.items():
        s3.put_object(Bucket=bucket, Key=k, Body=v)
    dst = workdir / "dst"
    dst.mkdir()
    fault_proxy.delay(HOLD, times=None, method="GET", path=rf"^/{bucket}/z\.bin$")
    with tevcli.popen(*DOWNLOADS[how](bucket, dst), endpoint=fault_proxy.hostport,
                      config=PATH_STYLE) as proc:
        wait_until(lambda: fault_proxy.seen("GET", rf"^/{bucket}/z\.bin$"), proc, 60, "download of z.bin")
        time.sleep(0.2)  # the request is out; let the program settle into waiting
        # what the signal must clean up: sync's temporary file, get's file under the final name
        assert temp_files(dst) if how.startswith("sync") else (dst / "z.bin").exists()
        proc.send_signal(SIGNALS[sig])
        start = time.monotonic()
        try:
            out, err = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            pytest.fail(f"tevcli still running 20s after {sig}")
        elapsed = time.monotonic() - start
    assert proc.returncode == 128 + SIGNALS[sig], err
    assert err.endswith(b"See ya!\n"), err
    assert elapsed < PROMPT_EXIT  # unwound, not ended by the grace alarm
    assert temp_files(dst) == []
    got = read_tree(dst)
    assert "z.bin" not in got  # nothing under the final name of the interrupted download
    assert all(files[k] == v for k, v in got.items())


def ended(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def test_signal_to_a_multi_destination_sync_ends_its_children(tevcli, fault_proxy, bucket_factory, s3,
                                                              workdir):
    b1, b2 = bucket_factory(), bucket_factory()
    write_tree(workdir / "src", {"a.txt": b"a"})
    fault_proxy.delay(HOLD, times=None, method="PUT")
    with tevcli.popen("sync", f"{workdir}/src/", f"tevra://{b1}/", f"--add-destination=tevra://{b2}/",
                      endpoint=fault_proxy.hostport, config=PATH_STYLE) as proc:
        wait_until(lambda: len(fault_proxy.seen("PUT")) == 2, proc, 60, "both uploads")
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            children = [int(p) for p in f.read().split()]
        assert len(children) == 2
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
    assert proc.returncode == 143, err
    deadline = time.monotonic() + 10
    while not all(ended(c) for c in children):
        assert time.monotonic() < deadline, "a child of the sync is still running"
        time.sleep(0.05)
    for b in (b1, b2):
        assert s3.list_objects_v2(Bucket=b).get("KeyCount", 0) == 0


def test_ctrl_c_to_the_process_group_of_a_multi_destination_sync(tevcli, fault_proxy, bucket_factory, s3,
                                                                 workdir):
    # A terminal's Ctrl-C reaches the parent and every child at once; the parent must not send a
    # second one, which would end a child without unwinding.
    b1, b2 = bucket_factory(), bucket_factory()
    write_tree(workdir / "src", {"a.txt": b"a"})
    fault_proxy.delay(HOLD, times=None, method="PUT")
    argv, _ = tevcli.command("sync", f"{workdir}/src/", f"tevra://{b1}/", f"--add-destination=tevra://{b2}/",
                             endpoint=fault_proxy.hostport, config=PATH_STYLE)
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=tevcli.environment(), cwd=workdir, start_new_session=True)
    try:
        wait_until(lambda: len(fault_proxy.seen("PUT")) == 2, proc, 60, "both uploads")
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate(timeout=10)
    assert proc.returncode == 130, err
    # each child ended once, with its farewell; the parent reports their code
    assert err.decode().count("See ya!") == 2, err
    for b in (b1, b2):
        assert s3.list_objects_v2(Bucket=b).get("KeyCount", 0) == 0


def test_signal_keeps_the_partial_file_get_continue_resumes(tevcli, fault_proxy, bucket, s3, workdir):
    data = os.urandom(100_000)
    s3.put_object(Bucket=bucket, Key="z.bin", Body=data)
    target = workdir / "z.bin"
    target.write_bytes(data[:1000])
    fault_proxy.delay(HOLD, times=1, method="GET", path=rf"^/{bucket}/z\.bin$")
    with tevcli.popen("get", "--continue", f"tevra://{bucket}/z.bin", str(target),
                      endpoint=fault_proxy.hostport, config=PATH_STYLE) as proc:
        wait_until(lambda: fault_proxy.seen("GET", rf"^/{bucket}/z\.bin$"), proc, 60, "download")
        time.sleep(0.2)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
    assert proc.returncode == 143, err
    assert target.read_bytes() == data[:1000]
    r = tevcli("get", "--continue", f"tevra://{bucket}/z.bin", str(target), config=PATH_STYLE)
    assert r.rc == 0, r
    assert target.read_bytes() == data


def test_a_signal_ignored_from_the_start_stays_ignored(tevcli, fault_proxy, bucket, s3):
    """nohup: a SIGHUP the parent ignored must not end the run."""
    s3.put_object(Bucket=bucket, Key="k", Body=b"x")
    fault_proxy.delay(1.5, times=1, method="GET", path=rf"^/{bucket}/")
    argv, _ = tevcli.command("ls", f"tevra://{bucket}", endpoint=fault_proxy.hostport, config=PATH_STYLE)
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=tevcli.environment(None),
                            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    try:
        wait_until(lambda: fault_proxy.seen("GET", rf"^/{bucket}/"), proc, 60, "the listing")
        proc.send_signal(signal.SIGHUP)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    assert f"tevra://{bucket}/k".encode() in out


# ---- a cache file that is not ours ------------------------------------------------------------------


def test_cache_file_of_another_program_is_refused_and_left_alone(tevcli, fault_proxy, bucket, workdir):
    src = workdir / "src"
    write_tree(src, {"a.txt": b"a"})
    cache = workdir / "notes.txt"
    cache.write_bytes(b"my notes, not a cache\n")
    r = tevcli("sync", "-r", f"--cache-file={cache}", f"{src}/", f"tevra://{bucket}/",
               endpoint=fault_proxy.hostport, config=PATH_STYLE)
    assert r.rc == 64, r
    assert "is not a cache file of this program" in r.stderr, r
    assert cache.read_bytes() == b"my notes, not a cache\n"
    assert fault_proxy.seen("PUT") == []


# ---- uploads from standard input and from a changing file --------------------------------------------


def open_uploads(s3, bucket: str) -> list:
    return s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])


@pytest.mark.parametrize("threads", [1, 2])
def test_empty_stdin_uploads_an_empty_object(tevcli, fault_proxy, bucket, s3, threads):
    r = tevcli("put", f"--multipart-concurrent-threads={threads}", "--mime-type=text/plain", "-",
               f"tevra://{bucket}/empty", input=b"", endpoint=fault_proxy.hostport, config=PATH_STYLE)
    assert r.rc == 0, r
    assert body(s3, bucket, "empty") == b""
    assert open_uploads(s3, bucket) == []
    assert not [q for q in fault_proxy.seen("POST") if "uploadId=" in q.query]  # no completion


# source: (how the data is given, open uploads left after a failed part)
FAILED_PARTS = {"stdin": ("-", 0), "file": ("file", 1)}


@pytest.mark.parametrize("case", FAILED_PARTS.keys())
def test_failed_multipart_from_stdin_is_aborted_from_a_file_stays_resumable(tevcli, fault_proxy, bucket,
                                                                            s3, workdir, case):
    source, left_open = FAILED_PARTS[case]
    data = os.urandom(6 * 1024 * 1024)
    path = workdir / "big.bin"
    path.write_bytes(data)
    fault_proxy.drop_request(times=None, method="PUT", path=r"partNumber=2")
    args = ["put", "--multipart-chunk-size-mb=5", "--mime-type=application/octet-stream",
            "-" if source == "-" else str(path), f"tevra://{bucket}/big.bin"]
    r = tevcli(*args, input=data if source == "-" else None, endpoint=fault_proxy.hostport,
               config=FAIL_FAST, env=NO_PAUSE)
    assert r.rc != 0, r
    assert len(open_uploads(s3, bucket)) == left_open, r
    aborts = [q for q in fault_proxy.seen("DELETE") if "uploadId=" in q.query]
    assert len(aborts) == 1 - left_open
    with pytest.raises(s3.exceptions.ClientError):
        s3.head_object(Bucket=bucket, Key="big.bin")
    if source != "-":
        r = tevcli("put", "--continue-put", "--multipart-chunk-size-mb=5", str(path),
                   f"tevra://{bucket}/big.bin", config=PATH_STYLE)
        assert r.rc == 0, r
        assert md5(body(s3, bucket, "big.bin")) == md5(data)


def test_file_changed_during_a_multipart_put_is_not_completed(tevcli, fault_proxy, bucket, s3, workdir):
    old = os.urandom(11 * 1024 * 1024)
    path = workdir / "big.bin"
    path.write_bytes(old)
    fault_proxy.delay(2, times=1, method="PUT", path=r"partNumber=2")
    with tevcli.popen("put", "--multipart-chunk-size-mb=5", str(path), f"tevra://{bucket}/big.bin",
                      endpoint=fault_proxy.hostport, config=PATH_STYLE) as proc:
        wait_until(lambda: fault_proxy.seen("PUT", r"partNumber=2"), proc, 60, "the second part")
        new = os.urandom(len(old))
        with open(path, "r+b") as f:  # same size, other bytes: only the time tells
            f.write(new)
        os.utime(path, ns=(time.time_ns(), time.time_ns() + 5_000_000_000))
        out, err = proc.communicate(timeout=120)
    assert proc.returncode == 2, err
    assert b"changed while it was being uploaded" in err, err
    assert not [q for q in fault_proxy.seen("POST") if "uploadId=" in q.query]  # never completed
    with pytest.raises(s3.exceptions.ClientError):
        s3.head_object(Bucket=bucket, Key="big.bin")
    assert len(open_uploads(s3, bucket)) == 1
    r = tevcli("put", "--continue-put", "--multipart-chunk-size-mb=5", str(path),
               f"tevra://{bucket}/big.bin", config=PATH_STYLE)
    assert r.rc == 0, r
    assert md5(body(s3, bucket, "big.bin")) == md5(new)


# ---- --stop-on-error ---------------------------------------------------------------------------------
#
# Three names, the second fails every time: a stopped run never tries the third and ends with the code
# of the failure (the code put / get end with for the same failure), never the partial-run code 2.

EX_DATAERR = 65  # a transfer failed and --stop-on-error stopped the command


@pytest.mark.parametrize("case", ["upload", "download", "remote"])
def test_stop_on_error_ends_with_the_code_of_the_failure(tevcli, fault_proxy, bucket_factory, s3, workdir,
                                                         case):
    b = bucket_factory()
    files = {"1.txt": b"one", "2.txt": b"two", "3.txt": b"three"}
    run = {"endpoint": fault_proxy.hostport, "config": FAIL_FAST, "env": NO_PAUSE}
    if case == "upload":
        src = workdir / "src"
        write_tree(src, files)
        fault_proxy.drop_request(times=None, method="PUT", path=r"/2\.txt$")
        r = tevcli("sync", "-r", "--stop-on-error", f"{src}/", f"tevra://{b}/", **run)
        left = sorted(o["Key"] for o in s3.list_objects_v2(Bucket=b).get("Contents", []))
        assert left == ["1.txt"]
        one = tevcli("put", "--stop-on-error", str(src / "2.txt"), f"tevra://{b}/2.txt", **run)
    else:
        for k, v in files.items():
            s3.put_object(Bucket=b, Key=k, Body=v)
        if case == "download":
            dst = workdir / "dst"
            fault_proxy.drop_request(times=None, method="GET", path=r"/2\.txt$")
            r = tevcli("sync", "-r", "--stop-on-error", f"tevra://{b}/", f"{dst}/", **run)
            assert read_tree(dst) == {"1.txt": b"one"}
            assert temp_files(dst) == []
            one = tevcli("get", "--stop-on-error", f"tevra://{b}/2.txt", str(workdir / "one.txt"), **run)
        else:
            b2 = bucket_factory()
            fault_proxy.fail(403, times=None, method="PUT", path=rf"^/{b2}/2\.txt$")
            r = tevcli("sync", "-r", "--stop-on-error", f"tevra://{b}/", f"tevra://{b2}/", **run)
            left = sorted(o["Key"] for o in s3.list_objects_v2(Bucket=b2).get("Contents", []))
            assert left == ["1.txt"]
            one = tevcli("cp", "--stop-on-error", f"tevra://{b}/2.txt", f"tevra://{b2}/2.txt", **run)
    assert r.rc == EX_DATAERR, r
    assert "Exiting now because of --stop-on-error" in r.stderr, r
    assert not [q for q in fault_proxy.requests if "3.txt" in q.target], r
    # the one-object command stopped by the same failure ends alike
    assert one.rc == EX_DATAERR, one
    assert "Exiting now because of --stop-on-error" in one.stderr, one
    assert fault_proxy.seen("DELETE") == []
