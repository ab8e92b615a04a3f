"""TLS through nginx, an endpoint with a base path, and the forward proxy (plain and CONNECT)."""

import os
import shutil
import signal
import subprocess

import pytest

from conftest import (NGINX_CONF, add_hosts_entry, delete_bucket, free_port, remove_hosts_entry,
                      stop_process, unique_bucket_name, wait_for_port)

PROBLEM = "ERROR: Parameter problem: the parameters is Invalid, the error "
NO_DISCOVERY = {"bucket_location": "us-east-1"}


def test_tls_with_the_test_ca(tevcli, tls_endpoint, s3, bucket):
    s3.put_object(Bucket=bucket, Key="k", Body=b"tls")
    r = tevcli("ls", f"tevra://{bucket}", endpoint=tls_endpoint.hostport, https=True,
               ca_file=tls_endpoint.ca_file, config={"host_bucket": tls_endpoint.hostport})
    assert r.rc == 0, r
    assert r.stdout.endswith(f"tevra://{bucket}/k\n")


def test_tls_without_the_ca_is_one_parameter_problem(tevcli, tls_endpoint):
    r = tevcli("ls", endpoint=tls_endpoint.hostport, https=True)
    assert r.rc == 64, r
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r
    assert lines[0].startswith(PROBLEM)
    assert "certificate verify failed" in lines[0]


def test_tls_unchecked_certificate_is_accepted(tevcli, tls_endpoint):
    r = tevcli("ls", endpoint=tls_endpoint.hostport, https=True,
               config={"check_ssl_certificate": False})
    assert r.rc == 0, r


def test_tls_certificate_for_another_host_is_refused(tevcli, tls_wrong_host_endpoint):
    ep = tls_wrong_host_endpoint
    r = tevcli("ls", endpoint=ep.hostport, https=True, ca_file=ep.ca_file)
    assert r.rc != 0, r
    assert PROBLEM in r.stderr or "ERROR:" in r.stderr
    assert r.stdout == ""


def test_tls_wildcard_certificate_for_a_dotted_bucket(tevcli, tls_wildcard_endpoint, s3, s3_server):
    ep = tls_wildcard_endpoint
    name = unique_bucket_name("tev.dotted")
    s3.create_bucket(Bucket=name)
    add_hosts_entry(f"{name}.{s3_server.dns_name}")
    try:
        s3.put_object(Bucket=name, Key="k", Body=b"w")
        r = tevcli("ls", f"tevra://{name}", endpoint=ep.hostport, https=True, ca_file=ep.ca_file,
                   config=NO_DISCOVERY)
        assert r.rc == 0, r
        assert r.stdout.endswith(f"tevra://{name}/k\n")
    finally:
        delete_bucket(s3, name)
        remove_hosts_entry(f"{name}.{s3_server.dns_name}")


def test_plain_http_through_the_proxy(tevcli, http_proxy, s3_server, s3, bucket):
    s3.put_object(Bucket=bucket, Key="k", Body=b"p")
    cfg = {"proxy_host": http_proxy.host, "proxy_port": http_proxy.port, "host_bucket": "nobucket.example"}
    r = tevcli("ls", f"tevra://{bucket}", config=cfg)
    assert r.rc == 0, r
    assert r.stdout.endswith(f"tevra://{bucket}/k\n")
    assert f"{s3_server.hostport}/{bucket}/" in http_proxy.log_file.read_text()


def test_tls_tunnelled_through_the_proxy(tevcli, http_proxy, tls_endpoint, s3, bucket):
    s3.put_object(Bucket=bucket, Key="k", Body=b"c")
    cfg = {"proxy_host": http_proxy.host, "proxy_port": http_proxy.port,
           "host_bucket": tls_endpoint.hostport}
    r = tevcli("ls", f"tevra://{bucket}", endpoint=tls_endpoint.hostport, https=True,
               ca_file=tls_endpoint.ca_file, config=cfg)
    assert r.rc == 0, r
    assert r.stdout.endswith(f"tevra://{bucket}/k\n")
    assert f"CONNECT 127.0.0.1:{tls_endpoint.port} " in http_proxy.log_file.read_text()


# A plain server whose /tenant/ prefix nginx strips before passing the request on.
PREFIX_SERVER = "    server {{ listen 127.0.0.1:{port}; location /tenant/ {{ proxy_pass http://rgw/; }} }}\n"


@pytest.fixture(scope="module")
def prefix_endpoint(tmp_path_factory, s3_server):
    """host:port/tenant/ in front of the server, the prefix stripped by nginx."""
    if not shutil.which("nginx"):
        pytest.fail("nginx is not installed (run scripts/bootstrap.sh)", pytrace=False)
    d = tmp_path_factory.mktemp("nginx-prefix")
    d.chmod(0o755)
    port = free_port()
    conf = d / "nginx.conf"
    conf.write_text(NGINX_CONF.format(user="user root;" if os.geteuid() == 0 else "", dir=d,
                                      upstream=s3_server.hostport,
                                      servers=PREFIX_SERVER.format(port=port)))
    proc = subprocess.Popen(["nginx", "-p", str(d), "-e", str(d / "error.log"), "-c", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        wait_for_port("127.0.0.1", port, 15, proc, "nginx")
        yield f"127.0.0.1:{port}/tenant/"
    finally:
        stop_process(proc, signal.SIGQUIT)


@pytest.mark.parametrize("signature_v2", [False, True])
def test_endpoint_with_a_base_path(tevcli, prefix_endpoint, s3, bucket, signature_v2):
    s3.put_object(Bucket=bucket, Key="dir/k", Body=b"b")
    cfg = {"host_bucket": prefix_endpoint, "signature_v2": signature_v2,
           "bucket_location": "us-east-1"}
    r = tevcli("ls", f"tevra://{bucket}/dir/", endpoint=prefix_endpoint, config=cfg)
    assert r.rc == 0, r
    assert r.stdout.endswith(f"tevra://{bucket}/dir/k\n")
