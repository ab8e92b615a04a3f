"""Bucket and object settings, info and unfinished uploads against the local server, boto3 as the oracle.

Every setting tevcli writes is read back with boto3, and every setting boto3 writes is read and shown by
tevcli; deleting a setting leaves nothing behind.
"""

import datetime
import json
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import pytest
from botocore.exceptions import ClientError

from conftest import PROBLEM, path_style

ALL_USERS = "http://acs.amazonaws.com/groups/global/AllUsers"
# radosgw's test user: canonical id and the e-mail address the server resolves to it
OWNER_ID = "tester"
OWNER_EMAIL = "tester@example.com"

POLICY = {
    "Version": "2012-10-17",
    "Statement": [{"Sid": "pub", "Effect": "Allow", "Principal": "*", "Action": "s3:GetObject",
                   "Resource": "arn:aws:s3:::BUCKET/*"}],
}
CORS_XML = ("<CORSConfiguration><CORSRule><AllowedOrigin>http://example.com</AllowedOrigin>"
            "<AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>"
            "<AllowedHeader>*</AllowedHeader><MaxAgeSeconds>300</MaxAgeSeconds></CORSRule>"
            "</CORSConfiguration>")
CORS_RULES = [{"AllowedOrigins": ["http://example.com"], "AllowedMethods": ["GET", "PUT"],
               "AllowedHeaders": ["*"], "MaxAgeSeconds": 300}]
LIFECYCLE_XML = ("<LifecycleConfiguration><Rule><ID>expire-logs</ID><Filter><Prefix>logs/</Prefix></Filter>"
                 "<Status>Enabled</Status><Expiration><Days>30</Days></Expiration></Rule>"
                 "<Rule><ID>abort-uploads</ID><Filter><Prefix></Prefix></Filter><Status>Enabled</Status>"
                 "<AbortIncompleteMultipartUpload><DaysAfterInitiation>7</DaysAfterInitiation>"
                 "</AbortIncompleteMultipartUpload></Rule></LifecycleConfiguration>")


def error_code(call, **kw):
    with pytest.raises(ClientError) as e:
        call(**kw)
    return e.value.response["Error"]["Code"]


def grants(acl):
    """(grantee id, URI or e-mail, permission) of a boto3 ACL answer, as a sorted list."""
    out = []
    for g in acl["Grants"]:
        who = g["Grantee"]
        out.append((who.get("ID") or who.get("URI") or who.get("EmailAddress"), g["Permission"]))
    return sorted(out)


def anonymous_get(s3_server, bucket, key):
    url = f"{s3_server.endpoint}/{bucket}/{key}"
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


@pytest.fixture
def obj(s3, bucket):
    s3.put_object(Bucket=bucket, Key="dir/o.txt", Body=b"hello")
    return f"tevra://{bucket}/dir/o.txt"


# ---- ACL ---------------------------------------------------------------------------------------


def test_setacl_public_then_private_object(tevcli, s3, s3_server, bucket, obj):
    r = tevcli("setacl", "-P", obj)
    assert r.rc == 0, r
    assert r.stdout == f"{obj}: ACL set to Public  [1 of 1]\n"
    assert (ALL_USERS, "READ") in grants(s3.get_object_acl(Bucket=bucket, Key="dir/o.txt"))
    assert anonymous_get(s3_server, bucket, "dir/o.txt") == 200

    r = tevcli("setacl", "--acl-public", obj)
    assert r.stdout == f"{obj}: already Public, skipping [1 of 1]\n", r

    r = tevcli("setacl", obj)
    assert r.rc == 0, r
    assert r.stdout == f"{obj}: ACL set to Private  [1 of 1]\n"
    assert grants(s3.get_object_acl(Bucket=bucket, Key="dir/o.txt")) == [(OWNER_ID, "FULL_CONTROL")]
    assert anonymous_get(s3_server, bucket, "dir/o.txt") == 403


def test_setacl_public_read_write_and_its_conflicts(tevcli, s3, bucket, obj):
    r = tevcli("setacl", "-P", "--acl-public-read-write", obj)
    assert r.rc == 64, r
    assert r.stderr == PROBLEM + "the acl value is Error, can't set the multiple acls the sametime, please reenter\n"
    assert grants(s3.get_object_acl(Bucket=bucket, Key="dir/o.txt")) == [(OWNER_ID, "FULL_CONTROL")]

    r = tevcli("setacl", "--acl-public-read-write", obj)
    assert r.rc == 0 and r.stdout == f"{obj}: ACL set to Public-read-write  [1 of 1]\n", r
    assert grants(s3.get_object_acl(Bucket=bucket, Key="dir/o.txt")) == sorted(
        [(OWNER_ID, "FULL_CONTROL"), (ALL_USERS, "READ"), (ALL_USERS, "WRITE")])
    r = tevcli("setacl", "--acl-public-read-write", obj)
    assert r.stdout == f"{obj}: already public-read-write, skipping [1 of 1]\n", r


def test_setacl_bucket_alone_or_recursive(tevcli, s3, bucket):
    for key in ("a", "d/b", "d/c"):
        s3.put_object(Bucket=bucket, Key=key, Body=b"x")
    private = [(OWNER_ID, "FULL_CONTROL")]

    r = tevcli("setacl", "-P", f"tevra://{bucket}")
    assert r.rc == 0, r
    assert r.stdout == f"tevra://{bucket}/: ACL set to Public  \n"
    assert (ALL_USERS, "READ") in grants(s3.get_bucket_acl(Bucket=bucket))
    assert all(grants(s3.get_object_acl(Bucket=bucket, Key=k)) == private for k in ("a", "d/b"))

    r = tevcli("setacl", "-P", "-r", "--dry-run", f"tevra://{bucket}")
    assert r.rc == 0, r
    # the lines the real run prints, nothing changed
    assert r.stdout.splitlines() == [f"tevra://{bucket}/{k}: ACL set to Public  [{n} of 3]"
                                     for n, k in enumerate(("a", "d/b", "d/c"), 1)]
    assert all(grants(s3.get_object_acl(Bucket=bucket, Key=k)) == private for k in ("a", "d/b", "d/c"))

    r = tevcli("setacl", "-P", "-r", "--exclude=a", f"tevra://{bucket}")
    assert r.rc == 0, r
    assert r.stdout.splitlines() == [f"tevra://{bucket}/d/b: ACL set to Public  [1 of 2]",
                                     f"tevra://{bucket}/d/c: ACL set to Public  [2 of 2]"]
    assert grants(s3.get_object_acl(Bucket=bucket, Key="a")) == private
    for k in ("d/b", "d/c"):
        assert (ALL_USERS, "READ") in grants(s3.get_object_acl(Bucket=bucket, Key=k))

    r = tevcli("setacl", "--acl-private", "-r", f"tevra://{bucket}/d/")
    assert r.rc == 0, r
    assert all(grants(s3.get_object_acl(Bucket=bucket, Key=k)) == private for k in ("d/b", "d/c"))
    # the bucket's own list is not touched by a recursive run
    assert (ALL_USERS, "READ") in grants(s3.get_bucket_acl(Bucket=bucket))


@pytest.mark.parametrize("who", [OWNER_ID, OWNER_EMAIL], ids=["canonical-id", "email"])
@pytest.mark.parametrize("target", ["bucket", "object"])
def test_setacl_grant_and_revoke(tevcli, s3, bucket, obj, who, target):
    uri = f"tevra://{bucket}" if target == "bucket" else obj
    shown = f"tevra://{bucket}/" if target == "bucket" else obj
    label = "" if target == "bucket" else "[1 of 1]"

    def acl():
        if target == "bucket":
            return grants(s3.get_bucket_acl(Bucket=bucket))
        return grants(s3.get_object_acl(Bucket=bucket, Key="dir/o.txt"))

    r = tevcli("setacl", f"--acl-grant=read:{who}", f"--acl-grant=write_acp:{who}", uri)
    assert r.rc == 0, r
    assert r.stdout == f"{shown}: ACL updated  {label}\n"
    # the server stores an e-mail grant under the canonical id it resolves to
    assert acl() == [(OWNER_ID, "FULL_CONTROL"), (OWNER_ID, "READ"), (OWNER_ID, "WRITE_ACP")]

    r = tevcli("setacl", f"--acl-grant=read:{OWNER_ID}", uri)
    assert r.stdout == f"{shown}: ACL unchanged, skipping {label}\n", r

    r = tevcli("setacl", f"--acl-revoke=read:{OWNER_ID}", f"--acl-revoke=write_acp:{OWNER_ID}", uri)
    assert r.rc == 0, r
    assert acl() == [(OWNER_ID, "FULL_CONTROL")]


def test_setacl_group_grant_with_public_option(tevcli, s3, bucket):
    auth_users = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers"
    r = tevcli("setacl", "-P", f"--acl-grant=read_acp:{auth_users}", f"tevra://{bucket}")
    assert r.rc == 0, r
    assert grants(s3.get_bucket_acl(Bucket=bucket)) == sorted(
        [(OWNER_ID, "FULL_CONTROL"), (ALL_USERS, "READ"), (auth_users, "READ_ACP")])
    r = tevcli("setacl", "--acl-private", f"--acl-revoke=all:{auth_users}", f"tevra://{bucket}")
    assert r.rc == 0, r
    assert grants(s3.get_bucket_acl(Bucket=bucket)) == [(OWNER_ID, "FULL_CONTROL")]


@pytest.mark.parametrize("grant, error", [
    ("read", "Unknown grant form 'read': no ':'"),
    ("reed:tester", "Unknown grant form 'reed:tester': unknown permission"),
    ("read:", "Unknown grant form 'read:': no grantee"),
    # the server refuses what it cannot resolve; the list stays as it was
    ("read:nobody@example.invalid", "400 (UnresolvableGrantByEmailAddress)"),
    ("read:no-such-user", "400 (InvalidArgument)"),
])
def test_setacl_refused_grants_change_nothing(tevcli, s3, bucket, grant, error):
    r = tevcli("setacl", f"--acl-grant={grant}", f"tevra://{bucket}")
    assert r.rc == 64, r
    assert r.stdout == ""
    assert r.stderr.startswith(PROBLEM + error), r
    assert grants(s3.get_bucket_acl(Bucket=bucket)) == [(OWNER_ID, "FULL_CONTROL")]


def test_info_shows_the_grants_boto3_wrote(tevcli, s3, bucket, obj):
    owner = s3.get_bucket_acl(Bucket=bucket)["Owner"]
    s3.put_object_acl(Bucket=bucket, Key="dir/o.txt", AccessControlPolicy={
        "Owner": owner,
        "Grants": [
            {"Grantee": {"Type": "CanonicalUser", "ID": OWNER_ID}, "Permission": "FULL_CONTROL"},
            {"Grantee": {"Type": "AmazonCustomerByEmail", "EmailAddress": OWNER_EMAIL}, "Permission": "READ_ACP"},
            {"Grantee": {"Type": "Group", "URI": ALL_USERS}, "Permission": "READ"},
        ]})
    r = tevcli("info", obj)
    assert r.rc == 0, r
    acl_lines = sorted(line for line in r.stdout.splitlines() if line.startswith("   ACL:"))
    name = owner.get("DisplayName") or OWNER_ID
    assert acl_lines == sorted([f"   ACL:       {name}: FULL_CONTROL", f"   ACL:       {name}: READ_ACP",
                                "   ACL:       *anon*: READ"])
    url = [line for line in r.stdout.splitlines() if line.startswith("   URL:")]
    assert len(url) == 1 and url[0].startswith("   URL:       http://") and url[0].endswith("/dir/o.txt"), r


# ---- versioning, policy, CORS, lifecycle ----------------------------------------------------------


def test_versioning_both_ways(tevcli, s3, bucket):
    uri = f"tevra://{bucket}"
    assert "   Versioning:none\n" in tevcli("info", uri).stdout
    r = tevcli("setversioning", uri, "enable")
    assert r.rc == 0 and r.stdout == f"tevra://{bucket}/: Versioning status updated\n", r
    assert s3.get_bucket_versioning(Bucket=bucket)["Status"] == "Enabled"
    assert "   Versioning:Enabled\n" in tevcli("info", uri).stdout
    r = tevcli("setversioning", uri, "disable")
    assert r.rc == 0, r
    assert s3.get_bucket_versioning(Bucket=bucket)["Status"] == "Suspended"
    s3.put_bucket_versioning(Bucket=bucket, VersioningConfiguration={"Status": "Enabled"})
    assert "   Versioning:Enabled\n" in tevcli("info", uri).stdout


def test_policy_both_ways(tevcli, s3, s3_server, bucket, obj, workdir):
    policy = json.loads(json.dumps(POLICY).replace("BUCKET", bucket))
    path = workdir / "policy.json"
    path.write_text(json.dumps(policy, indent=2))
    uri = f"tevra://{bucket}"

    r = tevcli("setpolicy", path, uri)
    assert r.rc == 0 and r.stdout == f"tevra://{bucket}/: Policy updated\n", r
    assert json.loads(s3.get_bucket_policy(Bucket=bucket)["Policy"]) == policy
    assert anonymous_get(s3_server, bucket, "dir/o.txt") == 200

    # what boto3 writes is what info shows
    other = dict(policy, Statement=[dict(policy["Statement"][0], Sid="other")])
    s3.put_bucket_policy(Bucket=bucket, Policy=json.dumps(other))
    lines = [line for line in tevcli("info", uri).stdout.splitlines() if line.startswith("   Policy:")]
    assert len(lines) == 1
    assert json.loads(lines[0][len("   Policy:    "):]) == other

    r = tevcli("delpolicy", "--dry-run", uri)
    assert r.rc == 0 and r.stdout == "", r
    assert json.loads(s3.get_bucket_policy(Bucket=bucket)["Policy"]) == other

    r = tevcli("delpolicy", uri)
    assert r.rc == 0 and r.stdout == f"tevra://{bucket}/: Policy deleted\n", r
    assert error_code(s3.get_bucket_policy, Bucket=bucket) == "NoSuchBucketPolicy"
    assert "   Policy:    none\n" in tevcli("info", uri).stdout


def test_cors_both_ways(tevcli, s3, bucket, workdir):
    path = workdir / "cors.xml"
    path.write_text(CORS_XML)
    uri = f"tevra://{bucket}"
    r = tevcli("setcors", path, uri)
    assert r.rc == 0 and r.stdout == f"tevra://{bucket}/: CORS updated\n", r
    assert s3.get_bucket_cors(Bucket=bucket)["CORSRules"] == CORS_RULES

    s3.put_bucket_cors(Bucket=bucket, CORSConfiguration={"CORSRules": [
        {"AllowedOrigins": ["https://boto.example"], "AllowedMethods": ["HEAD"]}]})
    lines = [line for line in tevcli("info", uri).stdout.splitlines() if line.startswith("   CORS:")]
    assert len(lines) == 1 and "<AllowedOrigin>https://boto.example</AllowedOrigin>" in lines[0], lines

    r = tevcli("delcors", uri)
    assert r.rc == 0 and r.stdout == f"tevra://{bucket}/: CORS deleted\n", r
    assert error_code(s3.get_bucket_cors, Bucket=bucket) == "NoSuchCORSConfiguration"
    assert "   CORS:      none\n" in tevcli("info", uri).stdout


def test_lifecycle_both_ways(tevcli, s3, bucket, workdir):
    path = workdir / "lifecycle.xml"
    path.write_text(LIFECYCLE_XML)
    uri = f"tevra://{bucket}"
    r = tevcli("setlifecycle", path, uri)
    assert r.rc == 0 and r.stdout == f"tevra://{bucket}/: Lifecycle Policy updated\n", r
    rules = {rule["ID"]: rule for rule in s3.get_bucket_lifecycle_configuration(Bucket=bucket)["Rules"]}
    assert rules["expire-logs"]["Expiration"] == {"Days": 30}
    assert rules["expire-logs"]["Filter"] == {"Prefix": "logs/"}
    assert rules["abort-uploads"]["AbortIncompleteMultipartUpload"] == {"DaysAfterInitiation": 7}
    assert all(rule["Status"] == "Enabled" for rule in rules.values())

    s3.put_bucket_lifecycle_configuration(Bucket=bucket, LifecycleConfiguration={"Rules": [
        {"ID": "from-boto", "Filter": {"Prefix": "tmp/"}, "Status": "Enabled", "Expiration": {"Days": 2}}]})
    r = tevcli("getlifecycle", uri)
    assert r.rc == 0, r
    lines = r.stdout.splitlines()
    assert lines[0].startswith("<?xml")
    assert "\t\t<ID>from-boto</ID>" in lines and "\t\t\t<Days>2</Days>" in lines, r

    r = tevcli("dellifecycle", uri)
    assert r.rc == 0 and r.stdout == f"tevra://{bucket}/: Lifecycle Policy deleted\n", r
    assert error_code(s3.get_bucket_lifecycle_configuration, Bucket=bucket) == "NoSuchLifecycleConfiguration"


# ---- tags -------------------------------------------------------------------------------------------


def test_bucket_tags_both_ways(tevcli, s3, bucket):
    uri = f"tevra://{bucket}"
    r = tevcli("settagging", uri, "a=1&b&c=x=y&d=<x>")
    assert r.rc == 0 and r.stdout == f"tevra://{bucket}/: Tagging updated\n", r
    assert sorted((t["Key"], t["Value"]) for t in s3.get_bucket_tagging(Bucket=bucket)["TagSet"]) == [
        ("a", "1"), ("b", ""), ("c", "x=y"), ("d", "<x>")]

    s3.put_bucket_tagging(Bucket=bucket, Tagging={"TagSet": [{"Key": "team", "Value": "blue"}]})
    r = tevcli("gettagging", uri)
    assert r.rc == 0 and r.stdout == f"tevra://{bucket}/ (bucket):\n\tteam:\tblue\n", r

    r = tevcli("deltagging", uri)
    assert r.rc == 0 and r.stdout == f"tevra://{bucket}/: Tagging deleted\n", r
    assert error_code(s3.get_bucket_tagging, Bucket=bucket) == "NoSuchTagSet"


def test_object_tags_both_ways(tevcli, s3, bucket, obj):
    r = tevcli("settagging", obj, "k=v&empty=")
    assert r.rc == 0 and r.stdout == f"{obj}: Tagging updated\n", r
    assert sorted((t["Key"], t["Value"]) for t in
                  s3.get_object_tagging(Bucket=bucket, Key="dir/o.txt")["TagSet"]) == [("empty", ""), ("k", "v")]

    s3.put_object_tagging(Bucket=bucket, Key="dir/o.txt", Tagging={"TagSet": [{"Key": "x", "Value": "1"}]})
    r = tevcli("gettagging", obj)
    assert r.rc == 0 and r.stdout == f"{obj} (object):\n\tx:\t1\n", r

    r = tevcli("deltagging", obj)
    assert r.rc == 0 and r.stdout == f"{obj}: Tagging deleted\n", r
    assert s3.get_object_tagging(Bucket=bucket, Key="dir/o.txt")["TagSet"] == []


# ---- refused arguments ---------------------------------------------------------------------------


@pytest.mark.parametrize("args, error", [
    (["setpolicy", "{missing}", "{uri}"], "Unable to read '{missing}': No such file or directory"),
    (["setpolicy", "{bad_json}", "{uri}"], "'{bad_json}' is not a valid JSON document"),
    (["setcors", "{bad_xml}", "{uri}"], "'{bad_xml}' is not a well-formed XML document"),
    (["setlifecycle", "{bad_xml}", "{uri}"], "'{bad_xml}' is not a well-formed XML document"),
    (["settagging", "{uri}", "a=1&=2"], "Tag key should not be empty"),
    (["setversioning", "{uri}", "Enable"], "Must be 'enable' or 'disable'. Got: Enable"),
    (["setversioning", "{uri}/k", "enable"], "Only bucket name is required for [setversioning] command"),
    (["abortmp", "{uri}", "some-id"], "Expecting Tevra URI with a filename: {uri}"),
])
def test_refused_arguments_change_nothing(tevcli, s3, bucket, workdir, args, error):
    names = {"uri": f"tevra://{bucket}", "missing": str(workdir / "missing.json"),
             "bad_json": str(workdir / "bad.json"), "bad_xml": str(workdir / "bad.xml")}
    (workdir / "bad.json").write_text('{"Version": "2012-10-17", "Statement": [}')
    (workdir / "bad.xml").write_text("<CORSConfiguration><CORSRule></CORSConfiguration>")
    r = tevcli(*[a.format(**names) for a in args])
    assert r.rc == 64, r
    assert r.stdout == ""
    assert r.stderr == PROBLEM + error.format(**names) + "\n" or \
        r.stderr.startswith(PROBLEM + error.format(**names) + ":"), r
    assert error_code(s3.get_bucket_policy, Bucket=bucket) == "NoSuchBucketPolicy"
    assert error_code(s3.get_bucket_cors, Bucket=bucket) == "NoSuchCORSConfiguration"
    assert error_code(s3.get_bucket_lifecycle_configuration, Bucket=bucket) == "NoSuchLifecycleConfiguration"
    assert error_code(s3.get_bucket_tagging, Bucket=bucket) == "NoSuchTagSet"
    assert "Status" not in s3.get_bucket_versioning(Bucket=bucket)


# ---- unfinished uploads --------------------------------------------------------------------------


def test_multipart_listmp_abortmp(tevcli, s3, bucket):
    key = "big/file.bin"
    upload = s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
    s3.upload_part(Bucket=bucket, Key=key, UploadId=upload, PartNumber=1, Body=b"x" * (5 * 1024 * 1024))
    s3.upload_part(Bucket=bucket, Key=key, UploadId=upload, PartNumber=2, Body=b"y" * 100)
    listed = s3.list_multipart_uploads(Bucket=bucket)["Uploads"][0]

    r = tevcli("multipart", f"tevra://{bucket}")
    assert r.rc == 0, r
    lines = r.stdout.splitlines()
    assert lines[:2] == [f"tevra://{bucket}/", "Initiated\tPath\tId"]
    assert len(lines) == 3
    initiated, path, upload_id = lines[2].split("\t")
    assert (path, upload_id) == (f"tevra://{bucket}/{key}", upload)
    shown = datetime.datetime.fromisoformat(initiated.replace("Z", "+00:00"))
    assert abs((shown - listed["Initiated"]).total_seconds()) < 1

    r = tevcli("listmp", f"tevra://{bucket}/{key}", upload)
    assert r.rc == 0, r
    lines = r.stdout.splitlines()
    assert lines[0] == "LastModified\t\t\tPartNumber\tETag\tSize"
    parts = s3.list_parts(Bucket=bucket, Key=key, UploadId=upload)["Parts"]
    assert [tuple(line.split("\t")[1:]) for line in lines[1:]] == [
        (str(p["PartNumber"]), p["ETag"], str(p["Size"])) for p in parts]

    r = tevcli("abortmp", f"tevra://{bucket}/{key}", upload)
    assert r.rc == 0 and r.stdout == f"tevra://{bucket}/{key}\n", r
    assert "Uploads" not in s3.list_multipart_uploads(Bucket=bucket)
    r = tevcli("multipart", f"tevra://{bucket}")
    assert r.stdout == f"tevra://{bucket}/\nInitiated\tPath\tId\n", r


def test_multipart_lists_more_than_one_page(tevcli, s3, bucket):
    # The service pages uploads by 1000; continuing needs the query names it reads.
    keys = [f"k{i:04d}" for i in range(1003)]
    with ThreadPoolExecutor(16) as pool:
        ids = dict(zip(keys, pool.map(
            lambda k: s3.create_multipart_upload(Bucket=bucket, Key=k)["UploadId"], keys)))
    r = tevcli("multipart", f"tevra://{bucket}", timeout=120)
    assert r.rc == 0, r
    rows = [line.split("\t") for line in r.stdout.splitlines()[2:]]
    assert sorted((p, i) for _, p, i in rows) == sorted((f"tevra://{bucket}/{k}", ids[k]) for k in keys)


# ---- info -------------------------------------------------------------------------------------------


def test_info_of_an_object(tevcli, s3, bucket):
    attrs_md5 = "0123456789abcdef0123456789abcdef"
    s3.put_object(Bucket=bucket, Key="doc.html", Body=b"<p>hi</p>", ContentType="text/html",
                  Metadata={"tevcli-attrs": f"md5:{attrs_md5}/mode:33188", "color": "blue"})
    head = s3.head_object(Bucket=bucket, Key="doc.html")
    shown_time = (head["LastModified"].astimezone(datetime.timezone.utc)
                  + datetime.timedelta(hours=8)).strftime("%Y-%m-%d %H:%M:%S UTC+8")
    uri = f"tevra://{bucket}/doc.html"
    r = tevcli("info", uri)
    assert r.rc == 0, r
    assert r.stdout.splitlines() == [
        f"{uri} (object):",
        "   File size: 9",
        f"   Last mod:  {shown_time}",
        "   MIME type: text/html",
        "   Storage:   STANDARD",
        f"   MD5 sum:   {attrs_md5}",
        "   SSE:       none",
        "   Policy:    none",
        "   CORS:      none",
        "   ACL:       Test User: FULL_CONTROL",
        "   x-amz-meta-color: blue",
        f"   x-amz-meta-tevcli-attrs: md5:{attrs_md5}/mode:33188",
    ]

    # without the attribute record the ETag is the MD5
    s3.put_object(Bucket=bucket, Key="plain", Body=b"hello")
    r = tevcli("info", f"tevra://{bucket}/plain")
    assert "   MD5 sum:   5d41402abc4b2a76b9719d911017c592\n" in r.stdout, r


def test_info_of_a_bucket(tevcli, s3, bucket):
    uri = f"tevra://{bucket}"
    r = tevcli("info", uri)
    assert r.rc == 0, r
    assert r.stdout.splitlines() == [f"tevra://{bucket}/ (bucket):", "   Versioning:none", "   Policy:    none",
                                     "   CORS:      none", "   ACL:       Test User: FULL_CONTROL"]
    s3.put_bucket_acl(Bucket=bucket, ACL="public-read")
    r = tevcli("info", uri)
    lines = r.stdout.splitlines()
    assert "   ACL:       *anon*: READ" in lines, r
    assert lines[-1].startswith("   URL:       http://") and bucket in lines[-1], r


def test_info_of_a_missing_object_and_bucket(tevcli, bucket):
    r = tevcli("info", f"tevra://{bucket}/nope")
    assert r.rc == 64, r
    assert "404 (NoSuchKey)" in r.stderr
    r = tevcli("info", f"tevra://{bucket}-missing", config=path_style())
    assert r.rc == 64, r
    assert "NoSuchBucket" in r.stderr, r
