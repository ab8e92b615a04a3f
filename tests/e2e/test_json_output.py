"""--json: the listing commands print one JSON object per line, checked against boto3's facts."""

import datetime
import hashlib
import json

import pytest

from conftest import path_style
from hostile_server import HostileServer, answer

# names that need escaping in JSON, or are not ASCII
TRICKY_KEYS = [
    "plain.txt",
    "with space.txt",
    "unicodé/ключ €😀.txt",
    'quote"and\\back',
    "tab\tand\nnewline",
    "a&b<c>.txt",
    "dir/inner.txt",
    "folder/",
]


def jsonl(result) -> list:
    """Every stdout line parsed; the output is ASCII whatever the names hold."""
    assert result.rc == 0, result
    result.stdout_bytes.decode("ascii")
    return [json.loads(line) for line in result.stdout_bytes.split(b"\n")[:-1]]


def iso(text: str) -> datetime.datetime:
    assert text.endswith("Z") and len(text) == len("2026-12-16T09:24:44.000Z"), text
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)


def same_time(text: str, expected: datetime.datetime) -> bool:
    return abs((iso(text) - expected).total_seconds()) < 1


@pytest.fixture
def tricky_bucket(s3, bucket):
    for n, key in enumerate(TRICKY_KEYS):
        s3.put_object(Bucket=bucket, Key=key, Body=b"x" * (n * 100))
    return bucket


def test_ls_json_of_buckets(tevcli, s3, bucket_factory):
    names = {bucket_factory("tevjb"), bucket_factory("tevja")}
    # A locale without UTF-8 changes nothing: the lines are ASCII.
    rows = jsonl(tevcli("--json", "ls", env={"LC_ALL": "C"}))
    created = {b["Name"]: b["CreationDate"] for b in s3.list_buckets()["Buckets"]}
    mine = [r for r in rows if r["bucket"] in names]
    assert len(mine) == 2
    for r in mine:
        assert r["type"] == "bucket" and r["uri"] == f"tevra://{r['bucket']}/"
        assert same_time(r["created"], created[r["bucket"]]), r
    assert [r["bucket"] for r in rows] == sorted(r["bucket"] for r in rows)


@pytest.mark.parametrize("options", [[], ["-r"], ["-l"], ["-r", "--list-md5"]])
def test_ls_json_of_a_bucket_matches_boto3(tevcli, s3, tricky_bucket, options):
    recursive = "-r" in options
    rows = jsonl(tevcli("--json", *options, "ls", f"tevra://{tricky_bucket}", env={"LC_ALL": "C"}))
    resp = s3.list_objects(Bucket=tricky_bucket, **({} if recursive else {"Delimiter": "/"}))
    prefixes = [p["Prefix"] for p in resp.get("CommonPrefixes", [])]
    listed = resp.get("Contents", [])
    assert prefixes or recursive
    # directory lines first, then the objects in listing order
    assert [r["type"] for r in rows] == ["prefix"] * len(prefixes) + ["object"] * len(listed)
    for r, p in zip(rows, prefixes):
        assert r == {"type": "prefix", "bucket": tricky_bucket, "prefix": p, "uri": f"tevra://{tricky_bucket}/{p}"}
    for r, o in zip(rows[len(prefixes):], listed):
        assert r["key"] == o["Key"] and r["uri"] == f"tevra://{tricky_bucket}/{o['Key']}", r
        assert r["bucket"] == tricky_bucket
        assert r["size"] == o["Size"] and isinstance(r["size"], int)
        assert r["etag"] == o["ETag"].strip('"')
        assert r["storage_class"] == o["StorageClass"]
        assert same_time(r["last_modified"], o["LastModified"]), r
        if "--list-md5" in options:
            assert r["md5"] == hashlib.md5(b"x" * o["Size"]).hexdigest()
        else:
            assert "md5" not in r
    assert {r["key"] for r in rows if r["type"] == "object"} == {o["Key"] for o in listed}
    if recursive:
        assert {r["key"] for r in rows} == set(TRICKY_KEYS)


def test_ls_json_md5_of_multipart_objects(tevcli, s3, bucket):
    stored = "0123456789abcdef0123456789abcdef"
    for key, metadata in (("with-attrs", {"tevcli-attrs": f"md5:{stored}/mode:33188"}), ("without", {})):
        up = s3.create_multipart_upload(Bucket=bucket, Key=key, Metadata=metadata)
        part = s3.upload_part(Bucket=bucket, Key=key, PartNumber=1, UploadId=up["UploadId"], Body=b"m" * 10)
        s3.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=up["UploadId"],
                                     MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": part["ETag"]}]})
    rows = {r["key"]: r for r in jsonl(tevcli("--json", "--list-md5", "ls", f"tevra://{bucket}"))}
    assert rows["with-attrs"]["md5"] == stored
    # a multipart ETag is no MD5: none is given rather than the ETag
    assert rows["without"]["md5"] is None
    assert rows["without"]["etag"] == s3.head_object(Bucket=bucket, Key="without")["ETag"].strip('"')
    assert "-" in rows["without"]["etag"]


def test_la_json_lists_each_bucket_without_blank_lines(tevcli, s3, tricky_bucket):
    r = tevcli("--json", "-r", "la", config=path_style())
    rows = jsonl(r)
    assert b"\n\n" not in r.stdout_bytes
    mine = [row for row in rows if row["bucket"] == tricky_bucket]
    assert sorted(row["key"] for row in mine) == sorted(TRICKY_KEYS)
    assert all(row["type"] == "object" for row in mine)


def test_du_json_of_a_bucket_a_prefix_and_all(tevcli, s3, tricky_bucket):
    everything = s3.list_objects(Bucket=tricky_bucket)["Contents"]
    rows = jsonl(tevcli("--json", "du", f"tevra://{tricky_bucket}"))
    assert rows == [{"type": "usage", "bucket": tricky_bucket, "prefix": "", "uri": f"tevra://{tricky_bucket}/",
                     "size": sum(o["Size"] for o in everything), "objects": len(everything),
                     "interrupted": False}]
    under = [o for o in everything if o["Key"].startswith("unicodé")]
    rows = jsonl(tevcli("--json", "du", f"tevra://{tricky_bucket}/unicodé"))
    assert (rows[0]["prefix"], rows[0]["size"], rows[0]["objects"]) == (
        "unicodé", sum(o["Size"] for o in under), len(under))
    # other runs may share the server: the total is checked against the lines beside it
    rows = jsonl(tevcli("--json", "du", config=path_style()))
    assert rows[-1]["type"] == "total"
    assert rows[-1]["size"] == sum(r["size"] for r in rows[:-1])
    assert rows[-1]["objects"] == sum(r["objects"] for r in rows[:-1])
    assert any(r["bucket"] == tricky_bucket and r["size"] == sum(o["Size"] for o in everything) for r in rows)


def test_info_json_of_an_object_and_a_bucket(tevcli, s3, bucket):
    key = "unicodé \"doc\".html"
    attrs_md5 = "0123456789abcdef0123456789abcdef"
    s3.put_object(Bucket=bucket, Key=key, Body=b"<p>hi</p>", ContentType="text/html",
                  Metadata={"tevcli-attrs": f"md5:{attrs_md5}/mode:33188", "color": "blue"})
    head = s3.head_object(Bucket=bucket, Key=key)
    [obj] = jsonl(tevcli("--json", "info", f"tevra://{bucket}/{key}"))
    assert same_time(obj.pop("last_modified"), head["LastModified"])
    owner = s3.get_object_acl(Bucket=bucket, Key=key)["Owner"]
    assert obj == {
        "type": "object", "bucket": bucket, "key": key, "uri": f"tevra://{bucket}/{key}", "size": 9,
        "etag": head["ETag"].strip('"'),
        "mime_type": "text/html", "storage_class": "STANDARD", "md5": attrs_md5, "sse": None,
        "policy": None, "cors": None,
        "acl": [{"grantee": owner.get("DisplayName") or owner["ID"], "permission": "FULL_CONTROL"}],
        # user metadata named as boto3 names it
        "metadata": head["Metadata"],
        "url": None,
    }
    assert head["Metadata"] == {"color": "blue", "tevcli-attrs": f"md5:{attrs_md5}/mode:33188"}

    s3.put_bucket_acl(Bucket=bucket, ACL="public-read")
    [b] = jsonl(tevcli("--json", "info", f"tevra://{bucket}"))
    assert (b["type"], b["bucket"], b["uri"], b["versioning"], b["policy"], b["cors"]) == (
        "bucket", bucket, f"tevra://{bucket}/", None, None, None)
    assert {"grantee": "*anon*", "permission": "READ"} in b["acl"]
    assert b["url"].startswith("http://") and bucket in b["url"]


def test_multipart_and_listmp_json_match_boto3(tevcli, s3, bucket):
    keys = ["plain", "with space/ключ \"€\""]
    ids = {k: s3.create_multipart_upload(Bucket=bucket, Key=k)["UploadId"] for k in keys}
    bodies = [b"a" * (5 * 1024 * 1024), b"b" * 1000]
    for n, body in enumerate(bodies, 1):
        s3.upload_part(Bucket=bucket, Key=keys[1], PartNumber=n, UploadId=ids[keys[1]], Body=body)
    try:
        rows = jsonl(tevcli("--json", "multipart", f"tevra://{bucket}"))
        uploads = s3.list_multipart_uploads(Bucket=bucket)["Uploads"]
        assert len(rows) == len(uploads) == 2
        for r, u in zip(rows, uploads):
            assert (r["type"], r["bucket"], r["key"], r["upload_id"], r["uri"]) == (
                "upload", bucket, u["Key"], u["UploadId"], f"tevra://{bucket}/{u['Key']}")
            assert same_time(r["initiated"], u["Initiated"]), r
        assert {r["key"]: r["upload_id"] for r in rows} == ids

        uri = f"tevra://{bucket}/{keys[1]}"
        rows = jsonl(tevcli("--json", "listmp", uri, ids[keys[1]]))
        parts = s3.list_parts(Bucket=bucket, Key=keys[1], UploadId=ids[keys[1]])["Parts"]
        assert len(rows) == len(parts) == 2
        for r, p, body in zip(rows, parts, bodies):
            assert same_time(r.pop("last_modified"), p["LastModified"])
            assert r == {"type": "part", "bucket": bucket, "key": keys[1], "uri": uri, "upload_id": ids[keys[1]],
                         "part_number": p["PartNumber"], "etag": hashlib.md5(body).hexdigest(),
                         "size": len(body)}
            assert p["ETag"].strip('"') == r["etag"]
    finally:
        for k, upload_id in ids.items():
            s3.abort_multipart_upload(Bucket=bucket, Key=k, UploadId=upload_id)


def test_a_transfer_with_json_is_one_result_object(tevcli, s3, bucket, workdir):
    src = workdir / "f.txt"
    src.write_bytes(b"hello")
    r = tevcli("--json", "put", str(src), f"tevra://{bucket}/b.txt")
    assert r.rc == 0, r
    assert r.stdout.count("\n") == 1, r
    got = json.loads(r.stdout)
    assert {k: got[k] for k in ("type", "action", "source", "destination", "size", "md5", "ok")} == {
        "type": "result", "action": "upload", "source": str(src), "destination": f"tevra://{bucket}/b.txt",
        "size": 5, "md5": hashlib.md5(b"hello").hexdigest(), "ok": True}
    assert s3.get_object(Bucket=bucket, Key="b.txt")["Body"].read() == b"hello"


def test_names_that_are_not_utf8_read_back_byte_for_byte(tevcli):
    # A real server keeps keys UTF-8; this one sends raw bytes, a control character and a CR.
    raw_keys = [b"latin1 caf\xe9", b"cut \xe2\x82 short", b"ctl\x01 and cr\r"]
    xml_keys = [b"latin1 caf\xe9", b"cut \xe2\x82 short", b"ctl&#1; and cr&#13;"]

    def handler(req):
        if "location" in req.query:
            return answer(200, b"<LocationConstraint/>")
        items = b"".join(b"<Contents><Key>" + k + b"</Key><Size>5</Size><ETag>\"e\"</ETag>"
                         b"<LastModified>2024-01-01T00:00:00.5Z</LastModified></Contents>" for k in xml_keys)
        return answer(200, b"<ListBucketResult><IsTruncated>false</IsTruncated>" + items + b"</ListBucketResult>")

    with HostileServer(handler) as srv:
        r = tevcli("--json", "-r", "ls", "tevra://b", endpoint=srv.hostport, config=path_style())
        methods = {q.method for q in srv.requests}
    rows = jsonl(r)
    assert methods == {"GET"}
    assert [row["key"].encode("utf-8", "surrogateescape") for row in rows] == raw_keys
    assert b"\\udce9" in r.stdout_bytes and b"\\u0001" in r.stdout_bytes and b"\\r" in r.stdout_bytes
    assert [row["last_modified"] for row in rows] == ["2024-01-01T00:00:00.500Z"] * 3


def test_fields_a_server_leaves_out_are_null(tevcli):
    def handler(req):
        if "location" in req.query:
            return answer(200, b"<LocationConstraint/>")
        if "uploadId" in req.query:
            return answer(200, b"<ListPartsResult><IsTruncated>false</IsTruncated><Part><PartNumber>1</PartNumber>"
                               b"<LastModified>2024-01-01T00:00:00Z</LastModified><ETag></ETag><Size>5</Size>"
                               b"</Part></ListPartsResult>")
        return answer(200, b"<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>k</Key>"
                           b"<Size>5</Size><LastModified>2024-01-01T00:00:00Z</LastModified></Contents>"
                           b"</ListBucketResult>")

    with HostileServer(handler) as srv:
        [obj] = jsonl(tevcli("--json", "ls", "tevra://b", endpoint=srv.hostport, config=path_style()))
        [part] = jsonl(tevcli("--json", "listmp", "tevra://b/k", "ID", endpoint=srv.hostport, config=path_style()))
    assert (obj["key"], obj["size"], obj["etag"], obj["storage_class"]) == ("k", 5, None, None)
    assert (part["part_number"], part["size"], part["etag"]) == (1, 5, None)
