"""put and get against the real server, with boto3 as the oracle and the fault proxy for failures.

Every round trip compares MD5s three ways: the original bytes, what boto3 reads back from the
server, and what `get` wrote. The largest file is 100 MiB in 5 MiB parts; each test's bucket is
removed afterwards, so the in-memory server holds at most one such object at a time.
"""

import hashlib
import math
import os
import random
import re
import time

import pytest

from conftest import PROBLEM, path_style

MiB = 1 << 20
PATH_STYLE = path_style(bucket_location="us-east-1")
NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}
MD5_LINE = "doing file I/O to read md5 of"

# how the parts of one file travel
MODES = {"sequential": [], "parts-on-4-threads": ["--multipart-concurrent-threads", "4"]}


def payload(size: int, seed: int = 7) -> bytes:
    return random.Random(seed * 1_000_003 + size).randbytes(size)


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def file_md5(path) -> str:
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            h.update(block)
    return h.hexdigest()


def server_md5(s3, bucket: str, key: str) -> str:
    h = hashlib.md5()
    for block in s3.get_object(Bucket=bucket, Key=key)["Body"].iter_chunks(MiB):
        h.update(block)
    return h.hexdigest()


def attrs_of(head: dict) -> dict:
    value = head["Metadata"].get("tevcli-attrs", "")
    return dict(item.split(":", 1) for item in value.split("/") if item)


def keys_of(s3, bucket: str) -> set:
    pages = s3.get_paginator("list_objects_v2").paginate(Bucket=bucket)
    return {o["Key"] for page in pages for o in page.get("Contents", [])}


def open_uploads(s3, bucket: str) -> list:
    return s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])


def write_tree(root, files: dict) -> None:
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def read_tree(root) -> dict:
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def no_md5_warning(stderr: str) -> bool:
    return "MD5 signatures do not match" not in stderr and "Unable to verify MD5" not in stderr


# ---- round trips -----------------------------------------------------------------------------------

# name: (size, part size in MiB); 15 MiB is the default part size
SIZES = {
    "empty": (0, 15),
    "one-byte": (1, 15),
    "5MiB": (5 * MiB, 15),
    "15MiB": (15 * MiB, 15),
    "15MiB+1": (15 * MiB + 1, 15),
    "100MiB-in-5MiB-parts": (100 * MiB, 5),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", SIZES)
def test_file_round_trip_is_byte_identical(tevcli, bucket, s3, workdir, name, mode):
    size, part_mb = SIZES[name]
    data = payload(size)
    src = workdir / "src.bin"
    src.write_bytes(data)
    opts = [*MODES[mode], f"--multipart-chunk-size-mb={part_mb}"]
    key = f"obj/{name}.bin"

    r = tevcli("put", *opts, src, f"tevra://{bucket}/{key}")
    assert r.rc == 0, r
    assert f"upload: '{src}' -> 'tevra://{bucket}/{key}'" in r.stdout
    head = s3.head_object(Bucket=bucket, Key=key)
    assert head["ContentLength"] == size
    assert server_md5(s3, bucket, key) == md5(data)
    part = part_mb * MiB
    etag = head["ETag"].strip('"')
    if size > part:
        parts = math.ceil(size / part)
        assert etag.endswith(f"-{parts}"), etag
        if mode == "parts-on-4-threads":  # one line per part, in completion order
            line = re.escape(f"upload:{src}->tevra://{bucket}/{key} [part ")
            done = re.findall(rf"^{line}(\d+) of {parts}, ", r.stdout, re.M)
            assert sorted(map(int, done)) == list(range(1, parts + 1)), r
    else:
        assert etag == md5(data)
    # the whole file's MD5 travels with the object, also when the ETag is not an MD5
    assert attrs_of(head)["md5"] == md5(data)

    out = workdir / "out.bin"
    r = tevcli("get", *MODES[mode], f"tevra://{bucket}/{key}", out)
    assert r.rc == 0, r
    assert f"download: 'tevra://{bucket}/{key}' -> '{out}' ({size} bytes in" in r.stdout
    assert no_md5_warning(r.stderr), r
    assert file_md5(out) == md5(data)


@pytest.mark.parametrize("mode", MODES)
def test_stdin_goes_up_in_parts_and_comes_back_on_stdout(tevcli, bucket, s3, mode):
    data = payload(12 * MiB + 3)  # unknown size: three 5 MiB parts, the last one short
    r = tevcli("put", *MODES[mode], "--multipart-chunk-size-mb=5", "-", f"tevra://{bucket}/in.bin",
               input=data)
    assert r.rc == 0, r
    assert "'<stdin>' -> " in r.stdout
    head = s3.head_object(Bucket=bucket, Key="in.bin")
    assert head["ETag"].strip('"').endswith("-3")
    assert server_md5(s3, bucket, "in.bin") == md5(data)

    r = tevcli("get", f"tevra://{bucket}/in.bin", "-")
    assert r.rc == 0, r
    assert md5(r.stdout_bytes) == md5(data)  # nothing but the object on stdout
    assert no_md5_warning(r.stderr), r


TREE = {
    "a.txt": b"alpha\n",
    "empty": b"",
    "sub/b.bin": payload(300_000, 1),
    "sub/deeper/c.bin": payload(6 * MiB, 2),  # multipart at 5 MiB parts
    "sub/deeper/d.txt": b"delta\n" * 1000,
    "z/e.bin": payload(1, 3),
    "z/f.bin": payload(65_537, 4),
}


@pytest.mark.parametrize("threads", [1, 4])
def test_tree_round_trip_on_worker_threads(tevcli, bucket, s3, workdir, threads):
    write_tree(workdir / "tree", TREE)
    opts = ["--concurrent-threads", str(threads), "--multipart-chunk-size-mb=5"]
    r = tevcli("put", "-r", *opts, "tree", f"tevra://{bucket}", cwd=workdir)
    assert r.rc == 0, r
    assert keys_of(s3, bucket) == {f"tree/{k}" for k in TREE}
    for rel, data in TREE.items():
        assert server_md5(s3, bucket, f"tree/{rel}") == md5(data), rel
    lines = [ln for ln in r.stdout.splitlines() if ln.startswith("upload: ")]
    assert len(lines) == len(TREE)
    if threads > 1:  # completion order, numbered by completion
        assert [ln.rsplit(" ", 1)[1] for ln in lines] == [str(i) for i in range(1, len(TREE) + 1)]

    (workdir / "back").mkdir()
    r = tevcli("get", "-r", "--concurrent-threads", str(threads), f"tevra://{bucket}/tree/", "back",
               cwd=workdir)
    assert r.rc == 0, r
    assert no_md5_warning(r.stderr), r
    assert read_tree(workdir / "back") == TREE


# name: (arguments in the work directory, destination after the bucket, keys expected)
DESTINATIONS = {
    "file-to-bucket": (["one.txt"], "", {"one.txt"}),
    "file-to-directory": (["one.txt"], "/dir/", {"dir/one.txt"}),
    "file-to-key": (["one.txt"], "/renamed.bin", {"renamed.bin"}),
    "files-to-directory": (["one.txt", "two.txt"], "/d/", {"d/one.txt", "d/two.txt"}),
    "tree-by-name": (["-r", "tree"], "", {"tree/a.txt", "tree/sub/b.txt"}),
    "tree-contents": (["-r", "tree/"], "/pre/", {"pre/a.txt", "pre/sub/b.txt"}),
}


@pytest.mark.parametrize("name", DESTINATIONS)
def test_put_names_objects_after_the_destination(tevcli, bucket, s3, workdir, name):
    args, dest, expected = DESTINATIONS[name]
    files = {"one.txt": b"1", "two.txt": b"22", "tree/a.txt": b"a", "tree/sub/b.txt": b"bb"}
    write_tree(workdir, files)
    r = tevcli("put", *args, f"tevra://{bucket}{dest}", cwd=workdir)
    assert r.rc == 0, r
    assert keys_of(s3, bucket) == expected
    by_name = {os.path.basename(k): v for k, v in files.items()}
    for key in expected:
        want = by_name["one.txt" if key == "renamed.bin" else os.path.basename(key)]
        assert s3.get_object(Bucket=bucket, Key=key)["Body"].read() == want


# ---- the attribute header ----------------------------------------------------------------------------


@pytest.mark.parametrize("attr", ["whole-file-md5", "wrong-md5"])
def test_get_checks_a_part_upload_against_the_attribute_md5(tevcli, bucket, s3, workdir, attr):
    data = payload(5 * MiB + 1)
    wrong = "0" * 32
    claimed = md5(data) if attr == "whole-file-md5" else wrong
    up = s3.create_multipart_upload(Bucket=bucket, Key="k", Metadata={"tevcli-attrs": f"md5:{claimed}"})
    parts = []
    for n, chunk in enumerate((data[:5 * MiB], data[5 * MiB:]), 1):
        res = s3.upload_part(Bucket=bucket, Key="k", UploadId=up["UploadId"], PartNumber=n, Body=chunk)
        parts.append({"PartNumber": n, "ETag": res["ETag"]})
    s3.complete_multipart_upload(Bucket=bucket, Key="k", UploadId=up["UploadId"],
                                 MultipartUpload={"Parts": parts})

    out = workdir / "k"
    r = tevcli("get", f"tevra://{bucket}/k", out, config={"max_retries": 1}, env=NO_PAUSE)
    if attr == "wrong-md5":
        # a file that does not match its object is no download: retried, then reported, not kept
        assert r.rc == 2, r
        assert not out.exists()
        assert r.stderr.count(f"WARNING: MD5 signatures do not match: computed={md5(data)}, "
                              f"received={wrong}") == 2, r
    else:
        assert r.rc == 0, r
        assert file_md5(out) == md5(data)
        assert no_md5_warning(r.stderr), r


# ---- faults on the way ---------------------------------------------------------------------------

# name: (file size, part size MiB, target regex of the request to cut, bytes let through)
DROPS = {
    "single-put": (3 * MiB, 15, r"/up\.bin$", 1 * MiB),
    "second-part": (12 * MiB, 5, r"[?&]partNumber=2(&|$)", 2 * MiB),
}


@pytest.mark.parametrize("name", DROPS)
def test_upload_dropped_mid_body_is_retried(tevcli, fault_proxy, bucket, s3, workdir, name):
    size, part_mb, target, after = DROPS[name]
    data = payload(size)
    (workdir / "up.bin").write_bytes(data)
    fault_proxy.drop_request(after_bytes=after, times=1, method="PUT", path=target)
    r = tevcli("put", f"--multipart-chunk-size-mb={part_mb}", workdir / "up.bin",
               f"tevra://{bucket}/up.bin", endpoint=fault_proxy.hostport, config=PATH_STYLE,
               env=NO_PAUSE)
    assert r.rc == 0, r
    assert server_md5(s3, bucket, "up.bin") == md5(data)
    tries = fault_proxy.seen("PUT", target)
    assert [t.action for t in tries] == ["drop_request", "forward"]
    assert tries[0].body_bytes < tries[1].body_bytes
    assert "WARNING: Waiting" in r.stderr


def test_download_cut_mid_body_resumes_with_a_range(tevcli, fault_proxy, bucket, s3, workdir):
    data = payload(3 * MiB)
    s3.put_object(Bucket=bucket, Key="dl.bin", Body=data)
    fault_proxy.truncate(body_bytes=MiB, times=1, method="GET", path=r"/dl\.bin$")
    out = workdir / "dl.bin"
    r = tevcli("get", f"tevra://{bucket}/dl.bin", out, endpoint=fault_proxy.hostport,
               config=PATH_STYLE, env=NO_PAUSE)
    assert r.rc == 0, r
    gets = fault_proxy.seen("GET", r"/dl\.bin$")
    assert [g.header("range") for g in gets] == [None, f"bytes={MiB}-"]
    assert file_md5(out) == md5(data)
    assert no_md5_warning(r.stderr), r


def test_503_slows_the_upload_down_and_it_completes(tevcli, fault_proxy, bucket, s3, workdir):
    data = payload(MiB)
    (workdir / "slow.bin").write_bytes(data)
    fault_proxy.fail(503, times=2, method="PUT")
    r = tevcli("put", workdir / "slow.bin", f"tevra://{bucket}/slow.bin",
               endpoint=fault_proxy.hostport, config=PATH_STYLE, env=NO_PAUSE)
    assert r.rc == 0, r
    assert [q.status for q in fault_proxy.seen("PUT")] == [503, 503, 200]
    assert "WARNING: Retrying on lower speed (throttle=0.01)" in r.stderr
    assert "WARNING: Retrying on lower speed (throttle=0.05)" in r.stderr
    assert server_md5(s3, bucket, "slow.bin") == md5(data)


def part_numbers(proxy) -> list:
    return [int(re.search(r"partNumber=(\d+)", q.target).group(1))
            for q in proxy.seen("PUT", r"[?&]partNumber=")]


@pytest.mark.parametrize("resume", ["--continue-put", "--upload-id"])
def test_failed_part_leaves_the_upload_open_to_finish_later(tevcli, fault_proxy, bucket, s3, workdir,
                                                           resume):
    data = payload(12 * MiB + 5)  # parts of 5, 5 and 2 MiB
    src = workdir / "big.bin"
    src.write_bytes(data)
    dest = f"tevra://{bucket}/big.bin"
    run = tevcli.bound(endpoint=fault_proxy.hostport, config=PATH_STYLE, env=NO_PAUSE)
    fault_proxy.fail(500, times=None, method="PUT", path=r"[?&]partNumber=2(&|$)")
    r = run("put", "--max-retries=1", "--multipart-chunk-size-mb=5", src, dest)
    assert r.rc == 2, r
    (upload,) = open_uploads(s3, bucket)
    uid = upload["UploadId"]
    assert (f"Upload of '{src}' part 2 failed. Use\n  tevcli abortmp {dest} {uid}\n"
            f"to abort the upload, or\n  tevcli --upload-id {uid} put ...\nto continue the upload."
            in r.stderr), r
    assert f"ERROR: Upload of '{src}' failed too many times (Last reason: " in r.stderr
    assert part_numbers(fault_proxy) == [1, 2, 2]  # one retry, then the loop stops
    assert "big.bin" not in {o for o in keys_of(s3, bucket)}

    fault_proxy.reset()
    how = ["--continue-put"] if resume == "--continue-put" else ["--upload-id", uid]
    r = run("-v", "put", *how, "--multipart-chunk-size-mb=5", src, dest)
    assert r.rc == 0, r
    assert f"WARNING: MultiPart: size and md5sum match for {dest} part 1, skipping." in r.stderr
    assert part_numbers(fault_proxy) == [2, 3]
    assert not fault_proxy.seen("POST", r"\?uploads")  # no new upload was started
    assert open_uploads(s3, bucket) == []
    assert server_md5(s3, bucket, "big.bin") == md5(data)
    assert attrs_of(s3.head_object(Bucket=bucket, Key="big.bin"))["md5"] == md5(data)


# ---- an existing local file ----------------------------------------------------------------------

OBJ = payload(2 * MiB + 17)
ALREADY = ("File '{}' already exists. Use either of --force / --continue / --skip-existing or give "
           "it a new name.")

# name: (options, local file before, local file after, exit code, GET Range sent or None for no GET
#        or "" for a whole GET, message)
EXISTING = {
    "continue-partial": (["--continue"], OBJ[:MiB], OBJ, 0, f"bytes={MiB}-", None),
    "continue-complete": (["--continue"], OBJ, OBJ, 0, None, "INFO: Skipping over existing file: '{}'"),
    "continue-larger": (["--continue"], OBJ + b"tail", OBJ, 0, "",
                        "INFO: Download forced for '{}' as source is smaller than local file"),
    "skip-existing": (["--skip-existing"], b"old", b"old", 0, None,
                      "INFO: Skipping over existing file: '{}'"),
    "force": (["--force"], b"old and longer" * 99_999, OBJ, 0, "", None),
    "no-option": ([], b"old", b"old", 64, None, PROBLEM + ALREADY),
}


@pytest.mark.parametrize("name", EXISTING)
def test_existing_local_file(tevcli, fault_proxy, bucket, s3, workdir, name):
    opts, before, after, rc, rng, message = EXISTING[name]
    s3.put_object(Bucket=bucket, Key="obj", Body=OBJ)
    local = workdir / "obj"
    local.write_bytes(before)
    r = tevcli("-v", "get", *opts, f"tevra://{bucket}/obj", local, endpoint=fault_proxy.hostport,
               config=PATH_STYLE)
    assert r.rc == rc, r
    assert local.read_bytes() == after
    gets = fault_proxy.seen("GET", r"/obj$")
    if rng is None:
        assert gets == []
    else:
        assert [g.header("range", "") for g in gets] == [rng]
    if message:
        assert message.format(local) in r.stderr, r
    assert no_md5_warning(r.stderr), r


# ---- choosing local files ----------------------------------------------------------------------------

PATTERN_TREE = {
    "a.txt": b"a", "b.log": b"b", "keep.log": b"k", "sub/c.txt": b"c", "sub/d.jpg": b"d",
    "logs/e.txt": b"e",
}

# name: (options, standard input, relative names uploaded)
FILTERS = {
    "exclude-glob": (["--exclude", "*.log"], None, {"a.txt", "sub/c.txt", "sub/d.jpg", "logs/e.txt"}),
    "include-rescues": (["--exclude", "*.log", "--include", "keep.log"], None,
                        {"a.txt", "keep.log", "sub/c.txt", "sub/d.jpg", "logs/e.txt"}),
    "directory-glob": (["--exclude", "logs/"], None,
                       {"a.txt", "b.log", "keep.log", "sub/c.txt", "sub/d.jpg"}),
    "rexclude": (["--rexclude", r"\.(jpg|log)$"], None, {"a.txt", "sub/c.txt", "logs/e.txt"}),
    "exclude-from": (["--exclude-from", "{patterns}"], None, {"b.log", "keep.log", "sub/d.jpg"}),
    "files-from-stdin": (["--files-from", "-"], b"a.txt\n  sub/d.jpg \n", {"a.txt", "sub/d.jpg"}),
}


@pytest.mark.parametrize("name", FILTERS)
def test_put_selects_files(tevcli, bucket, s3, workdir, name):
    opts, stdin, expected = FILTERS[name]
    write_tree(workdir / "tree", PATTERN_TREE)
    patterns = workdir / "patterns"
    patterns.write_text("# text files stay home\n\n*.txt\n")
    opts = [o.format(patterns=patterns) for o in opts]
    r = tevcli("put", "-r", *opts, "tree", f"tevra://{bucket}/", cwd=workdir, input=stdin)
    assert r.rc == 0, r
    assert keys_of(s3, bucket) == {f"tree/{k}" for k in expected}


def test_follow_symlinks_skips_a_loop_and_follows_other_links(tevcli, bucket, s3, workdir):
    write_tree(workdir, {"tree/a.txt": b"a", "tree/sub/b.txt": b"b", "outside/x.txt": b"x"})
    (workdir / "tree" / "sub" / "up").symlink_to("..")  # back to an ancestor: a loop
    (workdir / "tree" / "ext").symlink_to("../outside")
    r = tevcli("put", "-r", "tree", f"tevra://{bucket}/", cwd=workdir, timeout=60,
               config={"follow_symlinks": True})
    assert r.rc == 0, r
    assert "WARNING: Skipping recursively symlinked directory up" in r.stderr
    assert keys_of(s3, bucket) == {"tree/a.txt", "tree/sub/b.txt", "tree/ext/x.txt"}


def test_hash_cache_spares_reading_unchanged_files(tevcli, bucket, workdir):
    write_tree(workdir / "tree", PATTERN_TREE)
    cache = workdir / "md5.cache"

    def md5_reads():
        r = tevcli("-d", "put", "-r", "tree", f"tevra://{bucket}/", cwd=workdir,
                   config={"cache_file": cache})
        assert r.rc == 0, r
        return r.stderr.count(MD5_LINE)

    assert md5_reads() == len(PATTERN_TREE)
    assert cache.stat().st_size > 0
    assert md5_reads() == 0
    (workdir / "tree" / "a.txt").write_bytes(b"changed")
    assert md5_reads() == 1


# ---- put -r of one directory streams the tree; several arguments take the whole-tree list ---------

# names around "/" in byte order ("-" < "." < "/" < "0"), both cases and UTF-8
ORDER_TREE = {
    "a-b": b"1", "a.b": b"2", "a/b": b"3", "a/b-c": b"4", "a/c/d": b"5", "a0": b"6", "A": b"7",
    "B/x": b"8", "b": b"9", "Z": b"10", "\u00e9.txt": b"11", "z/\u00fc": b"12", "z/\u00fc-": b"13",
}
UPLOAD_LINE = re.compile(r"^upload: '(.*)' -> '(.*)' \(\d+ bytes in .*\)(?: (\[\d+ of \d+\]|\d+))?$")


def upload_lines(stdout: str) -> list:
    """(source, destination, label) of each upload line, in the order printed."""
    out = []
    for line in stdout.splitlines():
        m = UPLOAD_LINE.match(line)
        assert m, line
        out.append(m.groups())
    return out


@pytest.mark.parametrize("threads", [1, 3])
def test_put_recursive_order_labels_and_contents(tevcli, bucket, s3, workdir, threads):
    write_tree(workdir / "tree", ORDER_TREE)
    (workdir / "empty").mkdir()
    names = sorted(ORDER_TREE, key=lambda n: n.encode())
    opts = ["--concurrent-threads", str(threads)]
    r = tevcli("put", "-r", *opts, "tree/", f"tevra://{bucket}/s/", cwd=workdir)
    assert r.rc == 0, r
    lines = upload_lines(r.stdout)
    if threads == 1:
        assert lines == [(f"tree/{n}", f"tevra://{bucket}/s/{n}", f"[{i} of {len(names)}]")
                         for i, n in enumerate(names, 1)]
    else:  # numbered by completion
        assert sorted((a, b) for a, b, _ in lines) == sorted(
            (f"tree/{n}", f"tevra://{bucket}/s/{n}") for n in names)
        assert sorted(int(label) for _, _, label in lines) == list(range(1, len(names) + 1))
    assert keys_of(s3, bucket) == {f"s/{n}" for n in names}
    for n, data in ORDER_TREE.items():
        assert server_md5(s3, bucket, f"s/{n}") == md5(data)
        assert attrs_of(s3.head_object(Bucket=bucket, Key=f"s/{n}"))["md5"] == md5(data)
    # the whole-tree list (two arguments) gives the same lines in the same order
    if threads == 1:
        again = tevcli("put", "-r", *opts, "tree/", "empty/", f"tevra://{bucket}/l/", cwd=workdir)
        assert again.rc == 0, again
        assert [(a, b.replace("/l/", "/s/", 1), c) for a, b, c in upload_lines(again.stdout)] == lines


DRY_OPTS = {
    "exclude": ["--exclude", "a*", "--exclude", "*/\u00fc"],
    "include-rescues": ["--exclude", "*", "--include", "*.b", "--include", "B/*"],
    "exclude-dir": ["--exclude", "a/", "--exclude", "z/"],
    "nothing-excluded": [],
}


@pytest.mark.parametrize("name", DRY_OPTS)
def test_put_recursive_dry_run_matches_the_whole_list(tevcli, bucket, s3, workdir, name):
    write_tree(workdir / "tree", ORDER_TREE)
    (workdir / "empty").mkdir()
    streamed = tevcli("put", "-r", "--dry-run", *DRY_OPTS[name], "tree", f"tevra://{bucket}/",
                      cwd=workdir)
    listed = tevcli("put", "-r", "--dry-run", *DRY_OPTS[name], "tree", "empty/", f"tevra://{bucket}/",
                    cwd=workdir)
    assert streamed.rc == listed.rc == 0, (streamed, listed)
    assert streamed.stdout == listed.stdout
    lines = streamed.stdout.splitlines()
    excluded = [ln[len("exclude: "):] for ln in lines if ln.startswith("exclude: ")]
    uploads = [ln for ln in lines if ln.startswith("upload: ")]
    assert lines == [f"exclude: {n}" for n in excluded] + uploads  # excluded names first
    assert excluded == sorted(excluded, key=lambda n: n.encode())
    assert len(excluded) + len(uploads) <= len(ORDER_TREE)
    if name == "nothing-excluded":
        assert len(uploads) == len(ORDER_TREE)
    elif name != "exclude-dir":
        assert excluded  # pruned directories are not named, excluded files are
    assert keys_of(s3, bucket) == set()


@pytest.mark.parametrize("dest, message", [
    ("tevra://{bucket}/one", "Destination Tevra URI must end with '/' (ie must refer to a directory on "
                             "the remote side)."),
    ("tevra://{bucket}/", "Nothing to upload."),
])
def test_put_recursive_refusals(tevcli, bucket, s3, workdir, dest, message):
    write_tree(workdir / "tree", {"x": b"x", "y": b"y"})
    opts = ["--exclude", "*"] if message == "Nothing to upload." else []
    r = tevcli("put", "-r", *opts, "tree", dest.format(bucket=bucket), cwd=workdir)
    assert r.rc == 64, r  # EX_USAGE
    assert message in r.stderr
    assert keys_of(s3, bucket) == set()


def test_put_recursive_of_one_file_in_a_tree_names_the_destination(tevcli, bucket, s3, workdir):
    write_tree(workdir / "tree", {"only": b"only"})
    dry = tevcli("put", "-r", "--dry-run", "tree", f"tevra://{bucket}/named", cwd=workdir)
    assert dry.rc == 0, dry
    assert dry.stdout == f"upload: 'tree/only' -> 'tevra://{bucket}/named'\n"
    assert keys_of(s3, bucket) == set()
    r = tevcli("put", "-r", "tree", f"tevra://{bucket}/named", cwd=workdir)
    assert r.rc == 0, r
    assert upload_lines(r.stdout) == [("tree/only", f"tevra://{bucket}/named", "[1 of 1]")]
    assert server_md5(s3, bucket, "named") == md5(b"only")


DOWNLOAD_LINE = re.compile(r"^download: '(.*)' -> '(.*)' \(\d+ bytes in .*\)$")


@pytest.mark.parametrize("threads", [1, 3])
def test_get_recursive_order_and_contents(tevcli, bucket, s3, workdir, threads):
    for name, data in ORDER_TREE.items():
        s3.put_object(Bucket=bucket, Key=f"s/{name}", Body=data)
    names = sorted(ORDER_TREE, key=lambda n: n.encode())
    (workdir / "back").mkdir()
    (workdir / "again").mkdir()
    r = tevcli("get", "-r", "--concurrent-threads", str(threads), f"tevra://{bucket}/s/", "back/",
               cwd=workdir)
    assert r.rc == 0, r
    lines = [DOWNLOAD_LINE.match(ln).groups() for ln in r.stdout.splitlines()]
    expected = [(f"tevra://{bucket}/s/{n}", f"back/{n}") for n in names]
    assert (lines if threads == 1 else sorted(lines)) == (expected if threads == 1 else sorted(expected))
    assert read_tree(workdir / "back") == ORDER_TREE
    if threads == 1:  # the whole list (two sources) gives the same lines in the same order
        again = tevcli("get", "-r", f"tevra://{bucket}/s/", f"tevra://{bucket}/none/", "again/",
                       cwd=workdir)
        assert again.rc == 0, again
        assert [DOWNLOAD_LINE.match(ln).groups() for ln in again.stdout.splitlines()] == [
            (a, b.replace("back/", "again/", 1)) for a, b in lines]


@pytest.mark.parametrize("name", DRY_OPTS)
def test_get_recursive_dry_run_matches_the_whole_list(tevcli, bucket, s3, workdir, name):
    for key, data in ORDER_TREE.items():
        s3.put_object(Bucket=bucket, Key=f"s/{key}", Body=data)
    (workdir / "back").mkdir()
    args = ["get", "-r", "--dry-run", *DRY_OPTS[name]]
    streamed = tevcli(*args, f"tevra://{bucket}/s/", "back/", cwd=workdir)
    listed = tevcli(*args, f"tevra://{bucket}/s/", f"tevra://{bucket}/none/", "back/", cwd=workdir)
    assert streamed.rc == listed.rc == 0, (streamed, listed)
    assert streamed.stdout == listed.stdout
    lines = streamed.stdout.splitlines()
    excluded = [ln for ln in lines if ln.startswith("exclude: ")]
    assert lines[:len(excluded)] == excluded and len(lines) > len(excluded)
    assert list((workdir / "back").iterdir()) == []


# ---- a failed file among many, and names that would leave the destination ------------------------


@pytest.mark.parametrize("stop", [False, True])
def test_concurrent_put_with_a_vanished_file(tevcli, fault_proxy, bucket, s3, workdir, stop):
    names = [f"f{i:02d}" for i in range(12)]
    write_tree(workdir / "tree", {n: n.encode() for n in names})
    victim = workdir / "tree" / "f02"  # listed as tree/f02: the run starts in workdir
    # slow uploads keep the victim in the queue until it is gone
    fault_proxy.delay(0.5, times=None, method="PUT")
    opts = ["--concurrent-threads", "2"] + (["--stop-on-error"] if stop else [])
    with tevcli.popen("put", "-r", *opts, "tree/", f"tevra://{bucket}/", cwd=workdir,
                      endpoint=fault_proxy.hostport, config=PATH_STYLE) as proc:
        deadline = time.monotonic() + 60
        while not fault_proxy.seen("PUT"):
            assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
            time.sleep(0.01)
        victim.unlink()
        out, err = proc.communicate(timeout=120)
    err = err.decode()
    assert "ERROR: Upload of 'tree/f02' is not possible (Reason: No such file or directory)" in err, err
    uploaded = keys_of(s3, bucket)
    assert "f02" not in uploaded
    if stop:
        assert proc.returncode == 72, err  # EX_OSFILE: the stopping failure was the local file
        assert "ERROR: Exiting now because of --stop-on-error" in err
        assert "f11" not in uploaded and len(uploaded) < len(names) - 1
    else:
        assert proc.returncode == 2, err
        assert uploaded == set(names) - {"f02"}
        assert out.decode().count("upload: ") == len(names) - 1


@pytest.mark.parametrize("opts, meter", [([], False), (["--progress"], True)])
def test_a_meter_from_the_file_draws_only_on_a_terminal(tevcli, bucket, s3, workdir, opts, meter):
    (workdir / "f.txt").write_bytes(payload(300_000))
    log = workdir / "cron.log"
    with open(log, "wb") as out:
        r = tevcli("put", *opts, "f.txt", f"tevra://{bucket}/f.txt", cwd=workdir, stdout=out,
                   config={"progress_meter": True})
    assert r.rc == 0, r
    text = log.read_bytes()
    assert (b"\r" in text) == meter, text
    assert (b" (300000 bytes in " in text) != meter, text  # the result line stands for the meter
    assert server_md5(s3, bucket, "f.txt") == file_md5(workdir / "f.txt")


# A source named on the command line that is not there: (sources, options, exit, keys uploaded).
MISSING_SOURCES = [
    (["gone.txt", "good.txt"], [], 2, {"good.txt"}),
    (["gone.txt", "good.txt"], ["--stop-on-error"], 65, set()),
    (["gone.txt", "good.txt"], ["--dry-run"], 2, set()),
    (["gone.txt"], [], 2, set()),
    (["dangling.txt", "good.txt"], [], 2, {"good.txt"}),
]


@pytest.mark.parametrize("sources, opts, rc, uploaded", MISSING_SOURCES)
def test_put_names_a_source_that_is_not_there(tevcli, bucket, s3, workdir, sources, opts, rc, uploaded):
    (workdir / "good.txt").write_bytes(b"good")
    (workdir / "dangling.txt").symlink_to(workdir / "nowhere")
    r = tevcli("put", *opts, *sources, f"tevra://{bucket}/", cwd=workdir)
    assert r.rc == rc, r
    errors = [line for line in r.stderr.splitlines() if line.startswith("ERROR: ")]
    missing = sources[0]
    assert errors[0] == f"ERROR: Can't read file: '{missing}' (No such file or directory)", r
    assert len(errors) == (2 if "--stop-on-error" in opts else 1), r
    assert keys_of(s3, bucket) == uploaded
    if "--dry-run" in opts:
        assert f"upload: 'good.txt' -> 'tevra://{bucket}/good.txt'" in r.stdout, r


def test_put_skips_a_dangling_link_inside_a_tree_without_a_word(tevcli, bucket, s3, workdir):
    write_tree(workdir / "tree", {"a.txt": b"a"})
    (workdir / "tree" / "dangling").symlink_to(workdir / "nowhere")
    r = tevcli("put", "-r", "tree", f"tevra://{bucket}/", cwd=workdir)
    assert r.rc == 0 and "ERROR" not in r.stderr, r
    assert keys_of(s3, bucket) == {"tree/a.txt"}


ESCAPES = ["/abs.txt", "a/../../escape.txt"]


@pytest.mark.parametrize("stop", [False, True])
def test_get_refuses_names_that_leave_the_destination(tevcli, bucket, s3, tmp_path, stop):
    for key in ESCAPES + ["ok.txt"]:
        s3.put_object(Bucket=bucket, Key=key, Body=b"payload")
    dest = tmp_path / "deep" / "dest"
    dest.mkdir(parents=True)
    before = {p for p in tmp_path.rglob("*")}
    opts = ["--stop-on-error"] if stop else []
    r = tevcli("get", "-r", *opts, f"tevra://{bucket}/", dest)
    assert r.rc == 2, r
    for key in ESCAPES[: 1 if stop else None]:
        assert f"ERROR: Refusing to download '{key}': " in r.stderr, r
    written = {p for p in tmp_path.rglob("*")} - before
    written = {p for p in written if p.is_relative_to(tmp_path / "deep")}  # not the runner's files
    assert written == (set() if stop else {dest / "ok.txt"}), written
    assert not (tmp_path / "escape.txt").exists() and not (tmp_path / "deep" / "escape.txt").exists()
    assert not os.path.exists("/abs.txt")
