"""CDN invalidation after an upload sync: the real server takes the uploads, a fake of the 2010-11-01
distribution API (over TLS, checking the version 2 signature made with the storage keys) takes the
invalidation batches. boto3 checks what the sync uploaded."""

from __future__ import annotations

import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import path_style
from fake_services import FakeCloudFront
from test_put_get import write_tree

NO_PAUSE = {"TEVCLI_RETRY_PAUSE_UNIT": "0"}
REFERENCE = r"{}\.\d{{14}}\.\d{{4}}"


def keys_of(s3, bucket: str) -> set:
    out = set()
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        out.update(o["Key"] for o in page.get("Contents", []))
    return out


@pytest.fixture
def cdn(tls_certs, s3_server):
    """make(dists, fail_once=False, secret=None): a running fake CDN serving [(id, origin DNS name)];
    its `config` holds the keys that point a sync at it with invalidate_on_cf on."""
    running = []

    def make(dists, fail_once=False, secret=None):
        fake = FakeCloudFront(s3_server.access_key, secret or s3_server.secret_key, dists, fail_once,
                              tls=tls_certs.pair("localhost"))
        fake.__enter__()
        running.append(fake)
        fake.config = {"invalidate_on_cf": True, "max_retries": 2, "ca_certs_file": tls_certs.ca_file,
                       "cloudfront_host": f"localhost:{fake.httpd.server_address[1]}"}
        return fake

    yield make
    for fake in running:
        fake.__exit__(None, None, None)


def served(s3_server, bucket, *ids):
    """Distributions serving `bucket` through its virtual-host name, and one serving another bucket."""
    return [(i, s3_server.vhost(bucket)) for i in ids] + [("EOTHER", s3_server.vhost("other-bucket"))]


def test_sync_sends_one_batch_per_distribution_with_the_website_index(tevcli, bucket, s3, s3_server,
                                                                     workdir, cdn):
    s3.put_bucket_website(Bucket=bucket, WebsiteConfiguration={"IndexDocument": {"Suffix": "home.html"}})
    src = workdir / "src"
    write_tree(src, {"old.txt": b"unchanged", "site/home.html": b"v1"})
    dest = f"tevra://{bucket}/www/"
    assert tevcli("sync", f"{src}/", dest).rc == 0  # invalidation off

    write_tree(src, {"site/home.html": b"v2", "home.html": b"root page", "site/a.css": b"css",
                     "site/index.html": b"not the index here", "twin1.txt": b"same", "twin2.txt": b"same"})
    fake = cdn(served(s3_server, bucket, "E1", "E2"))
    r = tevcli("sync", f"{src}/", dest, config=fake.config)
    assert r.rc == 0, r
    assert "remote copy: 'twin1.txt' -> 'twin2.txt'" in r.stdout, r
    # the website's index document folds to its directory; unchanged files are not invalidated
    expected = sorted(["/www/", "/www/site/", "/www/site/a.css", "/www/site/index.html", "/www/twin1.txt",
                       "/www/twin2.txt"])
    assert sorted(d for d, _, _ in fake.batches) == ["E1", "E2"], fake.batches
    refs = set()
    for dist, paths, ref in fake.batches:
        assert sorted(paths) == expected
        assert re.fullmatch(REFERENCE.format(dist), ref), ref
        refs.add(ref)
    assert len(refs) == 2
    out = r.stdout.splitlines()
    assert out.count("Created invalidation request for 6 paths") == 2, r
    assert {l for l in out if l.startswith("Check progress")} == {
        f"Check progress with: tevcli cfinvalinfo cf://{d}/I{n}" for n, (d, _, _) in enumerate(fake.batches, 1)}

    # nothing changed: nothing sent
    r = tevcli("-v", "sync", f"{src}/", dest, config=fake.config)
    assert r.rc == 0, r
    assert "INFO: Nothing to invalidate in CloudFront" in r.stderr, r
    assert len(fake.batches) == 2


@pytest.mark.parametrize("website, on, root, expected", [
    (None, False, True, ["/d/a.css", "/d/index.html", "/index.html"]),  # no website: paths as uploaded
    ("index.html", True, False, ["/d/a.css", "/d/index.html", "/index.html"]),
    ("index.html", True, True, ["/", "/d/", "/d/a.css", "/d/index.html", "/index.html"]),
    ("index.html", False, False, ["/d/a.css", "/d/index.html", "/index.html"]),
], ids=["no-website", "index-only", "index-and-root", "no-rule"])
def test_index_rules_follow_the_settings(tevcli, bucket, s3, s3_server, workdir, cdn, website, on, root,
                                         expected):
    if website:
        s3.put_bucket_website(Bucket=bucket, WebsiteConfiguration={"IndexDocument": {"Suffix": website}})
    write_tree(workdir / "src", {"index.html": b"i", "d/index.html": b"di", "d/a.css": b"c"})
    fake = cdn(served(s3_server, bucket, "E1"))
    r = tevcli("sync", f"{workdir}/src/", f"tevra://{bucket}/",
               config={**fake.config, "invalidate_default_index_on_cf": on,
                       "invalidate_default_index_root_on_cf": root})
    assert r.rc == 0, r
    assert [(d, sorted(p)) for d, p, _ in fake.batches] == [("E1", expected)]
    assert "Created invalidation request for 3 paths" in r.stdout


def test_1000_uploaded_paths_are_saved_and_refused(tevcli, bucket, s3, s3_server, workdir, cdn):
    names = [f"p/{i:04d}.txt" for i in range(1000)]
    write_tree(workdir / "src", {n: n.encode() for n in names})
    tmp = workdir / "tmp"
    tmp.mkdir()
    fake = cdn(served(s3_server, bucket, "E1"))
    # uploads on workers collect their keys too
    r = tevcli("sync", "--concurrent-threads", "4", f"{workdir}/src/", f"tevra://{bucket}/",
               config=fake.config, env={"TMP": tmp}, timeout=600)
    assert r.rc == 64, r
    assert "WARNING: Request to invalidate 1000 paths (max 999 supported)" in r.stderr, r
    assert "Too many paths to invalidate" in r.stderr
    saved = Path(re.search(r"All the paths are now saved in: (\S+)", r.stderr).group(1))
    assert saved.parent == tmp
    text = saved.read_text()
    assert text.endswith("\n") and sorted(text.splitlines()) == names
    assert fake.batches == []
    assert keys_of(s3, bucket) == set(names)  # the uploads themselves went through


def test_server_error_then_success_waits_and_succeeds(tevcli, bucket, s3_server, workdir, cdn):
    write_tree(workdir / "src", {"a.css": b"a"})
    fake = cdn(served(s3_server, bucket, "E1"), fail_once=True)
    start = time.monotonic()
    r = tevcli("sync", f"{workdir}/src/", f"tevra://{bucket}/", config=fake.config)
    assert r.rc == 0, r
    assert time.monotonic() - start >= 3
    assert "WARNING: Retrying failed request: Invalidate (500" in r.stderr, r
    assert "WARNING: Waiting 3 sec..." in r.stderr
    posts = [q for q in fake.requests if q.method == "POST"]
    assert len(posts) == 2 and posts[0].body == posts[1].body  # the same batch again
    assert [(d, p) for d, p, _ in fake.batches] == [("E1", ["/a.css"])]
    assert "Check progress with: tevcli cfinvalinfo cf://E1/I1" in r.stdout


@pytest.mark.parametrize("stop", [False, True])
def test_what_was_uploaded_before_a_failure_is_invalidated(tevcli, fault_proxy, bucket, workdir, cdn, stop):
    write_tree(workdir / "src", {"a.txt": b"a", "b.txt": b"b", "c.txt": b"c"})
    fault_proxy.fail(500, times=None, method="PUT", path=r"/b\.txt")
    # path-style requests: the origin name maps to the bucket as it is
    fake = cdn([("E1", bucket)])
    r = tevcli("sync", *(["--stop-on-error"] if stop else []), f"{workdir}/src/", f"tevra://{bucket}/",
               endpoint=fault_proxy.hostport, config={**path_style(), **fake.config}, env=NO_PAUSE)
    assert "ERROR: Upload of '" in r.stderr and "b.txt' failed too many times" in r.stderr, r
    if stop:
        assert r.rc == 65, r  # EX_DATAERR: the stopping failure
        assert [p for _, p, _ in fake.batches] == [["/a.txt"]]
    else:
        assert r.rc == 2, r
        assert [p for _, p, _ in fake.batches] == [["/a.txt", "/c.txt"]]


def test_dry_run_and_several_destinations_send_nothing(tevcli, bucket_factory, s3, s3_server, workdir, cdn):
    b1, b2 = bucket_factory(), bucket_factory()
    write_tree(workdir / "src", {"a.txt": b"a"})
    fake = cdn(served(s3_server, b1, "E1"))

    r = tevcli("sync", "--dry-run", f"{workdir}/src/", f"tevra://{b1}/", config=fake.config)
    assert r.rc == 0 and "upload: " in r.stdout, r

    # refused before any upload: uploads without their invalidation would later look up to date
    r = tevcli("sync", "--add-destination", f"tevra://{b2}/", f"{workdir}/src/", f"tevra://{b1}/",
               config=fake.config)
    assert r.rc == 64, r
    assert "ERROR: You cannot use both --cf-invalidate and --add-destination." in r.stderr
    assert "upload: " not in r.stdout

    assert keys_of(s3, b1) == set() and keys_of(s3, b2) == set()
    assert fake.requests == []


def test_cdn_refusals_end_the_sync_after_its_uploads(tevcli, bucket, s3, s3_server, workdir, cdn):
    write_tree(workdir / "src", {"a.txt": b"a"})
    # no distribution serves the bucket
    fake = cdn(served(s3_server, "another-bucket", "E1"))
    r = tevcli("sync", f"{workdir}/src/", f"tevra://{bucket}/", config=fake.config)
    assert r.rc == 64, r
    assert f"Unable to translate Tevra URI to CloudFront distribution name: tevra://{bucket}/" in r.stderr
    assert keys_of(s3, bucket) == {"a.txt"}

    # the CDN does not take the storage keys' signature
    (workdir / "src" / "b.txt").write_bytes(b"b")
    fake = cdn(served(s3_server, bucket, "E1"), secret="not-the-storage-secret")
    r = tevcli("sync", f"{workdir}/src/", f"tevra://{bucket}/", config=fake.config)
    assert r.rc not in (0, 2), r
    assert fake.batches == [] and len(fake.requests) == 1  # the refused list request, no retry
    assert keys_of(s3, bucket) == {"a.txt", "b.txt"}


# ---- the invalidation call alone, through tests/tools/cf_invalidate -------------------------------


@pytest.fixture(scope="session")
def driver():
    binary = Path(os.environ.get("TEVCLI_BIN", "build/tevcli")).resolve().parent / "cf_invalidate"
    if not binary.is_file():
        pytest.fail(f"{binary} not built (target cf_invalidate)", pytrace=False)
    return binary


def test_999_paths_go_in_one_batch(driver, tmp_path, tls_certs):
    """The largest batch, without a 999-file sync."""
    ak, sk = "AKIACDNTEST000000001", "cdn-test-secret-key-000000000000000000000"
    keys = [f"p/{i:04d}" for i in range(999)]
    with FakeCloudFront(ak, sk, [("E1", "site-bucket.s3.amazonaws.com")],
                        tls=tls_certs.pair("localhost")) as fake:
        cfg = tmp_path / "cdn.cfg"
        cfg.write_text(f"[default]\naccess_key = {ak}\nsecret_key = {sk}\n"
                       f"cloudfront_host = localhost:{fake.httpd.server_address[1]}\n"
                       f"ca_certs_file = {tls_certs.ca_file}\nhost_bucket = %(bucket)s.s3.amazonaws.com\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        env.update(AWS_EC2_METADATA_DISABLED="true", LC_ALL="C.UTF-8")
        res = subprocess.run([str(driver), str(cfg), "tevra://site-bucket/"], input="".join(k + "\n" for k in keys),
                             capture_output=True, text=True, env=env, timeout=120)
        assert res.returncode == 0, res.stderr
        assert [(d, p) for d, p, _ in fake.batches] == [("E1", ["/" + k for k in keys])]
