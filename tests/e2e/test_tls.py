"""TLS through nginx, an endpoint with a base path, and the forward proxy (plain and CONNECT)."""

import pytest

from conftest import PROBLEM, free_port, path_style, running_nginx

NO_DISCOVERY = {"bucket_location": "us-east-1"}


def test_tls_with_the_test_ca(tevcli, tls_endpoint, s3, bucket):
    s3.put_object(Bucket=bucket, Key="k", Body=b"tls")
    r = tevcli("ls", f"tevra://{bucket}", endpoint=tls_endpoint.hostport, https=True,
               ca_file=tls_endpoint.ca_file, config={"host_bucket": tls_endpoint.hostport})
    assert r.rc == 0, r
    assert r.stdout.endswith(f"tevra://{bucket}/k\n")


@pytest.mark.parametrize("endpoint,with_ca,reason", [
    ("tls_endpoint", False, "certificate verify failed"),  # chain from an unknown CA
    ("tls_wrong_host_endpoint", True, "mismatch"),  # good chain, another host's name
])
def test_refused_certificate_is_one_parameter_problem(request, tevcli, endpoint, with_ca, reason):
    ep = request.getfixturevalue(endpoint)
    r = tevcli("ls", endpoint=ep.hostport, https=True, ca_file=ep.ca_file if with_ca else None)
    assert r.rc == 64, r
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r
    assert lines[0].startswith(PROBLEM)
    assert reason in lines[0]
    assert r.stdout == ""


def test_tls_unchecked_certificate_is_accepted(tevcli, tls_endpoint):
    r = tevcli("ls", endpoint=tls_endpoint.hostport, https=True,
               config={"check_ssl_certificate": False})
    assert r.rc == 0, r


def test_tls_wildcard_certificate_for_a_dotted_bucket(tevcli, tls_wildcard_endpoint, s3,
                                                     bucket_factory):
    ep = tls_wildcard_endpoint
    name = bucket_factory("tev.dotted")
    s3.put_object(Bucket=name, Key="k", Body=b"w")
    r = tevcli("ls", f"tevra://{name}", endpoint=ep.hostport, https=True, ca_file=ep.ca_file,
               config=NO_DISCOVERY)
    assert r.rc == 0, r
    assert r.stdout.endswith(f"tevra://{name}/k\n")


def test_plain_http_through_the_proxy(tevcli, http_proxy, s3_server, s3, bucket):
    s3.put_object(Bucket=bucket, Key="k", Body=b"p")
    r = tevcli("ls", f"tevra://{bucket}", config=path_style(**http_proxy.config))
    assert r.rc == 0, r
    assert r.stdout.endswith(f"tevra://{bucket}/k\n")
    assert f"{s3_server.hostport}/{bucket}/" in http_proxy.log()


def test_tls_tunnelled_through_the_proxy(tevcli, http_proxy, tls_endpoint, s3, bucket):
    s3.put_object(Bucket=bucket, Key="k", Body=b"c")
    cfg = dict(http_proxy.config, host_bucket=tls_endpoint.hostport)
    r = tevcli("ls", f"tevra://{bucket}", endpoint=tls_endpoint.hostport, https=True,
               ca_file=tls_endpoint.ca_file, config=cfg)
    assert r.rc == 0, r
    assert r.stdout.endswith(f"tevra://{bucket}/k\n")
    assert f"CONNECT 127.0.0.1:{tls_endpoint.port} " in http_proxy.log()


# A plain server whose /tenant/ prefix nginx strips before passing the request on.
PREFIX_SERVER = "    server {{ listen 127.0.0.1:{port}; location /tenant/ {{ proxy_pass http://rgw/; }} }}\n"


@pytest.fixture(scope="module")
def prefix_endpoint(tmp_path_factory, s3_server):
    """host:port/tenant/ in front of the server, the prefix stripped by nginx."""
    port = free_port()
    with running_nginx(tmp_path_factory.mktemp("nginx-prefix"), s3_server.hostport,
                       PREFIX_SERVER.format(port=port), [port]):
        yield f"127.0.0.1:{port}/tenant/"


@pytest.mark.parametrize("signature_v2", [False, True])
def test_endpoint_with_a_base_path(tevcli, prefix_endpoint, s3, bucket, signature_v2):
    s3.put_object(Bucket=bucket, Key="dir/k", Body=b"b")
    cfg = {"host_bucket": prefix_endpoint, "signature_v2": signature_v2,
           "bucket_location": "us-east-1"}
    r = tevcli("ls", f"tevra://{bucket}/dir/", endpoint=prefix_endpoint, config=cfg)
    assert r.rc == 0, r
    assert r.stdout.endswith(f"tevra://{bucket}/dir/k\n")
