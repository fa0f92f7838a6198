"""The real tavrin against a scripted peer, in the situations a new user
meets in the first week: every line the client sends, the exit status, and
the files it leaves (the subscription file, the request file, the area
index, the queue, the log)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import WorkDir, run_plain  # noqa: E402
from nntp_peer import NntpPeer, expect, reader, send  # noqa: E402

GR = "!new_groups:261222 101500\r\n"
NEWGROUPS = "newgroups 261222 101500 GMT"
# Commands one at a time, so that the transcript is the same on every run.
ONE_AT_A_TIME = ["$group_stack: 0"]


def article(mid):
    return ["220 0 %s article" % mid, "Path: x", "Newsgroups: a.one", "Message-ID: " + mid,
            "", "body", "."]


class FirstWeekTest(unittest.TestCase):
    def test_table(self):
        # (name, subscription lines, files before, argument, [(client line, reply lines)],
        #  exit status, files after (None: absent), words on stdout)
        cases = [
            ("a 480 at GROUP stops the walk and keeps every line",
             ["a.one 5", "$LIST ACTIVE", "a.two 3"], {}, (),
             [(NEWGROUPS, ["231 none", "."]), ("GROUP a.one", ["480 Authentication required"])],
             harness.EXIT_LOGIN_REFUSED, {"tavrin.rc": None},
             ["The server asks for a login: set $user: and $pass:", "Login required!"]),
            ("an empty group gets no XOVER", ["$xover: 1", "a.one 5"], {}, (),
             [(NEWGROUPS, ["231 none", "."]), ("GROUP a.one", ["211 0 0 0 a.one"]),
              ("QUIT", ["205 bye"])],
             0, {"tavrin.rc": None}, []),
            ("a kept article is renamed and not posted again", ["$keep_buf: 1"],
             {"spool/n0001.out": "Newsgroups: a.one\r\nSubject: s\r\n\r\nbody\r\n"}, ("/POST",),
             [("POST", ["340 send it"]), ("Newsgroups: a.one", []), ("Subject: s", []),
              ("From: user@.", []), ("", []), ("body", []), (".", ["240 thanks"]),
              ("QUIT", ["205 bye"])],
             0, {"spool/n0001.out": None,
                 "spool/n0001.snt": "Newsgroups: a.one\r\nSubject: s\r\n\r\nbody\r\n"},
             ["Kept as:      n0001.snt"]),
            ("stored IDs leave the request file; their batch is indexed", [],
             {"tavrin.id": "<a@x> gone@x\r\n"}, (),
             [("ARTICLE <a@x>", article("<a@x>")), ("ARTICLE <gone@x>", ["430 no such article"]),
              (NEWGROUPS, ["231 none", "."]), ("QUIT", ["205 bye"])],
             0, {"tavrin.id": "gone@x\r\n", "spool/active": "n0001\tlocal.vex_ppp\tun\n"}, []),
        ]
        for name, rc, files, args, talk, status, after, shown in cases:
            with self.subTest(name):
                script = [send("200 ready"), reader()]
                for _, replies in talk:
                    script.append(expect())
                    script += [send(r) for r in replies]
                peer = NntpPeer(script).start()
                self.addCleanup(peer.stop)
                work = WorkDir(server=peer.address, rc_extra=ONE_AT_A_TIME + rc)
                self.addCleanup(work.cleanup)
                work.write("tavrin.gr", GR)
                for path, text in files.items():
                    work.write(path, text)
                rc_before = work.read("tavrin.rc")
                result = run_plain(work, args)
                self.assertTrue(peer.join(15.0))
                self.assertEqual([], peer.errors, result)
                self.assertEqual(["MODE READER"] + [line for line, _ in talk], peer.received,
                                 result)
                self.assertEqual(status, result.status, result)
                for path, text in after.items():
                    if path == "tavrin.rc":
                        self.assertEqual(rc_before, work.read(path))
                    elif text is None:
                        self.assertFalse(work.exists(path), path)
                    else:
                        self.assertEqual(text.encode(), work.read(path), path)
                for words in shown:
                    self.assertIn(words, result.text)
                log = work.read("tavrin.log")
                self.assertNotIn(b"secret", log + result.stdout + result.stderr)
                self.assertFalse(work.exists("spool.lck"))

    def test_ids_one_per_line_go_out_cmd_stack_at_a_time(self):
        # The request window runs across the request file's lines: three
        # IDs are on the wire before the first reply, and each reply read
        # lets the next ID out, whichever line it stands on.
        ids = ["<%s@x>" % name for name in "abcde"]
        script = [send("200 ready"), reader(), expect(), expect(), expect(),
                  send("430 no such article"), expect()]
        script += [send(line) for line in article(ids[1])] + [expect()]
        for mid in ids[2:]:
            script += [send(line) for line in article(mid)]
        script += [expect(), send("231 none"), send("."), expect(), send("205 bye")]
        peer = NntpPeer(script).start()
        self.addCleanup(peer.stop)
        work = WorkDir(server=peer.address, rc_extra=["$cmd_stack: 3"])
        self.addCleanup(work.cleanup)
        work.write("tavrin.gr", GR)
        work.write("tavrin.id", "a@x\r\n<b@x>\r\n  c@x  \r\nd@x\ne@x\r\n\r\nf@x\r\n")
        result = run_plain(work, ())
        self.assertTrue(peer.join(15.0))
        self.assertEqual([], peer.errors, result)
        self.assertEqual(["MODE READER"] + ["ARTICLE " + mid for mid in ids] +
                         [NEWGROUPS, "QUIT"], peer.received, result)
        self.assertEqual(0, result.status, result)
        # Each reply is shown under its own ID, and stored in the file's order.
        shown = result.text
        for i, mid in enumerate(ids):
            at = shown.index("ARTICLE " + mid)
            reply = "430 no such article" if i == 0 else "220 0 %s article" % mid
            self.assertEqual(at + len("ARTICLE " + mid) + 1, shown.index(reply, at), shown)
        batch = work.read("spool/n0001.msg").decode()
        self.assertEqual([m for m in ids[1:]],
                         [l[len("Message-ID: "):] for l in batch.split("\n")
                          if l.startswith("Message-ID: ")])
        self.assertEqual(b"a@x\r\n\r\nf@x\r\n", work.read("tavrin.id"))
        self.assertEqual(b"n0001\tlocal.vex_ppp\tun\n", work.read("spool/active"))


if __name__ == "__main__":
    harness.main()
