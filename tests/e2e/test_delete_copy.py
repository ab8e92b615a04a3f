"""del/rm, rb, restore, cp, mv and modify against the local server, with boto3 as the oracle."""

import hashlib
from concurrent.futures import ThreadPoolExecutor

import pytest
from botocore.exceptions import ClientError

from conftest import PROBLEM, path_style

BIG_COUNT = 2600  # three listing pages of up to 1000


def keys(s3, bucket, prefix=""):
    out = []
    for page in s3.get_paginator("list_objects").paginate(Bucket=bucket, Prefix=prefix):
        out.extend(o["Key"] for o in page.get("Contents", []))
    return sorted(out)


def put(s3, bucket, names, body=b"data", **kw):
    for name in names:
        s3.put_object(Bucket=bucket, Key=name, Body=body, **kw)


def exists(s3, bucket, key):
    try:
        s3.head_object(Bucket=bucket, Key=key)
        return True
    except ClientError as e:
        assert e.response["Error"]["Code"] in ("404", "NoSuchKey"), e
        return False


def bucket_exists(s3, bucket):
    return bucket in [b["Name"] for b in s3.list_buckets()["Buckets"]]


def deleted_lines(bucket, names):
    return "".join(f"delete: 'tevra://{bucket}/{n}'\n" for n in names)


# ---- del / rm ----------------------------------------------------------------------------------


@pytest.mark.parametrize("word", ["del", "rm"])
def test_del_one_object(tevcli, s3, bucket, word):
    put(s3, bucket, ["a", "b", "a/c"])
    r = tevcli(word, f"tevra://{bucket}/a")
    assert r.rc == 0, r
    assert r.stdout == deleted_lines(bucket, ["a"])
    assert keys(s3, bucket) == ["a/c", "b"]


def test_del_wildcard_matches_the_top_level_only(tevcli, s3, bucket):
    put(s3, bucket, ["x.log", "y.log", "keep.txt", "sub/z.log"])
    r = tevcli("del", f"tevra://{bucket}/*.log")
    assert r.rc == 0, r
    assert r.stdout == deleted_lines(bucket, ["x.log", "y.log"])
    assert keys(s3, bucket) == ["keep.txt", "sub/z.log"]


def test_del_recursive_under_two_prefixes(tevcli, s3, bucket):
    put(s3, bucket, ["x/1", "x/deep/2", "y/1", "z/1", "xy"])
    r = tevcli("del", "-r", f"tevra://{bucket}/x/", f"tevra://{bucket}/y/")
    assert r.rc == 0, r
    assert r.stdout == deleted_lines(bucket, ["x/1", "x/deep/2", "y/1"])
    assert keys(s3, bucket) == ["xy", "z/1"]


def test_del_rf_empties_a_big_bucket_one_listing_page_at_a_time(tevcli, s3, bucket, fault_proxy):
    names = [f"d{i % 4}/obj-{i:05d}" for i in range(BIG_COUNT)]
    with ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda k: s3.put_object(Bucket=bucket, Key=k, Body=b"x"), names))
    r = tevcli("del", "-rf", "-v", f"tevra://{bucket}", endpoint=fault_proxy.hostport, config=path_style())
    assert r.rc == 0, r
    assert r.stdout == deleted_lines(bucket, sorted(names))
    assert f"INFO: Deleted {BIG_COUNT} objects ({BIG_COUNT}) from tevra://{bucket}/" in r.stderr
    assert keys(s3, bucket) == []
    # each page is deleted before the next one is asked for
    seen = [(q.method, q.target) for q in fault_proxy.seen(path=rf"^/{bucket}/?\?")]
    assert [m for m, _ in seen] == ["GET", "POST"] * 3, seen
    assert all("delete" in t for m, t in seen if m == "POST")


@pytest.mark.parametrize("args", [
    ["-r", "--max-delete", "5", "{b}/logs/"],  # list-based batches
    ["--max-delete", "5", "{b}/logs/*"],  # object by object
])
def test_max_delete_refuses_and_deletes_nothing(tevcli, s3, bucket, args):
    names = [f"logs/{i}" for i in range(6)]
    put(s3, bucket, names)
    r = tevcli("del", *[a.format(b=f"tevra://{bucket}") for a in args])
    assert r.rc == 0, r
    assert r.stdout == ""
    assert "WARNING: delete: maximum requested number of deletes would be exceeded, none performed." in r.stderr
    assert keys(s3, bucket) == names


@pytest.mark.parametrize("args, shown", [
    (["-rf", "{b}"], ["a", "d/b", "d/c"]),  # streaming
    (["-r", "--exclude", "*c", "{b}/d/"], ["d/b"]),  # list-based
    (["{b}/a"], ["a"]),  # object by object
])
def test_dry_run_deletes_nothing(tevcli, s3, bucket, args, shown):
    names = ["a", "d/b", "d/c"]
    put(s3, bucket, names)
    r = tevcli("del", "--dry-run", *[a.format(b=f"tevra://{bucket}") for a in args])
    assert r.rc == 0, r
    assert r.stdout.count("delete: ") == len(shown)
    for name in shown:
        assert f"tevra://{bucket}/{name}" in r.stdout
    assert keys(s3, bucket) == names


@pytest.mark.parametrize("args, message", [
    (["tevra://b"], "File name required, not only the bucket name. Alternatively use --recursive"),
    (["-r", "tevra://b"], "Please use --force to delete ALL contents of tevra://b"),
    (["local-file"], "Expecting Tevra URI instead of 'local-file'"),
])
def test_del_argument_errors(tevcli, args, message):
    r = tevcli("del", *args, offline=True)
    assert r.rc == 64, r
    assert PROBLEM + message in r.stderr


def batch_answer(deleted, refused):
    body = "".join(f"<Deleted><Key>{k}</Key></Deleted>" for k in deleted)
    body += "".join(f"<Error><Key>{k}</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
                    for k in refused)
    return f'<?xml version="1.0" encoding="UTF-8"?><DeleteResult>{body}</DeleteResult>'.encode()


@pytest.mark.parametrize("args", [
    ["-rf", "{b}"],  # streaming
    ["-rf", "--exclude", "*.none", "{b}"],  # list-based
])
def test_keys_refused_inside_a_successful_batch_answer_are_failures(tevcli, s3, bucket, fault_proxy, args):
    put(s3, bucket, ["a", "b", "c"])
    fault_proxy.fail(200, method="POST", path=r"\?delete", body=batch_answer(["a", "c"], ["b"]))
    r = tevcli("del", *[a.format(b=f"tevra://{bucket}") for a in args], endpoint=fault_proxy.hostport,
               config=path_style())
    assert r.rc == 2, r
    assert r.stdout == deleted_lines(bucket, ["a", "c"])
    assert f"ERROR: Delete failed for: 'tevra://{bucket}/b' (AccessDenied: Access Denied)" in r.stderr


def test_rb_force_keeps_a_bucket_whose_keys_were_refused(tevcli, s3, bucket, fault_proxy):
    put(s3, bucket, ["a", "b"])
    fault_proxy.fail(200, method="POST", path=r"\?delete", body=batch_answer(["a"], ["b"]))
    r = tevcli("rb", "--force", f"tevra://{bucket}", endpoint=fault_proxy.hostport, config=path_style())
    assert r.rc == 2, r
    assert "Delete failed for" in r.stderr and "not removed" in r.stderr
    assert len(fault_proxy.seen(method="DELETE")) == 1  # no second removal attempt
    assert bucket_exists(s3, bucket)


# ---- rb ----------------------------------------------------------------------------------------


def test_rb_removes_an_empty_bucket(tevcli, s3, bucket):
    r = tevcli("rb", f"tevra://{bucket}")
    assert r.rc == 0, r
    assert r.stdout == f"Bucket 'tevra://{bucket}/' removed\n"
    assert not bucket_exists(s3, bucket)


def test_rb_of_a_missing_bucket(tevcli, bucket_factory):
    name = bucket_factory("tevrb", create=False)
    r = tevcli("rb", f"tevra://{name}")
    assert r.rc == 64, r
    assert PROBLEM + "404 (NoSuchBucket)" in r.stderr
    r = tevcli("rb", "--force", f"tevra://{name}")
    assert r.rc == 0, r
    assert r.stdout == "" and r.stderr == ""


def test_rb_of_a_full_bucket(tevcli, s3, bucket):
    put(s3, bucket, ["a", "d/b", "d/e/c"])
    r = tevcli("rb", f"tevra://{bucket}")
    assert r.rc == 64, r
    assert "BucketNotEmpty" in r.stderr
    assert keys(s3, bucket) == ["a", "d/b", "d/e/c"]

    r = tevcli("rb", "--force", f"tevra://{bucket}")
    assert r.rc == 0, r
    assert r.stderr.startswith(
        "WARNING: Bucket is not empty. Removing all the objects from it first. This may take some time...")
    assert r.stdout == deleted_lines(bucket, ["a", "d/b", "d/e/c"]) + f"Bucket 'tevra://{bucket}/' removed\n"
    assert not bucket_exists(s3, bucket)


def test_rb_argument_must_be_a_bare_bucket(tevcli):
    r = tevcli("rb", "tevra://b/x", offline=True)
    assert r.rc == 64, r
    assert PROBLEM + "Expecting Tevra URI with just the bucket name set instead of 'tevra://b/x'" in r.stderr


# ---- restore -----------------------------------------------------------------------------------


def test_restore_reports_the_service_refusal(tevcli, s3, bucket):
    put(s3, bucket, ["k"])
    r = tevcli("restore", f"tevra://{bucket}/k")
    # radosgw has no archive tier
    assert r.rc == 64, r
    assert PROBLEM + "501 (NotImplemented)" in r.stderr
    assert r.stdout == ""


def test_restore_already_in_progress_is_a_warning(tevcli, s3, bucket, fault_proxy):
    put(s3, bucket, ["a", "b", "dir/"])
    fault_proxy.fail(409, method="POST", path=r"/a\?restore", code="RestoreAlreadyInProgress",
                     message="Object restore is already in progress")
    fault_proxy.fail(200, method="POST", path=r"/b\?restore", body=b"")
    r = tevcli("restore", "-r", f"tevra://{bucket}/", endpoint=fault_proxy.hostport, config=path_style())
    assert r.rc == 0, r
    assert r.stdout == f"restore: 'tevra://{bucket}/b'\n"
    assert f"WARNING: Object restore is already in progress: tevra://{bucket}/a" in r.stderr
    assert len(fault_proxy.seen(method="POST")) == 2  # the "dir/" placeholder is skipped


@pytest.mark.parametrize("args, config, rc, expected", [
    (["--restore-days", "0"], {}, 64, PROBLEM + "You must restore a file for 1 or more days"),
    ([], {"restore_priority": "fast"}, 64, PROBLEM + "Valid restoration priorities: bulk, standard, expedited"),
    ([], {"restore_priority": "BULK"}, 0, "Restoring 1 remote files for 1 days at Bulk priority"),
    (["--restore-priority", "expedited", "--restore-days", "3"], {}, 0,
     "Restoring 1 remote files for 3 days at Expedited priority"),
])
def test_restore_arguments(tevcli, args, config, rc, expected):
    r = tevcli("restore", "--dry-run", "-v", *args, "tevra://b/k", offline=True, config=config)
    assert r.rc == rc, r
    assert expected in r.stderr
    if rc == 0:
        assert r.stdout == "restore: 'tevra://b/k'\n"


# ---- cp / mv / modify --------------------------------------------------------------------------


@pytest.mark.parametrize("sources, dest, expected", [
    (["x"], "tevra://{d}", "tevra://{d}/x"),
    (["x"], "tevra://{d}/y", "tevra://{d}/y"),
    (["x"], "tevra://{d}/dir/", "tevra://{d}/dir/x"),
])
def test_cp_names_the_destination(tevcli, s3, bucket_factory, sources, dest, expected):
    src, dst = bucket_factory(), bucket_factory()
    put(s3, src, ["x"], body=b"payload")
    r = tevcli("cp", *[f"tevra://{src}/{s}" for s in sources], dest.format(d=dst))
    assert r.rc == 0, r
    target = expected.format(d=dst)
    assert r.stdout == f"remote copy: 'tevra://{src}/x' -> '{target}'  [1 of 1]\n"
    key = target.split("/", 3)[3]
    assert s3.get_object(Bucket=dst, Key=key)["Body"].read() == b"payload"
    assert keys(s3, src) == ["x"]


@pytest.mark.parametrize("crr_secret, rc", [("good", 0), ("wrong", 64)])
def test_cp_crr_uploads_with_the_other_end(tevcli, s3, s3_server, bucket_factory, fault_proxy,
                                           crr_secret, rc):
    # This end goes through the proxy, the other end straight to the server: each request shows its end.
    src, dst = bucket_factory(), bucket_factory()
    body = bytes(range(256)) * 40
    s3.put_object(Bucket=src, Key="k", Body=body)
    secret = s3_server.secret_key if crr_secret == "good" else "wrong"
    r = tevcli("cp", "--crr", "--progress", f"tevra://{src}/k", f"tevra://{dst}/k",
               endpoint=fault_proxy.hostport,
               config=path_style(access_key_crr=s3_server.access_key, secret_key_crr=secret,
                                 endpoint_crr=s3_server.hostport))
    assert r.rc == rc, r
    assert [q.method for q in fault_proxy.seen()] == ["GET", "GET"]
    assert fault_proxy.seen(path=f"^/{src}/k$") and not fault_proxy.seen(path=dst)
    if rc == 0:
        # No meter: only the result line.
        assert r.stdout == f"remote copy: 'tevra://{src}/k' -> 'tevra://{dst}/k'  [1 of 1]\n"
        got = s3.get_object(Bucket=dst, Key="k")["Body"].read()
        assert hashlib.md5(got).hexdigest() == hashlib.md5(body).hexdigest()
    else:
        assert r.stdout == ""
        assert "AccessDenied" in r.stderr
        assert keys(s3, dst) == []
    assert keys(s3, src) == ["k"]


def test_cp_recursive_needs_a_directory_destination(tevcli, s3, bucket_factory):
    src, dst = bucket_factory(), bucket_factory()
    put(s3, src, ["dir/a", "dir/sub/b", "other"])
    message = ("Destination must be a directory and end with '/' when acting on a folder content or on "
               "multiple sources.")
    for args in (["-r", f"tevra://{src}/dir", f"tevra://{dst}/dst"],
                 [f"tevra://{src}/dir/a", f"tevra://{src}/other", f"tevra://{dst}/y"]):
        r = tevcli("cp", *args)
        assert r.rc == 64, r
        assert PROBLEM + message in r.stderr
    assert keys(s3, dst) == []

    r = tevcli("cp", "-r", f"tevra://{src}/dir/", f"tevra://{dst}/dst/")
    assert r.rc == 0, r
    assert r.stdout == (f"remote copy: 'tevra://{src}/dir/a' -> 'tevra://{dst}/dst/a'  [1 of 2]\n"
                        f"remote copy: 'tevra://{src}/dir/sub/b' -> 'tevra://{dst}/dst/sub/b'  [2 of 2]\n")
    assert keys(s3, dst) == ["dst/a", "dst/sub/b"]


@pytest.mark.parametrize("args, message", [
    (["cp", "tevra://b/x", "local"], "Destination must be Tevra URI. To download a file use 'get' or 'sync'."),
    (["mv", "tevra://b/x", "/tmp/"], "Destination must be Tevra URI. To download a file use 'get' or 'sync'."),
])
def test_cp_mv_destination_must_be_remote(tevcli, args, message):
    r = tevcli(*args, offline=True)
    assert r.rc == 64, r
    assert PROBLEM + message in r.stderr


@pytest.mark.parametrize("word, line", [("cp", "remote copy"), ("mv", "move")])
def test_missing_sources_and_the_exit_code(tevcli, s3, bucket, word, line):
    put(s3, bucket, ["here"])
    r = tevcli(word, f"tevra://{bucket}/here", f"tevra://{bucket}/gone", f"tevra://{bucket}/to/")
    assert r.rc == 1, r
    assert r.stdout == f"{line}: 'tevra://{bucket}/here' -> 'tevra://{bucket}/to/here'  [2 of 2]\n"
    assert f"WARNING: Key not found tevra://{bucket}/gone" in r.stderr
    assert exists(s3, bucket, "to/here")
    assert exists(s3, bucket, "here") == (word == "cp")

    r = tevcli(word, f"tevra://{bucket}/gone", f"tevra://{bucket}/to/")
    assert r.rc == 12, r
    assert "Key not found" in r.stderr


@pytest.mark.parametrize("word, action, dest", [
    ("cp", "copy", True), ("mv", "move", True), ("modify", "modify", False)])
@pytest.mark.parametrize("opts", [[], ["--dry-run"], ["-r"]])
def test_a_wildcard_that_matches_nothing_says_so(tevcli, s3, bucket, word, action, dest, opts):
    put(s3, bucket, ["here"])
    source = f"tevra://{bucket}/nothing*" if "-r" not in opts else f"tevra://{bucket}/nothing/"
    r = tevcli(word, *opts, source, *([f"tevra://{bucket}/to/"] if dest else []))
    assert r.rc == 1, r
    assert r.stderr.splitlines()[-1] == f"ERROR: Nothing to {action}: no object matches '{source}'", r
    assert r.stdout == ""
    assert keys(s3, bucket) == ["here"]


def test_modify_of_a_missing_object_is_not_found(tevcli, bucket):
    r = tevcli("modify", "--add-header=x-amz-meta-a:1", f"tevra://{bucket}/gone")
    assert r.rc == 12, r
    assert f"WARNING: Key not found tevra://{bucket}/gone" in r.stderr


META = {"old": "1"}


@pytest.mark.parametrize("options, content_type, metadata", [
    ([], "text/plain", META),  # COPY: the source's metadata as it is
    (["--add-header=x-amz-meta-new:2"], "text/plain", {**META, "new": "2"}),  # REPLACE: source's + added
    (["--mime-type=image/png"], "image/png", META),
])
@pytest.mark.parametrize("word", ["cp", "mv"])
def test_copy_keeps_or_replaces_metadata(tevcli, s3, bucket, options, content_type, metadata, word):
    put(s3, bucket, ["src"], body=b"content", ContentType="text/plain", Metadata=META)
    r = tevcli(word, *options, f"tevra://{bucket}/src", f"tevra://{bucket}/dst")
    assert r.rc == 0, r
    head = s3.head_object(Bucket=bucket, Key="dst")
    assert head["ContentType"] == content_type
    assert head["Metadata"] == metadata
    assert s3.get_object(Bucket=bucket, Key="dst")["Body"].read() == b"content"
    assert exists(s3, bucket, "src") == (word == "cp")


def test_modify_rewrites_the_object_onto_itself(tevcli, s3, bucket):
    put(s3, bucket, ["k"], body=b"content", ContentType="text/plain", Metadata=META)
    r = tevcli("modify", "--add-header=x-amz-meta-new:2", "--add-header=Cache-Control:no-cache",
               f"tevra://{bucket}/k")
    assert r.rc == 0, r
    assert r.stdout == f"modify: 'tevra://{bucket}/k'  [1 of 1]\n"
    head = s3.head_object(Bucket=bucket, Key="k")
    assert head["Metadata"] == {**META, "new": "2"}
    assert head["ContentType"] == "text/plain"
    assert head["CacheControl"] == "no-cache"
    assert s3.get_object(Bucket=bucket, Key="k")["Body"].read() == b"content"
    assert keys(s3, bucket) == ["k"]


@pytest.mark.parametrize("word", ["cp", "mv"])
def test_copy_above_the_threshold_goes_in_parts(tevcli, s3, bucket, word):
    body = bytes(range(256)) * (12 * 4096)  # 12 MiB
    put(s3, bucket, ["big"], body=body, ContentType="application/x-test", Metadata=META)
    r = tevcli(word, f"tevra://{bucket}/big", f"tevra://{bucket}/copy",
               config={"multipart_copy_chunk_size_mb": 5})
    assert r.rc == 0, r
    head = s3.head_object(Bucket=bucket, Key="copy")
    assert head["ETag"].strip('"').endswith("-3")  # 5 + 5 + 2 MiB
    # parts carry no metadata by themselves: the source's went along
    assert head["Metadata"] == META
    assert head["ContentType"] == "application/x-test"
    got = s3.get_object(Bucket=bucket, Key="copy")["Body"].read()
    assert hashlib.md5(got).hexdigest() == hashlib.md5(body).hexdigest()
    assert exists(s3, bucket, "big") == (word == "cp")


# ---- one prefix with -r is read as a stream; two prefixes take the whole list --------------------

# names around "/" in byte order ("-" < "." < "/" < "0"), both cases and UTF-8
ORDER_NAMES = ["a-b", "a.b", "a/b", "a/b-c", "a0", "A", "B/x", "b", "Z", "\u00e9.txt", "z/\u00fc"]
ORDERED = sorted(ORDER_NAMES, key=lambda n: n.encode())


def body_of(name):
    return name.encode() * 3


@pytest.mark.parametrize("word, line", [("cp", "remote copy"), ("mv", "move")])
def test_cp_mv_recursive_order_and_labels(tevcli, s3, bucket, word, line):
    for n in ORDER_NAMES:
        put(s3, bucket, [f"s/{n}"], body=body_of(n))
    r = tevcli(word, "-r", f"tevra://{bucket}/s/", f"tevra://{bucket}/d/")
    assert r.rc == 0, r
    total = len(ORDERED)
    assert r.stdout == "".join(f"{line}: 'tevra://{bucket}/s/{n}' -> 'tevra://{bucket}/d/{n}'  "
                               f"[{i} of {total}]\n" for i, n in enumerate(ORDERED, 1))
    for n in ORDER_NAMES:
        got = s3.get_object(Bucket=bucket, Key=f"d/{n}")["Body"].read()
        assert hashlib.md5(got).hexdigest() == hashlib.md5(body_of(n)).hexdigest()
    assert keys(s3, bucket, "s/") == ([] if word == "mv" else sorted(f"s/{n}" for n in ORDER_NAMES))


@pytest.mark.parametrize("word, options", [
    ("cp", ["--exclude", "a*"]),
    ("mv", ["--exclude", "*", "--include", "*.b"]),
])
def test_cp_mv_recursive_dry_run_matches_the_whole_list(tevcli, s3, bucket, word, options):
    for n in ORDER_NAMES:
        put(s3, bucket, [f"s/{n}"], body=body_of(n))
    dest = f"tevra://{bucket}/d/"
    streamed = tevcli(word, "-r", "--dry-run", *options, f"tevra://{bucket}/s/", dest)
    listed = tevcli(word, "-r", "--dry-run", *options, f"tevra://{bucket}/s/", f"tevra://{bucket}/none/",
                    dest)
    assert streamed.rc == listed.rc == 0, (streamed, listed)
    assert streamed.stdout == listed.stdout
    lines = streamed.stdout.splitlines()
    excluded = [ln for ln in lines if ln.startswith("exclude: ")]
    assert excluded and lines[:len(excluded)] == excluded and len(lines) > len(excluded)
    assert keys(s3, bucket) == sorted(f"s/{n}" for n in ORDER_NAMES)


@pytest.mark.parametrize("options, deleted", [
    (["--exclude", "a*"], [n for n in ORDERED if not n.startswith("a")]),
    (["--max-delete", "50"], ORDERED),
])
def test_del_recursive_dry_run_lists_in_order(tevcli, s3, bucket, options, deleted):
    for n in ORDER_NAMES:
        put(s3, bucket, [f"s/{n}"], body=body_of(n))
    r = tevcli("del", "-r", "--dry-run", *options, f"tevra://{bucket}/s/")
    assert r.rc == 0, r
    assert r.stdout == deleted_lines(bucket, [f"s/{n}" for n in deleted])
    assert keys(s3, bucket) == sorted(f"s/{n}" for n in ORDER_NAMES)


def test_del_recursive_with_patterns_deletes_in_order(tevcli, s3, bucket):
    for n in ORDER_NAMES:
        put(s3, bucket, [f"s/{n}"], body=body_of(n))
    r = tevcli("del", "-r", "--exclude", "a/*", f"tevra://{bucket}/s/")
    assert r.rc == 0, r
    kept = [n for n in ORDERED if n.startswith("a/")]
    assert r.stdout == deleted_lines(bucket, [f"s/{n}" for n in ORDERED if n not in kept])
    assert keys(s3, bucket) == sorted(f"s/{n}" for n in kept)
