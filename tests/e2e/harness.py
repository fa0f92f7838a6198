"""Helpers for the end-to-end tests of tavrin.

Each test script is run as

    python3 tests/e2e/test_X.py --tavrin PATH_TO_BINARY --source PROJECT_ROOT

and calls harness.main() at its end. The helpers make a working
directory, run the binary plainly (standard input /dev/null, standard
output a pipe) or under a pseudo-terminal, and collect what it did.
"""

import argparse
import errno
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

TAVRIN = None
POMLISK = None
SOURCE = None

# Exit codes of tavrin.
EXIT_OK = 0
EXIT_PROGRAM_ERROR = 1
EXIT_USAGE = 2
EXIT_LINK_ERROR = 3
EXIT_PARAMETER_ERROR = 4
EXIT_USER_BREAK = 5
EXIT_GREETING_REFUSED = 6
EXIT_LOGIN_REFUSED = 7
EXIT_NO_CONFIG = 8
EXIT_NOT_POSTED = 10
EXIT_POST_REFUSED = 11
EXIT_SERVER_FAILED = 12


def parse_args():
    global TAVRIN, POMLISK, SOURCE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--tavrin", default=os.environ.get("TAVRIN"))
    parser.add_argument("--pomlisk", default=os.environ.get("POMLISK"))
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))))
    args, rest = parser.parse_known_args()
    if not args.tavrin:
        sys.exit("usage: %s --tavrin PATH_TO_BINARY [--source PROJECT_ROOT] [unittest args]"
                 % sys.argv[0])
    TAVRIN = os.path.abspath(args.tavrin)
    POMLISK = os.path.abspath(args.pomlisk) if args.pomlisk else None
    SOURCE = os.path.abspath(args.source)
    if not os.access(TAVRIN, os.X_OK):
        sys.exit("tavrin binary not found or not executable: %s" % TAVRIN)
    sys.argv[1:] = rest


def fetch_article(port, message_id):
    """The article <message_id> (bytes) as the server on the loopback port
    sends it, dot-stuffing undone, with LF line ends; None when it answers
    other than 220."""
    with socket.create_connection(("127.0.0.1", int(port)), timeout=20) as sock:
        f = sock.makefile("rb")
        f.readline()
        sock.sendall(b"ARTICLE " + message_id + b"\r\n")
        if not f.readline().startswith(b"220"):
            return None
        lines = []
        while True:
            line = f.readline()
            if line in (b".\r\n", b""):
                break
            if line.startswith(b".."):
                line = line[1:]
            lines.append(line[:-2] + b"\n" if line.endswith(b"\r\n") else line)
        sock.sendall(b"QUIT\r\n")
    return b"".join(lines)

def main():
    parse_args()
    program = unittest.main(exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)


def crlf(lines):
    return "".join(line + "\r\n" for line in lines)


class WorkDir:
    """A temporary working directory with the files a run needs.

    server: the $server: value (None writes no tavrin.rc at all).
    wattcp: the text of wattcp.cfg (None writes no wattcp.cfg).
    rc_extra: more lines for tavrin.rc after the $server: line.
    """

    def __init__(self, server=None, wattcp="", rc_extra=(), spool=True):
        self.path = tempfile.mkdtemp(prefix="tavrin-e2e-")
        if wattcp is not None:
            self.write("wattcp.cfg", wattcp)
        if server is not None:
            self.write("tavrin.rc", crlf(["$server: " + server] + list(rc_extra)))
        if spool:
            os.mkdir(self.file("spool"))

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, data):
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(self.file(name), mode, **({} if mode == "wb" else {"newline": ""})) as f:
            f.write(data)

    def read(self, name):
        with open(self.file(name), "rb") as f:
            return f.read()

    def exists(self, name):
        return os.path.lexists(self.file(name))

    def listing(self):
        """Every path below the directory, with its size for files."""
        out = {}
        for root, dirs, files in os.walk(self.path):
            rel = os.path.relpath(root, self.path)
            for d in dirs:
                out[os.path.normpath(os.path.join(rel, d))] = "dir"
            for f in files:
                p = os.path.join(root, f)
                out[os.path.normpath(os.path.join(rel, f))] = os.path.getsize(p)
        return out

    def walk_files(self):
        """What a walk leaves that must not depend on how it was walked:
        the spool (but the status message, which has the run's time) and
        the subscription file without its $server: and $group_stack:
        lines."""
        files = {}
        for name in sorted(self.listing()):
            if name.startswith("spool/") and name != "spool/m0000.msg":
                files[name] = self.read(name)
        files["tavrin.rc"] = b"".join(
            line for line in self.read("tavrin.rc").splitlines(True)
            if not line.startswith((b"$server:", b"$group_stack:")))
        return files

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False


# Most tests are about the greeting and the login: a post-only run with
# nothing queued ends right after it.
POST_ONLY = ("/POST",)


def child_env(term="xterm"):
    # NETRC: no test reads the login of the user who runs it.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C", "LC_ALL": "C",
           "HOME": os.environ.get("HOME", "/root"), "NETRC": os.devnull}
    if term is not None:
        env["TERM"] = term
    return env


class Result:
    def __init__(self, status, stdout, stderr, elapsed):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.elapsed = elapsed

    @property
    def text(self):
        return self.stdout.decode("latin-1")

    def __repr__(self):
        return "status %r after %.2f s\n--- stdout ---\n%s\n--- stderr ---\n%s" % (
            self.status, self.elapsed, self.stdout.decode("latin-1"),
            self.stderr.decode("latin-1"))


def run_plain(workdir, args=POST_ONLY, timeout=30.0, during=None, env=None):
    """Runs tavrin with stdin /dev/null and stdout/stderr pipes (no tty).

    during(proc), when given, is called once the program runs (to send it
    a signal, say); the output is collected in the meantime. env: more
    environment variables, or other values for child_env's."""
    start = time.monotonic()
    proc = subprocess.Popen([TAVRIN] + list(args), cwd=workdir.path if isinstance(
        workdir, WorkDir) else workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, env=dict(child_env(), **(env or {})), start_new_session=True)
    if during is not None:
        chunks = {proc.stdout: [], proc.stderr: []}

        def drain(stream):
            for piece in iter(lambda: stream.read1(65536), b""):
                chunks[stream].append(piece)

        readers = [threading.Thread(target=drain, args=(s,), daemon=True)
                   for s in (proc.stdout, proc.stderr)]
        for r in readers:
            r.start()
        try:
            during(proc)
            proc.wait(timeout)
        except BaseException:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            if sys.exc_info()[0] is not subprocess.TimeoutExpired:
                raise
        for r in readers:
            r.join(5.0)
        proc.stdout.close()
        proc.stderr.close()
        out, err = b"".join(chunks[proc.stdout]), b"".join(chunks[proc.stderr])
        if proc.returncode == -signal.SIGKILL:
            raise AssertionError("tavrin did not end within %.0f s:\n%r" % (
                timeout, Result(None, out, err, time.monotonic() - start)))
        return Result(proc.returncode, out, err, time.monotonic() - start)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError("tavrin did not end within %.0f s:\n%r" % (
            timeout, Result(None, out, err, time.monotonic() - start)))
    return Result(proc.returncode, out, err, time.monotonic() - start)


class PtyRun:
    """tavrin under a pseudo-terminal of rows x columns, TERM=xterm.

    The child is a session leader with the terminal as its controlling
    terminal, so typed interrupt characters reach it as signals. The test
    keeps the terminal's other end open, so that the terminal mode the
    program leaves behind can be read after it ended (slave_mode()).
    With stdout_path, standard output goes to that file instead: a run at
    a terminal whose output is redirected.
    """

    def __init__(self, workdir, args=POST_ONLY, rows=24, columns=80, term="xterm", stdout_path=None):
        self.output = b""
        self.status = None
        self._seen = 0
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.initial_mode = termios.tcgetattr(self.slave)
        path = workdir.path if isinstance(workdir, WorkDir) else workdir
        argv = [TAVRIN] + list(args)
        env = child_env(term)
        self.start = time.monotonic()
        pid = os.fork()
        if pid == 0:
            try:
                os.setsid()
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(self.slave, fd)
                if stdout_path is not None:
                    out = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                    os.dup2(out, 1)
                os.closerange(3, 256)
                os.chdir(path)
                os.execve(argv[0], argv, env)
            except BaseException:
                pass
            os._exit(127)
        self.pid = pid
        fl = fcntl.fcntl(self.master, fcntl.F_GETFL)
        fcntl.fcntl(self.master, fcntl.F_SETFL, fl | os.O_NONBLOCK)

    def _pump(self, timeout):
        """Reads what the program wrote within timeout seconds."""
        try:
            ready, _, _ = select.select([self.master], [], [], max(0.0, timeout))
        except OSError:
            return
        if not ready:
            return
        try:
            data = os.read(self.master, 65536)
        except OSError as e:
            if e.errno in (errno.EIO, errno.EAGAIN):
                return
            raise
        self.output += data

    def _poll_exit(self):
        if self.status is None:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(st)
        return self.status

    def expect(self, pattern, timeout=10.0):
        """Waits until the output after the last match holds pattern (a
        bytes regular expression); returns the match."""
        regex = re.compile(pattern if isinstance(pattern, bytes) else re.escape(
            pattern.encode("latin-1")))
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self.output, self._seen)
            if m:
                self._seen = m.end()
                return m
            if self._poll_exit() is not None:
                self._pump(0.05)  # what was written just before the end
                m = regex.search(self.output, self._seen)
                if m:
                    self._seen = m.end()
                    return m
                raise AssertionError("tavrin ended (status %r) without printing %r:\n%s" % (
                    self.status, regex.pattern, self.shown()))
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %.1f s:\n%s" % (
                    regex.pattern, timeout, self.shown()))
            self._pump(min(left, 0.1))

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        os.write(self.master, data)

    def kill(self, sig):
        if self._poll_exit() is None:
            os.kill(self.pid, sig)

    def wait(self, timeout=15.0):
        """Waits for the program's end and reads the rest of its output."""
        deadline = time.monotonic() + timeout
        while self._poll_exit() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("tavrin still running after %.1f s:\n%s" % (
                    timeout, self.shown()))
            self._pump(min(left, 0.05))
        before = None
        while before != len(self.output):
            before = len(self.output)
            self._pump(0.05)
        return self.status

    def slave_mode(self):
        return termios.tcgetattr(self.slave)

    def shown(self):
        return "--- terminal output ---\n%r" % self.output

    def close(self):
        if self._poll_exit() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
            self.status = -9
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class TmuxSession:
    """A program under a tmux server of its own (socket in root), for the
    tests that drive a real newsreader's screen: start() runs the command
    in a detached session and notes the server's PID, which close() ends."""

    def __init__(self, root):
        self.socket = os.path.join(root, "tmux.sock")
        self.server = None

    def start(self, command, width, height):
        self.tmux("new-session", "-d", "-x", str(width), "-y", str(height), command)
        self.server = int(self.tmux("display-message", "-p", "#{pid}").strip())

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args],
                              check=True, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=10).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p")

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def close(self):
        if self.server is None:
            return
        try:
            os.kill(self.server, signal.SIGTERM)
        except ProcessLookupError:
            return
        # Gone before a later session starts on the same socket (the server
        # is no child of the test's: it is waited for by its state).
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/stat" % self.server) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        return
            except (FileNotFoundError, ProcessLookupError):
                return
            time.sleep(0.02)


def inn_tool(*args, check=True):
    """Runs tests/inn/inn-instance (a private INN server on loopback) with
    args; returns the CompletedProcess (text output)."""
    tool = os.path.join(SOURCE, "tests", "inn", "inn-instance")
    return subprocess.run([tool, *args], check=check, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=180)
