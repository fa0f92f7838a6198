"""The rnews file that pomlisk /mr builds, fed to a real INN's rnews: every
posting is accepted and arrives intact. The server is a private instance on
a free loopback port in a temporary directory, stopped at the end."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import child_env  # noqa: E402

GROUP = "misc.pomlisk"


def inn_instance(*args, check=True):
    tool = os.path.join(harness.SOURCE, "tests", "inn", "inn-instance")
    return subprocess.run([tool, *args], check=check, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120)


def posting(n, lines):
    """An outgoing article as the browser leaves one: From: comes first."""
    head = ("From: Poster <poster@example.org>\n"
            "Newsgroups: %s\n"
            "Subject: posting %d from the converter\n"
            "Date: Wed, 23 Dec 2026 10:20:%02d +0000\n"
            "Message-ID: <pomlisk.%d@example.org>\n"
            "Path: not-for-mail\n\n" % (GROUP, n, n, n)).encode()
    return head + lines


class PomliskRnewsInnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if harness.POMLISK is None:
            raise unittest.SkipTest("no --pomlisk given")
        if not os.path.exists("/usr/lib/news/bin/rnews"):
            raise unittest.SkipTest("INN (inn2) is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="pomlisk-inn-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        inn_instance("start", cls.inn)
        inn_instance("newgroup", cls.inn, GROUP)

    @classmethod
    def tearDownClass(cls):
        inn_instance("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def article(self, message_id):
        out = inn_instance("nntp", self.inn, "ARTICLE " + message_id).stdout
        lines = out.decode("utf-8", "surrogateescape").split("\n")
        self.assertTrue(lines[1].startswith("220 "), out)
        end = lines.index(".", 2)
        text = [l[1:] if l.startswith("..") else l for l in lines[2:end]]
        blank = text.index("")
        return text[:blank], text[blank + 1:]

    def test_rnews_takes_the_postings_whole(self):
        work = os.path.join(self.tmp, "work")
        os.makedirs(os.path.join(work, "spool"))
        os.mkdir(os.path.join(work, "vemnu"))
        bodies = [
            b"A short one.\n",
            b"".join(b"line %03d\tof a longer posting with tabs\n" % i for i in range(400)),
            b".a line that begins with a dot\n..and two\n.\nthe end\n",
        ]
        postings = [posting(n, body) for n, body in enumerate(bodies, 1)]
        for n, data in enumerate(postings, 1):
            with open(os.path.join(work, "spool", "$%04d.msg" % n), "wb") as f:
                f.write(data)
        proc = subprocess.run([harness.POMLISK, "/mr"], cwd=work, capture_output=True,
                              stdin=subprocess.DEVNULL, env=child_env(), timeout=60)
        self.assertEqual((0, b""), (proc.returncode, proc.stdout), proc)
        self.assertEqual([], os.listdir(os.path.join(work, "spool")))
        rnews_file = os.path.join(work, "infile.rn")
        os.chmod(rnews_file, 0o644)
        os.chmod(work, 0o755)

        inject = inn_instance("inject", self.inn, rnews_file, check=False)
        self.assertEqual(0, inject.returncode, inject.stderr.decode(errors="replace"))

        for n, data in enumerate(postings, 1):
            with self.subTest(posting=n):
                header, body = self.article("<pomlisk.%d@example.org>" % n)
                sent_header, sent_body = data.decode().split("\n\n", 1)
                for line in sent_header.split("\n"):
                    if not line.startswith("Path:"):  # the server puts itself in front
                        self.assertIn(line, header)
                self.assertEqual(sent_body.split("\n")[:-1], body)


if __name__ == "__main__":
    harness.main()
