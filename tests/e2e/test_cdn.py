"""CDN invalidation after an upload, against a fake of the 2010-11-01 distribution API. The driver
tests/tools/cf_invalidate runs the same call the upload sync makes."""

from __future__ import annotations

import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from fake_services import FakeCloudFront

AK, SK = "AKIACDNTEST000000001", "cdn-test-secret-key-000000000000000000000"
BUCKET = "site-bucket"


@pytest.fixture(scope="session")
def driver():
    binary = Path(os.environ.get("TEVCLI_BIN", "build/tevcli")).resolve().parent / "cf_invalidate"
    if not binary.is_file():
        pytest.fail(f"{binary} not built (target cf_invalidate)", pytrace=False)
    return binary


@pytest.fixture
def cdn_server(tls_certs):
    """make(distributions, fail_once=False): a fake CDN API over TLS with the test CA's certificate."""
    def make(distributions, fail_once=False):
        cdn = FakeCloudFront(AK, SK, distributions, fail_once, tls=tls_certs.pair("localhost"))
        cdn.ca_file = tls_certs.ca_file
        return cdn
    return make


def invalidate(driver, tmp_path, cdn, keys, index="index.html", secret=SK, dest=f"tevra://{BUCKET}/"):
    cfg = tmp_path / "cdn.cfg"
    port = cdn.httpd.server_address[1]
    cfg.write_text(f"[default]\naccess_key = {AK}\nsecret_key = {secret}\ncloudfront_host = localhost:{port}\n"
                   f"ca_certs_file = {cdn.ca_file}\n"
                   f"host_bucket = %(bucket)s.s3.amazonaws.com\nmax_retries = 2\n")
    tmp = tmp_path / "tmp"
    tmp.mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(AWS_EC2_METADATA_DISABLED="true", TMP=str(tmp), LC_ALL="C.UTF-8")
    args = [str(driver), str(cfg), dest] + ([index] if index else [])
    return subprocess.run(args, input="".join(k + "\n" for k in keys), capture_output=True, text=True,
                          env=env, timeout=120)


def dists(*ids, bucket=BUCKET):
    return [(i, f"{bucket}.s3.amazonaws.com") for i in ids] + [("EOTHER", "other.s3.amazonaws.com")]


def test_one_batch_with_index_rules(driver, tmp_path, cdn_server):
    with cdn_server(dists("E1")) as cdn:
        res = invalidate(driver, tmp_path, cdn, ["site/index.html", "index.html", "site/a.css"])
        assert res.returncode == 0, res.stderr
        assert [(d, p) for d, p, _ in cdn.batches] == [("E1", ["/site/", "/", "/site/a.css"])]
        assert res.stdout.splitlines() == ["Created invalidation request for 3 paths",
                                           "Check progress with: tevcli cfinvalinfo cf://E1/I1"]


def test_two_distributions_get_one_batch_each(driver, tmp_path, cdn_server):
    with cdn_server(dists("E1", "E2")) as cdn:
        res = invalidate(driver, tmp_path, cdn, ["a.css"], index=None)
        assert res.returncode == 0, res.stderr
        assert sorted(d for d, _, _ in cdn.batches) == ["E1", "E2"]
        for dist, paths, ref in cdn.batches:
            assert paths == ["/a.css"]
            assert re.fullmatch(rf"{dist}\.\d{{14}}\.\d{{4}}", ref)
        assert res.stdout.count("Created invalidation request for 1 paths") == 2


def test_too_many_paths_are_saved_and_refused(driver, tmp_path, cdn_server):
    keys = [f"p/{i:04d}" for i in range(1000)]
    with cdn_server(dists("E1")) as cdn:
        res = invalidate(driver, tmp_path, cdn, keys)
        assert res.returncode == 64, res.stderr
        assert "Request to invalidate 1000 paths (max 999 supported)" in res.stderr
        assert "Too many paths to invalidate" in res.stderr
        saved = re.search(r"All the paths are now saved in: (\S+)", res.stderr).group(1)
        assert Path(saved).read_text() == "".join(k + "\n" for k in keys)
        assert cdn.batches == []

        assert invalidate(driver, tmp_path, cdn, keys[:999]).returncode == 0
        assert len(cdn.batches[0][1]) == 999


def test_server_error_is_retried_after_a_wait(driver, tmp_path, cdn_server):
    with cdn_server(dists("E1"), fail_once=True) as cdn:
        start = time.monotonic()
        res = invalidate(driver, tmp_path, cdn, ["a.css"])
        assert res.returncode == 0, res.stderr
        assert time.monotonic() - start >= 3
        assert "Retrying failed request: Invalidate" in res.stderr and "Waiting 3 sec..." in res.stderr
        assert len(cdn.batches) == 1


def test_refusals(driver, tmp_path, cdn_server):
    with cdn_server(dists("E1")) as cdn:
        wrong = invalidate(driver, tmp_path, cdn, ["a.css"], secret="wrong-secret")
        assert wrong.returncode != 0 and cdn.batches == [], wrong.stderr
        other = invalidate(driver, tmp_path, cdn, ["a.css"], dest="tevra://no-cdn-bucket/")
        assert other.returncode == 64
        assert "Unable to translate Tevra URI to CloudFront distribution name: tevra://no-cdn-bucket/" in other.stderr
