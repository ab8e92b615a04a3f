"""TLS through nginx, and the forward proxy (plain and CONNECT)."""

import pytest

from conftest import add_hosts_entry, delete_bucket, remove_hosts_entry, unique_bucket_name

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
