"""A raw-socket HTTP/1.1 server whose answers a test writes byte for byte.

The real server never lies; this one does on request. A test gives it a handler that sees each
request and returns the exact bytes to send back (status line, headers and body as the test
wants them: a Content-Length that is short, a Content-Range that starts elsewhere, an ETag that
is not the body's MD5, a 200 page that is not a listing, a body that ends early). Every request
is recorded so a test can assert what the program asked for (no DELETE after a failed check).

    def handler(req):
        if req.method == "GET" and req.path == "/b/k":
            return answer(200, b"wrong", {"ETag": '"0123..."'})
        return answer(404, error_xml("NoSuchKey"))
    with HostileServer(handler) as srv:
        tevcli("get", "tevra://b/k", "out", endpoint=srv.hostport, config=path_style())
        assert [r.method for r in srv.requests] == ["GET"]

A handler may return None to close the connection without an answer, or bytes followed by a
close when `close=True` is part of the answer (answer(..., close=True)). The server answers
"100 Continue" itself when asked.
"""

from __future__ import annotations

import socket
import threading
from dataclasses import dataclass, field
from typing import Callable, Optional
from urllib.parse import parse_qsl, unquote, urlsplit

MAX_HEAD = 64 * 1024
IO_TIMEOUT = 30.0

REASONS = {200: "OK", 204: "No Content", 206: "Partial Content", 400: "Bad Request",
           403: "Forbidden", 404: "Not Found", 500: "Internal Server Error", 503: "Service Unavailable"}


@dataclass
class Request:
    method: str
    target: str
    headers: dict  # lower-case names
    body: bytes

    @property
    def path(self) -> str:
        """The decoded path, without the query."""
        return unquote(urlsplit(self.target).path)

    @property
    def query(self) -> dict:
        return dict(parse_qsl(urlsplit(self.target).query, keep_blank_values=True))


@dataclass
class Answer:
    data: bytes
    close: bool = False


def answer(status: int, body: bytes = b"", headers: Optional[dict] = None, reason: Optional[str] = None,
           content_length: Optional[int] = -1, close: bool = False) -> Answer:
    """Raw bytes of one response. content_length=-1 states the true length, None states none
    (the body then ends with the connection, which is closed), any other number is sent as is."""
    hdrs = dict(headers or {})
    if content_length == -1:
        hdrs.setdefault("Content-Length", str(len(body)))
    elif content_length is not None:
        hdrs["Content-Length"] = str(content_length)
    else:
        close = True
    if close:
        hdrs["Connection"] = "close"
    head = f"HTTP/1.1 {status} {reason or REASONS.get(status, 'Status')}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in hdrs.items()) + "\r\n"
    return Answer(head.encode("latin-1") + body, close)


def error_xml(code: str, message: str = "hostile") -> bytes:
    return (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code>'
            f"<Message>{message}</Message></Error>").encode()


class HostileServer:
    def __init__(self, handler: Callable[[Request], Optional[Answer]]):
        self.handler = handler
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)

    @property
    def hostport(self) -> str:
        return f"127.0.0.1:{self._sock.getsockname()[1]}"

    def seen(self, method: Optional[str] = None) -> list:
        with self._lock:
            return [r for r in self.requests if method is None or r.method == method]

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        try:
            socket.create_connection(("127.0.0.1", self._sock.getsockname()[1]), timeout=1).close()
        except OSError:
            pass
        self._thread.join(5)
        self._sock.close()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            if self._stop:
                conn.close()
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket):
        conn.settimeout(IO_TIMEOUT)
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                    if len(buf) > MAX_HEAD:
                        return
                head, _, buf = buf.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                length = int(headers.get("content-length", "0") or 0)
                if length and headers.get("expect", "").lower() == "100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                while len(buf) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                body, buf = buf[:length], buf[length:]
                req = Request(method, target, headers, body)
                with self._lock:
                    self.requests.append(req)
                reply = self.handler(req)
                if reply is None:
                    return
                conn.sendall(reply.data)
                if reply.close:
                    return
        except (OSError, ValueError):
            return
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
