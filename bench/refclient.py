#!/usr/bin/python3
"""The yardstick for bench/fetch: a minimal pipelined NNTP reader.

  refclient.py PORT DEPTH GROUP... [--timeout S]

For every group: GROUP, XOVER over the whole range, then ARTICLE by number
for every article whose Message-ID was not seen before in this run, with up
to DEPTH commands in flight (a new command goes out for every reply read).
It stores nothing. TCP_QUICKACK is set again before every recv() and
TCP_NODELAY once, so neither a delayed ACK nor Nagle holds it up.

Prints one JSON line: articles, bytes (the article texts as they would be
stored: LF line ends, dot-stuffing removed), refused, per-group counts and
seconds from connect to the reply to QUIT (the interpreter's start-up is
left out: in a short run it would flatter the ratio of the fetcher).
"""

import json
import socket
import sys
import time

RECV_SIZE = 256 * 1024
TERM = b"\r\n.\r\n"


class Conn:
    def __init__(self, port, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.pos = 0
        self.deadline = time.monotonic() + timeout

    def fill(self):
        if time.monotonic() > self.deadline:
            raise TimeoutError("reference client ran out of time")
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        data = self.sock.recv(RECV_SIZE)
        if not data:
            raise ConnectionError("connection closed by the server")
        self.buf += data

    def line(self):
        # Only between replies, so that no offset into the buffer moves.
        if self.pos > 1 << 20:
            del self.buf[:self.pos]
            self.pos = 0
        while True:
            i = self.buf.find(b"\r\n", self.pos)
            if i >= 0:
                s = bytes(self.buf[self.pos:i])
                self.pos = i + 2
                return s
            self.fill()

    def block(self):
        """The text of a multi-line reply whose status line was read, with
        every line's CR LF, without the terminating '.' line."""
        start = self.pos
        # The status line's CR LF may begin the terminator of an empty text.
        search = start - 2
        while True:
            i = self.buf.find(TERM, search)
            if i >= 0:
                text = bytes(self.buf[start:i + 2])
                self.pos = i + 5
                return text
            search = max(len(self.buf) - 4, start - 2)
            self.fill()

    def send(self, text):
        self.sock.sendall(text.encode())

    def command(self, text):
        self.send(text + "\r\n")
        return self.line()


def stored_size(text):
    # CR LF -> LF, and a leading '..' loses one dot.
    n = len(text) - text.count(b"\r\n") - text.count(b"\r\n..")
    if text.startswith(b".."):
        n -= 1
    return n


def main(argv):
    timeout = 3600.0
    if "--timeout" in argv:
        i = argv.index("--timeout")
        timeout = float(argv[i + 1])
        del argv[i:i + 2]
    port, depth, groups = int(argv[0]), max(1, int(argv[1])), argv[2:]
    t0 = time.monotonic()
    c = Conn(port, timeout)
    greeting = c.line()
    if not greeting.startswith(b"20"):
        raise SystemExit(f"greeting: {greeting!r}")
    seen = set()
    total = total_bytes = refused = 0
    per_group = {}
    for group in groups:
        r = c.command(f"GROUP {group}").split()
        if r[0] != b"211":
            raise SystemExit(f"GROUP {group}: {r!r}")
        first, last = int(r[2]), int(r[3])
        todo = []
        if int(r[1]) > 0 and last >= first:
            status = c.command(f"XOVER {first}-{last}")
            if status.startswith(b"224"):
                for ln in c.block().split(b"\r\n"):
                    f = ln.split(b"\t")
                    if len(f) < 5:
                        continue
                    mid = f[4]
                    if mid in seen:
                        continue
                    seen.add(mid)
                    todo.append(f[0].decode())
            elif not status.startswith(b"42"):
                raise SystemExit(f"XOVER: {status!r}")
        got = 0
        sent = 0
        n = len(todo)
        first_fill = min(depth, n)
        if first_fill:
            c.send("".join(f"ARTICLE {todo[k]}\r\n" for k in range(first_fill)))
            sent = first_fill
        for _ in range(n):
            status = c.line()
            if status.startswith(b"220"):
                text = c.block()
                got += 1
                total_bytes += stored_size(text)
            else:
                refused += 1
            if sent < n:
                c.send(f"ARTICLE {todo[sent]}\r\n")
                sent += 1
        per_group[group] = got
        total += got
    c.send("QUIT\r\n")
    try:
        c.line()
    except (ConnectionError, OSError):
        pass
    elapsed = time.monotonic() - t0
    print(json.dumps({"articles": total, "bytes": total_bytes, "refused": refused,
                      "groups": per_group, "seconds": elapsed}))


if __name__ == "__main__":
    main(sys.argv[1:])
