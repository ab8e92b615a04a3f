"""Every row of the README's exit code table, produced by a real case against the local server.

Each case is an everyday situation (a missing file, a wrong secret, a server that is down, a typo) run
as a user would type it; the table test fails when the README lists a code that no case here gives, or
a case gives a code the README does not list.
"""

from __future__ import annotations

import re
import signal
import time

import pytest

from conftest import REPO, free_port, path_style

NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}


def readme_codes() -> set:
    text = (REPO / "README.md").read_text()
    table = text[text.index("## Exit codes"):text.index("\n## ", text.index("## Exit codes") + 1)]
    return {int(m) for m in re.findall(r"^\| (\d+) \|", table, re.M)}


def wait_until(predicate, proc, what: str) -> None:
    deadline = time.monotonic() + 60
    while not predicate():
        assert proc.poll() is None, f"ended before {what}: {proc.stderr.read().decode()}"
        assert time.monotonic() < deadline, f"no {what}"
        time.sleep(0.01)


def run_case(name, tevcli, bucket, s3, workdir):
    (workdir / "f.txt").write_bytes(b"file")
    s3.put_object(Bucket=bucket, Key="here.txt", Body=b"here")
    refused = f"127.0.0.1:{free_port()}"
    cases = {
        "success": lambda: tevcli("ls", f"tevra://{bucket}"),
        "nothing matched": lambda: tevcli("cp", f"tevra://{bucket}/none*", f"tevra://{bucket}/to/"),
        "missing file beside a good one": lambda: tevcli("put", "gone.txt", "f.txt", f"tevra://{bucket}/",
                                                         cwd=workdir),
        "upload to a server that is down": lambda: tevcli("put", "f.txt", f"tevra://{bucket}/", cwd=workdir,
                                                          endpoint=refused, env=NO_PAUSE),
        "unknown option": lambda: tevcli("--frobnicate", "ls"),
        "missing object to copy": lambda: tevcli("cp", f"tevra://{bucket}/gone", f"tevra://{bucket}/to/"),
        "typo in the command": lambda: tevcli("lss"),
        "missing argument": lambda: tevcli("put", "f.txt", cwd=workdir),
        "wrong secret": lambda: tevcli("ls", f"tevra://{bucket}", config={"secret_key": "wrong-secret-key"}),
        "missing bucket": lambda: tevcli("ls", f"tevra://{bucket}-gone", config=path_style()),
        "server down": lambda: tevcli("ls", endpoint=refused, env=NO_PAUSE),
        "stopped at a missing file": lambda: tevcli("put", "--stop-on-error", "gone.txt", "f.txt",
                                                    f"tevra://{bucket}/", cwd=workdir),
        "unreadable pattern file": lambda: tevcli("--exclude-from", workdir / "gone.txt", "ls"),
        "no configuration": lambda: tevcli("ls", use_config=False),
    }
    return cases[name]()


# (case, exit code, a text standard error holds; None: nothing on standard error)
CASES = [
    ("success", 0, None),
    ("nothing matched", 1, "no object matches"),
    ("missing file beside a good one", 2, "Can't read file: 'gone.txt' (No such file or directory)"),
    ("upload to a server that is down", 2, "failed too many times (Last reason: Upload failed for: /f.txt (connect to"),
    ("unknown option", 2, "no such option: --frobnicate"),
    ("missing object to copy", 12, "Key not found"),
    ("typo in the command", 64, "Invalid command: lss"),
    ("missing argument", 64, "Not enough parameters for command 'put'"),
    ("wrong secret", 64, "403"),
    ("missing bucket", 64, "NoSuchBucket"),
    ("server down", 64, "Connection refused"),
    ("stopped at a missing file", 65, "Exiting now because of --stop-on-error"),
    ("unreadable pattern file", 74, "No such file or directory"),
    ("no configuration", 78, "Consider using --configure parameter to create one."),
]

# Codes the cases below give, beside those of CASES.
STOPPED_AT_A_VANISHED_FILE = 72
SIGNALS = {signal.SIGHUP: 129, signal.SIGINT: 130, signal.SIGTERM: 143}


def test_every_code_of_the_readme_has_a_case():
    given = {code for _, code, _ in CASES} | {STOPPED_AT_A_VANISHED_FILE} | set(SIGNALS.values())
    assert given == readme_codes()


@pytest.mark.parametrize("name, code, message", CASES, ids=[c[0] for c in CASES])
def test_everyday_case_ends_with_its_code(tevcli, bucket, s3, workdir, name, code, message):
    r = run_case(name, tevcli, bucket, s3, workdir)
    assert r.rc == code, r
    if message is None:
        assert r.stderr == "", r
    else:
        assert message in r.stderr, r
        assert "unexpected error" not in r.stderr, r
    if name == "upload to a server that is down":
        assert r.stderr.splitlines()[-1].endswith("Connection refused))"), r


def test_stopped_at_a_file_that_vanished(tevcli, bucket, workdir, fault_proxy):
    for name in ("a.txt", "b.txt"):
        (workdir / name).write_bytes(b"data")
    fault_proxy.delay(1, times=1, method="PUT")  # a.txt waits while b.txt goes
    with tevcli.popen("put", "--stop-on-error", "a.txt", "b.txt", f"tevra://{bucket}/", cwd=workdir,
                      endpoint=fault_proxy.hostport, config={"host_bucket": fault_proxy.hostport}) as proc:
        wait_until(lambda: fault_proxy.seen("PUT"), proc, "first upload")
        (workdir / "b.txt").unlink()
        _, err = proc.communicate(timeout=60)
    assert proc.returncode == STOPPED_AT_A_VANISHED_FILE, err
    assert b"Upload of 'b.txt' is not possible (Reason: No such file or directory)" in err


@pytest.mark.parametrize("sig", list(SIGNALS), ids=[s.name for s in SIGNALS])
def test_ended_by_a_signal(tevcli, bucket, workdir, fault_proxy, sig):
    (workdir / "f.txt").write_bytes(b"data")
    fault_proxy.delay(30, times=1, method="PUT")
    with tevcli.popen("put", "f.txt", f"tevra://{bucket}/", cwd=workdir, endpoint=fault_proxy.hostport,
                      config={"host_bucket": fault_proxy.hostport}) as proc:
        wait_until(lambda: fault_proxy.seen("PUT"), proc, "upload")
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == SIGNALS[sig], err
    assert err.endswith(b"See ya!\n"), err
