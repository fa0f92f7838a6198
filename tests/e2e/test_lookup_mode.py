"""tavrin in lookup mode ($xover: 0) against a scripted peer: a reply that is
a fault of the moment stops the group before the article, which the next
run asks for again; every line the client sends, the pointer written back
and the log."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import WorkDir, run_plain  # noqa: E402
from nntp_peer import NntpPeer, expect, reader, send  # noqa: E402

GR = "!new_groups:261222 101500\r\n"
NEWGROUPS = "newgroups 261222 101500 GMT"
STOP = "; the group stops here and the next run asks again"


def article(n):
    mid = "<%d@x>" % n
    return ["220 %d %s article" % (n, mid), "Path: x", "Newsgroups: a.one",
            "Message-ID: " + mid, "", "body %d" % n, "."]


def moved(n):
    return ["223 %d <%d@x> retrieved" % (n, n)]


class LookupModeTest(unittest.TestCase):
    def test_a_fault_of_the_moment_keeps_the_article(self):
        # Articles 11 to 15; ARTICLE 13 gets the reply under test. With
        # $cmd_stack: 1 one ARTICLE/NEXT pair is ahead of the reply read.
        cases = [
            ("503: the walk goes on with the next group", "503 timeout", 0,
             "ARTICLE 13 not fetched: 503 timeout" + STOP),
            ("400: the same", "400 service going down", 0,
             "ARTICLE 13 not fetched: 400 service going down" + STOP),
            ("480: the walk ends as at GROUP", "480 authentication required",
             harness.EXIT_LOGIN_REFUSED, "The server asks for a login: set $user: and $pass:"),
        ]
        for name, fault, status, shown in cases:
            with self.subTest(name):
                talk = [
                    (NEWGROUPS, ["231 none", "."]),
                    ("GROUP a.one", ["211 5 11 15 a.one"]),
                    ("STAT 11", ["223 11 <11@x>"]),
                    ("ARTICLE", []), ("NEXT", []),
                    ("ARTICLE", article(11) + moved(12) + article(12)),
                    ("NEXT", moved(13)),
                    ("ARTICLE", [fault]),
                    ("NEXT", moved(14)),
                    ("ARTICLE", article(14)),  # due already: read and dropped
                ]
                if status == 0:
                    talk += [("GROUP a.two", ["211 0 0 0 a.two"]), ("QUIT", ["205 bye"])]
                script = [send("200 ready"), reader()]
                for _, replies in talk:
                    script.append(expect())
                    script += [send(r) for r in replies]
                peer = NntpPeer(script, linger=2.0).start()
                self.addCleanup(peer.stop)
                work = WorkDir(server=peer.address,
                               rc_extra=["$group_stack: 0", "$xover: 0", "$cmd_stack: 1",
                                         "a.one 10", "a.two 5"])
                self.addCleanup(work.cleanup)
                work.write("tavrin.gr", GR)
                result = run_plain(work, ())
                self.assertTrue(peer.join(15.0))
                self.assertEqual([], peer.errors, result)
                self.assertEqual(["MODE READER"] + [line for line, _ in talk], peer.received,
                                 result)
                self.assertEqual(status, result.status, result)
                self.assertIn(shown, result.text)
                # The group's pointer stays at the last article stored: 13
                # is asked for again in the next run.
                rc = work.read("tavrin.rc").decode()
                self.assertIn("\r\na.one  12\r\na.two 5\r\n", rc)
                batch = work.read("spool/n0001.msg").decode()
                self.assertEqual(["body 11", "body 12"],
                                 [l for l in batch.split("\n") if l.startswith("body")])
                log = work.read("tavrin.log").decode()
                if status == 0:
                    self.assertIn(shown + "\r\n", log)
                    self.assertIn("FIN: a.one  12  Written to: n0001.msg ***", result.text)


if __name__ == "__main__":
    harness.main()
