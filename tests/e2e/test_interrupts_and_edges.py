"""Ctrl-C while waiting, output and argument encodings, header values that would split a request.

The interrupt tests signal the real binary while the fault proxy keeps it waiting: on an answer
that does not come, in a retry pause, or inside du's object walk. The 0.5 s bound on the way out
is the behaviour under test (a prompt exit), so it is asserted; everything else has generous
timeouts.
"""

import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import path_style

PATH_STYLE = path_style(bucket_location="us-east-1")
SEE_YA = b"See ya!\n"
PROMPT_EXIT = 0.5  # seconds from the signal to the end of the process
HOLD = 60  # seconds the proxy keeps an answer back: far longer than any test waits


def listing(bucket: str) -> str:
    """Target regex of a bucket's object listing (not its location or other sub-resources)."""
    return rf"^/{bucket}/(\?(delimiter|prefix|marker)|$)"


def du_line(size, count, uri, suffix=""):
    return f"{size:>12} {count:>7} objects {uri}{suffix}\n"


class StderrTail:
    """Collects a running process's stderr on a thread so a test can wait for a message."""

    def __init__(self, proc):
        self.data = b""
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, args=(proc.stderr,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self._cond:
                self.data += chunk
                self._cond.notify_all()

    def wait_for(self, text: bytes, timeout: float) -> bool:
        with self._cond:
            return self._cond.wait_for(lambda: text in self.data, timeout)

    def finish(self, timeout: float = 10) -> bytes:
        self._thread.join(timeout)
        return self.data


def wait_until(predicate, proc, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        assert proc.poll() is None, f"tevcli ended before {what}"
        assert time.monotonic() < deadline, f"no {what} within {timeout}s"
        time.sleep(0.02)


def interrupt(proc, tail: StderrTail):
    """SIGINT now; (seconds until the process ended, stdout, stderr)."""
    proc.send_signal(signal.SIGINT)
    start = time.monotonic()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail(f"tevcli still running 20s after Ctrl-C; stderr: {tail.data!r}")
    elapsed = time.monotonic() - start
    return elapsed, proc.stdout.read(), tail.finish()


# ---- Ctrl-C --------------------------------------------------------------------------------------

# (command, how the proxy holds the program up, what to wait for before the signal)
WAITS = {
    "ls-blocked-on-the-answer": ("ls", "delay", "request"),
    "ls-in-a-retry-pause": ("ls", "fail", "pause"),
    "du-inside-the-walk": ("du", "delay", "request"),
}


@pytest.mark.parametrize("case", WAITS.keys())
def test_ctrl_c_while_waiting_ends_promptly(tevcli, fault_proxy, bucket, s3, case):
    command, fault, ready = WAITS[case]
    s3.put_object(Bucket=bucket, Key="k", Body=b"1")
    if fault == "delay":
        fault_proxy.delay(HOLD, times=None, path=listing(bucket))
    else:
        fault_proxy.fail(503, times=None, path=listing(bucket))
    # a long nominal pause: 30 s of real waiting per 3 s
    env = {"TEVCLI_RETRY_PAUSE_UNIT": "30"}
    with tevcli.popen(command, f"tevra://{bucket}", endpoint=fault_proxy.hostport,
                      config=PATH_STYLE, env=env) as proc:
        tail = StderrTail(proc)
        if ready == "pause":
            assert tail.wait_for(b"WARNING: Waiting 3 sec...", 60), tail.data
        else:
            wait_until(lambda: fault_proxy.seen("GET", listing(bucket)), proc, 60,
                       "listing request")
            time.sleep(0.2)  # the request is out; let the program settle into waiting
        elapsed, out, err = interrupt(proc, tail)
    print(f"{case}: ended {elapsed * 1000:.0f} ms after Ctrl-C")
    if command == "du":
        assert proc.returncode == 0, err
        assert out.decode() == du_line(0, 0, f"tevra://{bucket}/", " [interrupted]")
        assert SEE_YA not in err
    else:
        assert proc.returncode == 130, err
        assert err.endswith(SEE_YA)
        assert out == b""
    assert len(fault_proxy.seen("GET", listing(bucket))) == 1
    assert elapsed < PROMPT_EXIT


def test_ctrl_c_in_du_of_all_buckets_marks_only_the_interrupted_bucket(tevcli, fault_proxy,
                                                                       bucket_factory, s3):
    first, second = bucket_factory("tevdua"), bucket_factory("tevdub")
    bodies = {"a": b"x" * 1000, "b/c": b"y" * 234, "b/d": b""}
    for key, body in bodies.items():
        s3.put_object(Bucket=first, Key=key, Body=body)
        s3.put_object(Bucket=second, Key=key, Body=body)
    # The server is shared with other runs: the proxy answers the bucket list with these two only,
    # so nothing else is walked during the grace period.
    owner = s3.list_buckets()["Owner"]
    records = "".join(f"<Bucket><Name>{b}</Name><CreationDate>2026-01-01T00:00:00.000Z"
                      "</CreationDate></Bucket>" for b in (first, second))
    body = ('<?xml version="1.0" encoding="UTF-8"?><ListAllMyBucketsResult '
            'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Owner>'
            f"<ID>{owner['ID']}</ID><DisplayName>{owner.get('DisplayName', '')}</DisplayName>"
            f"</Owner><Buckets>{records}</Buckets></ListAllMyBucketsResult>").encode()
    fault_proxy.fail(200, times=None, method="GET", path=r"^/$", body=body)
    fault_proxy.delay(HOLD, times=1, path=listing(first))
    with tevcli.popen("du", endpoint=fault_proxy.hostport, config=PATH_STYLE) as proc:
        tail = StderrTail(proc)
        wait_until(lambda: fault_proxy.seen("GET", listing(first)), proc, 60,
                   "listing of the first bucket")
        time.sleep(0.2)
        elapsed, out, err = interrupt(proc, tail)
    print(f"du of two buckets: ended {elapsed * 1000:.0f} ms after Ctrl-C")
    assert proc.returncode == 0, err
    total = sum(len(b) for b in bodies.values())
    assert out.decode() == (du_line(0, 0, f"tevra://{first}/", " [interrupted]")
                            + du_line(total, len(bodies), f"tevra://{second}/")
                            + "------------\n" + f"{total:<12} Total\n")
    assert SEE_YA not in err
    assert elapsed < PROMPT_EXIT


# ---- encodings -----------------------------------------------------------------------------------

KEY = "ü/ключ.txt"
OTHER = "u/plain.txt"


def run_bytes(tevcli, args, env=None, timeout=60):
    """Run with argv items given as bytes where a test needs exact bytes on the command line."""
    argv, _ = tevcli.command(config=PATH_STYLE)
    proc = subprocess.run(argv + list(args), capture_output=True, timeout=timeout,
                          env=tevcli.environment(env), stdin=subprocess.DEVNULL, cwd=tevcli.tmp)
    return proc


# (extra options, environment, argument after the bucket URI, output charset, expected key parts)
ENCODINGS = {
    "utf8-locale": ([], None, b"", "utf-8", [OTHER, KEY]),
    "c-locale": ([], {"LC_ALL": "C", "LANG": "C"}, b"", "ascii", [OTHER, "?/????.txt"]),
    "latin1-argument": (["--encoding=ISO-8859-1"], None, b"\xfc", "latin-1", ["ü/????.txt"]),
    "latin1-in-c-locale": (["--encoding=ISO-8859-1"], {"LC_ALL": "C", "LANG": "C"}, b"\xfc",
                           "latin-1", ["ü/????.txt"]),
}


@pytest.fixture
def named_bucket(bucket, s3):
    """A bucket holding KEY and OTHER (5 bytes each), written as UTF-8 by the oracle."""
    for key in (KEY, OTHER):
        s3.put_object(Bucket=bucket, Key=key, Body=b"12345")
    return bucket


@pytest.mark.parametrize("case", ENCODINGS.keys())
def test_keys_and_arguments_use_the_configured_encoding(tevcli, named_bucket, case):
    opts, env, arg, charset, keys = ENCODINGS[case]
    bucket = named_bucket
    uri = f"tevra://{bucket}/".encode() + arg
    proc = run_bytes(tevcli, [*opts, "ls", "-r", uri], env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.decode(charset).splitlines()
    assert [line.split(f"tevra://{bucket}/", 1)[1] for line in lines] == keys
    assert all(line.split()[2] == "5" for line in lines)


@pytest.mark.parametrize("recursive", [False, True], ids=["file-argument", "tree-walk"])
def test_non_ascii_file_names_upload_under_the_c_locale(tevcli, named_bucket, s3, tmp_path, recursive):
    # cron runs with the C locale: a UTF-8 file name must still name its file, and its key stays UTF-8.
    tree = tmp_path / "enc"
    tree.mkdir()
    (tree / "ü-ключ.txt").write_bytes(b"hello")
    source = str(tree).encode() if recursive else str(tree / "ü-ключ.txt").encode()
    args = ["put", *(["-r"] if recursive else []), source, f"tevra://{named_bucket}/up/".encode()]
    proc = run_bytes(tevcli, args, env={"LC_ALL": "C", "LANG": "C"})
    assert proc.returncode == 0, proc.stderr
    keys = [o["Key"] for o in s3.list_objects(Bucket=named_bucket, Prefix="up/").get("Contents", [])]
    assert keys == (["up/enc/ü-ключ.txt"] if recursive else ["up/ü-ключ.txt"])
    assert b"?-????.txt" in proc.stdout  # shown in what the terminal can hold


def test_latin1_prefix_argument_names_the_utf8_key_on_the_server(tevcli, named_bucket, s3):
    bucket = named_bucket
    uri = f"tevra://{bucket}/".encode() + b"\xfc"
    proc = run_bytes(tevcli, ["--encoding=ISO-8859-1", "ls", uri])
    assert proc.returncode == 0, proc.stderr
    # not recursive: the common prefix of the ü key only, written back in the same encoding
    assert proc.stdout == f"{'':16} {'DIR':>12}  tevra://{bucket}/\xfc/\n".encode("latin-1")
    assert s3.list_objects_v2(Bucket=bucket, Prefix="ü")["KeyCount"] == 1


# ---- header values -------------------------------------------------------------------------------


@pytest.mark.parametrize("value", ["b\r\nInjected: 1", "b\nInjected: 1", "b\rInjected: 1"],
                         ids=["crlf", "lf", "cr"])
@pytest.mark.parametrize("command", ["ls", "du"])
def test_header_value_with_a_line_break_is_refused_before_any_request(tevcli, fault_proxy, bucket,
                                                                      value, command):
    r = tevcli(f"--add-header=x-amz-meta-a:{value}", command, f"tevra://{bucket}",
               endpoint=fault_proxy.hostport, config=PATH_STYLE, timeout=60)
    assert r.rc == 64, r
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("ERROR: Parameter problem: "), r
    assert r.stdout == ""
    assert fault_proxy.requests == []


def test_ctrl_c_during_a_spilled_sync_leaves_no_temporary_file(tevcli, workdir, tmp_path):
    """The comparison keeps its records in a temporary file (a one-byte memory budget here) while the
    second listing page is held back; Ctrl-C then ends the run and nothing is left in the temporary
    directory, nothing was sent but listings."""
    from hostile_server import HostileServer, answer
    from test_deletion_safety import listing_page
    from test_put_get import write_tree

    release = threading.Event()

    def handler(req):
        if req.method == "GET" and "location" in req.query:
            return answer(200, b"<LocationConstraint/>")
        if req.method == "GET" and req.path == "/b/" and "marker" not in req.query:
            return answer(200, listing_page([f"dir/f{i:03}.txt" for i in range(0, 200, 2)], truncated=True))
        release.wait(HOLD)
        return None

    local = workdir / "local"
    write_tree(local, {f"f{i:03}.txt": b"local %d" % i for i in range(300)})
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = {"TEVCLI_SYNC_MEMORY": "1", "TMP": str(tmp)}
    with HostileServer(handler) as srv:
        with tevcli.popen("sync", "--delete-removed", f"{local}/", "tevra://b/dir/",
                          endpoint=srv.hostport, config=path_style(), env=env) as proc:
            tail = StderrTail(proc)
            wait_until(lambda: any("marker" in x.query for x in srv.seen("GET")), proc, 60,
                       "second listing page")
            time.sleep(0.3)  # the first page is compared by now
            fds = Path(f"/proc/{proc.pid}/fd")
            spill = [os.readlink(fd) for fd in fds.iterdir() if os.readlink(fd).startswith(str(tmp))]
            elapsed, out, err = interrupt(proc, tail)
            release.set()
        seen = srv.seen()
    # the records went to a file of the temporary directory that had no name once open
    assert spill and all(link.endswith(" (deleted)") for link in spill), spill
    assert proc.returncode == 130, err
    assert err.endswith(SEE_YA), err
    assert b"upload:" not in out
    assert list(tmp.iterdir()) == []
    assert {x.method for x in seen} == {"GET"}, [(x.method, x.target) for x in seen]
