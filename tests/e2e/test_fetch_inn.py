"""tavrin fetching from a real INN server: every stored article is
byte-identical to what ARTICLE <id> returns (LF line ends), a crossposted
article is stored once per run, the pointers land in the subscription
file, a second run fetches nothing new, lookup mode gets the same
articles, articles ordered by Message-ID arrive, and the batches are
accepted by a second INN's rnews with every article intact."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir, crlf, fetch_article, inn_tool  # noqa: E402






def batch_articles(data):
    out = []
    pos = 0
    while pos < len(data):
        m = re.match(rb"#! rnews (\d+) *\n", data[pos:pos + 32])
        assert m and len(data[pos:pos + 32]) == 32, data[pos:pos + 40]
        n = int(m.group(1))
        out.append(data[pos + 32:pos + 32 + n])
        pos += 32 + n
    return out


def message_id(article):
    return re.search(rb"(?mi)^Message-ID: (<[^>\r\n]+>)", article).group(1)


CROSSPOST = b"""Path: test!not-for-mail
From: Carol <carol@example.invalid>
Newsgroups: fetch.a,fetch.b
Subject: In both groups
Date: Wed, 23 Dec 2026 08:00:00 +0000
Message-ID: <cross.1@inntest.invalid>

Crossposted.
.A dot line.
..Two dots.
"""


class FetchInnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-fetch-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        cls.port = inn_tool("start", cls.inn).stdout.strip()
        for g in ("fetch.a", "fetch.b"):
            inn_tool("newgroup", cls.inn, g)
        files = []
        for g, n in (("fetch.a", 10), ("fetch.b", 6)):
            path = os.path.join(cls.tmp, g + ".batch")
            with open(path, "w") as f:
                f.write(inn_tool("gen", g, str(n), g).stdout)
            files.append(path)
        cross = os.path.join(cls.tmp, "cross.art")
        with open(cross, "wb") as f:
            f.write(CROSSPOST)
        files.append(cross)
        inn_tool("inject", cls.inn, *files)

    @classmethod
    def tearDownClass(cls):
        inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def workdir(self, xover, extra=()):
        work = WorkDir(server="127.0.0.1:" + self.port, wattcp="sockdelay=20\r\n",
                       rc_extra=["$xover: %d" % xover, "$cmd_stack: 4", "$max_article: 0",
                                 "$msg_max: 0", "$new_max: 100"] + list(extra) +
                       # The user's text after the group (and its pointer)
                       # stays after the new pointer.
                       ["fetch.a    # my favourite group", "fetch.b 0 extra words"])
        self.addCleanup(work.cleanup)
        work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
        return work

    def run_tavrin(self, work):
        result = subprocess.run([harness.TAVRIN], cwd=work.path, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
        self.assertEqual(0, result.returncode, result.stdout.decode("latin-1"))
        return result.stdout.decode("latin-1")

    def stored(self, work):
        arts = []
        for name in sorted(os.listdir(work.file("spool"))):
            if re.match(r"n\d{4}\.msg$", name):
                arts += batch_articles(work.read("spool/" + name))
        return arts

    def test_xover_fetch(self):
        work = self.workdir(xover=1)
        out = self.run_tavrin(work)
        arts = self.stored(work)
        ids = [message_id(a) for a in arts]
        self.assertEqual(17, len(arts), out)
        self.assertEqual(1, ids.count(b"<cross.1@inntest.invalid>"))
        self.assertIn("Crossposting nbr.:  1", out)
        for art in arts:
            self.assertEqual(fetch_article(self.port, message_id(art)), art)
        rc = work.read("tavrin.rc").decode()
        self.assertIn("fetch.a  11    # my favourite group\r\n", rc)
        self.assertIn("fetch.b  7 extra words\r\n", rc)
        active = work.read("spool/active").decode()
        self.assertEqual("n0001\tfetch.a\tun\nn0002\tfetch.b\tun\n", active)
        # A second run finds nothing new.
        self.run_tavrin(work)
        self.assertEqual(17, len(self.stored(work)))
        self.assertEqual(rc, work.read("tavrin.rc").decode())

        # pomlisk splits a copy of the batches into message files that are
        # the articles byte for byte.
        if harness.POMLISK:
            os.mkdir(work.file("vemnu"))
            os.mkdir(work.file("copy"))
            for name in os.listdir(work.file("spool")):
                if re.match(r"n\d{4}\.msg$", name):
                    shutil.copy(work.file("spool/" + name), work.file("copy/" + name))
            split = subprocess.run([harness.POMLISK, "copy/n????.msg", "/ar"], cwd=work.path,
                                   capture_output=True, timeout=60)
            self.assertEqual(0, split.returncode, split.stdout)
            messages = sorted(os.listdir(work.file("vemnu")))
            self.assertEqual(17, len(messages))
            for name in messages:
                message = work.read("vemnu/" + name)
                self.assertEqual(fetch_article(self.port, message_id(message)), message)
            self.assertEqual([], os.listdir(work.file("copy")))

        # The batches go into a second server through its rnews.
        other = os.path.join(self.tmp, "other")
        inn_tool("start", other)
        self.addCleanup(inn_tool, "stop", other, check=False)
        other_port = open(os.path.join(other, "port")).read().strip()
        for g in ("fetch.a", "fetch.b"):
            inn_tool("newgroup", other, g)
        batches = [work.file("spool/" + n) for n in sorted(os.listdir(work.file("spool")))
                   if re.match(r"n\d{4}\.msg$", n)]
        inn_tool("inject", other, *batches)
        for art in arts:
            again = fetch_article(other_port, message_id(art))
            self.assertIsNotNone(again)
            self.assertEqual(art.split(b"\n\n", 1)[1], again.split(b"\n\n", 1)[1])

    def test_lookup_mode_gets_the_same_articles(self):
        work = self.workdir(xover=0)
        self.run_tavrin(work)
        arts = self.stored(work)
        # No duplicate check in lookup mode: the crosspost comes with each group.
        self.assertEqual(18, len(arts))
        for art in arts:
            self.assertEqual(fetch_article(self.port, message_id(art)), art)
        rc = work.read("tavrin.rc").decode()
        self.assertIn("fetch.a  11    # my favourite group\r\n", rc)
        self.assertIn("fetch.b  7 extra words\r\n", rc)

    def test_articles_ordered_by_message_id(self):
        work = self.workdir(xover=1)
        work.write("tavrin.rc", crlf(["$server: 127.0.0.1:" + self.port, "$xover: 1"]))
        work.write("tavrin.id", "cross.1@inntest.invalid <no.such@inntest.invalid>\n")
        out = self.run_tavrin(work)
        arts = self.stored(work)
        self.assertEqual(1, len(arts), out)
        self.assertIn(b"\nNewsgroups: local.vex_ppp,fetch.a,fetch.b\n", arts[0])
        # The batch is listed under the local group, and the ID that was
        # found leaves the request file; the other stays for the next run.
        self.assertIn(b"\tlocal.vex_ppp\tun\n", work.read("spool/active"))
        self.assertEqual(b"<no.such@inntest.invalid>\r\n", work.read("tavrin.id"))
        out = self.run_tavrin(work)
        self.assertEqual(1, len(self.stored(work)), out)


if __name__ == "__main__":
    harness.main()
