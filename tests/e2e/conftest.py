"""Shared fixtures of the end-to-end tests.

Nothing here is autouse: a test that asks for no server fixture (tevcli with offline=True, or
no fixture at all) runs without the local S3 server.

Server and oracle
  s3_server        (session) S3Server: the running local server (reused or started here)
  s3               (session) boto3 S3 client on the server: path style, SigV4, no retries
  boto_client      (session) factory: boto_client(endpoint_url=..., verify=..., proxies=...,
                             addressing_style=...) -> another boto3 client with the test keys
  bucket           (function) name of a fresh bucket, emptied and deleted after the test
  bucket_factory   (function) make_bucket(prefix="tev", create=True) -> one more bucket name per
                             call, removed after the test (create=False: the test creates it)
  workdir          (function) an empty temporary directory (pathlib.Path)
Program under test
  tevcli           (function) Tevcli runner: tevcli("ls", "tevra://b") -> CliResult;
                             tevcli.popen(...) for a run the test interrupts
Faults, TLS and proxies
  fault_proxy      (function) a started FaultProxy in front of the server
  tls_certs        (session) TlsCerts: test CA and server certificates
  tls_nginx        (session) NginxTls: nginx terminating TLS in front of the server
  tls_endpoint / tls_wrong_host_endpoint / tls_wildcard_endpoint  (session) TlsEndpoint
  http_proxy       (session) ProxyInfo: tinyproxy on loopback (CONNECT allowed to the TLS ports)

Environment
  TEVCLI_BIN                          the binary (default <repo>/build/tevcli)
  ENDPOINT, ACCESS_KEY, SECRET_KEY    use this server (RGW_DNS_NAME optional, default s3.tevtest)
  S3DIR                               data directory of a running scripts/s3-server.sh server
                                      (default <repo>/.s3data/test); when none answers, a server
                                      is started in <repo>/.s3data/pytest-<pid> and purged at exit
"""

from __future__ import annotations

import contextlib
import copy
import fcntl
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional
from urllib.parse import urlparse

import pytest

from faultproxy import FaultProxy

REPO = Path(__file__).resolve().parents[2]
SERVER_SCRIPT = REPO / "scripts" / "s3-server.sh"
TLS_SCRIPT = REPO / "scripts" / "tls-fixture.sh"
DEFAULT_DNS = "s3.tevtest"
HOSTS_FILE = Path("/etc/hosts")
HOSTS_LOCK = Path("/tmp/tevtest-hosts.lock")
OFFLINE_ACCESS_KEY = "AKIAOFFLINETEST00000"
OFFLINE_SECRET_KEY = "offlinetestsecret0000000000000000000000"
# how a failure the user has to fix ends
PROBLEM = "ERROR: Parameter problem: the parameters is Invalid, the error "


def path_style(**extra) -> dict:
    """Config overrides: a host_bucket without the bucket placeholder sends every bucket path style."""
    return {"host_bucket": "nobucket.example", **extra}


def pytest_configure(config):
    # the test process itself must reach loopback servers directly
    for var in ("no_proxy", "NO_PROXY"):
        extra = "127.0.0.1,localhost,.tevtest"
        os.environ[var] = f"{os.environ[var]},{extra}" if os.environ.get(var) else extra


# ---------------------------------------------------------------------------------------------
# helpers


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(host: str, port: int) -> bool:
    with contextlib.suppress(OSError), socket.create_connection((host, port), timeout=1):
        return True
    return False


def wait_for_port(host: str, port: int, timeout: float, proc=None, what="server") -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_open(host, port):
            return
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode} before listening on {port}")
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on {host}:{port} within {timeout}s")


def stop_process(proc: subprocess.Popen, sig=signal.SIGTERM, timeout: float = 10) -> None:
    if proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


@contextlib.contextmanager
def _hosts_locked():
    with open(HOSTS_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def _has_entry(text: str, name: str) -> bool:
    for line in text.splitlines():
        fields = line.split("#", 1)[0].split()
        if len(fields) >= 2 and fields[0] == "127.0.0.1" and name in fields[1:]:
            return True
    return False


def add_hosts_entry(name: str) -> bool:
    """Make `name` resolve to 127.0.0.1 (idempotent). False when /etc/hosts is not writable."""
    with _hosts_locked():
        try:
            text = HOSTS_FILE.read_text()
            if _has_entry(text, name):
                return True
            with open(HOSTS_FILE, "a") as f:  # in place: /etc/hosts may be a mount point
                if text and not text.endswith("\n"):
                    f.write("\n")
                f.write(f"127.0.0.1 {name}\n")
            return True
        except OSError:
            return False


def remove_hosts_entry(name: str) -> None:
    """Remove the exact line add_hosts_entry wrote for `name`."""
    with _hosts_locked():
        try:
            with open(HOSTS_FILE, "r+") as f:
                lines = f.read().splitlines(keepends=True)
                kept = [ln for ln in lines if ln.strip() != f"127.0.0.1 {name}"]
                if len(kept) != len(lines):
                    f.seek(0)
                    f.write("".join(kept))
                    f.truncate()
        except OSError:
            pass


def parse_assignments(text: str) -> dict:
    """KEY=VALUE lines (optionally prefixed by "export") as printed by scripts/s3-server.sh."""
    out = {}
    for line in text.splitlines():
        words = shlex.split(line)
        if words and words[0] == "export":
            words = words[1:]
        for w in words:
            key, sep, value = w.partition("=")
            if sep and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", key):
                out[key] = value
    return out


# ---------------------------------------------------------------------------------------------
# the S3 server


@dataclass
class S3Server:
    endpoint: str  # http://127.0.0.1:PORT
    access_key: str
    secret_key: str
    dns_name: str = DEFAULT_DNS  # virtual-host domain
    data_dir: Optional[str] = None
    started_here: bool = False

    @property
    def host(self) -> str:
        return urlparse(self.endpoint).hostname

    @property
    def port(self) -> int:
        return urlparse(self.endpoint).port or 80

    @property
    def hostport(self) -> str:
        return f"{self.host}:{self.port}"

    def vhost(self, bucket: str, port: Optional[int] = None) -> str:
        return f"{bucket}.{self.dns_name}:{port or self.port}"


def _script(*args, timeout=60) -> subprocess.CompletedProcess:
    return subprocess.run([str(SERVER_SCRIPT), *args], capture_output=True, text=True,
                          timeout=timeout)


def _server_from(values: dict, data_dir=None, started=False) -> S3Server:
    return S3Server(values["ENDPOINT"], values["ACCESS_KEY"], values["SECRET_KEY"],
                    values.get("RGW_DNS_NAME") or DEFAULT_DNS,
                    values.get("S3_DATA_DIR", data_dir), started)


@pytest.fixture(scope="session")
def s3_server():
    env = os.environ
    if env.get("ENDPOINT") and env.get("ACCESS_KEY") and env.get("SECRET_KEY"):
        server = _server_from(env)
        add_hosts_entry(server.dns_name)
        yield server
        return
    data_dir = env.get("S3DIR") or str(REPO / ".s3data" / "test")
    if _script("status", data_dir, timeout=30).returncode == 0:
        res = _script("env", data_dir, timeout=30)
        if res.returncode == 0:
            server = _server_from(parse_assignments(res.stdout), data_dir)
            add_hosts_entry(server.dns_name)
            yield server
            return
    # start one for this session only
    data_dir = str(REPO / ".s3data" / f"pytest-{os.getpid()}")
    start_env = dict(os.environ)
    if any(port_open("127.0.0.1", p) for p in (7480, 3300, 6789)):
        base = 20000 + (os.getpid() % 200) * 100
        start_env.update(RGW_PORT=str(free_port()), MON_PORT_V2=str(free_port()),
                         MON_PORT_V1=str(free_port()), OSD_PORT_MIN=str(base),
                         OSD_PORT_MAX=str(base + 99))
    res = subprocess.run([str(SERVER_SCRIPT), "start", data_dir], capture_output=True, text=True,
                         timeout=300, env=start_env)
    if res.returncode != 0:
        _script("stop", data_dir, "--purge", timeout=120)
        pytest.fail(f"could not start the S3 server:\n{res.stderr[-3000:]}", pytrace=False)
    server = _server_from(parse_assignments(res.stdout), data_dir, started=True)
    try:
        yield server
    finally:
        _script("stop", data_dir, "--purge", timeout=120)


def make_boto_client(server: S3Server, endpoint_url: Optional[str] = None, verify=None,
                     proxies: Optional[dict] = None, addressing_style: str = "path",
                     signature_version: str = "s3v4", **config_kw):
    import boto3
    from botocore.config import Config

    cfg = Config(signature_version=signature_version, s3={"addressing_style": addressing_style},
                 retries={"total_max_attempts": 1, "mode": "standard"}, connect_timeout=10,
                 read_timeout=60, proxies=proxies or {}, **config_kw)
    return boto3.session.Session().client(
        "s3", endpoint_url=endpoint_url or server.endpoint, aws_access_key_id=server.access_key,
        aws_secret_access_key=server.secret_key, region_name="us-east-1", config=cfg,
        verify=verify)


@pytest.fixture(scope="session")
def boto_client(s3_server):
    def factory(**kw):
        return make_boto_client(s3_server, **kw)
    return factory


@pytest.fixture(scope="session")
def s3(s3_server):
    return make_boto_client(s3_server)


def empty_bucket(client, name: str) -> None:
    """Delete every object, version, delete marker and unfinished upload of a bucket."""
    from botocore.exceptions import ClientError

    try:
        for page in client.get_paginator("list_multipart_uploads").paginate(Bucket=name):
            for up in page.get("Uploads", []):
                with contextlib.suppress(ClientError):
                    client.abort_multipart_upload(Bucket=name, Key=up["Key"],
                                                  UploadId=up["UploadId"])
        doomed = []
        for page in client.get_paginator("list_object_versions").paginate(Bucket=name):
            for v in page.get("Versions", []) + page.get("DeleteMarkers", []):
                doomed.append({"Key": v["Key"], "VersionId": v["VersionId"]})
        for page in client.get_paginator("list_objects_v2").paginate(Bucket=name):
            doomed.extend({"Key": o["Key"]} for o in page.get("Contents", []))
        for i in range(0, len(doomed), 1000):
            client.delete_objects(Bucket=name, Delete={"Objects": doomed[i:i + 1000],
                                                       "Quiet": True})
    except ClientError as e:
        if e.response.get("Error", {}).get("Code") != "NoSuchBucket":
            raise


def delete_bucket(client, name: str) -> None:
    from botocore.exceptions import ClientError

    for _ in range(3):  # an object written during the sweep makes the bucket non-empty
        empty_bucket(client, name)
        try:
            client.delete_bucket(Bucket=name)
            return
        except ClientError as e:
            code = e.response.get("Error", {}).get("Code")
            if code == "NoSuchBucket":
                return
            if code != "BucketNotEmpty":
                raise


def unique_bucket_name(prefix: str, hint: str = "") -> str:
    slug = re.sub(r"[^a-z0-9]+", "-", hint.lower()).strip("-")[:24].strip("-")
    parts = [p for p in (prefix, slug, uuid.uuid4().hex[:10]) if p]
    return "-".join(parts)[:63]


@contextlib.contextmanager
def owned_bucket(client, server: S3Server, name: str, create: bool = True):
    """A bucket that resolves to loopback for virtual-host use and is deleted on exit.

    create=False: the test makes it (or fails to); whatever exists at exit is removed.
    """
    add_hosts_entry(f"{name}.{server.dns_name}")
    try:
        if create:
            client.create_bucket(Bucket=name)
        yield name
    finally:
        try:
            delete_bucket(client, name)
        finally:
            remove_hosts_entry(f"{name}.{server.dns_name}")


@pytest.fixture
def bucket_factory(request, s3, s3_server):
    with contextlib.ExitStack() as stack:
        def make_bucket(prefix: str = "tev", create: bool = True) -> str:
            name = unique_bucket_name(prefix, request.node.name)
            return stack.enter_context(owned_bucket(s3, s3_server, name, create))

        yield make_bucket


@pytest.fixture
def bucket(bucket_factory):
    return bucket_factory()


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


# ---------------------------------------------------------------------------------------------
# the program under test


def _as_a_shell_starts_it():
    """The program starts with the signal dispositions an interactive shell gives it: a test run started
    under nohup (or in the background) must not pass its ignored signals on to the program, which keeps
    an ignored signal ignored, as it should."""
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
        signal.signal(sig, signal.SIG_DFL)


@dataclass
class CliResult:
    args: list
    returncode: int
    stdout_bytes: bytes
    stderr_bytes: bytes
    config_path: Optional[Path]

    @property
    def rc(self) -> int:
        return self.returncode

    @property
    def stdout(self) -> str:
        return self.stdout_bytes.decode("utf-8", "replace")

    @property
    def stderr(self) -> str:
        return self.stderr_bytes.decode("utf-8", "replace")

    def __str__(self):
        return (f"$ {shlex.join(str(a) for a in self.args)}\nexit {self.returncode}\n"
                f"--- stdout\n{self.stdout}--- stderr\n{self.stderr}")


def _value(v) -> str:
    if v is True:
        return "True"
    if v is False:
        return "False"
    return str(v)


class Tevcli:
    """Runs the program with a generated configuration file and a clean environment.

    tevcli(*args, config=None, endpoint=None, https=False, ca_file=None, offline=False,
           use_config=True, config_path=None, env=None, input=None, timeout=300, cwd=None,
           stdout=None)

      config      dict of key overrides for the generated file (None as a value drops the key)
      endpoint    "host:port" for host_base (default: the S3 server, e.g. a fault proxy's
                  hostport); host_bucket becomes "%(bucket)s.<domain>:<port>"
      https       use_https = True; ca_file sets ca_certs_file
      offline     dummy keys and an endpoint where nothing listens: needs no server
      use_config  False: no -c option at all (the program picks its default path under HOME)
      config_path use this file instead of generating one
      env         extra environment (None as a value removes a variable)
    """

    def __init__(self, request, binary: Path, home: Path, tmp: Path):
        self._request = request
        self.binary = binary
        self.home = home
        self.tmp = tmp
        self._count = 0
        self._defaults = {}

    @property
    def server(self) -> S3Server:
        return self._request.getfixturevalue("s3_server")

    def config_values(self, endpoint=None, https=False, ca_file=None, offline=False,
                      overrides=None) -> dict:
        if offline:
            access, secret, dns = OFFLINE_ACCESS_KEY, OFFLINE_SECRET_KEY, DEFAULT_DNS
            endpoint = endpoint or "127.0.0.1:9"
        else:
            srv = self.server
            access, secret, dns = srv.access_key, srv.secret_key, srv.dns_name
            endpoint = endpoint or srv.hostport
        host, _, port = endpoint.rpartition(":")
        values = {
            "access_key": access,
            "secret_key": secret,
            "host_base": endpoint,
            "host_bucket": f"%(bucket)s.{dns}:{port}" if host else f"%(bucket)s.{dns}",
            "use_https": bool(https),
            "signature_v2": False,
            "bucket_location": "US",
            "check_ssl_certificate": True,
            "check_ssl_hostname": True,
        }
        if ca_file:
            values["ca_certs_file"] = str(ca_file)
        for k, v in (overrides or {}).items():
            if v is None:
                values.pop(k, None)
            else:
                values[k] = v
        return values

    def write_config(self, path: Optional[Path] = None, **kw) -> Path:
        self._count += 1
        path = path or self.tmp / f"tevcli-{self._count}.cfg"
        lines = ["[default]"] + [f"{k} = {_value(v)}" for k, v in self.config_values(**kw).items()]
        path.write_text("\n".join(lines) + "\n")
        path.chmod(0o600)
        return path

    def environment(self, extra: Optional[dict] = None) -> dict:
        drop = {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "tevcli_config"}
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("AWS_") and k.lower() not in drop}
        env.update(HOME=str(self.home), AWS_EC2_METADATA_DISABLED="true", LC_ALL="C.UTF-8",
                   LANG="C.UTF-8")
        for k, v in (extra or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = str(v)
        return env

    def bound(self, **defaults) -> "Tevcli":
        """The same runner with other default keyword arguments, e.g. bound(offline=True)."""
        other = copy.copy(self)
        other._defaults = {**self._defaults, **defaults}
        return other

    def command(self, *args, config=None, endpoint=None, https=False, ca_file=None,
                offline=False, use_config=True, config_path=None) -> tuple:
        """(argv, configuration file or None) for one run."""
        if not (self.binary.is_file() and os.access(self.binary, os.X_OK)):
            pytest.fail(f"tevcli binary not found at {self.binary} (build it or set TEVCLI_BIN)",
                        pytrace=False)
        cfg = None
        if use_config:
            cfg = Path(config_path) if config_path else self.write_config(
                endpoint=endpoint, https=https, ca_file=ca_file, offline=offline,
                overrides=config)
        argv = [str(self.binary)] + (["-c", str(cfg)] if cfg else []) + [str(a) for a in args]
        return argv, cfg

    def _split(self, kw: dict) -> tuple:
        kw = {**self._defaults, **kw}
        run = {k: kw.pop(k, None) for k in ("env", "input", "timeout", "cwd", "stdout")}
        return kw, run

    def __call__(self, *args, **kw) -> CliResult:
        """Run to the end; stdout=<file or fd> sends the output there instead of capturing it."""
        setup, run = self._split(kw)
        argv, cfg = self.command(*args, **setup)
        env, input, cwd, stdout = run["env"], run["input"], run["cwd"], run["stdout"]
        timeout = run["timeout"] or 300
        if isinstance(input, str):
            input = input.encode()
        try:
            proc = subprocess.run(argv, input=input, timeout=timeout, env=self.environment(env),
                                  cwd=cwd or self.tmp, stderr=subprocess.PIPE,
                                  stdout=subprocess.PIPE if stdout is None else stdout,
                                  stdin=None if input is not None else subprocess.DEVNULL,
                                  preexec_fn=_as_a_shell_starts_it)
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"tevcli did not finish within {timeout}s: {shlex.join(argv)}\n"
                        f"stderr so far: {(e.stderr or b'').decode(errors='replace')}",
                        pytrace=False)
        return CliResult(argv, proc.returncode, proc.stdout or b"", proc.stderr, cfg)

    @contextlib.contextmanager
    def popen(self, *args, **kw):
        """A background run with piped output; killed on exit from the block if still running."""
        setup, run = self._split(kw)
        argv, _ = self.command(*args, **setup)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.environment(run["env"]),
                                cwd=run["cwd"] or self.tmp, preexec_fn=_as_a_shell_starts_it)
        try:
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate(timeout=10)


@pytest.fixture(scope="session")
def tevcli_bin() -> Path:
    return Path(os.environ.get("TEVCLI_BIN") or REPO / "build" / "tevcli")


@pytest.fixture
def tevcli(request, tevcli_bin, tmp_path):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    run_dir = tmp_path / "tevcli"
    run_dir.mkdir(exist_ok=True)
    return Tevcli(request, tevcli_bin, home, run_dir)


# ---------------------------------------------------------------------------------------------
# fault proxy


@pytest.fixture
def fault_proxy(s3_server):
    proxy = FaultProxy((s3_server.host, s3_server.port)).start()
    try:
        yield proxy
    finally:
        proxy.stop()


# ---------------------------------------------------------------------------------------------
# TLS and forward proxy


@dataclass
class TlsCerts:
    dir: Path
    domain: str

    @property
    def ca_file(self) -> Path:
        return self.dir / "ca.pem"

    def pair(self, name: str) -> tuple:
        """(certificate, key) for "localhost", "wronghost" or "wildcard"."""
        return self.dir / f"{name}.pem", self.dir / f"{name}.key"


@dataclass
class TlsEndpoint:
    hostport: str  # what host_base takes
    ca_file: Path
    cert_name: str  # which certificate nginx presents here

    @property
    def host(self) -> str:
        return self.hostport.rpartition(":")[0]

    @property
    def port(self) -> int:
        return int(self.hostport.rpartition(":")[2])

    @property
    def url(self) -> str:
        return f"https://{self.hostport}"


@dataclass
class NginxTls:
    localhost: TlsEndpoint  # certificate for 127.0.0.1 / localhost
    wronghost: TlsEndpoint  # certificate for another name, reached as 127.0.0.1
    wildcard: TlsEndpoint  # *.domain certificate, reached as <domain>:port
    ca_file: Path
    dir: Path
    proc: subprocess.Popen = field(repr=False, default=None)


@pytest.fixture(scope="session")
def tls_certs(tmp_path_factory, s3_server) -> TlsCerts:
    d = tmp_path_factory.mktemp("tls")
    subprocess.run([str(TLS_SCRIPT), str(d), s3_server.dns_name], check=True, timeout=60,
                   capture_output=True)
    return TlsCerts(d, s3_server.dns_name)


NGINX_CONF = """\
{user}
worker_processes 1;
daemon off;
master_process on;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log {dir}/access.log;
    client_body_temp_path {dir}/client_body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    client_max_body_size 0;
    proxy_http_version 1.1;
    proxy_request_buffering off;
    proxy_buffering off;
    proxy_set_header Host $http_host;
    proxy_set_header Connection "";
    proxy_read_timeout 300s;
    proxy_send_timeout 300s;
    upstream rgw {{ server {upstream}; keepalive 8; }}
{servers}
}}
"""

NGINX_SERVER = """\
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location / {{ proxy_pass http://rgw; }}
    }}
"""


@contextlib.contextmanager
def running_nginx(d: Path, upstream: str, servers: str, ports):
    """nginx with NGINX_CONF and these server blocks, its files in d; stopped on exit."""
    if not shutil.which("nginx"):
        pytest.fail("nginx is not installed (run scripts/bootstrap.sh)", pytrace=False)
    d.chmod(0o755)
    conf = d / "nginx.conf"
    conf.write_text(NGINX_CONF.format(user="user root;" if os.geteuid() == 0 else "", dir=d,
                                      upstream=upstream, servers=servers))
    with open(d / "stderr.log", "wb") as log:
        proc = subprocess.Popen(["nginx", "-p", str(d), "-e", str(d / "error.log"), "-c",
                                 str(conf)], stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
    try:
        for p in ports:
            wait_for_port("127.0.0.1", p, 15, proc, "nginx")
    except RuntimeError as e:
        stop_process(proc, signal.SIGQUIT)
        errors = d / "error.log"
        pytest.fail(f"{e}\n{errors.read_text() if errors.exists() else ''}", pytrace=False)
    try:
        yield proc
    finally:
        stop_process(proc, signal.SIGQUIT)


@pytest.fixture(scope="session")
def tls_nginx(tmp_path_factory, s3_server, tls_certs) -> NginxTls:
    d = tmp_path_factory.mktemp("nginx")
    ports = {name: free_port() for name in ("localhost", "wronghost", "wildcard")}
    servers = "".join(NGINX_SERVER.format(port=p, cert=tls_certs.pair(n)[0],
                                          key=tls_certs.pair(n)[1]) for n, p in ports.items())
    with running_nginx(d, s3_server.hostport, servers, ports.values()) as proc:
        ca = tls_certs.ca_file
        yield NginxTls(
            TlsEndpoint(f"127.0.0.1:{ports['localhost']}", ca, "localhost"),
            TlsEndpoint(f"127.0.0.1:{ports['wronghost']}", ca, "wronghost"),
            TlsEndpoint(f"{s3_server.dns_name}:{ports['wildcard']}", ca, "wildcard"),
            ca, d, proc)


@pytest.fixture(scope="session")
def tls_endpoint(tls_nginx) -> TlsEndpoint:
    return tls_nginx.localhost


@pytest.fixture(scope="session")
def tls_wrong_host_endpoint(tls_nginx) -> TlsEndpoint:
    return tls_nginx.wronghost


@pytest.fixture(scope="session")
def tls_wildcard_endpoint(tls_nginx) -> TlsEndpoint:
    return tls_nginx.wildcard


@dataclass
class ProxyInfo:
    host: str
    port: int
    log_file: Path

    @property
    def hostport(self) -> str:
        return f"{self.host}:{self.port}"

    @property
    def url(self) -> str:
        return f"http://{self.hostport}"

    @property
    def config(self) -> dict:
        """Overrides that send the program through this proxy: tevcli(..., config=p.config)."""
        return {"proxy_host": self.host, "proxy_port": self.port}

    def log(self) -> str:
        return self.log_file.read_text(errors="replace") if self.log_file.exists() else ""


TINYPROXY_CONF = """\
{user}
Port {port}
Listen 127.0.0.1
Timeout 120
MaxClients 50
Allow 127.0.0.1
LogFile "{dir}/tinyproxy.log"
PidFile "{dir}/tinyproxy.pid"
LogLevel Info
DisableViaHeader Yes
{connect_ports}
"""


@pytest.fixture(scope="session")
def http_proxy(tmp_path_factory, s3_server, tls_nginx) -> ProxyInfo:
    if not shutil.which("tinyproxy"):
        pytest.fail("tinyproxy is not installed (run scripts/bootstrap.sh)", pytrace=False)
    d = tmp_path_factory.mktemp("tinyproxy")
    d.chmod(0o777)  # tinyproxy may drop privileges before writing its log
    port = free_port()
    tls_ports = [tls_nginx.localhost.port, tls_nginx.wronghost.port, tls_nginx.wildcard.port]
    conf = d / "tinyproxy.conf"
    conf.write_text(TINYPROXY_CONF.format(
        user="User root\nGroup root" if os.geteuid() == 0 else "", port=port, dir=d,
        connect_ports="\n".join(f"ConnectPort {p}" for p in tls_ports)))
    out = open(d / "stderr.log", "wb")
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdout=out,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_for_port("127.0.0.1", port, 15, proc, "tinyproxy")
    except RuntimeError as e:
        stop_process(proc)
        pytest.fail(f"{e}\n{(d / 'stderr.log').read_text()}", pytrace=False)
    try:
        yield ProxyInfo("127.0.0.1", port, d / "tinyproxy.log")
    finally:
        stop_process(proc)
        out.close()
