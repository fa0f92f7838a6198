"""Where tavrin's login password comes from when tavrin.rc holds none: a
netrc file matched by the server's host name, and the first output line of
the $pass_command: command. Every line the client sends is compared; a
source that fails stops the run with status 4 before it connects, and the
password is never on the screen or in the log."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import WorkDir, run_plain  # noqa: E402
from nntp_peer import NntpPeer, expect, reader, send  # noqa: E402

EXIT_PARAMETER = 4


class PasswordSourcesTest(unittest.TestCase):

    def login_script(self):
        return [send("200 ready"), reader(), expect(), send("381 more"), expect(),
                send("281 ok"), expect(), send("205 bye")]

    def run_with(self, rc_extra, script, netrc=None, netrc_mode=0o600, wattcp=""):
        peer = NntpPeer(script, accept_timeout=20.0 if script else 3.0).start()
        self.addCleanup(peer.stop)
        work = WorkDir(server=peer.address, rc_extra=rc_extra, wattcp=wattcp)
        self.addCleanup(work.cleanup)
        env = {}
        if netrc is not None:
            work.write("netrc", netrc)
            os.chmod(work.file("netrc"), netrc_mode)
            env["NETRC"] = work.file("netrc")
        result = run_plain(work, env=env)
        self.assertTrue(peer.join(15.0), "the peer did not finish")
        return result, peer, work

    def assert_secret_kept(self, secret, result, work):
        self.assertNotIn(secret, result.stdout + result.stderr, result)
        self.assertNotIn(secret, work.read("tavrin.log"))

    def test_netrc_gives_login_and_password(self):
        netrc = ("machine other.example login bob password wrong\n"
                 "macdef init\nmachine 127.0.0.1 password evil\n\n"
                 "machine 127.0.0.1\n  login carol\n  password \"n3trc pw\"\n")
        result, peer, work = self.run_with([], self.login_script(), netrc=netrc)
        self.assertEqual(0, result.status, result)
        self.assertEqual(["MODE READER", "AUTHINFO USER carol", "AUTHINFO PASS n3trc pw",
                          "QUIT"], peer.received)
        self.assert_secret_kept(b"n3trc pw", result, work)

        # $user: keeps its name; the password still comes from netrc.
        result, peer, work = self.run_with(["$user: alice"], self.login_script(), netrc=netrc)
        self.assertEqual(0, result.status, result)
        self.assertEqual(["MODE READER", "AUTHINFO USER alice", "AUTHINFO PASS n3trc pw",
                          "QUIT"], peer.received)

    def test_netrc_others_may_read_is_refused_before_connecting(self):
        result, peer, work = self.run_with(
            [], [], netrc="machine 127.0.0.1 login carol password n3trc\n", netrc_mode=0o644)
        self.assertEqual(EXIT_PARAMETER, result.status, result)
        self.assertFalse(peer.connected.is_set(), "tavrin connected")
        netrc = work.file("netrc")
        why = ("%s may be read by others than its owner (chmod 600 %s): its password for "
               "127.0.0.1 is not used" % (netrc, netrc)).encode()
        self.assertIn(why, result.stdout + result.stderr, result)
        self.assertIn(why, work.read("tavrin.log"))
        self.assert_secret_kept(b"n3trc", result, work)

    def test_command_gives_the_password(self):
        # The words go to the command as they stand: no shell expands them.
        result, peer, work = self.run_with(
            ["$user: alice", "$pass_command: printf \"c0mmand pw\\n%s\\n\" $HOME # words"],
            self.login_script(),
            netrc="machine 127.0.0.1 login carol password n3trc\n")
        self.assertEqual(0, result.status, result)
        self.assertEqual(["MODE READER", "AUTHINFO USER alice", "AUTHINFO PASS c0mmand pw",
                          "QUIT"], peer.received)
        self.assert_secret_kept(b"c0mmand pw", result, work)
        # The line stays in tavrin.rc as it was written.
        self.assertIn(b"$pass_command: printf \"c0mmand pw\\n%s\\n\" $HOME # words\r\n",
                      work.read("tavrin.rc"))

    def test_command_that_fails_stops_the_run_before_connecting(self):
        cases = [
            ("not found", "no-such-keyring lookup news",
             "$pass_command: 'no-such-keyring' could not be started: No such file or directory"),
            ("non-zero exit", "false", "$pass_command: 'false' ended with status 1"),
            ("no output", "true", "$pass_command: 'true' printed no password"),
            ("hangs past the receive time-out", "sleep 60",
             "$pass_command: 'sleep' gave no answer within 2 seconds and was stopped"),
        ]
        for name, command, why in cases:
            with self.subTest(name):
                result, peer, work = self.run_with(
                    ["$user: alice", "$pass_command: " + command], [], wattcp="sockdelay=2\r\n")
                self.assertEqual(EXIT_PARAMETER, result.status, result)
                self.assertLess(result.elapsed, 15.0, result)
                self.assertFalse(peer.connected.is_set(), "tavrin connected")
                self.assertIn(why.encode(), result.stdout + result.stderr, result)
                self.assertIn(why.encode(), work.read("tavrin.log"))


if __name__ == "__main__":
    harness.main()
