"""The slrn loop with real programs only: a private INN, tavrin fetches two
groups (one article crossposted to both), pomlisk /ns files the batches
into the news spool, Debian's slrn reads that spool in its spool mode under
a private tmux server (the group's subjects and a thread), writes a
follow-up into out.going/, the next tavrin queues it at its start-up and
posts it, and INN has it with its Newsgroups, References and body."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import WorkDir, child_env, inn_tool  # noqa: E402

WAIT = 15.0

ARTICLES = [
    (b"Path: test!not-for-mail\nFrom: Ann <ann@example.invalid>\nNewsgroups: slrn.a\n"
     b"Subject: Where to start\nDate: Wed, 23 Dec 2026 08:00:00 +0000\n"
     b"Message-ID: <start.1@inntest.invalid>\n\nA first question.\n"),
    (b"Path: test!not-for-mail\nFrom: Bob <bob@example.invalid>\nNewsgroups: slrn.a\n"
     b"Subject: Re: Where to start\nDate: Wed, 23 Dec 2026 09:00:00 +0000\n"
     b"Message-ID: <start.2@inntest.invalid>\nReferences: <start.1@inntest.invalid>\n\n"
     b"An answer.\n"),
    (b"Path: test!not-for-mail\nFrom: Carol <carol@example.invalid>\n"
     b"Newsgroups: slrn.a,slrn.b\nSubject: In both groups\n"
     b"Date: Wed, 23 Dec 2026 10:00:00 +0000\nMessage-ID: <cross.1@inntest.invalid>\n\n"
     b"Crossposted.\n"),
    (b"Path: test!not-for-mail\nFrom: Dan <dan@example.invalid>\nNewsgroups: slrn.b\n"
     b"Subject: Only in b\nDate: Wed, 23 Dec 2026 11:00:00 +0000\n"
     b"Message-ID: <b.1@inntest.invalid>\n\nJust here.\n"),
]


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


class Slrn(harness.TmuxSession):
    """slrn --spool on the news directory under a tmux server of its own
    (--create on the first start, which makes ~/.jnewsrc)."""

    def __init__(self, root, news, first=True):
        super().__init__(root)
        self.rc = os.path.join(root, "slrn.status")
        home = os.path.join(root, "home")
        os.makedirs(home, exist_ok=True)
        if os.path.exists(self.rc):
            os.remove(self.rc)  # an earlier session's
        editor = os.path.join(root, "editor.sh")
        with open(editor, "w") as f:
            f.write('#!/bin/sh\nprintf "My follow-up, written in slrn.\\n" >> "$1"\n')
        os.chmod(editor, 0o755)
        # The lines the README gives, with this test's directories.
        with open(os.path.join(home, ".slrnrc"), "w") as f:
            f.write('set spool_inn_root "%s"\nset spool_root "%s/news"\n'
                    'set spool_nov_root "%s/news"\nset server_object "spool"\n'
                    'set post_object "slrnpull"\nset read_active 1\n'
                    'set hostname "home.test"\nset username "joe"\nset realname "Joe User"\n'
                    'set editor_command "%s %%s"\n' % (news, news, news, editor))
        command = ("env -i PATH=/usr/bin:/bin HOME=%s TERM=screen LC_ALL=C SLRNPULL_ROOT=%s "
                   "slrn --spool %s 2>%s/slrn.err; echo $? >%s"
                   % (home, news, "--create" if first else "", root, self.rc))
        self.start(command, 120, 40)

    def shows(self, pattern):
        deadline = time.monotonic() + WAIT
        while True:
            screen = self.screen()
            if re.search(pattern, screen):
                return screen
            if os.path.exists(self.rc) and read(self.rc).strip():
                raise AssertionError("slrn ended: %s" % read(self.rc))
            if time.monotonic() > deadline:
                raise AssertionError("waited for %r; the screen:\n%s" % (pattern, screen))
            time.sleep(0.1)

    def wait_for_end(self):
        deadline = time.monotonic() + WAIT
        while not (os.path.exists(self.rc) and read(self.rc).strip()):
            if time.monotonic() > deadline:
                raise AssertionError("slrn did not end; the screen:\n%s" % self.screen())
            time.sleep(0.1)
        return read(self.rc).strip()


class NewsSpoolSlrnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if harness.POMLISK is None:
            raise unittest.SkipTest("no --pomlisk given")
        for program in ("/usr/bin/slrn", "/usr/bin/tmux", "/usr/lib/news/bin/innd"):
            if not os.path.exists(program):
                raise unittest.SkipTest(program + " is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="pomlisk-slrn-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        cls.port = inn_tool("start", cls.inn).stdout.strip()
        for g in ("slrn.a", "slrn.b"):
            inn_tool("newgroup", cls.inn, g)
        files = []
        for n, art in enumerate(ARTICLES):
            path = os.path.join(cls.tmp, "art%d" % n)
            with open(path, "wb") as f:
                f.write(art)
            files.append(path)
        inn_tool("inject", cls.inn, *files)

    @classmethod
    def tearDownClass(cls):
        inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_program(self, work, *command):
        result = subprocess.run(list(command), cwd=work.path, stdin=subprocess.DEVNULL,
                                capture_output=True, env=child_env(), timeout=120)
        self.assertEqual(0, result.returncode, result)
        return result.stdout.decode("latin-1")

    def test_fetch_file_read_follow_up_post(self):
        work = WorkDir(server="127.0.0.1:" + self.port, wattcp="sockdelay=20\r\n",
                       rc_extra=["$xover: 1", "$msg_id: 1", "$msg_date: 1", "slrn.a", "slrn.b"])
        self.addCleanup(work.cleanup)
        work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
        self.run_program(work, harness.TAVRIN)
        out = self.run_program(work, harness.POMLISK, "/ns")
        self.assertIn("slrn.a: 3 articles filed (1-3)", out)
        self.assertIn("slrn.b: 2 articles filed (1-2)", out)
        # The crosspost is one file with two names and local numbers.
        a = {}
        for n in ("1", "2", "3"):
            a[n] = work.read("news/slrn/a/" + n)
        cross = [n for n, text in a.items() if b"<cross.1@inntest.invalid>" in text]
        self.assertEqual(1, len(cross))
        in_b = [n for n in ("1", "2")
                if b"<cross.1@inntest.invalid>" in work.read("news/slrn/b/" + n)]
        self.assertEqual(1, len(in_b))
        self.assertEqual(os.stat(work.file("news/slrn/a/" + cross[0])).st_ino,
                         os.stat(work.file("news/slrn/b/" + in_b[0])).st_ino)
        self.assertIn(("\nXref: local slrn.a:%s slrn.b:%s\n" % (cross[0], in_b[0])).encode(),
                      a[cross[0]])
        self.assertEqual("slrn.a 0000000003 0000000001 y\nslrn.b 0000000002 0000000001 y\n",
                         read(work.file("data/active")))

        reader = Slrn(self.tmp, work.path)
        self.addCleanup(reader.close)
        reader.shows(r"slrn\.a")
        reader.keys("Space")  # the first group
        screen = reader.shows(r"Group: slrn\.a")
        self.assertIn("Where to start", screen)
        self.assertIn("In both groups", screen)
        self.assertRegex(screen, r"2 Where to start")  # a thread of two, collapsed
        # The thread's first article (the crosspost, filed first, is above it).
        row = [line for line in screen.split("\n") if "Where to start" in line][0]
        if not row.startswith("->"):
            reader.keys("Down")
            reader.shows(r"->.*Where to start")
        reader.keys("f")
        reader.shows(r"followup\?")
        reader.keys("y")
        reader.shows(r"Post the message\?")
        reader.keys("y")
        reader.shows(r"Posting\.\.\.done")
        reader.keys("q")
        reader.shows(r"News Groups")
        reader.keys("q")
        reader.shows(r"really want to quit\?")
        reader.keys("y")
        self.assertEqual("0", reader.wait_for_end())
        outgoing = os.listdir(work.file("out.going"))
        self.assertEqual(2, len(outgoing), outgoing)  # the article and rejects/

        # tavrin's start-up queues it, and the same run posts it.
        out = self.run_program(work, harness.TAVRIN)
        self.assertIn("queued as spool/n0001.out", out)
        self.assertEqual(["rejects"], os.listdir(work.file("out.going")))
        self.assertFalse(os.path.exists(work.file("spool/n0001.out")))

        listing = inn_tool("nntp", self.inn, "GROUP slrn.a", "XOVER 1-").stdout
        follow = [line for line in listing.split("\n") if "My follow-up" in line or
                  "Re: Where to start" in line and "joe@home.test" in line]
        self.assertEqual(1, len(follow), listing)
        number = follow[0].split("\t")[0]
        out = inn_tool("nntp", self.inn, "GROUP slrn.a", "ARTICLE " + number).stdout
        self.assertIn("\nNewsgroups: slrn.a\n", out.replace("\r", ""))
        self.assertIn("\nReferences: <start.1@inntest.invalid>\n", out.replace("\r", ""))
        self.assertIn("\nMy follow-up, written in slrn.\n", out.replace("\r", ""))

        # The next fetch files the follow-up too, as a third article of the
        # thread; a group made on the server since is new to slrn.
        inn_tool("newgroup", self.inn, "slrn.c")
        self.run_program(work, harness.TAVRIN)
        self.assertIn("slrn.c ", read(work.file("tavrin.grn")))
        out = self.run_program(work, harness.POMLISK, "/ns")
        self.assertIn("slrn.a: 1 article filed (4-4)", out)
        self.assertRegex(read(work.file("data/active.times")), r"(?m)^slrn\.c \d+ tavrin$")
        reader = Slrn(self.tmp, work.path, first=False)
        self.addCleanup(reader.close)
        reader.shows(r"N\s+0  slrn\.c")
        reader.close()

        # Expiry: slrn.a's first two articles were filed a month ago. They
        # go (the crosspost's other name stays), and a reader that has
        # seen nothing yet finds the two others, from the low mark on.
        month_ago = int(time.time()) - 30 * 86400
        filed = read(work.file("news/slrn/a/.filed")).split("\n")
        for i in (0, 1):
            filed[i] = filed[i].split("\t")[0] + "\t%d" % month_ago
        work.write("news/slrn/a/.filed", "\n".join(filed))
        work.write("pomlisk.exp", "slrn.* 7\n")
        subjects = {line.split("\t")[0]: line.split("\t")[1]
                    for line in read(work.file("news/slrn/a/.overview")).splitlines()}
        out = self.run_program(work, harness.POMLISK, "/ex")
        self.assertEqual("pomlisk: 2 articles expired\n", out)
        self.assertEqual(["3", "4"], sorted(n for n in os.listdir(work.file("news/slrn/a"))
                                            if n.isdigit()))
        self.assertEqual(["1", "2"], sorted(n for n in os.listdir(work.file("news/slrn/b"))
                                            if n.isdigit()))
        self.assertRegex(read(work.file("data/active")),
                         r"(?m)^slrn\.a 0000000004 0000000003 y$")
        second = os.path.join(self.tmp, "after-expiry")
        os.makedirs(second)
        reader = Slrn(second, work.path)
        self.addCleanup(reader.close)
        reader.shows(r"2  slrn\.a")
        reader.keys("Space")
        screen = reader.shows(r"Group: slrn\.a")
        for n in ("3", "4"):
            self.assertIn(subjects[n], screen)
        rows = [line for line in screen.split("\n") if re.search(r"ann|bob|carol|joe|Ann|Bob|"
                                                                 r"Carol|Joe", line)]
        self.assertEqual(2, len(rows), screen)


if __name__ == "__main__":
    harness.main()
