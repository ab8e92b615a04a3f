"""The test infrastructure itself, checked with boto3 and plain sockets only."""

import http.client
import socket
import ssl
import time

import pytest
from botocore.exceptions import ClientError

from conftest import HOSTS_FILE, _has_entry, owned_bucket, unique_bucket_name


def error_code(exc: ClientError) -> str:
    return exc.response["Error"]["Code"]


def status_of(exc: ClientError) -> int:
    return exc.response["ResponseMetadata"]["HTTPStatusCode"]


def test_server_answers_signed_requests(s3):
    resp = s3.list_buckets()
    assert resp["ResponseMetadata"]["HTTPStatusCode"] == 200


def test_owned_bucket_is_resolvable_then_removed_with_all_its_content(s3, s3_server):
    name = unique_bucket_name("tevown")
    host = f"{name}.{s3_server.dns_name}"
    with owned_bucket(s3, s3_server, name):
        assert s3.list_objects_v2(Bucket=name)["KeyCount"] == 0
        assert _has_entry(HOSTS_FILE.read_text(), host)
        assert socket.gethostbyname(host) == "127.0.0.1"
        s3.put_object(Bucket=name, Key="a/b.txt", Body=b"x")
        s3.put_object(Bucket=name, Key="c", Body=b"y")
        s3.create_multipart_upload(Bucket=name, Key="unfinished")
    with pytest.raises(ClientError) as e:
        s3.head_bucket(Bucket=name)
    assert status_of(e.value) == 404
    assert not _has_entry(HOSTS_FILE.read_text(), host)


def test_virtual_host_addressing_reaches_the_bucket(boto_client, s3_server, bucket):
    vclient = boto_client(endpoint_url=f"http://{s3_server.dns_name}:{s3_server.port}",
                          addressing_style="virtual")
    vclient.put_object(Bucket=bucket, Key="k", Body=b"vhost")
    assert vclient.get_object(Bucket=bucket, Key="k")["Body"].read() == b"vhost"


# ---- fault proxy ------------------------------------------------------------------------------


@pytest.fixture
def via_proxy(boto_client, fault_proxy):
    return boto_client(endpoint_url=fault_proxy.url)


def test_proxy_injects_503_once_then_passes(via_proxy, fault_proxy, bucket):
    fault_proxy.fail(503, times=1, method="PUT")
    with pytest.raises(ClientError) as e:
        via_proxy.put_object(Bucket=bucket, Key="k", Body=b"data")
    assert status_of(e.value) == 503 and error_code(e.value) == "SlowDown"
    via_proxy.put_object(Bucket=bucket, Key="k", Body=b"data")
    puts = fault_proxy.seen("PUT", rf"^/{bucket}/k")
    assert [r.status for r in puts] == [503, 200]
    assert [r.action for r in puts] == ["status", "forward"]
    assert puts[0].header("Authorization", "").startswith("AWS4-HMAC-SHA256")


@pytest.mark.parametrize("status,code", [(500, "InternalError"), (429, "SlowDown"),
                                         (400, "RequestTimeout"), (404, "NoSuchKey")])
def test_proxy_error_answers_carry_s3_error_documents(via_proxy, fault_proxy, bucket, status,
                                                      code):
    fault_proxy.fail(status, times=1, path=r"/missing")
    with pytest.raises(ClientError) as e:
        via_proxy.get_object(Bucket=bucket, Key="missing")
    assert status_of(e.value) == status and error_code(e.value) == code


def test_proxy_rules_match_only_their_method_and_path(via_proxy, fault_proxy, bucket):
    fault_proxy.fail(500, times=None, method="DELETE")
    fault_proxy.fail(500, times=None, path=r"/other-key$")
    via_proxy.put_object(Bucket=bucket, Key="k", Body=b"1")
    assert via_proxy.get_object(Bucket=bucket, Key="k")["Body"].read() == b"1"
    for _ in range(2):
        with pytest.raises(ClientError):
            via_proxy.delete_object(Bucket=bucket, Key="k")
    with pytest.raises(ClientError):
        via_proxy.put_object(Bucket=bucket, Key="other-key", Body=b"2")


def test_proxy_drops_the_response_then_passes(via_proxy, fault_proxy, bucket, s3):
    s3.put_object(Bucket=bucket, Key="k", Body=b"z" * 1000)
    fault_proxy.drop_response(after_bytes=0, method="GET")
    with pytest.raises(Exception) as e:
        via_proxy.get_object(Bucket=bucket, Key="k")["Body"].read()
    assert not isinstance(e.value, ClientError)
    assert via_proxy.get_object(Bucket=bucket, Key="k")["Body"].read() == b"z" * 1000
    assert [r.action for r in fault_proxy.seen("GET")] == ["drop_response", "forward"]


def test_proxy_drops_the_request_after_n_bytes(via_proxy, fault_proxy, bucket, s3):
    fault_proxy.drop_request(after_bytes=5000, method="PUT")
    with pytest.raises(Exception):
        via_proxy.put_object(Bucket=bucket, Key="k", Body=b"q" * 100_000)
    rec = fault_proxy.seen("PUT")[0]
    assert rec.action == "drop_request" and rec.status is None and 0 < rec.body_bytes < 5000
    with pytest.raises(ClientError):  # nothing reached the server
        s3.head_object(Bucket=bucket, Key="k")


def test_proxy_truncates_a_body_and_corrupts_an_etag(via_proxy, fault_proxy, bucket, s3):
    etag = s3.put_object(Bucket=bucket, Key="k", Body=b"0123456789" * 100)["ETag"]
    fault_proxy.truncate(body_bytes=10, method="GET")
    resp = via_proxy.get_object(Bucket=bucket, Key="k")
    assert resp["ContentLength"] == 1000
    with pytest.raises(Exception):
        resp["Body"].read()
    fault_proxy.corrupt_etag(method="HEAD")
    bad = via_proxy.head_object(Bucket=bucket, Key="k")["ETag"]
    assert bad != etag and len(bad) == len(etag) and bad.startswith('"')
    assert via_proxy.head_object(Bucket=bucket, Key="k")["ETag"] == etag


def test_proxy_delay_holds_the_answer_once(via_proxy, fault_proxy, bucket):
    first = fault_proxy.delay(0.5, times=1, method="HEAD", where="response")
    second = fault_proxy.delay(0.5, times=1, method="HEAD", where="request")
    t0 = time.monotonic()
    via_proxy.head_bucket(Bucket=bucket)
    assert time.monotonic() - t0 >= 0.5  # a lower bound: the pause happened
    assert (first.hits, second.hits) == (1, 0)  # of one kind, the first matching rule only
    via_proxy.head_bucket(Bucket=bucket)
    assert (first.hits, second.hits) == (1, 1)
    assert [r.status for r in fault_proxy.seen("HEAD")] == [200, 200]


def raw_request(hostport, method, target, headers=None, body=None):
    host, _, port = hostport.rpartition(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    conn.request(method, target, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def test_proxy_answers_permanent_and_temporary_redirects(fault_proxy, bucket):
    fault_proxy.redirect(301, host=f"{bucket}.elsewhere.tevtest", bucket=bucket)
    fault_proxy.redirect(307, host="127.0.0.1:9")
    resp, body = raw_request(fault_proxy.hostport, "GET", f"/{bucket}/k")
    assert resp.status == 301
    assert b"<Code>PermanentRedirect</Code>" in body
    assert f"<Endpoint>{bucket}.elsewhere.tevtest</Endpoint>".encode() in body
    resp, body = raw_request(fault_proxy.hostport, "GET", f"/{bucket}/k?x=1")
    assert resp.status == 307 and resp.getheader("Location") == f"http://127.0.0.1:9/{bucket}/k?x=1"
    resp, _ = raw_request(fault_proxy.hostport, "GET", f"/{bucket}/k")
    assert resp.status == 403  # unsigned, now forwarded to the server


def test_proxy_keeps_alive_and_forwards_chunked_bodies(fault_proxy, bucket):
    conn = http.client.HTTPConnection("127.0.0.1", fault_proxy.port, timeout=30)
    conn.request("PUT", f"/{bucket}/chunked", body=iter([b"abc", b"defgh"]),
                 headers={"Transfer-Encoding": "chunked"}, encode_chunked=True)
    first = conn.getresponse()
    first.read()
    assert first.status >= 400  # anonymous and length-less: refused, but framed correctly
    conn.request("GET", "/")
    second = conn.getresponse()
    second.read()
    conn.close()
    reqs = fault_proxy.seen()
    assert [r.method for r in reqs] == ["PUT", "GET"]
    assert reqs[0].connection_id == reqs[1].connection_id
    assert reqs[0].body_bytes > 8  # chunk framing included


def read_head(sock) -> bytes:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        assert chunk, f"connection closed after {data!r}"
        data += chunk
    return data


def put_expecting_continue(s3_server, hostport, bucket, key, body, wait_for_interim):
    """A signed PUT with "Expect: 100-continue" over a raw socket: (interim head, final head)."""
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    req = AWSRequest("PUT", f"http://{hostport}/{bucket}/{key}", data=body,
                     headers={"Expect": "100-continue", "Content-Length": str(len(body))})
    S3SigV4Auth(Credentials(s3_server.access_key, s3_server.secret_key), "s3",
                "us-east-1").add_auth(req)
    head = f"PUT /{bucket}/{key} HTTP/1.1\r\nHost: {hostport}\r\n" + "".join(
        f"{n}: {v}\r\n" for n, v in req.headers.items()) + "\r\n"
    host, _, port = hostport.rpartition(":")
    with socket.create_connection((host, int(port)), timeout=30) as sock:
        sock.sendall(head.encode())
        interim = read_head(sock) if wait_for_interim else None
        sock.sendall(body)
        return interim, read_head(sock)


def test_proxy_relays_or_withholds_100_continue(fault_proxy, s3_server, bucket, s3):
    body = b"c" * 100_000
    interim, final = put_expecting_continue(s3_server, fault_proxy.hostport, bucket, "relayed",
                                            body, wait_for_interim=True)
    assert interim.startswith(b"HTTP/1.1 100 ") and final.startswith(b"HTTP/1.1 200 ")
    fault_proxy.withhold_continue(method="PUT")
    _, final = put_expecting_continue(s3_server, fault_proxy.hostport, bucket, "withheld", body,
                                      wait_for_interim=False)
    assert final.startswith(b"HTTP/1.1 200 ")  # the final answer comes first, no interim one
    puts = fault_proxy.seen("PUT")
    assert all(r.header("Expect", "").lower() == "100-continue" for r in puts)
    assert [r.action for r in puts] == ["forward", "no_continue"]
    for key in ("relayed", "withheld"):
        assert s3.head_object(Bucket=bucket, Key=key)["ContentLength"] == len(body)


def test_proxy_can_refuse_expect_with_417_before_the_body(fault_proxy, bucket):
    fault_proxy.fail(417, method="PUT")
    with socket.create_connection(("127.0.0.1", fault_proxy.port), timeout=10) as sock:
        sock.sendall(f"PUT /{bucket}/k HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                     f"Expect: 100-continue\r\n\r\n".encode())
        answer = sock.recv(4096)
    assert answer.startswith(b"HTTP/1.1 417 ")
    assert b"Connection: close" in answer


# ---- TLS and forward proxy --------------------------------------------------------------------


def test_tls_answers_with_the_test_ca_only(boto_client, tls_endpoint):
    assert boto_client(endpoint_url=tls_endpoint.url,
                       verify=str(tls_endpoint.ca_file)).list_buckets()
    with pytest.raises(Exception) as e:
        boto_client(endpoint_url=tls_endpoint.url, verify=True).list_buckets()
    assert "CERTIFICATE_VERIFY_FAILED" in str(e.value)


def test_tls_wrong_host_certificate_fails_the_name_check(tls_wrong_host_endpoint):
    ep = tls_wrong_host_endpoint
    ctx = ssl.create_default_context(cafile=str(ep.ca_file))
    with pytest.raises(ssl.SSLCertVerificationError) as e:
        with socket.create_connection((ep.host, ep.port), timeout=10) as sock:
            ctx.wrap_socket(sock, server_hostname=ep.host)
    assert "mismatch" in str(e.value) or "doesn't match" in str(e.value)
    ctx.check_hostname = False  # the chain itself is fine
    with socket.create_connection((ep.host, ep.port), timeout=10) as sock:
        ctx.wrap_socket(sock, server_hostname=ep.host).close()


def test_tls_wildcard_certificate_serves_virtual_host_buckets(boto_client, tls_wildcard_endpoint,
                                                              bucket):
    ep = tls_wildcard_endpoint
    client = boto_client(endpoint_url=ep.url, verify=str(ep.ca_file), addressing_style="virtual")
    client.put_object(Bucket=bucket, Key="k", Body=b"tls")
    assert client.get_object(Bucket=bucket, Key="k")["Body"].read() == b"tls"


def test_tinyproxy_tunnels_to_tls_and_forwards_plain_http(boto_client, http_proxy, tls_endpoint,
                                                          s3_server, bucket):
    tunnelled = boto_client(endpoint_url=tls_endpoint.url, verify=str(tls_endpoint.ca_file),
                            proxies={"https": http_proxy.url})
    tunnelled.put_object(Bucket=bucket, Key="k", Body=b"via proxy")
    plain = boto_client(proxies={"http": http_proxy.url})
    assert plain.get_object(Bucket=bucket, Key="k")["Body"].read() == b"via proxy"
    log = http_proxy.log_file.read_text()
    assert f"CONNECT 127.0.0.1:{tls_endpoint.port} " in log
    assert f"{s3_server.hostport}/{bucket}/k" in log


# ---- the program runner -----------------------------------------------------------------------


def test_runner_writes_the_config_and_cleans_the_environment(request, tmp_path, monkeypatch,
                                                             s3_server, fault_proxy):
    from conftest import Tevcli

    fake = tmp_path / "fake-tevcli"
    fake.write_text('#!/bin/sh\necho "args:$*"\ncat "$2"\nenv | sort\necho oops >&2\nexit 3\n')
    fake.chmod(0o755)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "leak")
    monkeypatch.setenv("http_proxy", "http://127.0.0.1:9")
    home = tmp_path / "home"
    home.mkdir()
    run = Tevcli(request, fake, home, tmp_path)
    res = run("ls", "tevra://b", endpoint=fault_proxy.hostport, config={"verbosity": "DEBUG",
                                                                       "bucket_location": None},
              env={"EXTRA": "1"})
    assert res.rc == 3 and res.stderr == "oops\n"
    out = res.stdout
    assert f"args:-c {res.config_path} ls tevra://b" in out
    assert out.splitlines()[1] == "[default]"
    assert f"access_key = {s3_server.access_key}" in out
    assert f"host_base = {fault_proxy.hostport}" in out
    assert f"host_bucket = %(bucket)s.{s3_server.dns_name}:{fault_proxy.port}" in out
    assert "use_https = False" in out and "verbosity = DEBUG" in out
    assert "bucket_location" not in out
    assert f"HOME={home}" in out and "AWS_EC2_METADATA_DISABLED=true" in out and "EXTRA=1" in out
    assert "AWS_ACCESS_KEY_ID" not in out and "http_proxy" not in out
    offline = run("--version", offline=True, https=True, ca_file="/x/ca.pem")
    assert "host_base = 127.0.0.1:9" in offline.stdout and "use_https = True" in offline.stdout
    assert "ca_certs_file = /x/ca.pem" in offline.stdout
