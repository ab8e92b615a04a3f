"""Objects another tool uploaded in parts (ETag "<hex>-N", no MD5 in the attribute header) compared and
verified by content, against the real server with boto3, the AWS CLI and rclone (each when it runs here)
as the uploaders and boto3 as the oracle; a corrupted download comes from the raw-socket fake store.
"""

import hashlib
import os
import re
import shutil
import subprocess

import pytest

from conftest import path_style
from fake_store import BUCKET, FakeStore, listing_page
from test_put_get import read_tree, write_tree

PATH_STYLE = path_style(bucket_location="us-east-1")
NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}
MiB = 1 << 20
PARTS_LINE = "doing file I/O to read the part ETags of"
TRANSFER = re.compile(r"^(upload|download|remote copy|delete): '([^']*)'", re.M)
AWS = next((p for p in ("/usr/bin/aws", "/root/.pyenv/shims/aws") if os.access(p, os.X_OK)), "aws")
RCLONE = "/usr/bin/rclone"

# name: (size, part size of the uploader); a size that is no multiple of the part size, so the last part
# is short.
FILES = {"by5.bin": (12 * MiB + 123, 5 * MiB), "by8.bin": (17 * MiB + 45, 8 * MiB)}


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def content(size: int, seed: int) -> bytes:
    block = hashlib.sha256(str(seed).encode()).digest() * 2048  # 64 KiB
    return (block * (size // len(block) + 1))[:size]


def upload_in_parts(s3, bucket: str, path, key: str, part: int) -> None:
    from boto3.s3.transfer import TransferConfig

    s3.upload_file(str(path), bucket, key, Config=TransferConfig(multipart_threshold=part, multipart_chunksize=part))


def aws_cli_upload(server, bucket: str, path, key: str) -> bool:
    """The AWS CLI's own upload (parts of 8 MiB); False when it does not run here."""
    if not shutil.which(AWS):
        return False
    env = dict(os.environ, AWS_ACCESS_KEY_ID=server.access_key, AWS_SECRET_ACCESS_KEY=server.secret_key,
               AWS_DEFAULT_REGION="us-east-1", AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/dev/null",
               AWS_SHARED_CREDENTIALS_FILE="/dev/null")
    try:
        r = subprocess.run([AWS, "--endpoint-url", server.endpoint, "s3", "cp", str(path), f"s3://{bucket}/{key}"],
                           capture_output=True, env=env, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


def rclone_upload(server, bucket: str, path, key: str) -> bool:
    """rclone's own upload in parts of 5 MiB (its chunk size; the cut-off lowered from 200 MiB so a small
    file goes in parts too); False when it does not run here."""
    if not os.access(RCLONE, os.X_OK):
        return False
    env = {k: v for k, v in os.environ.items() if not k.startswith("RCLONE_") and k != "AWS_CA_BUNDLE"}
    env.update(RCLONE_CONFIG="/dev/null", RCLONE_CONFIG_T_TYPE="s3", RCLONE_CONFIG_T_PROVIDER="Ceph",
               RCLONE_CONFIG_T_ENV_AUTH="false", RCLONE_CONFIG_T_ACCESS_KEY_ID=server.access_key,
               RCLONE_CONFIG_T_SECRET_ACCESS_KEY=server.secret_key, RCLONE_CONFIG_T_ENDPOINT=server.endpoint,
               RCLONE_CONFIG_T_FORCE_PATH_STYLE="true", RCLONE_CONFIG_T_REGION="us-east-1")
    try:
        r = subprocess.run([RCLONE, "copyto", "--s3-upload-cutoff", "5M", "--s3-chunk-size", "5M", str(path),
                            f"t:{bucket}/{key}"], capture_output=True, env=env, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


@pytest.fixture
def uploaded(s3, tevcli, bucket, workdir):
    """A local tree and the same files uploaded in parts by other tools; returns (tree dir, contents)."""
    src = workdir / "tree"
    files = {name: content(size, seed) for seed, (name, (size, _)) in enumerate(FILES.items())}
    write_tree(src, files)
    for name, (_, part) in FILES.items():
        upload_in_parts(s3, bucket, src / name, name, part)
    if os.environ.get("TEVCLI_SKIP_AWS_CLI") != "1":
        files["aws.bin"] = content(9 * MiB + 7, 99)
        write_tree(src, {"aws.bin": files["aws.bin"]})
        if not aws_cli_upload(tevcli.server, bucket, src / "aws.bin", "aws.bin"):
            (src / "aws.bin").unlink()
            del files["aws.bin"]
    files["rclone.bin"] = content(11 * MiB + 3, 98)
    write_tree(src, {"rclone.bin": files["rclone.bin"]})
    if not rclone_upload(tevcli.server, bucket, src / "rclone.bin", "rclone.bin"):
        (src / "rclone.bin").unlink()
        del files["rclone.bin"]
    for name in files:
        head = s3.head_object(Bucket=bucket, Key=name)
        assert re.fullmatch(r'"[0-9a-f]{32}-[0-9]+"', head["ETag"]), (name, head["ETag"])
        assert "tevcli-attrs" not in head.get("Metadata", {})
    return src, files


def change_in_place(path, seed: int) -> None:
    """One byte changed without a change of size, with a modification time of its own."""
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(bytes(data))
    st = path.stat()
    os.utime(path, (st.st_atime, st.st_mtime + 100 + seed))


def transfers(stdout: str, verb: str) -> list:
    return sorted(p.rsplit("/", 1)[1] for v, p in TRANSFER.findall(stdout) if v == verb)


def bucket_md5s(s3, bucket: str) -> dict:
    return {o["Key"]: md5(s3.get_object(Bucket=bucket, Key=o["Key"])["Body"].read())
            for o in s3.list_objects_v2(Bucket=bucket).get("Contents", [])}


def test_sync_up_transfers_only_what_changed_and_caches_the_part_etags(tevcli, s3, bucket, workdir, uploaded):
    src, files = uploaded
    cfg = {"cache_file": workdir / "md5.cache"}
    r = tevcli("-d", "sync", f"{src}/", f"tevra://{bucket}/", config=cfg)
    assert r.rc == 0, r
    assert not TRANSFER.findall(r.stdout), r
    assert r.stderr.count(PARTS_LINE) == len(files), r
    assert "disabled md5 check" not in r.stderr

    # the part ETags come from the cache: no file is read again
    r = tevcli("-d", "sync", f"{src}/", f"tevra://{bucket}/", config=cfg)
    assert r.rc == 0, r
    assert not TRANSFER.findall(r.stdout), r
    assert r.stderr.count(PARTS_LINE) == 0 and "doing file I/O" not in r.stderr, r

    for seed, name in enumerate(files):
        change_in_place(src / name, seed)
    r = tevcli("sync", f"{src}/", f"tevra://{bucket}/", config=cfg)
    assert r.rc == 0, r
    assert transfers(r.stdout, "upload") == sorted(files), r
    assert bucket_md5s(s3, bucket) == {k: md5(v) for k, v in read_tree(src).items()}


def test_sync_down_transfers_only_what_changed_and_verifies_it(tevcli, s3, bucket, workdir, uploaded):
    src, files = uploaded
    dst = workdir / "down"
    shutil.copytree(src, dst)
    cfg = {"cache_file": workdir / "md5.cache"}
    r = tevcli("sync", "-r", f"tevra://{bucket}/", f"{dst}/", config=cfg)
    assert r.rc == 0, r
    assert not TRANSFER.findall(r.stdout), r

    for seed, name in enumerate(files):
        change_in_place(dst / name, seed)
    r = tevcli("sync", "-r", "--delete-after-fetch", f"tevra://{bucket}/", f"{dst}/", config=cfg)
    assert r.rc == 0, r
    assert transfers(r.stdout, "download") == sorted(files), r
    assert "MD5 signatures do not match" not in r.stderr and "not be verified" not in r.stderr, r
    assert read_tree(dst) == files
    # verified, so removed after the fetch
    assert bucket_md5s(s3, bucket) == {}


def test_get_of_a_part_upload_is_verified_before_the_delete_after_fetch(tevcli, s3, bucket, workdir, uploaded):
    _, files = uploaded
    r = tevcli("get", "--delete-after-fetch", f"tevra://{bucket}/by8.bin", str(workdir / "got.bin"))
    assert r.rc == 0, r
    assert (workdir / "got.bin").read_bytes() == files["by8.bin"]
    assert f"File 'tevra://{bucket}/by8.bin' removed after fetch" in r.stdout, r
    assert "by8.bin" not in bucket_md5s(s3, bucket)


def part_etag(data: bytes, part: int) -> str:
    digests = b"".join(hashlib.md5(data[i:i + part]).digest() for i in range(0, len(data), part))
    return f"{hashlib.md5(digests).hexdigest()}-{(len(data) + part - 1) // part}"


class PartStore(FakeStore):
    """Objects listed and served with the ETag of their true content uploaded in parts of 5 MiB, and
    bodies served as `served` holds them (a corrupted copy of the same size)."""

    def __init__(self, objects: dict, served: dict):
        super().__init__(objects)
        self.served = served
        self.etags = {k: part_etag(v, 5 * MiB) for k, v in objects.items()}
        self.pages = self.part_listing

    def part_listing(self, query: dict) -> bytes:
        page = listing_page(sorted(self.objects.items()), False).decode()
        for key, body in self.objects.items():
            page = page.replace(f"&quot;{md5(body)}&quot;", f"&quot;{self.etags[key]}&quot;")
        return page.encode()

    def handle(self, req):
        key = self.key_of(req)
        if req.method == "GET" and key in self.served:
            real = self.objects[key]
            self.objects[key] = self.served[key]
            try:
                return super().handle(req)
            finally:
                self.objects[key] = real
        return super().handle(req)

    def object_headers(self, body: bytes) -> dict:
        headers = super().object_headers(body)
        for key, real in self.objects.items():
            if real == body or self.served.get(key) == body:
                headers["ETag"] = f'"{self.etags[key]}"'
        return headers


def test_corrupted_download_of_a_part_upload_is_an_error_and_nothing_is_deleted(tevcli, workdir):
    good = content(11 * MiB + 5, 7)
    bad = bytearray(good)
    bad[6 * MiB] ^= 0x01
    store = PartStore({"big.bin": good}, {"big.bin": bytes(bad)})
    with store.serve() as srv:
        r = tevcli("get", "--delete-after-fetch", f"tevra://{BUCKET}/big.bin", str(workdir / "big.bin"),
                   endpoint=srv.hostport, config=dict(PATH_STYLE, max_retries=1), env=NO_PAUSE)
    assert r.rc != 0, r
    assert "MD5 signatures do not match" in r.stderr, r
    assert not (workdir / "big.bin").exists()
    assert "removed after fetch" not in r.stdout
    assert "big.bin" in store.objects
