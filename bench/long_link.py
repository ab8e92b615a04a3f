#!/usr/bin/env python3
"""A long link on loopback: a relay in front of the local S3 server that delays every byte by a fixed
one-way time in each direction and limits each connection to a fixed rate, as a distant service does
(a round trip, and a per-connection limit), while several connections together get several times the
rate.

    bench/long_link.py LISTEN_PORT TARGET_PORT DELAY_MS RATE_MBIT

It listens on 127.0.0.1:LISTEN_PORT and forwards to 127.0.0.1:TARGET_PORT, and runs until killed.
Both ends are loopback only. Each direction of a connection has a reader, which stamps what arrives,
and a writer, which sends it DELAY_MS later at no more than RATE_MBIT; the queue between them holds at
most two bandwidth-delay products, so the relay's memory stays bounded and the sender feels the link.
"""

import socket
import sys
import threading
import time
from collections import deque

PIECE = 256 * 1024


class Pipe:
    """One direction of one connection."""

    def __init__(self, src, dst, delay, rate):
        self.src, self.dst, self.delay, self.rate = src, dst, delay, rate
        self.queue = deque()
        self.queued = 0
        self.limit = max(4 * PIECE, int(2 * rate * max(delay, 0.001) * 2))
        self.cond = threading.Condition()
        self.closed = False

    def read(self):
        try:
            while True:
                data = self.src.recv(PIECE)
                with self.cond:
                    while self.queued >= self.limit:
                        self.cond.wait()
                    self.queue.append((time.monotonic() + self.delay, data))
                    self.queued += len(data)
                    self.cond.notify_all()
                if not data:
                    return
        except OSError:
            with self.cond:
                self.queue.append((time.monotonic(), b""))
                self.cond.notify_all()

    def write(self):
        free_at = time.monotonic()
        try:
            while True:
                with self.cond:
                    while not self.queue:
                        self.cond.wait()
                    due, data = self.queue.popleft()
                    self.queued -= len(data)
                    self.cond.notify_all()
                if not data:
                    self.dst.shutdown(socket.SHUT_WR)
                    return
                start = max(due, free_at)
                wait = start - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                free_at = start + len(data) / self.rate
                self.dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (self.src, self.dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def serve(listen_port, target_port, delay, rate):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(128)
    while True:
        client, _ = server.accept()
        upstream = socket.create_connection(("127.0.0.1", target_port))
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for src, dst in ((client, upstream), (upstream, client)):
            pipe = Pipe(src, dst, delay, rate)
            threading.Thread(target=pipe.read, daemon=True).start()
            threading.Thread(target=pipe.write, daemon=True).start()


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    delay = float(sys.argv[3]) / 1000.0
    rate = float(sys.argv[4]) * 1e6 / 8.0
    serve(listen_port, target_port, delay, rate)


if __name__ == "__main__":
    main()
