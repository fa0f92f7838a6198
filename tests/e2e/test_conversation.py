"""tavrin's greeting and login against a scripted peer, standard output not a
terminal: every line the client sends, the exit status, the messages and
tavrin.log."""

import datetime
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import WorkDir, run_plain  # noqa: E402
from nntp_peer import (NntpPeer, close, expect, ipv6_loopback_available, mark,  # noqa: E402
                       raw, reader, refused_port, send, silent_port, stall, wait_eof)

LOGIN = ["$user: alice", "$pass: s3cret"]
USER = "AUTHINFO USER alice"
PASS = "AUTHINFO PASS s3cret"
MODE_READER = "MODE READER"


def today_stamps():
    now = datetime.datetime.now()
    return {d.strftime("%m-%d-%Y") for d in (now - datetime.timedelta(minutes=2), now,
                                              now + datetime.timedelta(minutes=2))}


class ConversationTest(unittest.TestCase):

    def converse(self, script, rc_extra=(), wattcp="", host="127.0.0.1", timeout=30.0,
                 server_host=None):
        """Runs tavrin against a peer playing script; returns (result, peer, workdir)."""
        peer = NntpPeer(script, host=host).start()
        self.addCleanup(peer.stop)
        server = peer.address if server_host is None else "%s:%d" % (server_host, peer.port)
        work = WorkDir(server=server, wattcp=wattcp, rc_extra=rc_extra)
        self.addCleanup(work.cleanup)
        result = run_plain(work, timeout=timeout)
        self.assertTrue(peer.join(15.0), "the peer did not finish")
        self.assert_plain_output(result)
        return result, peer, work

    def assert_plain_output(self, result):
        self.assertNotIn(b"\x1b", result.stdout, "control sequence on a plain stdout:\n%r" % result)
        self.assertNotIn(b"s3cret", result.stdout + result.stderr, result)

    def assert_log(self, work, greeting, reasons=0):
        """tavrin.log: the run's date and time line, then the greeting, then
        as many lines of why the run failed, CR LF."""
        log = work.read("tavrin.log")
        self.assertNotIn(b"s3cret", log)
        self.assertTrue(log.endswith(b"\r\n"), log)
        lines = log[:-2].split(b"\r\n")
        self.assertNotIn(b"\n", b"".join(lines), "a bare LF in the log: %r" % log)
        self.assertEqual(2 + reasons, len(lines), log)
        m = re.fullmatch(rb"(\d\d-\d\d-\d{4}) \d\d:[0-5]\d:[0-5]\d", lines[0])
        self.assertIsNotNone(m, "date line %r" % lines[0])
        self.assertIn(m.group(1).decode(), today_stamps())
        self.assertEqual(greeting, lines[1])

    def test_login_conversations(self):
        # (name, subscription lines, script, client lines, exit status, stdout shows)
        cases = [
            ("posting allowed, no login", [],
             [send("200 news.example ready"), reader(), expect(), send("205 bye")],
             [MODE_READER, "QUIT"], 0, ["200 news.example ready", "QUIT... 205 bye"]),
            ("no posting, user and password", LOGIN,
             [send("201 no posting"), reader("201 still no posting"), expect(), send("381 more"),
              expect(), send("281 ok"), expect(), send("500 What?"), expect(),
              send("201 no posting"), expect(), send("205 bye")],
             [MODE_READER, USER, PASS, "CAPABILITIES", MODE_READER, "QUIT"], 0,
             ["AUTHINFO PASS ********", "281 ok"]),
            ("greeting refused", [],
             [send("400 go away"), expect(), send("205 bye")],
             ["QUIT"], 6, ["400 go away"]),
            ("greeting refused: a login is not tried", LOGIN,
             [send("502 no permission"), expect(), send("205 bye")],
             ["QUIT"], 6, []),
            ("password refused", LOGIN,
             [send("200 hi"), reader(), expect(), send("381 more"), expect(), send("481 no"),
              expect(), send("205 bye")],
             [MODE_READER, USER, PASS, "QUIT"], 7, ["481 no"]),
            ("user name alone is enough", LOGIN,
             [send("200 hi"), reader(), expect(), send("281 welcome"), expect(),
              send("205 bye")],
             [MODE_READER, USER, "QUIT"], 0, ["281 welcome"]),
            ("user name refused: no password sent", LOGIN,
             [send("200 hi"), reader(), expect(), send("482 not you"), expect(),
              send("205 bye")],
             [MODE_READER, USER, "QUIT"], 7, ["482 not you"]),
            ("no AUTHINFO on the server: the run goes on", LOGIN,
             [send("200 hi"), reader("500 What?"), expect(), send("500 What?"), expect(),
              send("205 bye")],
             [MODE_READER, USER, "QUIT"], 0, ["The server has no login"]),
            ("server line ends in a bare LF", [],
             [raw("200 lf only\n"), expect(), raw("200 reader\n"), expect(), raw("205 bye\n")],
             [MODE_READER, "QUIT"], 0, ["200 lf only"]),
            ("server closes after QUIT without a farewell", [],
             [send("200 hi"), reader(), expect(), close()],
             [MODE_READER, "QUIT"], 0, []),
        ]
        for name, rc, script, lines, status, shown in cases:
            with self.subTest(name):
                result, peer, work = self.converse(script, rc_extra=rc)
                self.assertEqual([], peer.errors, result)
                self.assertEqual(lines, peer.received, result)
                self.assertEqual("".join(l + "\r\n" for l in lines).encode(),
                                 peer.raw_received, "client lines must end in CR LF")
                self.assertEqual(status, result.status, result)
                for text in shown:
                    self.assertIn(text, result.text, result)
                # A farewell (or its absence) never holds the run up.
                self.assertLess(result.elapsed, 4.0, result)
                greeting = script[0][1].rstrip(b"\r\n")
                # A refused greeting or login says why in the log, and on
                # the standard error (standard output is not a terminal).
                self.assert_log(work, greeting, reasons=1 if status else 0)
                if status:
                    self.assertRegex(result.stderr.decode("latin-1"),
                                     r"^tavrin: The server(\'s greeting| refused)")
                else:
                    self.assertEqual(b"", result.stderr)

    def test_greeting_time_out(self):
        result, peer, work = self.converse([stall(8)], wattcp="sockdelay=2\r\n")
        self.assertEqual(harness.EXIT_LINK_ERROR, result.status, result)
        self.assertIn("Data Link Error!", result.text)
        self.assertIn("within 2 seconds", result.text)
        self.assertGreater(result.elapsed, 1.5, result)
        self.assertLess(result.elapsed, 6.0, result)
        # After a broken link the client sends nothing more.
        self.assertEqual([], peer.received)

    def test_closed_connection_is_seen_at_once(self):
        cases = [
            ("in the middle of the greeting", [], [raw("200 hel"), close()]),
            ("before any byte", [], [close()]),
            ("after AUTHINFO USER", LOGIN, [send("200 hi"), reader(), expect(), close()]),
        ]
        for name, rc, script in cases:
            with self.subTest(name):
                result, peer, work = self.converse(script, rc_extra=rc,
                                                   wattcp="sockdelay=30\r\n")
                self.assertEqual(harness.EXIT_LINK_ERROR, result.status, result)
                self.assertIn("connection closed by the server", result.text)
                self.assertIn("Data Link Error!", result.text)
                self.assertLess(result.elapsed, 3.0, "waited for the time-out: %r" % result)

    def test_server_closes_before_quit(self):
        # The farewell may fail to go out: the run is still a success.
        result, peer, work = self.converse([send("200 hi"), reader(), close()])
        self.assertEqual(0, result.status, result)
        self.assertLess(result.elapsed, 4.0, result)

    def test_connection_refused(self):
        holder, port = refused_port()
        self.addCleanup(holder.close)
        with WorkDir(server="127.0.0.1:%d" % port) as work:
            result = run_plain(work)
        self.assert_plain_output(result)
        self.assertEqual(harness.EXIT_LINK_ERROR, result.status, result)
        lines = [l for l in result.text.splitlines() if "cannot connect" in l]
        self.assertEqual(["cannot connect to 127.0.0.1 port %d: Connection refused" % port],
                         lines, result)
        self.assertIn("Data Link Error!", result.text)

    def test_connect_that_hangs(self):
        silent = silent_port()
        if silent is None:
            self.skipTest("this TCP stack does not let a connect hang")
        held, port = silent
        self.addCleanup(lambda: [s.close() for s in held])
        # (name, signal sent after 0.5 s, exit status, shortest and longest run)
        cases = [
            ("bounded by the receive time-out", None, harness.EXIT_LINK_ERROR, 1.5, 6.0),
            ("ended by a stop signal", signal.SIGINT, harness.EXIT_USER_BREAK, 0.4, 2.5),
        ]
        for name, sig, status, shortest, longest in cases:
            with self.subTest(name):
                def stop(proc):
                    time.sleep(0.5)
                    proc.send_signal(sig)
                with WorkDir(server="127.0.0.1:%d" % port,
                             wattcp="sockdelay=%d\r\n" % (2 if sig is None else 20)) as work:
                    result = run_plain(work, during=stop if sig else None, timeout=30.0)
                self.assert_plain_output(result)
                self.assertEqual(status, result.status, result)
                if sig is None:
                    self.assertIn("cannot connect to 127.0.0.1 port %d: " % port, result.text)
                    self.assertIn("timed out", result.text)
                else:
                    self.assertIn("User Break!", result.text)
                self.assertGreater(result.elapsed, shortest, result)
                self.assertLess(result.elapsed, longest, result)

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_ipv6_literal(self):
        result, peer, work = self.converse(
            [send("200 over six"), reader(), expect(), send("205 bye")], host="::1")
        self.assertEqual(0, result.status, result)
        self.assertEqual([MODE_READER, "QUIT"], peer.received)
        self.assertTrue(peer.address.startswith("[::1]:"))

    def test_unknown_host(self):
        with WorkDir(server="no-such-host.invalid:119", wattcp="sockdelay=3\r\n") as work:
            result = run_plain(work, timeout=40.0)
        self.assert_plain_output(result)
        self.assertEqual(harness.EXIT_LINK_ERROR, result.status, result)
        self.assertRegex(result.text, r"cannot connect to no-such-host\.invalid port 119: \S")
        self.assertIn("Data Link Error!", result.text)

    def test_bad_server_addresses(self):
        cases = [
            ("127.0.0.1:70000", "'70000'", "65535"),
            ("127.0.0.1:0", "'0'", "65535"),
            ("127.0.0.1:abc", "'abc'", "65535"),
            ("127.0.0.1:", "65535"),
            ("[::1", "]"),
            ("[::1]119", "]"),
        ]
        for server, *words in cases:
            with self.subTest(server):
                with WorkDir(server=server) as work:
                    result = run_plain(work, timeout=10.0)
                self.assert_plain_output(result)
                # Found at start-up: a setting that cannot be used.
                self.assertEqual(harness.EXIT_PARAMETER_ERROR, result.status, result)
                message = result.text.split("Wrong or missing Parameter!")[0]
                self.assertIn("tavrin.rc line 1: $server:", message, result)
                self.assertIn("'%s'" % server, message, result)
                for word in words:
                    self.assertIn(word, message, result)
                self.assertLess(result.elapsed, 3.0, result)

    def test_strange_greetings(self):
        long_text = b"x" * 100000
        # (name, bytes sent as the greeting, exit status)
        cases = [
            ("100 kB line, then a normal line", long_text + b"\r\n200 fine\r\n", 6),
            ("100 kB greeting text", b"200 " + long_text + b"\r\n", 0),
            ("NUL, ESC and 8-bit bytes", b"200 h\x00llo \x1b[2J caf\xe9 \xff\r\n", 0),
            ("only digits", b"200\r\n", 0),
            ("a code too big for a number", b"99999999999999999999999\r\n", 6),
            ("a code of four digits", b"2000 ok\r\n", 6),
            ("an empty line", b"\r\n", 6),
        ]
        for name, greeting, status in cases:
            with self.subTest(name):
                # An accepted greeting is followed by MODE READER.
                script = [raw(greeting)] + ([reader()] if status == 0 else [])
                result, peer, work = self.converse(script + [expect(), send("205 bye")],
                                                   wattcp="sockdelay=5\r\n")
                self.assertEqual(status, result.status, result)
                self.assertEqual(([MODE_READER] if status == 0 else []) + ["QUIT"],
                                 peer.received, result)
                self.assertNotIn(b"\x00", result.stdout)
                log = work.read("tavrin.log")
                self.assertEqual(2 + (status != 0), log.count(b"\r\n"), log[:200])
                self.assertLess(len(log), 8192, "the log holds a whole 100 kB line")
                self.assertLess(result.elapsed, 8.0, result)

    def test_slow_line_is_bounded_by_the_time_out(self):
        # The time-out covers the whole line: a server that trickles bytes
        # for ever cannot hold the run.
        trickle = []
        for c in "200 this greeting never ends":
            trickle += [raw(c), stall(0.1)]
        result, peer, work = self.converse(trickle + [stall(5)], wattcp="sockdelay=1\r\n")
        self.assertEqual(harness.EXIT_LINK_ERROR, result.status, result)
        self.assertIn("Data Link Error!", result.text)
        self.assertLess(result.elapsed, 2.5, result)

    def test_trickled_greeting_is_read_whole(self):
        trickle = []
        for c in "200 slow\r\n":
            trickle += [raw(c), stall(0.03)]
        result, peer, work = self.converse(trickle + [reader(), expect(), send("205 bye")])
        self.assertEqual(0, result.status, result)
        self.assertEqual([MODE_READER, "QUIT"], peer.received)
        self.assert_log(work, b"200 slow")

    def test_host_name(self):
        result, peer, work = self.converse(
            [send("200 by name"), reader(), expect(), send("205 bye")], server_host="localhost")
        self.assertEqual(0, result.status, result)
        self.assertEqual([MODE_READER, "QUIT"], peer.received)

    def test_url_forms_of_the_server(self):
        for scheme in ("news://", "nntp://"):
            with self.subTest(scheme):
                result, peer, work = self.converse(
                    [send("200 by url"), reader(), expect(), send("205 bye")],
                    server_host=scheme + "127.0.0.1")
                self.assertEqual(0, result.status, result)
                self.assertEqual([MODE_READER, "QUIT"], peer.received)

    def test_log_is_appended(self):
        peer = NntpPeer([send("200 first"), reader(), expect(), send("205 bye")]).start()
        self.addCleanup(peer.stop)
        with WorkDir(server=peer.address) as work:
            self.assertEqual(0, run_plain(work).status)
            peer.join(10.0)
            second = NntpPeer([send("200 second"), reader(), expect(), send("205 bye")]).start()
            self.addCleanup(second.stop)
            work.write("tavrin.rc", "$server: %s\r\n" % second.address)
            self.assertEqual(0, run_plain(work).status)
            lines = work.read("tavrin.log").split(b"\r\n")
        self.assertEqual(5, len(lines), lines)
        self.assertEqual([b"200 first", b"200 second"], [lines[1], lines[3]])
        self.assertEqual(b"", lines[4])

    def test_stop_signals_in_unattended_run(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                peer = NntpPeer([send("201 hi"), reader(), expect(), mark("user"), wait_eof()]).start()
                self.addCleanup(peer.stop)
                with WorkDir(server=peer.address, rc_extra=LOGIN) as work:
                    def stop(proc):
                        self.assertTrue(peer.wait_mark("user"))
                        proc.send_signal(sig)
                    result = run_plain(work, during=stop, timeout=10.0)
                self.assert_plain_output(result)
                self.assertEqual(harness.EXIT_USER_BREAK, result.status, result)
                self.assertIn("User Break!", result.text)
                self.assertTrue(peer.join(10.0))
                self.assertEqual([], peer.errors)
                self.assertEqual([MODE_READER, USER], peer.received)

    def test_control_bytes_shown_as_codes(self):
        result, peer, work = self.converse(
            [raw(b"200 a\x00b\x1b[31mc\x07\r\n"), reader(), expect(), send("205 bye")])
        self.assertEqual(0, result.status, result)
        self.assertIn("200 a{0}b{27}[31mc{7}", result.text)


if __name__ == "__main__":
    harness.main()
