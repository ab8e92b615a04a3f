"""--json for commands that change things: one JSON object per result on standard output, one summary
where the text prints its "Done." line, and warnings, errors and the exit code as JSON on standard
error. Each run is parsed with Python's json and held against what boto3 shows in the bucket.
"""

import json

import pytest

from test_put_get import read_tree, write_tree
from test_sync import bucket_tree, md5

NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}


def objects(text: str) -> list:
    """Every line as a JSON object; a line that is no JSON fails the test."""
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def results(stdout: str) -> list:
    return [o for o in objects(stdout) if o["type"] == "result"]


def test_a_sync_with_an_upload_a_copy_a_deletion_and_a_failure(tevcli, s3, bucket, workdir, fault_proxy):
    s3.put_object(Bucket=bucket, Key="d/old.txt", Body=b"alpha")
    s3.put_object(Bucket=bucket, Key="d/gone.txt", Body=b"gone")
    src = workdir / "src"
    write_tree(src, {"renamed.txt": b"alpha", "new.txt": b"brand new", "fails.txt": b"never lands"})
    fault_proxy.fail(500, times=None, method="PUT", path="fails.txt")
    r = tevcli("--json", "sync", "--delete-removed", f"{src}/", f"tevra://{bucket}/d/",
               endpoint=fault_proxy.hostport, config={"max_retries": 1}, env=NO_PAUSE)
    assert r.rc == 2, r
    got = results(r.stdout)
    by_action = {}
    for o in got:
        by_action.setdefault((o["action"], o["ok"]), []).append(o)
    assert set(by_action) == {("upload", True), ("upload", False), ("remote copy", True), ("delete", True)}, got

    upload = by_action[("upload", True)][0]
    assert upload["source"] == str(src / "new.txt") and upload["destination"] == f"tevra://{bucket}/d/new.txt"
    assert upload["size"] == len(b"brand new") and upload["md5"] == md5(b"brand new")
    assert isinstance(upload["seconds"], (int, float)) and upload["dry_run"] is False
    failed = by_action[("upload", False)][0]
    assert failed["destination"] == f"tevra://{bucket}/d/fails.txt"
    copy = by_action[("remote copy", True)][0]
    assert (copy["source"], copy["destination"]) == (f"tevra://{bucket}/d/old.txt", f"tevra://{bucket}/d/renamed.txt")
    assert sorted(o["source"] for o in by_action[("delete", True)]) == \
        [f"tevra://{bucket}/d/gone.txt", f"tevra://{bucket}/d/old.txt"]

    # the bucket holds what the results say, and nothing they do not
    assert bucket_tree(s3, bucket) == {"d/new.txt": md5(b"brand new"), "d/renamed.txt": md5(b"alpha")}
    summaries = [o for o in objects(r.stdout) if o["type"] == "summary"]
    assert len(summaries) == 1 and summaries[0]["files"] >= 1, r.stdout
    err = objects(r.stderr)
    assert {o["type"] for o in err} <= {"warning", "error", "exit"}, err
    assert any(o["type"] == "error" and "fails.txt" in o["message"] for o in err), err
    assert err[-1] == {"type": "exit", "exit_code": 2}


# command -> (objects, local tree, arguments, (action, ok) of every result in order)
COMMANDS = {
    "put -r": ({}, {"a": b"a", "s/b": b"b"}, ["put", "-r", "{src}/", "{b}/p/"],
               [("upload", True), ("upload", True)]),
    "get -r": ({"d/a": b"a"}, {}, ["get", "-r", "{b}/d/", "{dst}/"], [("download", True)]),
    "cp -r": ({"d/a": b"a", "d/b": b"b"}, {}, ["cp", "-r", "{b}/d/", "{b}/c/"], [("copy", True)] * 2),
    "mv": ({"d/a": b"a"}, {}, ["mv", "{b}/d/a", "{b}/m/a"], [("move", True)]),
    "del -r": ({"d/a": b"a", "d/b": b"b"}, {}, ["del", "-r", "{b}/d/"], [("delete", True)] * 2),
    "setacl": ({"d/a": b"a"}, {}, ["setacl", "-P", "-r", "{b}/d/"], [("setacl", True)]),
    "sync down": ({"d/a": b"a"}, {}, ["sync", "-r", "{b}/d/", "{dst}/"], [("download", True)]),
}


@pytest.mark.parametrize("dry_run", [False, True])
@pytest.mark.parametrize("command", COMMANDS.keys())
def test_every_result_is_one_json_object(tevcli, s3, bucket, workdir, command, dry_run):
    objs, local, args, expected = COMMANDS[command]
    for key, body in objs.items():
        s3.put_object(Bucket=bucket, Key=key, Body=body)
    src, dst = workdir / "src", workdir / "dst"
    write_tree(src, local)
    src.mkdir(exist_ok=True)
    dst.mkdir()
    argv = [a.format(b=f"tevra://{bucket}", src=src, dst=dst) for a in args]
    r = tevcli("--json", *(["--dry-run"] if dry_run else []), *argv)
    assert r.rc == 0, r
    got = results(r.stdout)
    assert [(o["action"], o["ok"]) for o in got] == expected, r.stdout
    assert all(o["dry_run"] is dry_run for o in got), got
    assert {o["type"] for o in objects(r.stdout)} <= {"result", "summary"}
    assert all(o["type"] == "warning" for o in objects(r.stderr)), r.stderr
    if command.startswith("get") or command == "sync down":
        assert read_tree(dst) == ({} if dry_run else {"a": b"a"})


def test_a_failure_that_ends_the_run_is_json_with_its_exit_code(tevcli, bucket):
    r = tevcli("--json", "put", "/nonexistent/file.txt", f"tevra://{bucket}/x")
    assert r.rc != 0, r
    err = objects(r.stderr)
    assert err[-1] == {"type": "exit", "exit_code": r.rc}, err
    assert any(o["type"] == "error" for o in err), err
