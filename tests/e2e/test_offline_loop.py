"""The whole offline loop with real programs only, as the README walks it:
tavrin fetches from a private INN server; pomlisk news.zip /ms packs the
SOUP packet; multimail (mm, driven under tmux) opens news.zip and writes a
follow-up and a mail reply; pomlisk news.rep /qr queues them; tavrin posts
the follow-up. The follow-up is then on the server with its References and
body intact, and the mail reply waits in spool/m????.out in the form that
`sendmail -t -oi` takes (it is not sent)."""

import email
import email.policy
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import child_env  # noqa: E402
import test_pomlisk_soup_multimail as multimail  # noqa: E402

WATTCP = "my_ip=127.0.0.1\r\nsockdelay=20\r\npopuser=reader@example.net\r\n"
# group, [(Message-ID, author, subject, body)]
ARTICLES = [
    ("misc.loop", [("<loop.1@example.org>", "Bob Poster <bob@example.org>", "Where is the FAQ?",
                    "Does anyone know where the FAQ\nof this group is kept?\n"),
                   ("<loop.2@example.org>", "Dan Other <dan@example.org>", "Second thread",
                    "Nothing to see.\n")]),
    ("comp.loop", [("<loop.3@example.org>", "Carol Writer <carol@example.org>",
                    "A question by mail", "Please answer me by mail.\n")]),
]


def readme_loop():
    """The commands of the README's walk through the loop, and its line
    that hands the queued mail to the mailer."""
    with open(os.path.join(harness.SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^## Reading offline with a SOUP reader\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if m is None:
        raise AssertionError("README has no section 'Reading offline with a SOUP reader'")
    blocks = re.findall(r"((?:^    .*\n)+)", m.group(1), re.M)
    commands = []
    for block in blocks:
        lines = [line[4:].split("#", 1)[0].strip() for line in block.splitlines()]
        if lines and lines[0] == "tavrin":
            commands = [line for line in lines if line]
    mailer = [line[4:] for block in blocks for line in block.splitlines()
              if "sendmail -t -oi" in line]
    return commands, mailer


def rnews_batch():
    out = b""
    for group, articles in ARTICLES:
        for n, (message_id, author, subject, body) in enumerate(articles):
            text = ("Path: inntest.invalid!not-for-mail\nFrom: %s\nNewsgroups: %s\n"
                    "Subject: %s\nDate: Thu, 24 Dec 2026 09:0%d:00 +0000\nMessage-ID: %s\n\n%s"
                    % (author, group, subject, n, message_id, body)).encode()
            out += b"#! rnews %d\n" % len(text) + text
    return out


class Reader(multimail.Reader):
    """mm on news.zip, writing its reply packet news.rep beside it."""

    def __init__(self, root, work):
        self.work = work
        # ReplyDir on the command line stands for the user's ~/.mmailrc line.
        super().__init__(root, "-ReplyDir %s news.zip" % work)
        self.reply_packet = os.path.join(work, "news.rep")

    def tmux(self, *args):
        if args and args[0] == "new-session":  # mm starts in the news directory
            args = (args[0], "-c", self.work) + args[1:]
        return super().tmux(*args)

    def open_area(self, number, name):
        self.screen_shows(r"news\.zip \| All Areas")
        self.keys("Home", *["Down"] * (number + 1), "Enter")  # row 0 is REPLY
        self.screen_shows(r"\| All in %s, by number" % re.escape(name))

    def mail_reply_to_first_letter(self, number, name, reply_file):
        """N: a reply by mail to the author of a news article."""
        self.open_area(number, name)
        self.keys("Enter")
        self.screen_shows(r"Msg#: 1 \(1 of")
        self.keys("N")
        self.screen_shows(r"Subj: Re: ")
        self.keys("Enter")  # the editor runs, then the reply packet is saved
        self.wait_for(lambda: reply_file in self.replies_in_packet())
        self.screen_shows(r"Msg#: 1 \(1 of")
        self.keys("q")
        self.screen_shows(r"\| All in %s, by number" % re.escape(name))
        self.keys("q")


class OfflineLoopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if harness.POMLISK is None:
            raise unittest.SkipTest("no --pomlisk given")
        if not os.path.exists("/usr/lib/news/bin/innd"):
            raise unittest.SkipTest("INN (inn2) is not installed")
        multimail.MultimailTest.setUpClass()  # installs or skips for mm, tmux, zip
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-loop-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        cls.port = harness.inn_tool("start", cls.inn).stdout.strip()
        for group, _ in ARTICLES:
            harness.inn_tool("newgroup", cls.inn, group)
        batch = os.path.join(cls.tmp, "articles.rn")
        with open(batch, "wb") as f:
            f.write(rnews_batch())
        os.chmod(batch, 0o644)
        harness.inn_tool("inject", cls.inn, batch)

    @classmethod
    def tearDownClass(cls):
        harness.inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.work = harness.WorkDir(server="127.0.0.1:" + self.port, wattcp=WATTCP, rc_extra=[
            "$xover: 1", "$cmd_stack: 4", "$msg_id: 1", "$msg_date: 1"] + [
            group for group, _ in ARTICLES])
        self.addCleanup(self.work.cleanup)
        os.mkdir(self.work.file("vemnu"))

    def tavrin(self):
        result = harness.run_plain(self.work, args=[], timeout=60)
        self.assertEqual(harness.EXIT_OK, result.status, result)
        return result

    def pomlisk(self, *args):
        proc = subprocess.run([harness.POMLISK, *args], cwd=self.work.path, capture_output=True,
                              stdin=subprocess.DEVNULL, env=child_env(), timeout=60)
        self.assertEqual(0, proc.returncode, proc)
        return proc.stdout

    def spool(self, pattern):
        return sorted(glob.glob(os.path.join(self.work.file("spool"), pattern)))

    def server_article(self, subject):
        """Header dict and body lines of the one article with this subject."""
        out = harness.inn_tool("nntp", self.inn, "GROUP misc.loop", "XOVER 1-").stdout
        numbers = [line.split("\t")[0] for line in out.split("\n")
                   if line.count("\t") >= 4 and line.split("\t")[1] == subject]
        self.assertEqual(1, len(numbers), out)
        out = harness.inn_tool("nntp", self.inn, "GROUP misc.loop",
                               "ARTICLE " + numbers[0]).stdout.split("\n")
        start = next(i for i, line in enumerate(out) if line.startswith("220 ")) + 1
        text = [line[1:] if line.startswith(".") else line for line in out[start:out.index(".", start)]]
        blank = text.index("")
        headers = {}
        for line in text[:blank]:
            if line[:1] in (" ", "\t"):
                continue  # a continuation line
            name, _, value = line.partition(":")
            headers[name.lower()] = value.strip()
        return headers, text[blank + 1:]

    def test_the_readme_walks_this_loop(self):
        commands, mailer = readme_loop()
        self.assertEqual(["tavrin", "pomlisk news.zip /ms", "mm news.zip",
                          "pomlisk news.rep /qr", "tavrin"], commands)
        self.assertEqual(1, len(mailer), mailer)

    def test_fetch_read_reply_post(self):
        # 1. tavrin fetches both groups.
        self.tavrin()
        self.assertEqual(2, len(self.spool("n????.msg")))

        # 2. pomlisk news.zip /ms: the packet is in the archive, gone from spool/.
        self.assertEqual(b"", self.pomlisk("news.zip", "/ms"))
        with zipfile.ZipFile(self.work.file("news.zip")) as z:
            names = sorted(n.lower() for n in z.namelist())
            areas = z.read(next(n for n in z.namelist() if n.lower() == "areas")).decode()
        listed = [line.split("\t")[0] + ".msg" for line in areas.splitlines()]
        self.assertEqual(sorted(["areas"] + listed), names)
        self.assertEqual([group for group, _ in ARTICLES],
                         [line.split("\t")[1] for line in areas.splitlines()
                          if line.split("\t")[1] != "Email"])
        self.assertEqual([], self.spool("*.msg") + self.spool("areas") + self.spool("active"))

        # 3. mm opens news.zip: a follow-up in misc.loop, a mail reply to
        # the author of the comp.loop article.
        reader = Reader(self.tmp_dir(), self.work.path)
        self.addCleanup(reader.close)
        reader.reply_to_first_letter(1, "misc.loop", "R0000000.MSG")
        reader.mail_reply_to_first_letter(2, "comp.loop", "R0000001.MSG")
        self.assertEqual(0, reader.quit())
        with zipfile.ZipFile(self.work.file("news.rep")) as z:
            written = {name: z.read(name)[4:] for name in ("R0000000.MSG", "R0000001.MSG")}
        follow_up_text = written["R0000000.MSG"].decode()
        self.assertIn("\nNewsgroups: misc.loop\n", follow_up_text)
        written_body = follow_up_text.split("\n\n", 1)[1].split("\n")

        # 4. pomlisk news.rep /qr queues both; the reply packet is used up.
        self.assertEqual(b"", self.pomlisk("news.rep", "/qr"))
        self.assertFalse(self.work.exists("news.rep"))
        news, mail = self.spool("n????.out"), self.spool("m????.out")
        self.assertEqual((1, 1), (len(news), len(mail)), self.work.listing())

        # The queued mail: a plain message for `sendmail -t -oi`, LF line
        # ends, the recipient in To:, nothing of the SOUP framing left.
        with open(mail[0], "rb") as f:
            queued = f.read()
        self.assertNotIn(b"\r", queued)
        self.assertRegex(queued.split(b"\n", 1)[0], rb"^[A-Za-z-]+: ")
        message = email.message_from_bytes(queued, policy=email.policy.default)
        self.assertEqual([], message.defects)
        self.assertEqual(["carol@example.org"], [a.addr_spec for a in message["To"].addresses])
        self.assertEqual(["reader@example.net"], [a.addr_spec for a in message["From"].addresses])
        self.assertEqual("Re: A question by mail", message["Subject"])
        self.assertIsNone(message["Newsgroups"])
        self.assertTrue(message.get_content().rstrip("\n").endswith("This is my answer."))

        # 5. tavrin posts the follow-up (and fetches it back); the mail stays.
        result = self.tavrin()
        self.assertEqual([], self.spool("n????.out"), result)
        self.assertEqual(mail, self.spool("m????.out"))
        with open(mail[0], "rb") as f:
            self.assertEqual(queued, f.read())

        headers, body = self.server_article("Re: Where is the FAQ?")
        self.assertEqual("<loop.1@example.org>", headers["references"])
        self.assertEqual("misc.loop", headers["newsgroups"])
        self.assertIn("reader@example.net", headers["from"])
        self.assertEqual(written_body, body)
        self.assertEqual("This is my answer.", body[-1])
        # 6. The README's line hands each queued mail to the mailer and
        # removes what it took: here a stand-in records what it was given.
        fake = os.path.join(self.tmp_dir(), "sendmail")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\necho "$@" >>"$0.args"\ncat >>"$0.in"\n')
        os.chmod(fake, 0o755)
        line = readme_loop()[1][0].replace("/usr/sbin/sendmail", fake)
        subprocess.run(["bash", "-c", line], cwd=self.work.path, check=True, timeout=30,
                       stdin=subprocess.DEVNULL)
        self.assertEqual([], self.spool("m????.out"))
        with open(fake + ".args") as f:
            self.assertEqual("-t -oi\n", f.read())
        with open(fake + ".in", "rb") as f:
            self.assertEqual(queued, f.read())

        fetched = b""
        for path in self.spool("n????.msg"):
            with open(path, "rb") as f:
                fetched += f.read()
        self.assertIn(b"Subject: Re: Where is the FAQ?\n", fetched)

    def tmp_dir(self):
        return tempfile.mkdtemp(prefix="mm-", dir=self.tmp)


if __name__ == "__main__":
    harness.main()
