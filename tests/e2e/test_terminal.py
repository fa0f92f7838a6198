"""tavrin under a pseudo-terminal: the status row, the keyboard's raw mode
and its restoration, Ctrl-B and the retry prompt, and stop signals."""

import os
import re
import signal
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import PtyRun, WorkDir  # noqa: E402
from nntp_peer import NntpPeer, expect, mark, raw, reader, send, wait_eof  # noqa: E402

LOGIN = ["$user: alice", "$pass: s3cret"]
USER = "AUTHINFO USER alice"
PASS = "AUTHINFO PASS s3cret"
MODE_READER = "MODE READER"
CTRL_B = b"\x02"
ESC = b"\x1b"
ARROW_UP = b"\x1b[A"
RETRY_PROMPT = "<R> repeats last command, <ESC> breaks the session: "
SCROLL_REGION = re.compile(rb"\x1b\[(\d*(?:;\d+)?)r")


class TerminalTest(unittest.TestCase):

    def start(self, script, rc_extra=(), wattcp="statusline on\r\n", rows=24, term="xterm"):
        peer = NntpPeer(script).start()
        self.addCleanup(peer.stop)
        work = WorkDir(server=peer.address, wattcp=wattcp, rc_extra=rc_extra)
        self.addCleanup(work.cleanup)
        run = PtyRun(work, rows=rows, term=term)
        self.addCleanup(run.close)
        return peer, run

    def assert_terminal_restored(self, run):
        mode = run.slave_mode()
        self.assertEqual(run.initial_mode, mode, "terminal mode not restored")
        lflag = mode[3]
        self.assertTrue(lflag & termios.ECHO and lflag & termios.ICANON)
        regions = SCROLL_REGION.findall(run.output)
        if regions:
            self.assertEqual(b"", regions[-1],
                             "the scrolling region is left set:\n%s" % run.shown())

    def assert_raw_mode(self, run):
        lflag = run.slave_mode()[3]
        self.assertFalse(lflag & termios.ECHO, "keys would be echoed")
        self.assertFalse(lflag & termios.ICANON, "keys would wait for ENTER")

    def finish_after_error(self, run, message):
        """After an error the program counts down for a key: press one."""
        run.expect(message)
        run.expect("Press any key to continue ...")
        run.send(b" ")
        return run.wait()

    def test_status_line(self):
        # (terminal rows, rows the program uses): a terminal that reports no
        # size is taken as 25 rows.
        for rows, used in ((24, 24), (40, 40), (0, 25)):
            with self.subTest(rows=rows):
                peer, run = self.start([send("200 hi"), reader(), expect(), send("205 bye")],
                                       rows=rows)
                self.assertEqual(0, run.wait(), run.shown())
                out = run.output
                region = b"\x1b[1;%dr" % (used - 1)
                self.assertIn(region, out, run.shown())
                drawn = out[out.index(region):]
                self.assertIn(b"\x1b[%d;1H" % used, drawn)
                self.assertIn(b"Break: Hit ESC, CTRL-B or CTRL-Break", drawn)
                self.assertIn(b"\x1b[r", drawn, "status row never removed")
                self.assertIn(b"\x1b[?25h", out[out.rindex(b"\x1b[r"):],
                              "cursor not shown again at the end")
                self.assert_terminal_restored(run)
                self.assertEqual([MODE_READER, "QUIT"], peer.received)

    def test_terminal_without_status_line(self):
        cases = [
            ("status line off", "", "xterm"),
            ("dumb terminal", "statusline on\r\n", "dumb"),
        ]
        for name, wattcp, term in cases:
            with self.subTest(name):
                peer, run = self.start([send("200 hi"), reader(), expect(), send("205 bye")],
                                       wattcp=wattcp, term=term)
                self.assertEqual(0, run.wait(), run.shown())
                self.assertEqual([], SCROLL_REGION.findall(run.output), run.shown())
                if term == "dumb":
                    self.assertNotIn(b"\x1b", run.output, run.shown())
                self.assertIn(b"QUIT... 205 bye", run.output)
                self.assert_terminal_restored(run)

    def test_ctrl_b_then_r_repeats_the_command(self):
        # The server answers nothing until the command comes again.
        cases = [
            ("AUTHINFO USER", USER,
             [send("201 hi"), reader(), expect(), mark("stalled"), expect(20),
              send("381 more"), expect(), send("281 ok"), expect(), send("205 bye")],
             [MODE_READER, USER, USER, PASS, "QUIT"]),
            # The password is resent but never shown.
            ("AUTHINFO PASS", "AUTHINFO PASS ********",
             [send("201 hi"), reader(), expect(), send("381 more"), expect(), mark("stalled"),
              expect(20), send("281 ok"), expect(), send("205 bye")],
             [MODE_READER, USER, PASS, PASS, "QUIT"]),
        ]
        for name, shown, script, lines in cases:
            with self.subTest(name):
                peer, run = self.start(script, rc_extra=LOGIN)
                self.assertTrue(peer.wait_mark("stalled"), run.shown())
                run.expect(shown)
                self.assert_raw_mode(run)
                run.send(CTRL_B)
                run.expect("Press any key....")
                run.expect("Last Command: " + shown + "\r\n")
                run.expect(RETRY_PROMPT)
                run.send(b"r")
                self.assertEqual(0, run.wait(), run.shown())
                self.assertTrue(peer.join(10.0))
                self.assertEqual([], peer.errors)
                self.assertEqual(lines, peer.received)
                self.assertIn(b"281 ok", run.output)
                self.assertNotIn(b"s3cret", run.output)
                self.assert_terminal_restored(run)

    def test_retry_prompt_keys(self):
        # The server has sent "281 ok" without its line end when Ctrl-B is
        # pressed; then the key at the prompt decides.
        cases = [
            ("ESC breaks the session", ESC, harness.EXIT_LINK_ERROR, [MODE_READER, USER]),
            ("an arrow key is not ESC: the partial line is the answer", ARROW_UP, 0,
             [MODE_READER, USER, "QUIT"]),
            ("another key: the partial line is the answer", b"x", 0,
             [MODE_READER, USER, "QUIT"]),
            ("a stop signal at the prompt", signal.SIGINT, harness.EXIT_USER_BREAK,
             [MODE_READER, USER]),
        ]
        for name, key, status, lines in cases:
            with self.subTest(name):
                script = [send("201 hi"), reader(), expect(), raw("281 ok"), mark("partial")]
                if status == 0:
                    script += [expect(), send("205 bye")]
                peer, run = self.start(script, rc_extra=LOGIN)
                self.assertTrue(peer.wait_mark("partial"), run.shown())
                run.expect(USER)
                time.sleep(0.3)  # let the client take in the partial line first
                run.send(CTRL_B)
                run.expect("Got: 281 ok")
                run.expect(RETRY_PROMPT)
                if isinstance(key, bytes):
                    run.send(key)
                else:
                    run.kill(key)
                if status == 0:
                    self.assertEqual(0, run.wait(), run.shown())
                    run.expect("QUIT... ")
                    run.expect("205 bye")
                elif status == harness.EXIT_LINK_ERROR:
                    self.assertEqual(status, self.finish_after_error(run, "Data Link Error!"),
                                     run.shown())
                else:
                    run.expect("User Break!")
                    self.assertEqual(status, run.wait(5.0), run.shown())
                self.assertTrue(peer.join(15.0))
                self.assertEqual(lines, peer.received, run.shown())
                self.assert_terminal_restored(run)

    def test_stop_signals(self):
        cases = [
            ("SIGINT", lambda run: run.kill(signal.SIGINT)),
            ("SIGTERM", lambda run: run.kill(signal.SIGTERM)),
            ("SIGHUP", lambda run: run.kill(signal.SIGHUP)),
            ("Ctrl-C typed", lambda run: run.send(b"\x03")),
        ]
        for name, stop in cases:
            with self.subTest(name):
                peer, run = self.start(
                    [send("201 hi"), reader(), expect(), mark("user"), wait_eof()],
                    rc_extra=LOGIN)
                self.assertTrue(peer.wait_mark("user"), run.shown())
                run.expect(USER)
                self.assert_raw_mode(run)
                stopped = time.monotonic()
                stop(run)
                run.expect("User Break!")
                # A stop signal cuts the key countdown short.
                self.assertEqual(harness.EXIT_USER_BREAK, run.wait(5.0), run.shown())
                self.assertLess(time.monotonic() - stopped, 3.0, run.shown())
                self.assertTrue(peer.join(15.0))
                self.assertEqual([], peer.errors)
                self.assertEqual([MODE_READER, USER], peer.received)
                self.assert_terminal_restored(run)

    def test_stop_signal_during_error_countdown(self):
        # The countdown after an error waits for a key; a stop signal ends it
        # at once, and the run keeps the first error's status.
        peer, run = self.start([wait_eof()], wattcp="statusline on\r\nsockdelay=1\r\n")
        run.expect("Data Link Error!")
        run.expect("Press any key to continue ...")
        stopped = time.monotonic()
        run.kill(signal.SIGINT)
        self.assertEqual(harness.EXIT_LINK_ERROR, run.wait(5.0), run.shown())
        self.assertLess(time.monotonic() - stopped, 2.0, run.shown())
        self.assert_terminal_restored(run)

    def test_failure_reasons_show_once_on_the_terminal(self):
        # Output and error on one terminal: the reason of a refused login or
        # greeting is on the screen, once, with or without -q.
        cases = [
            ([send("200 hi"), reader(), expect(), send("381 more"), expect(),
              send("481 Authentication failed"), expect(), send("205 bye")],
             harness.EXIT_LOGIN_REFUSED,
             b"The server refused the login: 481 Authentication failed"),
            ([send("400 go away"), expect(), send("205 bye")], harness.EXIT_GREETING_REFUSED,
             b"The server's greeting allows neither reading nor posting: 400 go away"),
        ]
        for script, status, reason in cases:
            for args in ((), ("-q",)):
                with self.subTest(reason=reason, args=args):
                    peer = NntpPeer(script).start()
                    self.addCleanup(peer.stop)
                    work = WorkDir(server=peer.address, wattcp="statusline on\r\n",
                                   rc_extra=LOGIN)
                    self.addCleanup(work.cleanup)
                    run = PtyRun(work, list(args) + ["/POST"])
                    self.addCleanup(run.close)
                    self.assertEqual(status, run.wait(10.0), run.shown())
                    self.assertEqual(1, run.output.count(reason), run.shown())
                    self.assertNotIn(b"tavrin: ", run.output)
                    self.assertIn(b"Summary: 0 articles fetched", run.output)
                    if args:
                        self.assertNotIn(b"\x1b", run.output)
                    self.assert_terminal_restored(run)

    def test_terminal_input_with_redirected_output(self):
        # The keyboard is a terminal, standard output a file: keys still
        # work, the file gets no control sequences, the terminal is restored.
        peer = NntpPeer([send("201 hi"), reader(), expect(), mark("user"), wait_eof()]).start()
        self.addCleanup(peer.stop)
        work = WorkDir(server=peer.address, wattcp="statusline on\r\n", rc_extra=LOGIN)
        self.addCleanup(work.cleanup)
        out_path = os.path.join(work.path, "..", os.path.basename(work.path) + ".out")
        self.addCleanup(lambda: os.path.exists(out_path) and os.unlink(out_path))
        run = PtyRun(work, stdout_path=out_path)
        self.addCleanup(run.close)
        self.assertTrue(peer.wait_mark("user"))
        self.assert_raw_mode(run)
        run.send(CTRL_B)
        run.send(ESC)  # at the retry prompt, typed ahead
        # The error countdown waits for a key even without a screen.
        time.sleep(0.3)
        run.send(b" ")
        self.assertEqual(harness.EXIT_LINK_ERROR, run.wait(10.0))
        with open(out_path, "rb") as f:
            out = f.read()
        self.assertNotIn(b"\x1b", out)
        self.assertIn(b"<R> repeats last command", out)
        self.assertIn(b"Data Link Error!", out)
        self.assertEqual([MODE_READER, USER], peer.received)
        self.assert_terminal_restored(run)


if __name__ == "__main__":
    harness.main()
