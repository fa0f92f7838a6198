"""The kill file against a real INN server: two fetches of the same groups,
one without a kill file and one with it. The second stores exactly the
articles of the first that no rule matches, byte for byte, and leaves the
same group pointers; crossposts killed in the first group are not fetched
from the second."""

import datetime
import email.utils
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir, inn_tool  # noqa: E402

HOST = "kill.invalid"

KILL_FILE = """\
# every group
Subject: \\bbuy now\\b
Groups > 2
Age > 30

[kill.two]
From: @spam\\.invalid>?$
Lines > 20
"""

# (tag, groups, subject, from, age in days, body lines, killed)
ARTICLES = [
    ("k1", "kill.one", "Hello world", "ann@ok.invalid", 0, 3, False),
    ("k2", "kill.one", "BUY NOW, cheap", "bob@ok.invalid", 0, 3, True),
    ("k3", "kill.one,kill.two", "Crossposted: buy now", "bob@ok.invalid", 0, 3, True),
    ("k4", "kill.one,kill.two,kill.three", "Everywhere", "cy@ok.invalid", 0, 3, True),
    ("k5", "kill.two", "Offer", "Spammer <spam@spam.invalid>", 0, 3, True),
    ("k6", "kill.one", "Offer here is fine", "Spammer <spam@spam.invalid>", 0, 3, False),
    ("k7", "kill.two", "Long", "dee@ok.invalid", 0, 30, True),
    ("k8", "kill.one", "Long but here", "dee@ok.invalid", 0, 30, False),
    ("k9", "kill.one", "Old news", "eve@ok.invalid", 40, 3, True),
    ("k10", "kill.two", "Re: fine", "fay@ok.invalid", 0, 3, False),
    ("k11", "kill.one,kill.two", "Crossposted and wanted", "gus@ok.invalid", 0, 3, False),
    ("k12", "kill.two", "Not that old", "hal@ok.invalid", 20, 3, False),
    ("k13", "kill.one", "buy nowhere", "ivy@ok.invalid", 0, 3, False),  # no word boundary
]


def batch():
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    out = b""
    for tag, groups, subject, sender, age, lines, _ in ARTICLES:
        date = email.utils.format_datetime(now - datetime.timedelta(days=age, minutes=1))
        text = ("Path: gen.%s!not-for-mail\nFrom: %s\nNewsgroups: %s\nSubject: %s\n"
                "Date: %s\nMessage-ID: <%s@%s>\n\n" % (HOST, sender, groups, subject, date,
                                                        tag, HOST))
        text += "".join("Line %d of %s.\n" % (n, tag) for n in range(1, lines + 1))
        art = text.encode()
        out += b"#! rnews %d\n" % len(art) + art
    return out


def stored_articles(work):
    """{Message-ID: article bytes} of every news batch in spool/."""
    found = {}
    spool = work.file("spool")
    for name in sorted(os.listdir(spool)):
        if not re.fullmatch(r"n\d{4}\.msg", name):
            continue
        with open(os.path.join(spool, name), "rb") as f:
            data = f.read()
        at = 0
        while at < len(data):
            end = data.index(b"\n", at)
            size = int(data[at:end].split()[2])
            art = data[end + 1:end + 1 + size]
            at = end + 1 + size
            mid = re.search(rb"^Message-ID: (<[^>]*>)", art, re.M | re.I).group(1).decode()
            found[mid] = art
    return found


class KillInnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-kill-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        cls.port = inn_tool("start", cls.inn).stdout.strip()
        for group in ("kill.one", "kill.two", "kill.three"):
            inn_tool("newgroup", cls.inn, group)
        path = os.path.join(cls.tmp, "articles.batch")
        with open(path, "wb") as f:
            f.write(batch())
        inn_tool("inject", cls.inn, path)

    @classmethod
    def tearDownClass(cls):
        inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def fetch(self, kill_file):
        work = WorkDir(server="127.0.0.1:" + self.port, wattcp="sockdelay=20\r\n",
                       rc_extra=["$xover: 1", "$cmd_stack: 4", "kill.one 0", "kill.two 0"])
        self.addCleanup(work.cleanup)
        work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
        if kill_file is not None:
            work.write("tavrin.kil", kill_file)
        result = subprocess.run([harness.TAVRIN], cwd=work.path, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
        out = result.stdout.decode("latin-1")
        self.assertEqual(0, result.returncode, out)
        return work, out

    def test_the_kill_file_takes_exactly_the_matching_articles_away(self):
        plain, _ = self.fetch(None)
        killing, out = self.fetch(KILL_FILE)

        everything = stored_articles(plain)
        self.assertEqual({"<%s@%s>" % (a[0], HOST) for a in ARTICLES}, set(everything))
        wanted = {"<%s@%s>" % (a[0], HOST) for a in ARTICLES if not a[6]}
        kept = stored_articles(killing)
        self.assertEqual(sorted(wanted), sorted(kept))
        for mid, art in kept.items():
            self.assertEqual(everything[mid], art, mid)

        # The pointers pass the killed articles as they pass the fetched ones.
        self.assertEqual(plain.read("tavrin.rc"), killing.read("tavrin.rc"))
        self.assertRegex(plain.read("tavrin.rc"), rb"kill\.one  9\r\nkill\.two  7\r\n")

        # k2, k3, k4 and k9 in kill.one; k5 and k7 in kill.two, where k3 and
        # k4 are crossposts already dealt with.
        log = killing.read("tavrin.log").decode("latin-1")
        self.assertIn("\r\nKILLED: 4 Articles in kill.one\r\n", log)
        self.assertIn("\r\nKILLED: 2 Articles in kill.two\r\n", log)
        self.assertIn(" Bytes\r\nKILLED: 6 Articles\r\nTIME: ", log)
        self.assertIn("KILLED: 4 Articles in kill.one", out)
        self.assertNotIn("KILLED", plain.read("tavrin.log").decode("latin-1"))


if __name__ == "__main__":
    harness.main()
