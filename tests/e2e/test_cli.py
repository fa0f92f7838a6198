"""tavrin's command line and start-up: usage, version, options, the files of
the working directory it needs and what it does when they are missing or
wrong."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import WorkDir, crlf, run_plain  # noqa: E402
from nntp_peer import NntpPeer, expect, reader, send  # noqa: E402
from news_server import NewsServer, make_article  # noqa: E402

DEFAULT_RC = crlf([
    "$server: localhost", "$xover: 1", "$max_len: 20000", "$max_article: 0",
    "$t_max: 3600", "$new_max: 10", "$msg_max: 0", "# without a $cmd_stack: line 4 MB of articles are asked for ahead", "$group_stack: 200", "$msg_id: 1",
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
        for code in range(13):
            self.assertIn(str(code), text)
        self.assertIn("wattcp.cfg", text)

    def test_version_is_the_project_version(self):
        with open(os.path.join(harness.SOURCE, "CMakeLists.txt")) as f:
            m = re.search(r"project\(\s*\w+\s+VERSION\s+([\d.]+)", f.read())
        self.assertIsNotNone(m, "no project version in CMakeLists.txt")
        result = run_plain(self.workdir(), ["--version"])
        self.assertEqual("tavrin %s\n" % m.group(1), result.text)

    def test_command_lines_it_does_not_take(self):
        # (arguments, what the first line names)
        cases = [
            (["-x"], "unknown option '-x'"),
            (["--bogus"], "unknown option '--bogus'"),
            (["tavrin.rc", "-v"], "unknown option '-v'"),
            (["-q", "tavrin.rc", "/POST"], "/POST stands alone: it takes no subscription file"),
            (["/post", "a.rc"], "/POST stands alone: it takes no subscription file"),
            ([""], "an empty subscription file name"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                peer = self.idle_peer()
                work = self.workdir(server=peer.address)
                work.write("a.rc", work.read("tavrin.rc"))
                before = work.listing()
                result = run_plain(work, args)
                self.assertEqual(harness.EXIT_USAGE, result.status, result)
                err = result.stderr.decode()
                self.assertEqual("tavrin: " + named, err.splitlines()[0], result)
                self.assertIn("Usage: tavrin ", err)
                self.assertIn("--help", err)
                self.assertEqual(b"", result.stdout)
                self.assertEqual(before, work.listing(), "files changed")
                self.assertFalse(peer.connected.is_set(), "connected to the server")

    def test_named_subscription_file_that_does_not_exist(self):
        peer = self.idle_peer()
        work = self.workdir(server=peer.address)
        before = work.listing()
        for args in (["nonexist.rc"], ["--", "-odd.rc"]):
            with self.subTest(args=args):
                result = run_plain(work, args)
                self.assertEqual(harness.EXIT_PARAMETER_ERROR, result.status, result)
                self.assertIn("'%s' not found: name an existing subscription file" % args[-1],
                              result.text)
                self.assertIn("Wrong or missing Parameter!", result.text)
                self.assertFalse(work.exists(args[-1]), "the named file was made")
                self.assertFalse(peer.connected.is_set(), "connected to the server")
        self.assertEqual(set(before) | {"tavrin.log"}, set(work.listing()))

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
                made = ("Made the subscription file tavrin.rc with default settings (server "
                        "localhost): edit its $server: line and its groups")
                self.assertEqual(1, result.text.count(made), result)
                self.assertIn(made.encode() + b"\r\n", work.read("tavrin.log"))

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
        # Each found at start-up: one line naming the file, the line and the
        # setting, status 4, and no connection.
        # (name, wattcp.cfg, tavrin.rc lines after $server:, the line shown)
        cases = [
            ("no $server: line", "", None, "no '$server:' line in tavrin.rc"),
            ("receive time-out out of range", "sockdelay=5000\r\n", [],
             "wattcp.cfg line 1: sockdelay= 5000 is out of range: the receive time-out is 1 to "
             "1800 seconds"),
            ("receive time-out 0", "my_ip=1.2.3.4\r\nsockdelay=0\r\n", [],
             "wattcp.cfg line 2: sockdelay= 0 is out of range"),
            ("receive time-out not a number", "sockdelay=abc\r\n", [],
             "wattcp.cfg line 1: sockdelay= 'abc' is not a number"),
            ("a wattcp.cfg key typed wrong", "sockdelay 30\r\n", [],
             "wattcp.cfg line 1: a sockdelay= setting not written as 'sockdelay=value'"),
            ("number too big", "", ["$xover: 99999999999"],
             "tavrin.rc line 2: $XOVER: '99999999999' does not fit a 32-bit number"),
            ("negative count", "", ["$new_max: -5"],
             "tavrin.rc line 2: $NEW_MAX: -5 is out of range: articles, 0 or more"),
            ("a directive after a group", "", ["a.one 5", "$max_len: lots"],
             "tavrin.rc line 3: $MAX_LEN: 'lots' is not a number"),
            ("mistyped password line", "", ["$pass s3cret"],
             "tavrin.rc line 2: a $PASS setting not written as $PASS: value"),
            ("unknown setting", "", ["$newmax: 1"], "tavrin.rc line 2: '$newmax:' is not a setting"),
            ("quiet that is not a number", "", ["$quiet: yes"],
             "tavrin.rc line 2: $quiet: 'yes' is not a number"),
            ("unreadable CA file", "", ["$cafile: /nonexistent/ca.pem"],
             "tavrin.rc line 2: $cafile: cannot read /nonexistent/ca.pem: No such file or "
             "directory"),
            ("bad pin", "", ["$pin: AB:CD:not-hex"],
             "tavrin.rc line 2: $pin: 'AB:CD:not-hex' is not a SHA-256 fingerprint"),
            ("port out of range", "", ["$server: localhost:99999"],
             "tavrin.rc line 1: $server: port '99999' in server address 'localhost:99999' is "
             "not a number from 1 to 65535"),
        ]
        for name, wattcp, rc, shown in cases:
            with self.subTest(name):
                peer = self.idle_peer()
                work = self.workdir(wattcp=wattcp, server=peer.address)
                if rc is None:
                    work.write("tavrin.rc", crlf(["news.answers"]))
                elif rc and rc[0].startswith("$server:"):
                    work.write("tavrin.rc", crlf(rc))
                else:
                    work.write("tavrin.rc", crlf(["$server: " + peer.address] + rc))
                rc_before = work.read("tavrin.rc")
                result = run_plain(work, ["-q"], timeout=15.0)
                self.assertEqual(harness.EXIT_PARAMETER_ERROR, result.status, result)
                self.assertEqual([shown, "Wrong or missing Parameter!"],
                                 [l[:len(shown)] if i == 0 else l
                                  for i, l in enumerate(result.text.splitlines()[:2])],
                                 result)
                self.assertIn(shown.encode(), work.read("tavrin.log"))
                self.assertIn(("tavrin: " + shown).encode(), result.stderr)
                self.assertEqual(rc_before, work.read("tavrin.rc"))
                self.assertNotIn(b"s3cret", result.stdout + result.stderr +
                                 work.read("tavrin.log"))
                self.assertFalse(peer.connected.is_set(), "connected with bad settings")


def run_cron(work, args):
    """tavrin as cron runs it: stdin /dev/null, standard output and standard
    error appended to one file. Returns (status, what the file got)."""
    path = work.file("cron.log")
    with open(path, "ab") as out:
        proc = subprocess.run([harness.TAVRIN] + list(args), cwd=work.path,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                              env=harness.child_env(), timeout=60, start_new_session=True)
    with open(path, "rb") as f:
        text = f.read()
    os.remove(path)
    return proc.returncode, text


class CronTest(unittest.TestCase):
    """Unattended runs: stdout and stderr into one file."""

    def workdir(self, **kw):
        work = WorkDir(**kw)
        self.addCleanup(work.cleanup)
        return work

    def test_quiet_run_prints_only_its_summary(self):
        groups = {"cron.one": {n: make_article("cron.one", n) for n in range(1, 6)}}
        server = NewsServer(groups)
        self.addCleanup(server.stop)
        # (how quiet is asked for, subscription lines)
        for how, args, extra in (("-q", ["-q"], []), ("--quiet", ["--quiet"], []),
                                 ("$quiet: 1", [], ["$quiet: 1"])):
            with self.subTest(how):
                work = self.workdir(server=server.address,
                                    rc_extra=extra + ["$xover: 1", "cron.one 2"])
                work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
                work.write("tavrin.kil", "Message-ID: cron\\.one\\.4@\n")
                work.write("spool/n0001.out",
                           "Newsgroups: cron.one\r\nSubject: s\r\n\r\nbody\r\n")
                posted = len(server.posted)
                status, text = run_cron(work, args)
                self.assertEqual(posted + 1, len(server.posted))
                self.assertEqual(0, status, text)
                self.assertEqual(b"Summary: 2 articles fetched, 1 posted, 1 killed, 0 failed; "
                                 b"exit status 0\n", text)
                # The log is as always.
                log = work.read("tavrin.log")
                self.assertIn(b"\r\ncron.one  5 2 0 ", log)
                self.assertIn(b"POST: spool/n0001.out", log)

    def test_failures_show_once(self):
        # A wrong password and a refused greeting: with the output and the
        # error in one file each line is there once, with or without -q;
        # the reason is the line before the summary.
        cases = [
            ("wrong password", ["$user: joe", "$pass: s3cret"],
             [send("200 ready"), reader(), expect(), send("381 more"), expect(),
              send("481 Authentication failed"), expect(), send("205 bye")],
             harness.EXIT_LOGIN_REFUSED,
             "The server refused the login: 481 Authentication failed"),
            ("greeting refused", [], [send("400 go away"), expect(), send("205 bye")],
             harness.EXIT_GREETING_REFUSED,
             "The server's greeting allows neither reading nor posting: 400 go away"),
        ]
        for name, rc, script, code, reason in cases:
            for args in ([], ["-q"]):
                with self.subTest(name, args=args):
                    peer = NntpPeer(script).start()
                    self.addCleanup(peer.stop)
                    work = self.workdir(server=peer.address, rc_extra=rc)
                    status, text = run_cron(work, args + ["/POST"])
                    self.assertEqual(code, status, text)
                    lines = text.decode("latin-1").splitlines()
                    self.assertEqual(1, lines.count(reason), text)
                    self.assertFalse([l for l in lines if l.startswith("tavrin: ")], text)
                    summary = ("Summary: 0 articles fetched, 0 posted, 0 killed, 0 failed; "
                               "exit status %d" % code)
                    self.assertEqual(summary, lines[-1], text)
                    if args:
                        self.assertEqual([reason, summary], lines, text)
                    self.assertIn(reason.encode(), work.read("tavrin.log"))
                    self.assertNotIn(b"s3cret", text + work.read("tavrin.log"))

    def test_error_file_of_its_own(self):
        # Standard error elsewhere than the output: the reason goes to both.
        peer = NntpPeer([send("400 go away"), expect(), send("205 bye")]).start()
        self.addCleanup(peer.stop)
        work = self.workdir(server=peer.address)
        result = run_plain(work, ["-q"])
        self.assertEqual(harness.EXIT_GREETING_REFUSED, result.status, result)
        reason = "The server's greeting allows neither reading nor posting: 400 go away"
        self.assertEqual([reason, "Summary: 0 articles fetched, 0 posted, 0 killed, 0 failed; "
                                  "exit status 6"], result.text.splitlines())
        self.assertEqual("tavrin: %s\n" % reason, result.stderr.decode())


if __name__ == "__main__":
    harness.main()
