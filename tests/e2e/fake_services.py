"""Small stand-ins on 127.0.0.1 for the outside services the program can talk to: STS (web
identity), the EC2 instance metadata service and the CDN distribution API. Each records what it
was asked and checks the parts of the request the program is responsible for."""

from __future__ import annotations

import base64
import datetime as dt
import hashlib
import hmac
import json
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Optional


def iso(t: dt.datetime) -> str:
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def utcnow() -> dt.datetime:
    return dt.datetime.now(dt.timezone.utc).replace(microsecond=0)


@dataclass
class Seen:
    method: str
    path: str
    headers: dict
    body: bytes


@dataclass
class Issued:
    """Credentials a role source hands out; expires_in is seconds from the moment of issue."""
    access_key: str
    secret_key: str
    token: str
    expires_in: int = 6 * 3600


class FakeServer:
    """Base: a threaded HTTP server recording every request; subclasses answer in handle()."""

    def __init__(self, tls: Optional[tuple] = None):
        self.requests: list[Seen] = []
        self.lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _any(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                seen = Seen(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                with outer.lock:
                    outer.requests.append(seen)
                status, headers, payload = outer.handle(seen)
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_PUT = do_POST = do_DELETE = _any

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if tls:  # (certificate file, key file)
            import ssl
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*map(str, tls))
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    @property
    def hostport(self) -> str:
        return f"127.0.0.1:{self.httpd.server_address[1]}"

    def handle(self, seen: Seen):
        raise NotImplementedError

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


class FakeSts(FakeServer):
    """STS AssumeRoleWithWebIdentity (or a chosen answer). issue() gives the credentials to hand out."""

    def __init__(self, issue: Callable[[], Issued], root: str = "AssumeRoleWithWebIdentityResponse"):
        super().__init__()
        self.issue = issue
        self.root = root
        self.issued: list[Issued] = []

    def params(self, i: int = 0) -> dict:
        return dict(urllib.parse.parse_qsl(self.requests[i].body.decode(), keep_blank_values=True))

    def handle(self, seen):
        if seen.method != "POST":
            return 405, {}, b""
        cred = self.issue()
        self.issued.append(cred)
        result = self.root.replace("Response", "Result")
        ns = ' xmlns="https://sts.amazonaws.com/doc/2011-06-15/"'
        doc = (f"<{self.root}{ns}><{result}><Credentials>"
               f"<AccessKeyId>{cred.access_key}</AccessKeyId>"
               f"<SecretAccessKey>{cred.secret_key}</SecretAccessKey>"
               f"<SessionToken>{cred.token}</SessionToken>"
               f"<Expiration>{iso(utcnow() + dt.timedelta(seconds=cred.expires_in))}</Expiration>"
               f"</Credentials></{result}></{self.root}>")
        return 200, {"Content-Type": "text/xml"}, doc.encode()


class FakeMetadata(FakeServer):
    """IMDSv2: PUT /latest/api/token first; every other request must carry that token."""

    TOKEN = "imds-session-token-1"

    def __init__(self, issue: Callable[[], Issued], role: str = "tevtest-role", token_status: int = 200,
                 credentials_body: Optional[bytes] = None):
        super().__init__()
        self.issue = issue
        self.role = role
        self.token_status = token_status
        self.credentials_body = credentials_body
        self.issued: list[Issued] = []

    @property
    def credential_fetches(self) -> int:
        return sum(1 for r in self.requests if r.path.endswith("/" + self.role))

    def handle(self, seen):
        base = "/latest/meta-data/iam/security-credentials/"
        if seen.path == "/latest/api/token":
            if seen.method != "PUT" or seen.headers.get("x-aws-ec2-metadata-token-ttl-seconds") != "60":
                return 400, {}, b""
            if self.token_status != 200:
                return self.token_status, {}, b""
            return 200, {}, self.TOKEN.encode()
        if self.token_status == 200 and seen.headers.get("x-aws-ec2-metadata-token") != self.TOKEN:
            return 401, {}, b""
        if seen.method != "GET":
            return 405, {}, b""
        if seen.path == base:
            return 200, {}, self.role.encode()
        if seen.path == base + self.role:
            if self.credentials_body is not None:
                return 200, {}, self.credentials_body
            cred = self.issue()
            self.issued.append(cred)
            now = utcnow()
            doc = {"Code": "Success", "LastUpdated": iso(now), "Type": "AWS-HMAC",
                   "AccessKeyId": cred.access_key, "SecretAccessKey": cred.secret_key,
                   "Token": cred.token, "Expiration": iso(now + dt.timedelta(seconds=cred.expires_in))}
            return 200, {"Content-Type": "application/json"}, json.dumps(doc).encode()
        return 404, {}, b""


class FakeCloudFront(FakeServer):
    """The 2010-11-01 distribution API: checks the version 2 signature (HMAC-SHA1 of x-amz-date),
    lists distributions, records invalidation batches; fail_once answers the first batch with 500."""

    BASE = "/2010-11-01/distribution"

    def __init__(self, access_key: str, secret_key: str, distributions: list, fail_once: bool = False,
                 tls: Optional[tuple] = None):
        super().__init__(tls)
        self.access_key, self.secret_key = access_key, secret_key
        self.distributions = distributions  # [(id, S3 origin DNS name)]
        self.fail_once = fail_once
        self.batches: list[tuple] = []  # (distribution id, [paths], caller reference)

    def signed(self, seen) -> bool:
        date = seen.headers.get("x-amz-date", "")
        mac = hmac.new(self.secret_key.encode(), date.encode(), hashlib.sha1).digest()
        return bool(date) and seen.headers.get("authorization") == \
            f"AWS {self.access_key}:{base64.b64encode(mac).decode()}"

    def handle(self, seen):
        import xml.etree.ElementTree as ET
        if not self.signed(seen):
            return 403, {"Content-Type": "text/xml"}, b"<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code></Error></ErrorResponse>"
        if seen.method == "GET" and seen.path == self.BASE:
            items = "".join(f"<DistributionSummary><Id>{i}</Id><Status>Deployed</Status>"
                            f"<S3Origin><DNSName>{dns}</DNSName></S3Origin><Enabled>true</Enabled>"
                            f"</DistributionSummary>" for i, dns in self.distributions)
            doc = (f'<DistributionList xmlns="http://cloudfront.amazonaws.com/doc/2010-11-01/">'
                   f"<Marker></Marker><MaxItems>100</MaxItems><IsTruncated>false</IsTruncated>{items}"
                   f"</DistributionList>")
            return 200, {"Content-Type": "text/xml"}, doc.encode()
        parts = seen.path.split("/")
        if seen.method == "POST" and seen.path.startswith(self.BASE + "/") and parts[-1] == "invalidation":
            if self.fail_once:
                self.fail_once = False
                return 500, {}, b""
            root = ET.fromstring(seen.body)
            paths = [p.text for p in root.findall("Path")]
            ref = root.find("CallerReference").text
            self.batches.append((parts[-2], paths, ref))
            inv_id = f"I{len(self.batches)}"
            doc = (f"<Invalidation><Id>{inv_id}</Id><Status>InProgress</Status>"
                   f"<CreateTime>{iso(utcnow())}</CreateTime>{seen.body.decode()}</Invalidation>")
            return 201, {"Content-Type": "text/xml"}, doc.encode()
        return 404, {}, b""
