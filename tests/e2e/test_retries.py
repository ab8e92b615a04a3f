"""Retries, redirects and transport failures, through the fault proxy."""

import pytest

from conftest import PROBLEM, free_port, path_style

UNIT = 0.4  # seconds of real pause per 3 nominal seconds
FAST = {"TEVCLI_RETRY_PAUSE_UNIT": str(UNIT)}
PATH_STYLE = path_style(bucket_location="us-east-1")


def listing_requests(proxy, bucket):
    return proxy.seen("GET", rf"^/{bucket}/\?delimiter")


def test_503_twice_then_success_is_retried_with_growing_pauses(tevcli, fault_proxy, bucket, s3):
    s3.put_object(Bucket=bucket, Key="k", Body=b"1")
    fault_proxy.fail(503, times=2, path=rf"^/{bucket}/\?delimiter")
    r = tevcli("ls", f"tevra://{bucket}", endpoint=fault_proxy.hostport, config=PATH_STYLE, env=FAST)
    assert r.rc == 0, r
    assert r.stdout.endswith(f"tevra://{bucket}/k\n")
    seen = listing_requests(fault_proxy, bucket)
    assert [q.status for q in seen] == [503, 503, 200]
    # lower bounds only: a loaded machine may stretch a pause, never shorten it
    first, second = fault_proxy.pauses("GET", rf"^/{bucket}/\?delimiter")
    assert first >= UNIT * 0.9 and second >= 2 * UNIT * 0.9
    warnings = [line for line in r.stderr.splitlines() if line.startswith("WARNING: ")]
    assert [w.split(":")[1].strip() for w in warnings] == ["Retrying failed request", "Waiting 3 sec...",
                                                          "Retrying failed request", "Waiting 6 sec..."]
    assert warnings[0].startswith("WARNING: Retrying failed request: / (503")


def test_501_is_not_retried(tevcli, fault_proxy, bucket):
    fault_proxy.fail(501, times=None, code="NotImplemented", message="nope",
                     path=rf"^/{bucket}/\?delimiter")
    r = tevcli("ls", f"tevra://{bucket}", endpoint=fault_proxy.hostport, config=PATH_STYLE, env=FAST)
    assert r.rc == 64, r
    assert PROBLEM + "501 (NotImplemented): nope" in r.stderr
    assert len(listing_requests(fault_proxy, bucket)) == 1
    assert "Retrying" not in r.stderr


def test_retries_run_out(tevcli, fault_proxy, bucket):
    fault_proxy.fail(503, times=None, path=rf"^/{bucket}/\?delimiter")
    cfg = dict(PATH_STYLE, max_retries=2)
    r = tevcli("ls", f"tevra://{bucket}", endpoint=fault_proxy.hostport, config=cfg, env=FAST)
    assert r.rc == 64, r
    assert PROBLEM + "503 (SlowDown)" in r.stderr
    assert len(listing_requests(fault_proxy, bucket)) == 3


def test_connection_dropped_before_the_answer_is_retried(tevcli, fault_proxy, bucket, s3):
    s3.put_object(Bucket=bucket, Key="k", Body=b"1")
    fault_proxy.drop_request(after_bytes=0, times=1, path=rf"^/{bucket}/\?delimiter")
    r = tevcli("ls", f"tevra://{bucket}", endpoint=fault_proxy.hostport, config=PATH_STYLE, env=FAST)
    assert r.rc == 0, r
    assert r.stdout.endswith(f"tevra://{bucket}/k\n")
    assert len(listing_requests(fault_proxy, bucket)) == 2
    assert "WARNING: Waiting 3 sec..." in r.stderr


@pytest.mark.parametrize("max_retries, statuses", [(2, [503, 301, 503, 200]), (1, [503, 301, 503])])
def test_301_with_an_endpoint_is_followed_within_one_retry_budget(tevcli, fault_proxy, bucket, s3,
                                                                  max_retries, statuses):
    s3.put_object(Bucket=bucket, Key="k", Body=b"1")
    target = rf"^/{bucket}/\?delimiter"
    # 503, 301, 503 needs two retries: the redirect costs none, and gives none back.
    fault_proxy.fail(503, times=1, path=target)
    fault_proxy.redirect(301, host=fault_proxy.hostport, bucket=bucket, times=1, path=target)
    fault_proxy.fail(503, times=1, path=target)
    cfg = dict(PATH_STYLE, max_retries=max_retries)
    r = tevcli("-v", "ls", f"tevra://{bucket}", endpoint=fault_proxy.hostport, config=cfg, env=FAST)
    assert [q.status for q in listing_requests(fault_proxy, bucket)] == statuses
    assert f"INFO: Redirected to: {fault_proxy.hostport}" in r.stderr
    if statuses[-1] == 200:
        assert r.rc == 0, r
        assert r.stdout.endswith(f"tevra://{bucket}/k\n")
    else:
        assert r.rc == 64, r
        assert PROBLEM + "503 (SlowDown)" in r.stderr


def test_endless_redirects_end_in_an_error(tevcli, fault_proxy, bucket):
    fault_proxy.redirect(301, host=fault_proxy.hostport, bucket=bucket, times=None,
                         path=rf"^/{bucket}/\?delimiter")
    r = tevcli("ls", f"tevra://{bucket}", endpoint=fault_proxy.hostport, config=PATH_STYLE, env=FAST)
    assert r.rc == 64, r
    assert PROBLEM + "301 (PermanentRedirect): Too many redirects" in r.stderr
    assert len(listing_requests(fault_proxy, bucket)) == 11


def test_a_wrong_secret_key_is_a_parameter_problem(tevcli, bucket):
    for args in (["ls"], ["ls", f"tevra://{bucket}"], ["du", f"tevra://{bucket}"]):
        r = tevcli(*args, config={"secret_key": "not-the-right-secret-key-000000000000000"}, env=FAST)
        assert r.rc == 64, r
        # With STS enabled the gateway tries its other authenticators too and answers AccessDenied.
        assert r.stderr.splitlines()[-1] in (PROBLEM + "403 (SignatureDoesNotMatch)",
                                             PROBLEM + "403 (AccessDenied)")


@pytest.mark.parametrize("endpoint", ["closed", "unknown"])
def test_unreachable_endpoints_fail_at_once(tevcli, endpoint):
    hostport = f"127.0.0.1:{free_port()}" if endpoint == "closed" else "no-such-host.invalid:7480"
    r = tevcli("ls", endpoint=hostport, env={"TEVCLI_RETRY_PAUSE_UNIT": "30"}, timeout=20)
    assert r.rc == 64, r
    assert "Retrying" not in r.stderr and "Waiting" not in r.stderr
    last = r.stderr.splitlines()[-1]
    assert last.startswith(PROBLEM)
    if endpoint == "closed":
        assert "Connection refused" in last
    else:
        assert "Name or service not known" in last or "not known" in last
