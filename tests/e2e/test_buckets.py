"""ls, la, du and mb against the local server, with boto3 as the oracle."""

import datetime
import re
import signal
import subprocess
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import owned_bucket, path_style, unique_bucket_name

BIG_COUNT = 2600  # more than two pages of 1000


def shown_time(dt: datetime.datetime) -> str:
    """Listings show the service's UTC time plus 8 hours."""
    return (dt.astimezone(datetime.timezone.utc) + datetime.timedelta(hours=8)).strftime("%Y-%m-%d %H:%M")


def objects(s3, bucket, **kw):
    out = []
    for page in s3.get_paginator("list_objects").paginate(Bucket=bucket, **kw):
        out.extend(page.get("Contents", []))
    return out


@pytest.fixture
def small_bucket(s3, bucket):
    for key, size in [("a/x", 100), ("b.txt", 100), ("folder/", 0), ("big", 3 * 1024 * 1024)]:
        s3.put_object(Bucket=bucket, Key=key, Body=b"x" * size)
    return bucket


@pytest.fixture(scope="module")
def big_bucket(s3, s3_server):
    with owned_bucket(s3, s3_server, unique_bucket_name("tevbig", "listing")) as name:
        keys = [f"dir{i % 3}/obj-{i:05d}" for i in range(BIG_COUNT)]
        with ThreadPoolExecutor(16) as pool:
            list(pool.map(lambda k: s3.put_object(Bucket=name, Key=k, Body=k.encode()), keys))
        yield name


# ---- mb ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("options", [
    [],
    # the service reads a run of blanks in a signed header value as one blank
    ["--add-header=x-amz-meta-note:a  b"],
    ["--signature-v2", "--add-header=x-amz-meta-note:a  b"],
])
def test_mb_creates_the_bucket(tevcli, s3, bucket_factory, options):
    name = bucket_factory("tevmb", create=False)
    r = tevcli(*options, "mb", f"tevra://{name}", config=path_style())
    assert r.rc == 0, r
    assert r.stdout == f"Bucket 'tevra://{name}/' created\n"
    s3.head_bucket(Bucket=name)


def test_mb_with_an_object_part_creates_nothing(tevcli, s3):
    name = unique_bucket_name("tevmb")
    r = tevcli("mb", f"tevra://{name}/x", config=path_style())
    assert r.rc == 64, r
    assert (f"Expecting Tevra URI with just the bucket name set instead of 'tevra://{name}/x'"
            in r.stderr)
    assert name not in [b["Name"] for b in s3.list_buckets()["Buckets"]]


# ---- ls ----------------------------------------------------------------------------------------


def test_ls_lists_buckets_sorted_with_creation_times(tevcli, s3, bucket_factory):
    names = sorted([bucket_factory("tevz"), bucket_factory("teva")])
    r = tevcli("ls")
    assert r.rc == 0, r
    lines = r.stdout.splitlines()
    created = {b["Name"]: b["CreationDate"] for b in s3.list_buckets()["Buckets"]}
    for name in names:
        assert f"{shown_time(created[name])}  tevra://{name}" in lines
    listed = [ln.split("tevra://")[1] for ln in lines]
    assert listed == sorted(listed)


def expected_lines(s3, bucket, fmt, recursive=False):
    kw = {} if recursive else {"Delimiter": "/"}
    resp = s3.list_objects(Bucket=bucket, **kw)
    out = [fmt("", "DIR", "", "", f"tevra://{bucket}/{p['Prefix']}") for p in resp.get("CommonPrefixes", [])]
    for o in resp.get("Contents", []):
        size = "DIROBJ" if o["Key"].endswith("/") else o["Size"]
        out.append(fmt(shown_time(o["LastModified"]), size, o["ETag"].strip('"'),
                       o.get("StorageClass", ""), f"tevra://{bucket}/{o['Key']}"))
    return out


def plain_fmt(ts, size, md5, sc, uri):
    return f"{ts:>16} {size:>12}  {uri}"


def long_fmt(ts, size, md5, sc, uri):
    return f"{ts:>16} {size:>12}  {md5:<35}  {sc:<11}  {uri}"


def md5_fmt(ts, size, md5, sc, uri):
    return f"{ts:>16} {size:>12}  {md5:<35}  {uri}"


@pytest.mark.parametrize("options,fmt,recursive", [
    ([], plain_fmt, False),
    (["-r"], plain_fmt, True),
    (["-l"], long_fmt, False),
    (["--list-md5"], md5_fmt, False),
    (["-r", "-l"], long_fmt, True),
])
def test_ls_bucket_formats(tevcli, s3, small_bucket, options, fmt, recursive):
    r = tevcli(*options, "ls", f"tevra://{small_bucket}")
    assert r.rc == 0, r
    assert r.stdout.splitlines() == expected_lines(s3, small_bucket, fmt, recursive)


def test_ls_dir_lines_come_first(tevcli, small_bucket):
    lines = tevcli("ls", f"tevra://{small_bucket}").stdout.splitlines()
    assert lines[0].endswith(f"DIR  tevra://{small_bucket}/a/")
    assert lines[1].endswith(f"DIR  tevra://{small_bucket}/folder/")
    assert lines[2].endswith(f"tevra://{small_bucket}/b.txt")
    recursive = tevcli("-r", "ls", f"tevra://{small_bucket}").stdout.splitlines()
    assert any(ln.endswith(f"      DIROBJ  tevra://{small_bucket}/folder/") for ln in recursive)


def test_ls_human_readable_sizes(tevcli, small_bucket):
    lines = tevcli("-H", "-r", "ls", f"tevra://{small_bucket}").stdout.splitlines()
    by_uri = {ln.rsplit("  ", 1)[1]: ln for ln in lines}
    assert by_uri[f"tevra://{small_bucket}/b.txt"][16:] == "   100   tevra://" + small_bucket + "/b.txt"
    assert by_uri[f"tevra://{small_bucket}/big"][16:] == "     3M  tevra://" + small_bucket + "/big"
    assert by_uri[f"tevra://{small_bucket}/folder/"][16:] == " DIROBJ  tevra://" + small_bucket + "/folder/"
    dirs = tevcli("-H", "ls", f"tevra://{small_bucket}").stdout.splitlines()
    assert dirs[0] == " " * 16 + "    DIR  tevra://" + small_bucket + "/a/"


def test_ls_prefix_with_star(tevcli, small_bucket):
    r = tevcli("-r", "ls", f"tevra://{small_bucket}/b*")
    assert [ln.rsplit(" ", 1)[1] for ln in r.stdout.splitlines()] == [
        f"tevra://{small_bucket}/b.txt", f"tevra://{small_bucket}/big"]


def test_list_md5_shows_the_stored_md5_of_a_multipart_object(tevcli, s3, bucket):
    data = b"m" * (5 * 1024 * 1024 + 1)
    up = s3.create_multipart_upload(Bucket=bucket, Key="mp", Metadata={
        "tevcli-attrs": "md5:0123456789abcdef0123456789abcdef/mode:33188"})
    parts = []
    for n, chunk in enumerate([data[:5 * 1024 * 1024], data[5 * 1024 * 1024:]], 1):
        p = s3.upload_part(Bucket=bucket, Key="mp", PartNumber=n, UploadId=up["UploadId"], Body=chunk)
        parts.append({"PartNumber": n, "ETag": p["ETag"]})
    s3.complete_multipart_upload(Bucket=bucket, Key="mp", UploadId=up["UploadId"],
                                 MultipartUpload={"Parts": parts})
    etag = s3.head_object(Bucket=bucket, Key="mp")["ETag"].strip('"')
    assert "-" in etag
    md5_line = tevcli("--list-md5", "ls", f"tevra://{bucket}").stdout
    assert "  0123456789abcdef0123456789abcdef     tevra://" in md5_line
    long_line = tevcli("-l", "ls", f"tevra://{bucket}").stdout
    assert f"  {etag:<35}  " in long_line


def test_ls_limit_warns_about_truncation(tevcli, s3, big_bucket):
    r = tevcli("-r", "--limit=5", "ls", f"tevra://{big_bucket}")
    assert r.rc == 0, r
    keys = [o["Key"] for o in s3.list_objects(Bucket=big_bucket, MaxKeys=5)["Contents"]]
    assert [ln.rsplit("  ", 1)[1] for ln in r.stdout.splitlines()] == [
        f"tevra://{big_bucket}/{k}" for k in keys]
    assert "WARNING: The list is truncated because the settings limit was reached." in r.stderr


def test_ls_of_a_large_bucket_follows_every_page(tevcli, s3, big_bucket, fault_proxy):
    cfg = path_style(bucket_location="us-east-1")
    r = tevcli("-r", "ls", f"tevra://{big_bucket}", endpoint=fault_proxy.hostport, config=cfg)
    assert r.rc == 0, r
    expected = [plain_fmt(shown_time(o["LastModified"]), o["Size"], "", "", f"tevra://{big_bucket}/{o['Key']}")
                for o in objects(s3, big_bucket)]
    assert len(expected) == BIG_COUNT
    assert r.stdout.splitlines() == expected
    pages = fault_proxy.seen("GET", rf"^/{big_bucket}/")
    assert len(pages) == 3
    assert "marker" not in pages[0].query
    first = s3.list_objects(Bucket=big_bucket)
    marker = first.get("NextMarker") or first["Contents"][-1]["Key"]
    assert f"marker={marker.replace('/', '%2F')}" in pages[1].query


def test_ls_non_recursive_groups_prefixes(tevcli, big_bucket):
    r = tevcli("ls", f"tevra://{big_bucket}")
    assert r.stdout.splitlines() == [
        f"{'':16} {'DIR':>12}  tevra://{big_bucket}/dir{i}/" for i in range(3)]


# ---- la ----------------------------------------------------------------------------------------


def test_ls_prints_directories_first_even_when_they_come_on_a_later_page(tevcli, s3, bucket):
    # 1200 plain objects fill the first page; the only directory arrives on the second.
    keys = [f"a-{i:05d}" for i in range(1200)] + ["z/inside"]
    with ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda k: s3.put_object(Bucket=bucket, Key=k, Body=b"x"), keys))
    r = tevcli("ls", f"tevra://{bucket}", config=path_style())
    assert r.rc == 0, r
    lines = r.stdout.splitlines()
    assert len(lines) == 1201
    assert lines[0].endswith(f"DIR  tevra://{bucket}/z/")
    assert [ln.rsplit("  ", 1)[1] for ln in lines[1:]] == [f"tevra://{bucket}/{k}" for k in keys[:-1]]


def test_la_lists_every_bucket_followed_by_an_empty_line(tevcli, s3, small_bucket):
    r = tevcli("-r", "la", config=path_style())
    assert r.rc == 0, r
    blocks = r.stdout.split("\n\n")
    mine = [b for b in blocks if f"tevra://{small_bucket}/" in b]
    assert len(mine) == 1
    assert mine[0].strip("\n").splitlines() == expected_lines(s3, small_bucket, plain_fmt, True)
    assert r.stdout.endswith("\n\n")


def test_la_warns_per_truncated_bucket(tevcli, small_bucket, bucket_factory, s3):
    other = bucket_factory("tevla")
    s3.put_object(Bucket=other, Key="k1", Body=b"1")
    s3.put_object(Bucket=other, Key="k2", Body=b"2")
    r = tevcli("-r", "--limit=1", "la", config=path_style())
    assert r.rc == 0, r
    assert r.stderr.count("The list is truncated because the settings limit was reached.") >= 2


# ---- du ----------------------------------------------------------------------------------------


def du_line(size, count, uri):
    return f"{str(size):>12} {count:>7} objects {uri}"


def test_du_of_a_bucket_and_a_prefix(tevcli, s3, big_bucket):
    everything = objects(s3, big_bucket)
    r = tevcli("du", f"tevra://{big_bucket}")
    assert r.rc == 0, r
    assert r.stdout == du_line(sum(o["Size"] for o in everything), len(everything),
                               f"tevra://{big_bucket}/") + "\n"
    under = objects(s3, big_bucket, Prefix="dir1")
    r = tevcli("du", f"tevra://{big_bucket}/dir1")
    assert r.stdout == du_line(sum(o["Size"] for o in under), len(under), f"tevra://{big_bucket}/dir1") + "\n"


def test_du_prefix_counts_every_key_that_begins_with_it(tevcli, s3, bucket):
    for key in ("dir/a", "dir2/x", "other"):
        s3.put_object(Bucket=bucket, Key=key, Body=b"12345")
    r = tevcli("du", f"tevra://{bucket}/dir")
    assert r.stdout == du_line(10, 2, f"tevra://{bucket}/dir") + "\n"
    h = tevcli("-H", "du", f"tevra://{bucket}")
    assert h.stdout == f"{'15':>5} {'3':>7} objects tevra://{bucket}/\n"


def test_du_of_all_buckets_sums_them(tevcli, s3, small_bucket):
    # Other runs may share the server: this test's bucket is checked against boto3, the rest
    # only against the total printed beside them.
    r = tevcli("du", config=path_style())
    assert r.rc == 0, r
    lines = r.stdout.splitlines()
    rows = [re.fullmatch(r" *(\d+) +(\d+) objects tevra://([^/]+)/", ln) for ln in lines[:-2]]
    assert rows and all(rows), r
    names = [m.group(3) for m in rows]
    assert names == sorted(names) and small_bucket in names
    objs = objects(s3, small_bucket)
    assert du_line(sum(o["Size"] for o in objs), len(objs), f"tevra://{small_bucket}/") in lines
    assert lines[-2] == "-" * 12
    assert lines[-1] == f"{str(sum(int(m.group(1)) for m in rows)):<12} Total"


# ---- addressing and signatures ----------------------------------------------------------------


@pytest.mark.parametrize("sig", ["v4", "v2"])
@pytest.mark.parametrize("style", ["path", "virtual"])
def test_ls_and_mb_with_each_signature_and_addressing(tevcli, s3, s3_server, small_bucket, fault_proxy,
                                                      bucket_factory, sig, style):
    opts = ["--signature-v2"] if sig == "v2" else []
    cfg = path_style() if style == "path" else None
    r = tevcli(*opts, "-r", "ls", f"tevra://{small_bucket}", config=cfg, endpoint=fault_proxy.hostport)
    assert r.rc == 0, r
    assert r.stdout.splitlines() == expected_lines(s3, small_bucket, plain_fmt, True)
    listing = [q for q in fault_proxy.seen("GET") if "delimiter" in q.query or "prefix" in q.query
               or q.query == ""][-1]
    if style == "path":
        assert listing.path.startswith(f"/{small_bucket}")
    else:
        assert listing.header("host").startswith(f"{small_bucket}.{s3_server.dns_name}:")
        assert listing.path == "/"
    auth = listing.header("authorization")
    assert auth.startswith("AWS ") if sig == "v2" else auth.startswith("AWS4-HMAC-SHA256 ")
    if sig == "v4":
        assert listing.header("x-amz-content-sha256")

    name = bucket_factory(f"tevmb{sig}{style[0]}", create=False)
    r = tevcli(*opts, "mb", f"tevra://{name}", config=cfg)
    assert r.rc == 0, r
    s3.head_bucket(Bucket=name)


def test_ls_of_a_missing_bucket(tevcli):
    r = tevcli("ls", "tevra://tev-no-such-bucket-4711", config=path_style())
    assert r.rc == 64, r
    assert "ERROR: Bucket 'tev-no-such-bucket-4711' does not exist" in r.stderr
    assert re.search(r"Parameter problem: the parameters is Invalid, the error 404 \(NoSuchBucket\)", r.stderr)


def test_du_interrupted_prints_what_it_counted(tevcli, big_bucket, fault_proxy):
    # The second page is held back long enough for the interrupt to land while it is awaited.
    fault_proxy.delay(30, times=1, path=r"marker=")
    with tevcli.popen("du", f"tevra://{big_bucket}", endpoint=fault_proxy.hostport,
                      config=path_style(bucket_location="us-east-1")) as proc:
        deadline = time.monotonic() + 30
        while len(fault_proxy.seen("GET", rf"^/{big_bucket}/\?.*marker=")) < 1:
            assert time.monotonic() < deadline and proc.poll() is None, "no second page request"
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    m = re.fullmatch(rf"\s+\d+ +(\d+) objects tevra://{big_bucket}/ \[interrupted\]\n", out.decode())
    assert m, out
    assert 0 < int(m.group(1)) < BIG_COUNT


# ---- signurl -----------------------------------------------------------------------------------


@pytest.mark.parametrize("sig", ["v2", "v4"])
@pytest.mark.parametrize("style", ["path", "virtual"])
def test_signurl_address_fetches_the_object(tevcli, s3, s3_server, bucket, sig, style):
    import urllib.error
    import urllib.request

    key = "dir/a b~c.txt"
    s3.put_object(Bucket=bucket, Key=key, Body=b"signed content")
    opts = ["--signature-v4"] if sig == "v4" else []
    if style == "path":
        r = tevcli(*opts, "signurl", f"tevra://{bucket}/{key}", config=path_style())
        prefix = f"http://{s3_server.hostport}/{bucket}/dir/a%20b~c.txt?"
    else:
        r = tevcli(*opts, "signurl", f"tevra://{bucket}/{key}",
                   endpoint=f"{s3_server.dns_name}:{s3_server.port}")
        prefix = f"http://{bucket}.{s3_server.dns_name}:{s3_server.port}/dir/a%20b~c.txt?"
    assert r.rc == 0, r
    url = r.stdout.strip()
    assert url.startswith(prefix), r
    with urllib.request.urlopen(url, timeout=30) as resp:
        assert resp.read() == b"signed content"
    # The signature covers the key: another key with the same query string is refused.
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(url.replace("a%20b~c.txt", "other.txt"), timeout=30)
    assert refused.value.code == 403


@pytest.mark.parametrize("sig", ["v2", "v4"])
@pytest.mark.parametrize("form", ["offset", "epoch"])
def test_signurl_takes_the_expiry_as_its_second_word(tevcli, s3, bucket, sig, form):
    s3.put_object(Bucket=bucket, Key="k.txt", Body=b"signed by word")
    opts = ["--signature-v4"] if sig == "v4" else []
    started = int(time.time())
    word = "+3600" if form == "offset" else str(started + 3600)
    r = tevcli(*opts, "signurl", f"tevra://{bucket}/k.txt", word, config=path_style())
    assert r.rc == 0, r
    url = r.stdout.strip()
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    if sig == "v4":
        assert 3590 <= int(query["X-Amz-Expires"][0]) <= 3600, url
    else:
        assert started + 3600 <= int(query["Expires"][0]) <= int(time.time()) + 3600, url
    fetched = subprocess.run(["curl", "-sS", "--fail", url], capture_output=True, timeout=60)
    assert fetched.returncode == 0, fetched.stderr
    assert fetched.stdout == b"signed by word"
