"""A small NNTP server on loopback for end-to-end tests that need a server
which answers whatever the client asks (GROUP, XOVER, ARTICLE, STAT, NEXT,
NEWGROUPS, LIST, POST, QUIT) from articles held in memory, one connection
at a time, optionally slowly."""

import socket
import ssl
import threading
import time


def make_article(group, n, body_lines=3):
    lines = ["Path: test!not-for-mail", "From: gen@test.invalid",
             "Newsgroups: " + group, "Subject: article %d of %s" % (n, group),
             "Message-ID: <%s.%d@test.invalid>" % (group, n), ""]
    lines += ["line %d of article %d" % (i, n) for i in range(body_lines)]
    lines.append(".starts with a dot")
    return lines


class NewsServer:
    """groups: {name: {number: [article lines]}}. delay: seconds before
    each ARTICLE reply. break_at: (group, number) pairs; the first ARTICLE
    for one of them gets its status line and half of its lines, and then
    the connection closes (a server that goes away inside an article)."""

    def __init__(self, groups, delay=0.0, break_at=(), trickle=False, close_after=None,
                 refused=(), locked=(), parallel=0, close_each_after=None):
        self.groups = groups
        # parallel: that many connections are served at the same time, each
        # in a thread of its own; one more is greeted with 502 and closed.
        self.parallel = parallel
        self.sessions = 0  # connections being served
        self.greeted = 0  # connections that got a 200 greeting
        self.refused_connections = 0
        self._lock = threading.Lock()
        self.delay = delay
        self.break_at = set(break_at)
        # trickle: every reply byte goes out in a write of its own.
        self.trickle = trickle
        # close_after: the connection closes once that many commands have
        # arrived, the last ones unanswered (a server that goes away after
        # taking a burst of commands); only for the first connection.
        self.close_after = close_after
        # close_each_after: every connection closes once that many of its
        # own commands have arrived (a server that drops each client).
        self.close_each_after = close_each_after
        self._conns = set()  # the connections being served, for stop()
        # refused: (group, number) pairs that the overview lists and
        # ARTICLE answers with 423.
        self.refused = set(refused)
        # locked: groups whose GROUP is answered 480 (a login is required).
        self.locked = set(locked)
        # For each command answered: the commands that had arrived after it
        # and were still waiting for their replies at that moment.
        self.waiting = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self.commands = []
        # When each command arrived (time.monotonic()), beside commands.
        self.stamps = []
        # The lines of every article POST took.
        self.posted = []
        # The Message-ID of every article whose whole text went out.
        self.sent = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def stop(self):
        """Stops serving, and ends the connections being served (a server
        stopped in the middle of a run)."""
        self._stop.set()
        with self._lock:
            for conn in list(self._conns):
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self._thread.join(5)
        self.sock.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            if not self.parallel:
                self._serve_one(conn)
                continue
            with self._lock:
                full = self.sessions >= self.parallel
                if not full:
                    self.sessions += 1
            if full:
                self.refused_connections += 1
                try:
                    conn.sendall(b"502 too many connections\r\n")
                except OSError:
                    pass
                conn.close()
                continue
            threading.Thread(target=self._serve_one, args=(conn, True), daemon=True).start()

    def _serve_one(self, conn, counted=False):
        with self._lock:
            self._conns.add(conn)
        try:
            self._session(conn)
        except OSError:
            pass
        finally:
            with self._lock:
                self._conns.discard(conn)
            conn.close()
            if counted:
                with self._lock:
                    self.sessions -= 1

    def _session(self, conn):
        conn.settimeout(30)
        out = conn.makefile("wb")
        received = []  # complete command lines not yet answered
        partial = [b""]
        close_after = self.close_after
        self.close_after = None

        def pull(block):
            """Takes the bytes that have arrived (waiting for some when
            block): "data", "none" or "closed"."""
            conn.settimeout(30 if block else 0)
            try:
                data = conn.recv(65536)
            except (BlockingIOError, socket.timeout, ssl.SSLWantReadError):
                return "closed" if block else "none"
            finally:
                conn.settimeout(30)
            if not data:
                return "closed"
            chunks = (partial[0] + data).split(b"\n")
            partial[0] = chunks.pop()
            received.extend(c.rstrip(b"\r").decode("latin-1") for c in chunks)
            return "data"

        def next_command():
            while not received:
                if pull(True) == "closed":
                    return None
            while pull(False) == "data":
                pass
            line = received.pop(0)
            self.waiting.append((line, list(received)))
            return line

        def send(*lines):
            for line in lines:
                data = line.encode("latin-1") + b"\r\n"
                if self.trickle:
                    for i in range(len(data)):
                        out.write(data[i:i + 1])
                        out.flush()
                else:
                    out.write(data)
            out.flush()

        def text(lines):
            for line in lines:
                send(("." + line) if line.startswith(".") else line)
            send(".")

        send("200 test server ready")
        with self._lock:
            self.greeted += 1
        group = None
        current = None
        own = 0  # this connection's commands
        while not self._stop.is_set():
            line = next_command()
            if line is None:
                return
            self.commands.append(line)
            self.stamps.append(time.monotonic())
            own += 1
            if self.close_each_after is not None and own >= self.close_each_after:
                conn.shutdown(socket.SHUT_RDWR)
                return
            if close_after is not None and len(self.commands) >= close_after:
                conn.shutdown(socket.SHUT_RDWR)
                return
            word, _, arg = line.partition(" ")
            word = word.upper()
            arts = self.groups.get(group, {})
            if word == "QUIT":
                send("205 bye")
                return
            if word == "MODE" and arg.upper() == "READER":
                send("200 reader ready")
                continue
            if word == "GROUP":
                if arg in self.locked:
                    send("480 authentication required")
                    continue
                if arg not in self.groups:
                    send("411 no such group")
                    continue
                group = arg
                nums = sorted(self.groups[group])
                current = nums[0] if nums else None
                lo, hi = (nums[0], nums[-1]) if nums else (1, 0)
                send("211 %d %d %d %s" % (len(nums), lo, hi, group))
            elif word == "XOVER":
                lo, _, hi = arg.partition("-")
                lo = int(lo)
                hi = int(hi) if hi else 1 << 31
                send("224 overview follows")
                for n in sorted(arts):
                    if lo <= n <= hi:
                        a = arts[n]
                        size = sum(len(x) + 2 for x in a)
                        mid = [x for x in a if x.startswith("Message-ID: ")][0][12:]
                        send("%d\tsubject\tfrom\tdate\t%s\t\t%d\t%d\tXref: test %s:%d"
                             % (n, mid, size, len(a), group, n))
                send(".")
            elif word == "STAT" and arg.startswith("<"):
                # Asked before a POST: no article has the posted ones' IDs.
                send("430 no such article")
            elif word == "ARTICLE" and arg.startswith("<"):
                found = [a for g in self.groups.values() for a in g.values()
                         if "Message-ID: " + arg in a]
                if not found:
                    send("430 no such article")
                    continue
                send("220 0 %s article" % arg)
                text(found[0])
                self.sent.append(arg)
            elif word in ("ARTICLE", "STAT"):
                n = int(arg) if arg else current
                if self.delay:
                    time.sleep(self.delay)
                if n not in arts or (word == "ARTICLE" and (group, n) in self.refused):
                    send("423 no such article")
                    continue
                current = n
                mid = [x for x in arts[n] if x.startswith("Message-ID: ")][0][12:]
                if word == "STAT":
                    send("223 %d %s" % (n, mid))
                elif (group, n) in self.break_at:
                    self.break_at.discard((group, n))
                    send("220 %d %s article" % (n, mid))
                    for line in arts[n][:len(arts[n]) // 2]:
                        send(line)
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                else:
                    send("220 %d %s article" % (n, mid))
                    text(arts[n])
                    self.sent.append(mid)
            elif word == "NEXT":
                later = [x for x in sorted(arts) if current is not None and x > current]
                if not later:
                    send("421 no next article")
                    continue
                current = later[0]
                send("223 %d <x> next" % current)
            elif word == "POST":
                # The article's lines are kept as they came, dots and all.
                send("340 send it")
                lines = []
                while True:
                    got = next_command()
                    if got is None:
                        return
                    if got == ".":
                        break
                    lines.append(got)
                self.posted.append(lines)
                send("240 article received")
            elif word == "NEWGROUPS":
                send("231 none", ".")
            elif word == "LIST":
                send("215 list")
                for g, a in self.groups.items():
                    send("%s %d %d y" % (g, max(a) if a else 0, min(a) if a else 1))
                send(".")
            else:
                send("500 what?")
