#!/usr/bin/python3
"""A scripted NNTP server on loopback whose groups exist only as numbers,
for bench/fetch's memory case: overview lines and articles are made up as
they are asked for, so a subscription of millions of articles needs no
news server and no disk.

  synth_server.py --groups G --articles A [--prefix NAME] [--conns N]
                  [--seconds S]

Listens on 127.0.0.1 (a free port, printed on the first line of stdout)
and serves N connections one after the other (default 1), exiting after
the last one or after S seconds (default 1800). The groups are PREFIX0000,
PREFIX0001, ... (PREFIX default "synth.g"), each holding articles 1 to A.

Commands: MODE READER, GROUP, XOVER (n, n-, n-m), ARTICLE and STAT (by
number, or the current one), NEXT, NEWGROUPS (none), LIST (the groups),
DATE, QUIT; anything else gets a 500. An overview line is some 330 to 490
bytes (about 410 on average): a subject, a sender, a date, a Message-ID,
two to six references, the article's byte and line counts and an Xref. The
article asked for has the byte count its overview line gives (3.3 to 3.4
kB, CR LF line ends counted) and the Message-ID of that line.

Replies are written as the commands come, many commands' replies in one
write while more commands wait, so pipelined commands are answered at the
speed of the link.
"""

import argparse
import signal
import socket
import sys

DATE = "Thu, 31 Dec 2026 12:00:00 +0000"
FLUSH_AT = 1 << 20  # reply bytes gathered before they are written
# Stand-ins for a group's index and name in an overview made once for all.
INDEX_MARK = "\x01"
NAME_MARK = "\x02"


class Groups:
    def __init__(self, count, articles, prefix):
        self.articles = articles
        self.names = [f"{prefix}{i:04d}" for i in range(count)]
        self.index = {name: i for i, name in enumerate(self.names)}
        self.templates = {}  # (lo, hi) -> overview bytes with the marks

    def mid(self, gi, n):
        return f"<{n}.{INDEX_MARK if gi < 0 else gi}.{(n * 2654435761) & 0xffffff:06x}@posting.synth.invalid>"

    @staticmethod
    def size(n):
        return 3300 + (n % 7) * 17

    def head(self, gi, n):
        name = NAME_MARK if gi < 0 else self.names[gi]
        refs = " ".join(self.mid(gi, max(1, n - j * 3)) for j in range(1, 2 + (n % 5) + 1))
        return (f"Re: thread {n // 7} of the synthetic overview, group {name}, "
                f"a subject of some length",
                f"Poster {n % 97} <poster{n % 97}@users.synth.invalid>", refs)

    def overview(self, gi, lo, hi):
        """The XOVER reply's lines for articles lo..hi, as bytes: made once
        for a range with stand-ins for the group's index and name, which
        every group then puts in."""
        key = (max(lo, 1), min(hi, self.articles))
        if key not in self.templates:
            if len(self.templates) > 4:
                self.templates.clear()
            out = []
            for n in range(key[0], key[1] + 1):
                subject, sender, refs = self.head(-1, n)
                out.append(f"{n}\t{subject}\t{sender}\t{DATE}\t{self.mid(-1, n)}\t{refs}\t"
                           f"{self.size(n)}\t{self.size(n) // 70}\tXref: synth.invalid "
                           f"{NAME_MARK}:{n}\r\n")
            self.templates[key] = "".join(out).encode()
        return self.templates[key].replace(INDEX_MARK.encode(), str(gi).encode()) \
            .replace(NAME_MARK.encode(), self.names[gi].encode())

    def article(self, gi, n):
        subject, sender, refs = self.head(gi, n)
        head = (f"Path: synth.invalid!not-for-mail\r\nFrom: {sender}\r\n"
                f"Newsgroups: {self.names[gi]}\r\nSubject: {subject}\r\nDate: {DATE}\r\n"
                f"Message-ID: {self.mid(gi, n)}\r\nReferences: {refs}\r\n\r\n")
        body, left = [], self.size(n) - len(head)
        k = 0
        while left > 0:
            line = f"line {k} of article {n}, text that makes up the size of the article"
            line = line[:max(0, left - 2)]
            body.append(line + "\r\n")
            left -= len(line) + 2
            k += 1
        return (head + "".join(body)).encode()


def serve(conn, groups):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    out = bytearray(b"200 synthetic server ready\r\n")
    pending = b""
    gi, current = None, None

    def flush():
        if out:
            conn.sendall(out)
            out.clear()

    while True:
        flush()
        data = conn.recv(1 << 16)
        if not data:
            return
        lines = (pending + data).split(b"\n")
        pending = lines.pop()
        for raw in lines:
            line = raw.rstrip(b"\r").decode("latin-1")
            word, _, arg = line.partition(" ")
            word = word.upper()
            arg = arg.strip()
            if word == "QUIT":
                out += b"205 bye\r\n"
                flush()
                return
            if word == "MODE":
                out += b"200 reader ready\r\n"
            elif word == "GROUP":
                if arg not in groups.index:
                    out += b"411 no such group\r\n"
                    continue
                gi, current = groups.index[arg], 1
                a = groups.articles
                out += f"211 {a} {1 if a else 0} {a} {arg}\r\n".encode()
            elif word == "XOVER":
                if gi is None:
                    out += b"412 no group selected\r\n"
                    continue
                lo, dash, hi = arg.partition("-")
                try:
                    lo = int(lo) if lo else current
                    hi = (int(hi) if hi else groups.articles) if dash else lo
                except ValueError:
                    out += b"501 bad range\r\n"
                    continue
                out += b"224 overview follows\r\n"
                out += groups.overview(gi, lo, hi)
                out += b".\r\n"
            elif word in ("ARTICLE", "STAT"):
                if gi is None:
                    out += b"412 no group selected\r\n"
                    continue
                try:
                    n = int(arg) if arg else current
                except ValueError:
                    out += b"430 no such article\r\n"
                    continue
                if not 1 <= n <= groups.articles:
                    out += b"423 no such article\r\n"
                    continue
                current = n
                if word == "STAT":
                    out += f"223 {n} {groups.mid(gi, n)}\r\n".encode()
                else:
                    out += f"220 {n} {groups.mid(gi, n)} article\r\n".encode()
                    out += groups.article(gi, n) + b".\r\n"
            elif word == "NEXT":
                if gi is None or current is None or current >= groups.articles:
                    out += b"421 no next article\r\n"
                    continue
                current += 1
                out += f"223 {current} {groups.mid(gi, current)}\r\n".encode()
            elif word == "NEWGROUPS":
                out += b"231 no new groups\r\n.\r\n"
            elif word == "LIST" and arg.upper() in ("", "ACTIVE"):
                out += b"215 list follows\r\n"
                out += "".join(f"{g} {groups.articles} 1 y\r\n" for g in groups.names).encode()
                out += b".\r\n"
            elif word == "DATE":
                out += b"111 20261231120000\r\n"
            else:
                out += b"500 what?\r\n"
            if len(out) >= FLUSH_AT:
                flush()


def main(argv):
    ap = argparse.ArgumentParser(prog="synth_server.py", description=__doc__.split("\n")[0])
    ap.add_argument("--groups", type=int, required=True)
    ap.add_argument("--articles", type=int, required=True)
    ap.add_argument("--prefix", default="synth.g")
    ap.add_argument("--conns", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=1800)
    o = ap.parse_args(argv)
    groups = Groups(o.groups, o.articles, o.prefix)
    signal.signal(signal.SIGALRM, lambda *_: sys.exit(1))
    signal.alarm(o.seconds)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(4)
    print(sock.getsockname()[1], flush=True)
    for _ in range(o.conns):
        conn, _ = sock.accept()
        try:
            serve(conn, groups)
        except OSError:
            pass
        finally:
            conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
