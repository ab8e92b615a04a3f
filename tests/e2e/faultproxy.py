"""Fault-injecting HTTP reverse proxy for the end-to-end tests.

It sits between the program under test and the local S3 server, forwards every request
unchanged (Host header included) and, when a test asks for it, misbehaves: it drops the
connection part-way, answers with an error or a redirect, waits, withholds the interim
"100 Continue", truncates a body or corrupts an ETag. It records every request it sees so a
test can count retries and measure pauses.

    proxy = FaultProxy(("127.0.0.1", 7480)); proxy.start()
    proxy.fail(503, times=1, method="PUT")
    ... point the client at proxy.hostport ...
    assert [r.status for r in proxy.requests] == [503, 200]
    proxy.stop()

Every rule matches on an optional method and an optional regular expression searched in the
request target (path plus query), and applies to the next `times` matching requests
(times=None: all of them). Rules of different kinds combine; of one kind the first match wins.
"""

from __future__ import annotations

import asyncio
import re
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Optional

IO_TIMEOUT = 120.0  # seconds any single read or write may wait
MAX_HEAD = 64 * 1024
COPY_CHUNK = 64 * 1024

REASONS = {
    200: "OK",
    301: "Moved Permanently",
    307: "Temporary Redirect",
    400: "Bad Request",
    403: "Forbidden",
    404: "Not Found",
    417: "Expectation Failed",
    429: "Too Many Requests",
    500: "Internal Server Error",
    501: "Not Implemented",
    502: "Bad Gateway",
    503: "Service Unavailable",
    504: "Gateway Timeout",
}

DEFAULT_CODES = {
    400: ("RequestTimeout", "Your socket connection to the server was not read from or written to "
          "within the timeout period."),
    403: ("AccessDenied", "Access Denied"),
    404: ("NoSuchKey", "The specified key does not exist."),
    417: ("ExpectationFailed", "Expectation Failed"),
    429: ("SlowDown", "Please reduce your request rate."),
    500: ("InternalError", "We encountered an internal error. Please try again."),
    503: ("SlowDown", "Please reduce your request rate."),
}


class ProxyError(Exception):
    pass


@dataclass
class RequestRecord:
    """One request as the proxy received it."""

    method: str
    target: str  # path plus query, as sent
    path: str
    query: str
    version: str
    headers: dict  # lower-case name -> value (last one wins)
    header_list: list  # [(name, value)] in order, names as sent
    time: float  # time.monotonic() when the request head was complete
    body_bytes: int = 0  # request body bytes the proxy read from the client
    action: str = "forward"  # what the proxy did: forward, status, drop_request, ...
    status: Optional[int] = None  # status sent to the client (None: none sent)
    connection_id: int = 0  # requests on the same client connection share it

    def header(self, name: str, default=None):
        return self.headers.get(name.lower(), default)


@dataclass
class Rule:
    kind: str
    times: Optional[int]
    method: Optional[str]
    path: Optional[re.Pattern]
    params: dict = field(default_factory=dict)
    hits: int = 0

    def matches(self, method: str, target: str) -> bool:
        if self.times is not None and self.hits >= self.times:
            return False
        if self.method is not None and self.method.upper() != method.upper():
            return False
        if self.path is not None and not self.path.search(target):
            return False
        return True


# rule kinds that replace forwarding with the proxy's own answer (or none)
TERMINAL = ("drop_request", "status", "redirect")
MODIFIERS = ("delay", "no_continue", "drop_response", "truncate", "corrupt_etag")


def error_xml(code: str, message: str, extra: str = "") -> bytes:
    rid = uuid.uuid4().hex
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f"<Message>{message}</Message>{extra}<RequestId>{rid}</RequestId>"
            f"<HostId>faultproxy</HostId></Error>").encode()


class _Closed(Exception):
    """The client or the server went away; the connection ends."""


class FaultProxy:
    def __init__(self, upstream: tuple, host: str = "127.0.0.1", port: int = 0):
        self.upstream = (upstream[0], int(upstream[1]))
        self.host = host
        self.port = port
        self.requests: list[RequestRecord] = []
        self._rules: list[Rule] = []
        self._lock = threading.Lock()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._server = None
        self._thread: Optional[threading.Thread] = None
        self._conn_ids = 0
        self._tasks: set = set()

    # ---- life cycle -------------------------------------------------------------------------

    @property
    def hostport(self) -> str:
        return f"{self.host}:{self.port}"

    @property
    def url(self) -> str:
        return f"http://{self.hostport}"

    def start(self, timeout: float = 10.0) -> "FaultProxy":
        ready = threading.Event()
        failure = []

        def run():
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            try:
                self._server = loop.run_until_complete(
                    asyncio.start_server(self._serve, self.host, self.port, limit=MAX_HEAD))
                self.port = self._server.sockets[0].getsockname()[1]
            except Exception as e:  # noqa: BLE001 - reported to the starting thread
                failure.append(e)
                ready.set()
                loop.close()
                return
            ready.set()
            try:
                loop.run_forever()
            finally:
                loop.close()

        self._thread = threading.Thread(target=run, name="faultproxy", daemon=True)
        self._thread.start()
        if not ready.wait(timeout):
            raise ProxyError("fault proxy did not start in time")
        if failure:
            raise ProxyError(f"fault proxy failed to start: {failure[0]}")
        return self

    def stop(self, timeout: float = 10.0) -> None:
        loop = self._loop
        if loop is None or self._thread is None:
            return

        async def shutdown():
            self._server.close()
            for t in list(self._tasks):
                t.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)
            loop.stop()

        try:
            asyncio.run_coroutine_threadsafe(shutdown(), loop)
        except RuntimeError:
            pass  # loop already closed
        self._thread.join(timeout)
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- programming --------------------------------------------------------------------------

    def _add(self, kind, times, method, path, **params) -> Rule:
        rule = Rule(kind, times, method, re.compile(path) if path else None, params)
        with self._lock:
            self._rules.append(rule)
        return rule

    def reset(self) -> None:
        """Forget all rules and records."""
        with self._lock:
            self._rules.clear()
            self.requests.clear()

    def clear_rules(self) -> None:
        with self._lock:
            self._rules.clear()

    def clear_requests(self) -> None:
        with self._lock:
            self.requests.clear()

    def fail(self, status: int = 503, times: Optional[int] = 1, method=None, path=None, code=None,
             message=None, headers: Optional[dict] = None, body: Optional[bytes] = None) -> Rule:
        """Answer `status` with an S3 error document instead of forwarding.

        400 defaults to the RequestTimeout code, 503 and 429 to SlowDown, 500 to InternalError.
        """
        dcode, dmsg = DEFAULT_CODES.get(status, ("InternalError", "Injected failure"))
        return self._add("status", times, method, path, status=status, code=code or dcode,
                         message=dmsg if message is None else message, headers=headers or {},
                         body=body)

    def drop_request(self, after_bytes: int = 0, times: Optional[int] = 1, method=None,
                     path=None) -> Rule:
        """Read `after_bytes` bytes of the request (head included), then close without answering.

        A request shorter than that is read whole before the close. Nothing reaches the server.
        """
        return self._add("drop_request", times, method, path, after_bytes=after_bytes)

    def drop_response(self, after_bytes: int = 0, times: Optional[int] = 1, method=None,
                      path=None) -> Rule:
        """Forward, then pass `after_bytes` bytes of the answer (head included) and close."""
        return self._add("drop_response", times, method, path, after_bytes=after_bytes)

    def truncate(self, body_bytes: int = 0, times: Optional[int] = 1, method=None,
                 path=None) -> Rule:
        """Forward, pass the answer's head unchanged and `body_bytes` of its body, then close."""
        return self._add("truncate", times, method, path, body_bytes=body_bytes)

    def delay(self, seconds: float, times: Optional[int] = 1, method=None, path=None,
              where: str = "request") -> Rule:
        """Wait `seconds` before forwarding (where="request") or before answering ("response")."""
        if where not in ("request", "response"):
            raise ValueError("where must be 'request' or 'response'")
        return self._add("delay", times, method, path, seconds=seconds, where=where)

    def withhold_continue(self, times: Optional[int] = 1, method=None, path=None) -> Rule:
        """Send no interim "100 Continue"; the body is forwarded once the client sends it.

        Only requests carrying "Expect: 100-continue" count against `times`.
        """
        return self._add("no_continue", times, method, path)

    def redirect(self, status: int = 301, host: Optional[str] = None, location: Optional[str] = None,
                 times: Optional[int] = 1, method=None, path=None, bucket: str = "") -> Rule:
        """Answer 301 PermanentRedirect (Endpoint = host) or 307 TemporaryRedirect (Location).

        `host` may carry ":port" (to send the client to another loopback listener); it defaults
        to the request's Host. For 307 without `location` the Location is
        http://<host><request target>.
        """
        if status not in (301, 302, 307):
            raise ValueError("redirect status must be 301, 302 or 307")
        return self._add("redirect", times, method, path, status=status, host=host,
                         location=location, bucket=bucket)

    def corrupt_etag(self, times: Optional[int] = 1, method=None, path=None) -> Rule:
        """Forward, but change the answer's ETag to a different value of the same shape."""
        return self._add("corrupt_etag", times, method, path)

    # ---- inspection ---------------------------------------------------------------------------

    def seen(self, method=None, path=None) -> list:
        """The recorded requests, optionally only those matching a method and a target regex."""
        rx = re.compile(path) if path else None
        with self._lock:
            reqs = list(self.requests)
        return [r for r in reqs if (method is None or r.method == method.upper())
                and (rx is None or rx.search(r.target))]

    def pauses(self, method=None, path=None) -> list:
        """Seconds between consecutive matching requests."""
        reqs = self.seen(method, path)
        return [b.time - a.time for a, b in zip(reqs, reqs[1:])]

    # ---- the proxy ----------------------------------------------------------------------------

    def _pick(self, method: str, target: str, expect: bool) -> dict:
        chosen = {}
        with self._lock:
            for rule in self._rules:
                if rule.kind in chosen or not rule.matches(method, target):
                    continue
                if rule.kind == "no_continue" and not expect:
                    continue  # only requests that wait for the interim answer count
                if rule.kind in TERMINAL and any(k in chosen for k in TERMINAL):
                    continue
                rule.hits += 1
                chosen[rule.kind] = rule
        return chosen

    async def _serve(self, reader, writer):
        task = asyncio.current_task()
        self._tasks.add(task)
        self._conn_ids += 1
        conn_id = self._conn_ids
        try:
            while True:
                keep = await self._one(reader, writer, conn_id)
                if not keep:
                    break
        except (_Closed, ConnectionError, asyncio.TimeoutError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError, ValueError):
            pass
        except asyncio.CancelledError:
            pass
        finally:
            self._tasks.discard(task)
            writer.close()

    async def _one(self, reader, writer, conn_id) -> bool:
        """Handle one request; True when the client connection stays open."""
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), IO_TIMEOUT)
        except asyncio.IncompleteReadError:
            return False
        lines = head.decode("latin-1").split("\r\n")
        try:
            method, target, version = lines[0].split(" ", 2)
        except ValueError:
            await _send(writer, _simple(400, "BadRequest", "Malformed request line", close=True))
            return False
        header_list = []
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            header_list.append((name.strip(), value.strip()))
        headers = {n.lower(): v for n, v in header_list}
        path, _, query = target.partition("?")
        rec = RequestRecord(method, target, path, query, version, headers, header_list,
                            time.monotonic(), connection_id=conn_id)
        with self._lock:
            self.requests.append(rec)
        expect = headers.get("expect", "").lower() == "100-continue"
        rules = self._pick(method, target, expect)
        body = _BodyReader(reader, headers)
        client_close = _wants_close(version, headers)

        rule = rules.get("drop_request")
        if rule:
            rec.action = "drop_request"
            left = rule.params["after_bytes"] - len(head)
            while left > 0 and not body.done:
                chunk = await body.read_raw(min(left, COPY_CHUNK))
                left -= len(chunk)
            rec.body_bytes = body.count
            return False

        rule = rules.get("delay")
        if rule and rule.params["where"] == "request":
            await asyncio.sleep(rule.params["seconds"])

        for kind in ("status", "redirect"):
            rule = rules.get(kind)
            if not rule:
                continue
            rec.action = kind
            answer = (self._error_answer(rule) if kind == "status"
                      else self._redirect_answer(rule, target, headers))
            rec.status = answer[0]
            if expect or client_close:
                # body not read (the client is waiting for 100) or the client leaves: close
                await _send(writer, _build(*answer, close=True))
                return False
            await body.drain()
            rec.body_bytes = body.count
            await _send(writer, _build(*answer, close=False))
            return True

        return await self._forward(reader, writer, rec, rules, head, header_list, body, expect,
                                   client_close)

    def _error_answer(self, rule):
        p = rule.params
        body = p["body"] if p["body"] is not None else error_xml(p["code"], p["message"])
        hdrs = {"Content-Type": "application/xml"}
        hdrs.update(p["headers"])
        return p["status"], hdrs, body

    def _redirect_answer(self, rule, target, headers):
        p = rule.params
        host = p["host"] or headers.get("host", self.hostport)
        status = p["status"]
        hdrs = {"Content-Type": "application/xml"}
        bucket = f"<Bucket>{p['bucket']}</Bucket>" if p["bucket"] else ""
        if status == 301:
            body = error_xml("PermanentRedirect",
                             "The bucket you are attempting to access must be addressed using the "
                             "specified endpoint. Please send all future requests to this endpoint.",
                             f"{bucket}<Endpoint>{host}</Endpoint>")
        else:
            hdrs["Location"] = p["location"] or f"http://{host}{target}"
            body = error_xml("TemporaryRedirect", "Please re-send this request to the specified "
                             "temporary endpoint. Continue to use the original request endpoint "
                             "for future requests.", f"{bucket}<Endpoint>{host}</Endpoint>")
        return status, hdrs, body

    async def _forward(self, reader, writer, rec, rules, head, header_list, body, expect,
                       client_close) -> bool:
        withhold = "no_continue" in rules and expect
        if withhold:
            rec.action = "no_continue"
        out = []
        for name, value in header_list:
            low = name.lower()
            if low in ("connection", "keep-alive", "proxy-connection"):
                continue
            if low == "expect" and withhold:
                continue
            out.append(f"{name}: {value}")
        out.append("Connection: close")  # one upstream connection per request keeps framing simple
        req_head = (f"{rec.method} {rec.target} HTTP/1.1\r\n" + "\r\n".join(out) +
                    "\r\n\r\n").encode("latin-1")
        try:
            up_r, up_w = await asyncio.wait_for(asyncio.open_connection(*self.upstream, limit=MAX_HEAD),
                                                IO_TIMEOUT)
        except (OSError, asyncio.TimeoutError):
            rec.status = 502
            await _send(writer, _simple(502, "BadGateway", "upstream unreachable", close=True))
            return False
        try:
            await _send(up_w, req_head)
            if expect and not withhold and not body.done:
                status_line, resp_head = await _read_head(up_r)
                status = _status_of(status_line)
                if status == 100:
                    await _send(writer, resp_head)
                else:
                    # final answer without the body being sent: pass it on, then close
                    rec.status = status
                    rec.body_bytes = body.count
                    await self._relay_response(up_r, writer, rec, rules, resp_head, force_close=True)
                    return False
            try:
                await body.copy_to(up_w)
            except (ConnectionError, OSError):
                # the server answered early and closed; keep the client connection in step
                up_r = _salvage(up_r)
                await body.drain()
            rec.body_bytes = body.count
            while True:
                status_line, resp_head = await _read_head(up_r)
                if _status_of(status_line) >= 200:
                    break
                # interim answers other than the one handled above are dropped
            rec.status = _status_of(status_line)
            keep = await self._relay_response(up_r, writer, rec, rules, resp_head,
                                              force_close=client_close)
            return keep
        finally:
            up_w.close()

    async def _relay_response(self, up_r, writer, rec, rules, resp_head, force_close) -> bool:
        text = resp_head.decode("latin-1")
        lines = text.split("\r\n")
        status = _status_of(lines[0])
        hdrs = []
        for line in lines[1:]:
            if line:
                n, _, v = line.partition(":")
                hdrs.append((n.strip(), v.strip()))
        if "corrupt_etag" in rules:
            rec.action = "corrupt_etag"
            hdrs = [(n, _corrupt(v)) if n.lower() == "etag" else (n, v) for n, v in hdrs]
        rule = rules.get("delay")
        if rule and rule.params["where"] == "response":
            await asyncio.sleep(rule.params["seconds"])

        low = {n.lower(): v for n, v in hdrs}
        if rec.method == "HEAD" or status in (204, 304) or status < 200:
            framing = ("length", 0)
        elif "chunked" in low.get("transfer-encoding", "").lower():
            framing = ("chunked", None)
        elif "content-length" in low:
            framing = ("length", int(low["content-length"]))
        else:
            framing = ("eof", None)
        close = force_close or framing[0] == "eof" or "drop_response" in rules or \
            "truncate" in rules
        out = [(n, v) for n, v in hdrs if n.lower() not in ("connection", "keep-alive")]
        out.append(("Connection", "close" if close else "keep-alive"))
        head = (lines[0] + "\r\n" + "".join(f"{n}: {v}\r\n" for n, v in out) +
                "\r\n").encode("latin-1")

        limit = None  # bytes of head+body still allowed to reach the client
        if "drop_response" in rules:
            rec.action = "drop_response"
            limit = rules["drop_response"].params["after_bytes"]
        elif "truncate" in rules:
            rec.action = "truncate"
            limit = len(head) + rules["truncate"].params["body_bytes"]

        sink = _LimitedWriter(writer, limit)
        await sink.write(head)
        src = _BodyReader(up_r, None, framing)
        while not src.done and not sink.full:
            chunk = await src.read_raw(COPY_CHUNK)
            if not chunk:
                break
            await sink.write(chunk)
        if sink.full and limit is not None:
            return False
        return not close


class _LimitedWriter:
    def __init__(self, writer, limit):
        self.writer = writer
        self.left = limit

    @property
    def full(self):
        return self.left is not None and self.left <= 0

    async def write(self, data: bytes):
        if self.left is not None:
            data = data[: max(self.left, 0)]
            self.left -= len(data)
        if data:
            await _send(self.writer, data)


class _BodyReader:
    """Reads a message body in its own framing and hands out the raw bytes (chunk framing kept)."""

    def __init__(self, reader, headers, framing=None):
        self.reader = reader
        if framing is None:
            te = headers.get("transfer-encoding", "").lower()
            if "chunked" in te:
                framing = ("chunked", None)
            else:
                framing = ("length", int(headers.get("content-length", "0") or 0))
        self.kind, self.left = framing
        self.done = self.kind == "length" and self.left == 0
        self._chunk_left = 0  # chunk data plus closing CRLF still to come
        self.count = 0  # raw body bytes handed out so far

    async def read_raw(self, n: int) -> bytes:
        data = await self._read_raw(n)
        self.count += len(data)
        return data

    async def _read_raw(self, n: int) -> bytes:
        if self.done:
            return b""
        if self.kind == "length":
            data = await _read(self.reader, min(n, self.left))
            self.left -= len(data)
            self.done = self.left == 0
            return data
        if self.kind == "eof":
            data = await asyncio.wait_for(self.reader.read(n), IO_TIMEOUT)
            if not data:
                self.done = True
            return data
        return await self._read_chunked(n)

    async def _read_chunked(self, n: int) -> bytes:
        if self._chunk_left > 0:
            data = await _read(self.reader, min(n, self._chunk_left))
            self._chunk_left -= len(data)
            return data
        # at a chunk boundary: the size line comes next
        raw = await asyncio.wait_for(self.reader.readuntil(b"\r\n"), IO_TIMEOUT)
        size = int(raw.split(b";", 1)[0].strip() or b"0", 16)
        if size == 0:
            while True:  # trailers up to the empty line
                line = await asyncio.wait_for(self.reader.readuntil(b"\r\n"), IO_TIMEOUT)
                raw += line
                if line == b"\r\n":
                    self.done = True
                    return raw
        self._chunk_left = size + 2  # data plus its closing CRLF
        return raw

    async def drain(self) -> int:
        return await self.copy_to(None)

    async def copy_to(self, writer) -> int:
        """Pass the rest of the body to writer (None: read and drop it); the byte count."""
        total = 0
        while not self.done:
            chunk = await self.read_raw(COPY_CHUNK)
            if not chunk and self.kind != "chunked":
                break
            total += len(chunk)
            if writer is not None:
                await _send(writer, chunk)
        return total


async def _read(reader, n: int) -> bytes:
    data = await asyncio.wait_for(reader.read(n), IO_TIMEOUT)
    if not data:
        raise _Closed()
    return data


def _salvage(reader):
    """A reader over what the server sent before the connection failed.

    A failed write marks the stream as broken even though the answer is already buffered.
    """
    fresh = asyncio.StreamReader(limit=MAX_HEAD)
    fresh.feed_data(bytes(getattr(reader, "_buffer", b"")))
    fresh.feed_eof()
    return fresh


async def _read_head(reader):
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), IO_TIMEOUT)
    return head.split(b"\r\n", 1)[0].decode("latin-1"), head


async def _send(writer, data: bytes):
    writer.write(data)
    await asyncio.wait_for(writer.drain(), IO_TIMEOUT)


def _status_of(status_line: str) -> int:
    try:
        return int(status_line.split(" ", 2)[1])
    except (IndexError, ValueError):
        raise _Closed() from None


def _wants_close(version: str, headers: dict) -> bool:
    conn = headers.get("connection", "").lower()
    if version == "HTTP/1.0":
        return "keep-alive" not in conn
    return "close" in conn


def _build(status: int, headers: dict, body: bytes, close: bool) -> bytes:
    lines = [f"HTTP/1.1 {status} {REASONS.get(status, 'Error')}"]
    for n, v in headers.items():
        lines.append(f"{n}: {v}")
    lines.append(f"Content-Length: {len(body)}")
    lines.append(f"Connection: {'close' if close else 'keep-alive'}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def _simple(status, code, message, close):
    return _build(status, {"Content-Type": "application/xml"}, error_xml(code, message), close)


def _corrupt(etag: str) -> str:
    """Same length and quoting, different hex digits."""
    flip = {c: format((int(c, 16) + 1) % 16, "x") for c in "0123456789abcdef"}
    return "".join(flip.get(c, c) for c in etag.lower())
