"""A scripted NNTP server on loopback for the end-to-end tests.

The peer listens on a free port of 127.0.0.1 (or ::1), accepts one
connection and plays a script, recording every line the client sends.
Every wait has a time-out, so a client that misbehaves can make a test
fail but never hang it.

A script is a list of steps:

    send(text)          one line; CR LF is added
    raw(data)           bytes (or latin-1 text) exactly as given, e.g. a
                        partial line without LF
    expect(timeout)     wait for the next client line (it is recorded; the
                        test compares the whole recorded list afterwards)
    reader(reply)       expect() and then send(reply): the answer to the
                        MODE READER the client sends after the greeting
    stall(seconds)      send nothing for a while (client lines that arrive
                        meanwhile are still recorded)
    mark(name)          signal the test: peer.wait_mark(name) returns
    wait_eof(timeout)   send nothing until the client closes the connection
    close()             close the connection (the rest of the script is
                        not played)

After the last step the peer keeps reading (and recording) until the
client closes the connection or `linger` seconds pass, then closes.
"""

import select
import socket
import threading
import time


def send(text):
    return ("raw", text.encode("latin-1") + b"\r\n")


def raw(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return ("raw", data)


def expect(timeout=10.0):
    return ("expect", timeout)


def reader(reply="200 reader ready"):
    return ("reader", reply.encode("latin-1") + b"\r\n")


def stall(seconds):
    return ("stall", seconds)


def mark(name):
    return ("mark", name)


def wait_eof(timeout=20.0):
    return ("wait_eof", timeout)


def close():
    return ("close",)


class NntpPeer:
    def __init__(self, script, host="127.0.0.1", accept_timeout=20.0, linger=10.0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.host = host
        self.script = list(script)
        self.accept_timeout = accept_timeout
        self.linger = linger
        self.received = []       # client lines without their line end
        self.raw_received = b""  # every byte the client sent
        self.errors = []         # what went wrong on the peer's side
        self.connected = threading.Event()
        self.finished = threading.Event()
        self._marks = {}
        self._marks_lock = threading.Lock()
        self._buffer = b""
        self._eof = False
        self._conn = None
        self._stopping = threading.Event()
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._run, daemon=True)

    # The server address as the subscription file's $server: line writes it.
    @property
    def address(self):
        if ":" in self.host:
            return "[%s]:%d" % (self.host, self.port)
        return "%s:%d" % (self.host, self.port)

    def start(self):
        self._thread.start()
        return self

    def join(self, timeout=30.0):
        """Waits for the script to end; True when it did."""
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def stop(self):
        """Ends the peer early: every wait of the script ends within 0.1 s."""
        self._stopping.set()
        if self._thread.is_alive():
            self._thread.join(5.0)
        self._close_sockets()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def wait_mark(self, name, timeout=10.0):
        return self._mark_event(name).wait(timeout)

    def _mark_event(self, name):
        with self._marks_lock:
            return self._marks.setdefault(name, threading.Event())

    # --- the connection ---------------------------------------------------

    def _close_sockets(self):
        for s in (self._conn, self._listener):
            if s is None:
                continue
            try:
                s.close()
            except OSError:
                pass

    def _read_some(self, deadline):
        """Reads what arrives before deadline; False at EOF or failure."""
        if self._eof or self._stopping.is_set():
            return False
        left = max(0.0, min(deadline - time.monotonic(), 0.1))
        try:
            ready, _, _ = select.select([self._conn], [], [], left)
        except (OSError, ValueError):
            self._eof = True
            return False
        if not ready:
            return True
        try:
            data = self._conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            self._eof = True
            return False
        self.raw_received += data
        self._buffer += data
        while b"\n" in self._buffer:
            line, self._buffer = self._buffer.split(b"\n", 1)
            if line.endswith(b"\r"):
                line = line[:-1]
            self.received.append(line.decode("latin-1"))
        return True

    def _next_line(self, timeout):
        deadline = time.monotonic() + timeout
        wanted = self._consumed + 1
        while len(self.received) < wanted:
            if time.monotonic() >= deadline or not self._read_some(deadline):
                break
        if len(self.received) < wanted:
            return False
        self._consumed = wanted
        return True

    def _run(self):
        self._consumed = 0
        try:
            deadline = time.monotonic() + self.accept_timeout
            while not select.select([self._listener], [], [], 0.1)[0]:
                if self._stopping.is_set():
                    return
                if time.monotonic() >= deadline:
                    self.errors.append("no connection within %.1f s" % self.accept_timeout)
                    return
            self._conn, _ = self._listener.accept()
            self.connected.set()
            for step in self.script:
                kind = step[0]
                if kind == "raw":
                    try:
                        self._conn.sendall(step[1])
                    except OSError as e:
                        self.errors.append("send failed: %s" % e)
                        return
                elif kind == "expect":
                    if not self._next_line(step[1]):
                        self.errors.append(
                            "expected client line %d within %.1f s%s" %
                            (self._consumed + 1, step[1], " (client closed)" if self._eof else ""))
                        return
                elif kind == "reader":
                    if not self._next_line(10.0):
                        self.errors.append("expected MODE READER (client line %d)%s" %
                                           (self._consumed + 1,
                                            " (client closed)" if self._eof else ""))
                        return
                    try:
                        self._conn.sendall(step[1])
                    except OSError as e:
                        self.errors.append("send failed: %s" % e)
                        return
                elif kind == "stall":
                    deadline = time.monotonic() + step[1]
                    while time.monotonic() < deadline and self._read_some(deadline):
                        pass
                elif kind == "mark":
                    self._mark_event(step[1]).set()
                elif kind == "wait_eof":
                    deadline = time.monotonic() + step[1]
                    while time.monotonic() < deadline and self._read_some(deadline):
                        pass
                    if not self._eof:
                        self.errors.append("client kept the connection open for %.1f s" % step[1])
                        return
                elif kind == "close":
                    return
                else:
                    raise ValueError("unknown step %r" % (step,))
            deadline = time.monotonic() + self.linger
            while time.monotonic() < deadline and self._read_some(deadline):
                pass
        except Exception as e:  # a broken peer must fail the test, not hang it
            self.errors.append("peer failed: %r" % e)
        finally:
            self._close_sockets()
            self.finished.set()


def ipv6_loopback_available():
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            s.bind(("::1", 0))
        finally:
            s.close()
        return True
    except OSError:
        return False


def refused_port(host="127.0.0.1"):
    """A bound but not listening socket: connections to its port are refused.

    Keep the returned socket open while the port is in use so that nobody
    else can take the port."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((host, 0))
    return s, s.getsockname()[1]


def silent_port(host="127.0.0.1"):
    """A port where a connect hangs: a listener whose accept queue is full,
    so that the kernel drops further connection requests.

    Returns (sockets to keep open, port), or None when this host's TCP
    stack answers such requests anyway."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind((host, 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    held = [listener]
    for _ in range(4):
        c = socket.socket(family, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect((host, port))
        except BlockingIOError:
            pass
        held.append(c)
    time.sleep(0.2)
    probe = socket.socket(family, socket.SOCK_STREAM)
    probe.settimeout(0.5)
    try:
        probe.connect((host, port))
        hangs = False
    except socket.timeout:
        hangs = True
    except OSError:
        hangs = False
    finally:
        probe.close()
    if not hangs:
        for s in held:
            s.close()
        return None
    return held, port
