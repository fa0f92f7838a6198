#!/usr/bin/python3
"""The yardstick for bench/fetch: a minimal pipelined NNTP reader.

  refclient.py PORT DEPTH GROUP... [--next] [--timeout S]

For every group: GROUP, XOVER over the whole range, then ARTICLE by number
for every article whose Message-ID was not seen before in this run, with up
to DEPTH commands in flight (a new command goes out for every reply read).
With --next it walks each group as a reader without overview data does,
with the pipeline of tavrin's lookup mode: STAT of the first article, then
"ARTICLE" + "NEXT" pairs, DEPTH of them ahead of the replies. It stores
nothing. TCP_QUICKACK is set again before every recv() and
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


def fetch_by_overview(c, group, depth, seen):
    """GROUP, XOVER, then ARTICLE by number for the articles not seen yet;
    returns (articles, bytes, refused)."""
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
                if len(f) < 5 or f[4] in seen:
                    continue
                seen.add(f[4])
                todo.append(f[0].decode())
        elif not status.startswith(b"42"):
            raise SystemExit(f"XOVER: {status!r}")
    got = nbytes = refused = 0
    n = len(todo)
    sent = min(depth, n)
    if sent:
        c.send("".join(f"ARTICLE {todo[k]}\r\n" for k in range(sent)))
    for _ in range(n):
        status = c.line()
        if status.startswith(b"220"):
            got += 1
            nbytes += stored_size(c.block())
        else:
            refused += 1
        if sent < n:
            c.send(f"ARTICLE {todo[sent]}\r\n")
            sent += 1
    return got, nbytes, refused


def fetch_by_next(c, group, depth, seen):
    """The walk of a reader without overview data, with the pipeline that
    tavrin's lookup mode keeps at cmd_stack DEPTH: GROUP, STAT of the first
    article, then DEPTH "ARTICLE" + "NEXT" pairs and one more "ARTICLE"
    ahead of the replies; for every article received a further NEXT and
    ARTICLE while more than DEPTH articles lie ahead. Every article is
    fetched, crossposts in each of their groups; an article counts once by
    its Message-ID. Returns (articles, bytes, refused)."""
    r = c.command(f"GROUP {group}").split()
    if r[0] != b"211":
        raise SystemExit(f"GROUP {group}: {r!r}")
    count, first, last = int(r[1]), int(r[2]), int(r[3])
    got = nbytes = refused = 0
    if count == 0 or not c.command(f"STAT {first}").startswith(b"223"):
        return got, nbytes, refused
    pairs = min(depth, last - first)
    c.send("ARTICLE\r\nNEXT\r\n" * pairs + "ARTICLE\r\n")
    outstanding = pairs  # NEXT replies still to read
    while True:
        status = c.line()
        if not status.startswith(b"220"):
            # Not expected with contiguous numbers; the rest is left unread.
            refused += 1
            break
        text = c.block()
        f = status.split()
        n = int(f[1])
        if f[2] not in seen:
            seen.add(f[2])
            got += 1
            nbytes += stored_size(text)
        outstanding -= 1
        if last - n > depth:
            c.send("NEXT\r\nARTICLE\r\n")
            outstanding += 1
        if outstanding < 0 or not c.line().startswith(b"223"):
            break
    return got, nbytes, refused


def main(argv):
    timeout = 3600.0
    lookup = False
    if "--timeout" in argv:
        i = argv.index("--timeout")
        timeout = float(argv[i + 1])
        del argv[i:i + 2]
    if "--next" in argv:
        argv.remove("--next")
        lookup = True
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
        got, nbytes, bad = (fetch_by_next if lookup else fetch_by_overview)(c, group, depth, seen)
        per_group[group] = got
        total += got
        total_bytes += nbytes
        refused += bad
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
