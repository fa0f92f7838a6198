"""Long pipelines against a real INN server over sockets with small kernel
buffers: in a network namespace of its own, where net.ipv4.tcp_wmem is
"4096 16384 16384" and net.ipv4.tcp_rmem "4096 65536 131072", the
commands tavrin sends ahead and the replies INN writes back do not fit in
the sockets at once, so a client that only wrote while it waited to send
would leave both sides blocked writing. Three runs must complete:

- 10,000 groups (almost all empty) with $group_stack: 10000,
- 300 groups of 100 articles with the settings of the subscription file
  written for a new user ($new_max: 100, so that all are fetched),
- 10,000 queued articles to post (a STAT each before the first POST),

the first two with the same batches, area index and subscription file as
the same walk with $group_stack: 0, the last posting every article once.

The test runs itself again under `unshare -n` (root is needed for the
namespace and its sysctls; without them it is skipped, saying why), brings
up lo there and starts a private INN on 127.0.0.1 inside the namespace."""

import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir, inn_tool, run_plain  # noqa: E402

INSIDE = "TAVRIN_TEST_IN_NETNS"
SYSCTLS = {"net.ipv4.tcp_wmem": "4096 16384 16384",
           "net.ipv4.tcp_rmem": "4096 65536 131072"}
# A run that blocks fails here instead of hanging the test; a walk that
# waits for the other side ends by itself only after 90 seconds per line.
RUN_LIMIT = 150

MANY = ["nsb.many.hierarchy.with.longer.names.g%05d" % i for i in range(10000)]
FULL = ["nsb.full.g%03d" % i for i in range(300)]
POSTED = "nsb.posted"
QUEUED = 10000
# The subscription file written for a new user, but with $new_max: 100 so
# that a new group's hundred articles are all fetched.
DEFAULTS = ["$xover: 1", "$max_len: 20000", "$max_article: 0", "$t_max: 3600",
            "$new_max: 100", "$msg_max: 0", "$cmd_stack: 64", "$group_stack: 200"]
WATTCP = "my_ip=127.0.0.1\r\nsockdelay=20\r\npopuser=alice\r\npopserver=home.test\r\n"
# The groups every instance has (see tests/inn/inn-instance).
BASE_GROUPS = [("control", "n"), ("control.cancel", "n"), ("control.checkgroups", "n"),
               ("control.newgroup", "n"), ("control.rmgroup", "n"), ("junk", "n")]

skip_reason = None


def bring_up_loopback():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, siocgifflags, request)[:18])[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH", b"lo", flags | iff_up))


def set_sysctls():
    """None when the namespace's socket buffers are set, else why not."""
    sysctl = shutil.which("sysctl") or next(
        (p for p in ("/usr/sbin/sysctl", "/sbin/sysctl") if os.access(p, os.X_OK)), None)
    for name, value in SYSCTLS.items():
        if sysctl is not None:
            r = subprocess.run([sysctl, "-q", "-w", "%s=%s" % (name, value)],
                               capture_output=True, text=True)
            if r.returncode != 0:
                return "sysctl -w %s is not allowed here: %s" % (name, r.stderr.strip())
        else:
            try:
                with open("/proc/sys/" + name.replace(".", "/"), "w") as f:
                    f.write(value)
            except OSError as e:
                return "%s cannot be set here: %s" % (name, e)
        with open("/proc/sys/" + name.replace(".", "/")) as f:
            if f.read().split() != value.split():
                return "%s did not take the value %r" % (name, value)
    return None


def enter_namespace():
    """Runs this file again in a new network namespace (does not return),
    or, inside it, sets it up; returns why the test cannot run, or None."""
    if os.environ.get(INSIDE) == "1":
        try:
            bring_up_loopback()
        except OSError as e:
            return "lo cannot be brought up in the namespace: %s" % e
        return set_sysctls()
    if os.geteuid() != 0:
        return "needs root: a network namespace (unshare -n) and its sysctls"
    unshare = shutil.which("unshare")
    if unshare is None:
        return "unshare(1) is not installed"
    probe = subprocess.run([unshare, "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "unshare -n is not allowed here: %s" % probe.stderr.strip()
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(unshare, [unshare, "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
              dict(os.environ, **{INSIDE: "1"}))
    return None  # not reached


def article(group, mid, lines):
    head = ["Path: nsb.test!not-for-mail", "From: gen@nsb.test", "Newsgroups: " + group,
            "Subject: " + mid, "Date: Tue, 01 Dec 2026 10:00:00 -0000",
            "Message-ID: <%s@nsb.test>" % mid]
    text = "\n".join(head + [""] + ["line %d of %s" % (i, mid) for i in range(lines)]) + "\n"
    return b"#! rnews %d\n" % len(text.encode()) + text.encode()


class Nntp:
    """A reader's connection to the instance, for the checks."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
        self.file = self.sock.makefile("rb")
        self.line()  # the greeting

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def text(self):
        lines = []
        for line in iter(self.line, "."):
            lines.append(line[1:] if line.startswith("..") else line)
        return lines

    def close(self):
        self.command("QUIT")
        self.sock.close()


class SmallBuffersInnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if skip_reason is not None:
            raise unittest.SkipTest(skip_reason)
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-small-buffers-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        # Ten thousand groups are written into the active file before innd
        # starts: one ctlinnd newgroup each would take minutes.
        os.makedirs(os.path.join(cls.inn, "db"))
        groups = BASE_GROUPS + [(g, "y") for g in MANY + FULL + [POSTED]]
        with open(os.path.join(cls.inn, "db", "active"), "w") as f:
            f.writelines("%s 0000000000 0000000001 %s\n" % g for g in groups)
        cls.port = inn_tool("start", cls.inn).stdout.strip()
        # One batch through rnews: a few articles among the many groups,
        # 100 in each full one.
        batch = [article(g, g, 2) for g in MANY[::500]]
        batch += [article(g, "%s.%d" % (g, k), 3 + k % 7)
                  for g in FULL for k in range(100)]
        path = os.path.join(cls.tmp, "all.batch")
        with open(path, "wb") as f:
            f.write(b"".join(batch))
        started = time.monotonic()
        inn_tool("inject", cls.inn, path)
        print("seeded %d articles in %.1f s" % (len(batch), time.monotonic() - started),
              file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_tavrin(self, work, args=()):
        started = time.monotonic()
        result = run_plain(work, args=args, timeout=RUN_LIMIT)
        print("%s: %.1f s" % (self.id().rsplit(".", 1)[-1], time.monotonic() - started),
              file=sys.stderr)
        self.assertEqual(harness.EXIT_OK, result.status, result.text[-3000:])
        return result

    def walk(self, groups, settings):
        work = WorkDir(server="127.0.0.1:" + self.port, wattcp="sockdelay=30\r\n",
                       rc_extra=settings + groups)
        self.addCleanup(work.cleanup)
        self.run_tavrin(work)
        return work.walk_files()

    def assert_same_walk(self, groups, settings, stack):
        """The walk with settings (and $group_stack: stack, when given) and
        the same walk with $group_stack: 0 leave the same files."""
        ahead = self.walk(groups, settings + (["$group_stack: %d" % stack] if stack else []))
        plain = self.walk(groups, settings + ["$group_stack: 0"])
        self.assertEqual(sorted(plain), sorted(ahead))
        for name in plain:
            self.assertEqual(plain[name], ahead[name], name)
        return ahead

    def test_ten_thousand_groups_all_sent_ahead(self):
        files = self.assert_same_walk(MANY, DEFAULTS, 10000)
        stored = b"".join(v for n, v in files.items() if n.endswith(".msg"))
        self.assertEqual(len(MANY[::500]), stored.count(b"\nMessage-ID: <nsb.many."))

    def test_three_hundred_groups_of_a_hundred_with_the_defaults(self):
        files = self.assert_same_walk(FULL, DEFAULTS, None)
        stored = b"".join(v for n, v in files.items() if n.endswith(".msg"))
        self.assertEqual(300 * 100, stored.count(b"\nMessage-ID: <nsb.full.g"))

    def test_ten_thousand_queued_articles(self):
        work = WorkDir(server="127.0.0.1:" + self.port, wattcp=WATTCP,
                       rc_extra=["$msg_id: 1", "$msg_date: 1"])
        self.addCleanup(work.cleanup)
        for i in range(QUEUED):
            work.write("spool/n%04d.out" % i,
                       "Newsgroups: %s\nSubject: queued %d\nMessage-ID: <q%05d@nsb.test>\n\n"
                       "body of %d\n" % (POSTED, i, i, i))
        self.run_tavrin(work, args=harness.POST_ONLY)
        self.assertEqual([], os.listdir(work.file("spool")))
        log = work.read("tavrin.log").decode("latin-1")
        posts = [line for line in log.split("\n") if line.startswith("POST: ")]
        self.assertEqual(["POST: spool/n%04d.out" % i for i in range(QUEUED)], posts)
        self.assertEqual(QUEUED, log.count("STAT <q"))
        conn = Nntp(self.port)
        try:
            self.assertTrue(conn.command("GROUP " + POSTED).startswith("211 %d " % QUEUED))
            self.assertTrue(conn.command("XOVER 1-").startswith("224"))
            ids = sorted(line.split("\t")[4] for line in conn.text())
        finally:
            conn.close()
        self.assertEqual(["<q%05d@nsb.test>" % i for i in range(QUEUED)], ids)


if __name__ == "__main__":
    skip_reason = enter_namespace()
    harness.main()
