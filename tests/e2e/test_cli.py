"""tavrin's command line and start-up: usage, version, options, the files of
the working directory it needs and what it does when they are missing or
wrong."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import WorkDir, crlf, run_plain  # noqa: E402
from nntp_peer import NntpPeer, expect, reader, send  # noqa: E402

DEFAULT_RC = crlf([
    "$server: localhost", "$xover: 1", "$max_len: 20000", "$max_article: 0",
    "$t_max: 3600", "$new_max: 10", "$msg_max: 0", "# without a $cmd_stack: line 2 MB of articles are asked for ahead", "$group_stack: 200", "$msg_id: 1",
    "$msg_date: 1", "news.announce.newusers", "news.newusers.questions",
]).encode()


class CliTest(unittest.TestCase):

    def idle_peer(self):
        """A peer that would greet, to show whether the client connected."""
        peer = NntpPeer([send("200 hi"), reader(), expect(), send("205 bye")],
                       accept_timeout=30.0)
        peer.start()
        self.addCleanup(peer.stop)
        return peer

    def workdir(self, **kw):
        work = WorkDir(**kw)
        self.addCleanup(work.cleanup)
        return work

    def test_help_and_version_touch_nothing(self):
        cases = [
            (["--help"], r"\AUsage: tavrin "),
            (["-h"], r"\AUsage: tavrin "),
            (["groups.rc", "--help"], r"\AUsage: tavrin "),
            (["--version"], r"\Atavrin \d+\.\d+\.\d+\n\Z"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                peer = self.idle_peer()
                for work in (self.workdir(wattcp=None, spool=False),
                             self.workdir(server=peer.address)):
                    before = work.listing()
                    result = run_plain(work, args)
                    self.assertEqual(0, result.status, result)
                    self.assertRegex(result.text, pattern)
                    self.assertEqual(b"", result.stderr)
                    self.assertEqual(before, work.listing(), "files changed")
                self.assertFalse(peer.connected.is_set(), "connected to the server")

    def test_usage_names_the_exit_codes(self):
        text = run_plain(self.workdir(), ["--help"]).text
        for code in range(12):
            self.assertIn(str(code), text)
        self.assertIn("wattcp.cfg", text)

    def test_version_is_the_project_version(self):
        with open(os.path.join(harness.SOURCE, "CMakeLists.txt")) as f:
            m = re.search(r"project\(\s*\w+\s+VERSION\s+([\d.]+)", f.read())
        self.assertIsNotNone(m, "no project version in CMakeLists.txt")
        result = run_plain(self.workdir(), ["--version"])
        self.assertEqual("tavrin %s\n" % m.group(1), result.text)

    def test_unknown_options(self):
        for args in (["-x"], ["--bogus"], ["tavrin.rc", "-v"]):
            with self.subTest(args=args):
                peer = self.idle_peer()
                work = self.workdir(server=peer.address)
                before = work.listing()
                result = run_plain(work, args)
                self.assertEqual(harness.EXIT_USAGE, result.status, result)
                self.assertIn("unknown option '%s'" % args[-1], result.stderr.decode())
                self.assertIn("--help", result.stderr.decode())
                self.assertEqual(b"", result.stdout)
                self.assertEqual(before, work.listing(), "files changed")
                self.assertFalse(peer.connected.is_set(), "connected to the server")

    def test_network_settings_file(self):
        # (name, how the working directory holds wattcp.cfg, exit status)
        cases = [
            ("missing", None, harness.EXIT_NO_CONFIG),
            ("a directory of that name", "dir", harness.EXIT_NO_CONFIG),
            ("written in upper case", "WATTCP.CFG", 0),
        ]
        for name, form, status in cases:
            with self.subTest(name):
                peer = self.idle_peer()
                work = self.workdir(server=peer.address, wattcp=None)
                if form == "dir":
                    os.mkdir(work.file("wattcp.cfg"))
                elif form:
                    work.write(form, "")
                before = work.listing()
                result = run_plain(work, timeout=20.0)
                self.assertEqual(status, result.status, result)
                if status == harness.EXIT_NO_CONFIG:
                    self.assertIn("'wattcp.cfg' not found!", result.text)
                    self.assertFalse(peer.connected.is_set(), "connected without wattcp.cfg")
                    self.assertEqual(before, work.listing(), "files changed")
                else:
                    self.assertTrue(peer.join(10.0))
                    self.assertEqual(["MODE READER", "QUIT"], peer.received)

    def test_log_that_cannot_be_written(self):
        # Tests run as root, so permission bits would not stop the write: a
        # directory in the log's place does.
        peer = self.idle_peer()
        work = self.workdir(server=peer.address)
        os.mkdir(work.file("tavrin.log"))
        result = run_plain(work)
        self.assertEqual(harness.EXIT_PROGRAM_ERROR, result.status, result)
        self.assertRegex(result.text, r"(?m)^.*tavrin\.log.*: Is a directory\s*$")
        self.assertIn("Error in program!", result.text)
        self.assertFalse(peer.connected.is_set(), "connected though the log failed")

    def test_subscription_file_that_is_a_directory(self):
        for args, name in (([], "tavrin.rc"), (["groups.rc"], "groups.rc")):
            with self.subTest(name):
                peer = self.idle_peer()
                work = self.workdir(server=peer.address)
                os.replace(work.file("tavrin.rc"), work.file("other.rc"))
                os.mkdir(work.file(name))
                result = run_plain(work, args)
                self.assertEqual(harness.EXIT_PROGRAM_ERROR, result.status, result)
                self.assertIn("'%s' is a directory" % name, result.text)
                self.assertIn("Error in program!", result.text)
                self.assertFalse(peer.connected.is_set())
                self.assertEqual([], os.listdir(work.file(name)))

    def test_default_subscription_file(self):
        # The default file names localhost:119; nothing listens there, so the
        # run then ends with a link error.
        for name, content in (("missing", None), ("empty", b"")):
            with self.subTest(name):
                work = self.workdir(wattcp="sockdelay=2\r\n")
                if content is not None:
                    work.write("tavrin.rc", content)
                result = run_plain(work, timeout=20.0)
                self.assertEqual(DEFAULT_RC, work.read("tavrin.rc"))
                self.assertIn(result.status, (harness.EXIT_LINK_ERROR, 0, 6, 7), result)
                self.assertIn("localhost", result.text)

    def test_subscription_file_named_on_the_command_line(self):
        peer = NntpPeer([send("200 hi"), reader(), expect(), send("215 list"), send("."), expect(),
                         send("205 bye")], accept_timeout=30.0)
        peer.start()
        self.addCleanup(peer.stop)
        work = self.workdir()
        work.write("mine.rc", crlf(["$server: " + peer.address]))
        result = run_plain(work, ["mine.rc"])
        self.assertEqual(0, result.status, result)
        self.assertTrue(peer.join(10.0))
        # A first run asks for the whole group list.
        self.assertEqual(["MODE READER", "LIST", "QUIT"], peer.received)
        self.assertTrue(work.exists("mine.gr"))
        self.assertFalse(work.exists("tavrin.rc"), "the default file was written too")

    def test_bad_settings(self):
        # (name, wattcp.cfg, tavrin.rc lines, exit status, words of the message)
        cases = [
            ("no $server: line", "", ["news.answers"], harness.EXIT_PARAMETER_ERROR,
             ["$server:", "Wrong or missing Parameter!"]),
            ("receive time-out out of range", "sockdelay=5000\r\n", None,
             harness.EXIT_PROGRAM_ERROR, ["sockdelay", "5000", "Error in program!"]),
            ("number too big", "", ["$server: 127.0.0.1:9", "$xover: 99999999999"],
             harness.EXIT_PROGRAM_ERROR, ["$XOVER:", "99999999999", "Error in program!"]),
        ]
        for name, wattcp, rc, status, words in cases:
            with self.subTest(name):
                peer = self.idle_peer()
                work = self.workdir(wattcp=wattcp, server=peer.address)
                if rc is not None:
                    work.write("tavrin.rc", crlf(rc))
                result = run_plain(work, timeout=15.0)
                self.assertEqual(status, result.status, result)
                for word in words:
                    self.assertIn(word.lower(), result.text.lower(), result)
                self.assertFalse(peer.connected.is_set(), "connected with bad settings")


if __name__ == "__main__":
    harness.main()
