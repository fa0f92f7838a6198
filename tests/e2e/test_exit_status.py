"""The exit-status table, one conversation with a scripted peer for each
row: the status, the line that says why (on the screen and in the log),
and every line the client sent."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import WorkDir, run_plain  # noqa: E402
from nntp_peer import NntpPeer, close, expect, reader, send  # noqa: E402

WATTCP = "my_ip=127.0.0.1\r\nsockdelay=10\r\npopuser=alice\r\npopserver=home.test\r\n"
ARTICLE = "Newsgroups: misc.test\nSubject: s\n\nbody\n"
# The article as it goes out after POST, up to and including ".".
WIRE = ["Newsgroups: misc.test", "Subject: s", "From: alice@home.test", "", "body", "."]
LOGIN = ["$user: alice", "$pass: s3cret"]
QUIT = [expect(), send("205 bye")]


def posted(final):
    """POST taken, the article's lines read, then final."""
    return [expect(), send("340 send it")] + [expect() for _ in WIRE] + [send(final)]


class ExitStatusTest(unittest.TestCase):
    def test_every_outcome_has_its_status(self):
        not_posted = "1 article stays queued: the server allows no posting"
        cases = [
            # name, tavrin.rc lines, queue, arguments, script, status,
            # lines sent (None: not compared), a line on the screen and in the log
            ("posting allowed", [], {"n0001.out": ARTICLE}, ["/POST"],
             [send("200 ready"), reader()] + posted("240 ok") + QUIT,
             harness.EXIT_OK, ["MODE READER", "POST"] + WIRE + ["QUIT"], None),
            ("no posting right after the login", LOGIN, {"n0001.out": ARTICLE}, ["/POST"],
             [send("201 no posting"), reader("201 reader, no posting"), expect(),
              send("381 more"), expect(), send("281 ok"), expect(), send("500 what?"),
              expect(), send("201 still no posting")] + QUIT,
             harness.EXIT_NOT_POSTED,
             ["MODE READER", "AUTHINFO USER alice", "AUTHINFO PASS s3cret", "CAPABILITIES",
              "MODE READER", "QUIT"], not_posted),
            ("$no_posting: is the user's choice", ["$no_posting: 1"], {"n0001.out": ARTICLE},
             ["/POST"], [send("200 ready"), reader()] + QUIT, harness.EXIT_OK,
             ["MODE READER", "QUIT"], "1 article stays queued: $no_posting: is set"),
            ("441 after the text", [], {"n0001.out": ARTICLE}, ["/POST"],
             [send("200 ready"), reader()] + posted("441 No valid newsgroups") + QUIT,
             harness.EXIT_POST_REFUSED, ["MODE READER", "POST"] + WIRE + ["QUIT"],
             "1 article stays queued: refused (441 No valid newsgroups)"),
            ("440 to POST", [], {"n0001.out": ARTICLE, "n0002.out": ARTICLE}, ["/POST"],
             [send("200 ready"), reader(), expect(), send("440 posting not allowed"),
              expect(), send("440 posting not allowed")] + QUIT,
             harness.EXIT_POST_REFUSED, ["MODE READER", "POST", "POST", "QUIT"],
             "2 articles stay queued: refused (the last: 440 posting not allowed)"),
            ("for the local group only", [],
             {"n0001.out": ARTICLE.replace("misc.test", "local.vex_ppp")}, ["/POST"],
             [send("200 ready"), reader()] + QUIT, harness.EXIT_POST_REFUSED,
             ["MODE READER", "QUIT"], "1 article stays queued: refused (its Newsgroups "
             "names no group but local.vex_ppp)"),
            ("wrong password", LOGIN, {"n0001.out": ARTICLE}, ["/POST"],
             [send("200 ready"), reader(), expect(), send("381 more"), expect(),
              send("481 Authentication failed")] + QUIT,
             harness.EXIT_LOGIN_REFUSED,
             ["MODE READER", "AUTHINFO USER alice", "AUTHINFO PASS s3cret", "QUIT"],
             "The server refused the login: 481 Authentication failed"),
            ("400 greeting", [], {"n0001.out": ARTICLE}, ["/POST"],
             [send("400 service not available")] + QUIT, harness.EXIT_GREETING_REFUSED,
             ["QUIT"], "The server's greeting allows neither reading nor posting: "
             "400 service not available"),
            # A status that ended the run wins over an article left queued.
            ("no posting right, then a broken link", [], {"n0001.out": ARTICLE}, [],
             [send("201 no posting"), reader("201 reader"), expect(), close()],
             harness.EXIT_LINK_ERROR, None, not_posted),
        ]
        for name, rc, queue, args, script, status, sent, line in cases:
            with self.subTest(name):
                peer = NntpPeer(script).start()
                self.addCleanup(peer.stop)
                work = WorkDir(server=peer.address, wattcp=WATTCP, rc_extra=rc)
                self.addCleanup(work.cleanup)
                for file, text in queue.items():
                    work.write("spool/" + file, text)
                result = run_plain(work, args)
                peer.join()
                self.assertEqual(status, result.status, result)
                self.assertEqual([], peer.errors)
                if sent is not None:
                    self.assertEqual(sent, peer.received)
                log = work.read("tavrin.log").decode("latin-1")
                if line is not None:
                    # Unattended, a failure's reason may go to the standard
                    # error alone.
                    shown = result.text + result.stderr.decode("latin-1")
                    self.assertRegex(shown, r"(?m)^(tavrin: )?%s$" % re.escape(line))
                    self.assertIn("\r\n" + line + "\r\n", log)
                # What was not posted stays queued, as it was.
                left = status != harness.EXIT_OK or "no_posting" in name
                for file, text in queue.items():
                    self.assertEqual(left, work.exists("spool/" + file), file)


if __name__ == "__main__":
    harness.main()
