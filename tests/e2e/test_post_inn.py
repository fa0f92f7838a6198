"""tavrin posts its outgoing queue to a real INN server: the articles arrive
with their headers rewritten and their dot lines intact, a refused article
stays queued, and an article whose acceptance was never heard of is found
with STAT instead of being posted twice. The server is a private instance
on a free loopback port in a temporary directory, stopped at the end."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness

MAILER = "Tavrin-test 1.0"
WATTCP = "my_ip=127.0.0.1\r\nsockdelay=20\r\npopuser=alice\r\npopserver=home.test\r\n"




class PostInnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-post-inn-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        cls.port = harness.inn_tool("start", cls.inn).stdout.strip()
        for group in ("test.post", "test.dup", "test.lost"):
            harness.inn_tool("newgroup", cls.inn, group)

    @classmethod
    def tearDownClass(cls):
        harness.inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ------------------------------------------------------------ helpers

    def workdir(self, queue, keep_buf=0):
        work = harness.WorkDir(server="127.0.0.1:" + self.port, wattcp=WATTCP)
        self.addCleanup(work.cleanup)
        self.settings(work, keep_buf)
        for name, data in queue.items():
            work.write(os.path.join("spool", name), data)
        return work

    def settings(self, work, keep_buf):
        work.write("tavrin.rc", harness.crlf([
            "$server: 127.0.0.1:" + self.port, "$msg_id: 1", "$msg_date: 1",
            "$X-MAILER: " + MAILER, "$KEEP_BUF: %d" % keep_buf]))

    def tavrin(self, work, status=harness.EXIT_OK):
        result = harness.run_plain(work, timeout=60)
        self.assertEqual(status, result.status, result)
        return result

    def nntp(self, *commands):
        return harness.inn_tool("nntp", self.inn, *commands).stdout.split("\n")

    def article(self, message_id):
        """The header lines and body lines of an article, dot-stuffing undone."""
        out = self.nntp("ARTICLE " + message_id)
        self.assertTrue(out[1].startswith("220 "), out[:2])
        text = out[2:out.index(".", 2)]
        text = [line[1:] if line.startswith(".") else line for line in text]
        blank = text.index("")
        return text[:blank], text[blank + 1:]

    def header(self, headers, name):
        found = [h.split(":", 1)[1].strip() for h in headers
                 if h.lower().startswith(name.lower() + ":")]
        self.assertEqual(1, len(found), (name, headers))
        return found[0]

    def cancel_on_server(self, message_id):
        env = dict(os.environ, INNCONF=os.path.join(self.inn, "etc", "inn.conf"))
        ctlinnd = os.path.join(os.environ.get("INN_BIN", "/usr/lib/news/bin"), "ctlinnd")
        subprocess.run([ctlinnd, "-t", "10", "cancel", message_id], env=env, check=True,
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=30)

    # ------------------------------------------------------------ tests

    def test_queued_articles_arrive_rewritten(self):
        references = " ".join("<ref%02d.long.thread@home.test>" % i for i in range(10))
        long_line = "x" * 300 + ".y" * 150
        first = ("Path:  \n"
                 "Newsgroups: test.post\n"
                 "Subject: first posting\n"
                 "Message-ID: <first.post@home.test>\n"
                 "x-mailer:   Reader 2  \n"
                 "\n"
                 "line one\n"
                 ".\n"
                 "..twice\n"
                 ".leading dot\n"
                 + long_line + "\n"
                 "last line without line end")
        second = ("From: Bob <bob@home.test>\r\n"
                  "Newsgroups: test.post\r\n"
                  "Subject: second posting\r\n"
                  "Path: relay.example!bob\r\n"
                  "References: " + references + "\r\n"
                  "Message-ID: <second.post@home.test>\r\n"
                  "\r\n"
                  "CR LF body\r\n"
                  ".\r\n")
        work = self.workdir({"n0001.out": first, "n0002.out": second})
        result = self.tavrin(work)

        self.assertIn("n0001.out     240 ", result.text)
        self.assertIn("Deleting:     n0001.out\n", result.text)
        self.assertIn("n0002.out     240 ", result.text)
        self.assertIn("Deleting:     n0002.out\n", result.text)
        self.assertEqual([], os.listdir(work.file("spool")))
        log = work.read("tavrin.log").decode("latin-1")
        self.assertIn("POST: spool/n0001.out\n340 ", log)
        self.assertIn("\r\n240 Article received <first.post@home.test>\r\n", log)

        headers, body = self.article("<first.post@home.test>")
        self.assertEqual("Reader 2 via " + MAILER, self.header(headers, "X-Mailer"))
        self.assertEqual("alice@home.test", self.header(headers, "From"))
        self.assertTrue(self.header(headers, "Path").endswith("!not-for-mail"), headers)
        self.assertEqual(["line one", ".", "..twice", ".leading dot", long_line,
                          "last line without line end"], body)

        headers, body = self.article("<second.post@home.test>")
        self.assertEqual("Bob <bob@home.test>", self.header(headers, "From"))
        self.assertEqual(MAILER, self.header(headers, "X-Mailer"))
        self.assertTrue(self.header(headers, "Path").endswith("!relay.example!bob"), headers)
        self.assertEqual(references, self.header(headers, "References"))
        self.assertEqual(["CR LF body", "."], body)

    def test_duplicate_message_id_stays_queued(self):
        # The server remembers the id of a cancelled article: STAT does not
        # find it, POST is refused as a duplicate.
        article = ("Newsgroups: test.dup\r\nSubject: dup\r\nFrom: a@home.test\r\n"
                   "Message-ID: <dup.post@home.test>\r\n\r\nbody\r\n")
        self.assertTrue(self.nntp("POST", article)[2].startswith("240 "))
        self.cancel_on_server("<dup.post@home.test>")
        work = self.workdir({"n0001.out": article.replace("\r\n", "\n")})
        result = self.tavrin(work, status=harness.EXIT_POST_REFUSED)
        self.assertIn("n0001.out     441 ", result.text)
        self.assertIn("\n1 article stays queued: refused (441 435 Duplicate)\n", result.text)
        self.assertNotIn("Deleting:", result.text)
        self.assertTrue(work.exists("spool/n0001.out"))
        log = work.read("tavrin.log").decode("latin-1")
        self.assertIn("STAT <dup.post@home.test>\n430 ", log)
        self.assertIn("POST: spool/n0001.out\n340 ", log)
        self.assertIn("\r\n441 435 Duplicate\r\n", log)

    def test_article_accepted_before_a_lost_reply_is_not_posted_again(self):
        article = ("Newsgroups: test.lost\nSubject: lost reply\n"
                   "Message-ID: <lost.reply@home.test>\n\nbody\n")
        # A run that ended before the file was deleted: $KEEP_BUF: keeps a
        # copy, which is put back in the queue.
        work = self.workdir({"n0001.out": article}, keep_buf=1)
        result = self.tavrin(work)
        self.assertIn("n0001.out     240 ", result.text)
        self.assertIn("Kept as:      n0001.snt\n", result.text)
        self.assertFalse(work.exists("spool/n0001.out"))
        os.rename(work.file("spool/n0001.snt"), work.file("spool/n0001.out"))

        self.settings(work, keep_buf=0)
        result = self.tavrin(work)
        self.assertIn("n0001.out     Already on the server: <lost.reply@home.test>\n"
                      "Deleting:     n0001.out\n", result.text)
        self.assertFalse(work.exists("spool/n0001.out"))
        log = work.read("tavrin.log").decode("latin-1")
        self.assertIn("STAT <lost.reply@home.test>\n223 ", log)
        self.assertEqual(1, log.count("POST: "))
        group = self.nntp("GROUP test.lost")[1]
        self.assertTrue(group.startswith("211 1 "), group)

    def test_the_local_group_never_reaches_the_server(self):
        # A follow-up to an article fetched by Message-ID names the local
        # group it was filed under; one for that group only is not posted.
        both = ("Newsgroups: local.vex_ppp,test.post,\n local.vex_ppp\n"
                "Subject: follow-up\nMessage-ID: <local.both@home.test>\n\nbody\n")
        alone = ("Newsgroups: local.vex_ppp\nSubject: for here only\n"
                 "Message-ID: <local.alone@home.test>\n\nbody\n")
        work = self.workdir({"n0001.out": both, "n0002.out": alone})
        result = self.tavrin(work, status=harness.EXIT_POST_REFUSED)
        self.assertIn("n0001.out     240 ", result.text)
        why = "its Newsgroups names no group but local.vex_ppp"
        self.assertIn("spool/n0002.out: %s: not posted, it stays queued\n" % why, result.text)
        self.assertIn("\n1 article stays queued: refused (%s)\n" % why, result.text)
        self.assertEqual(["n0002.out"], os.listdir(work.file("spool")))
        self.assertEqual(alone, work.read("spool/n0002.out").decode())
        log = work.read("tavrin.log").decode("latin-1")
        self.assertEqual(1, log.count("POST: "))
        self.assertIn("1 article stays queued: refused (%s)\r\n" % why, log)

        headers, body = self.article("<local.both@home.test>")
        self.assertEqual("test.post", self.header(headers, "Newsgroups"))
        self.assertNotIn("vex_ppp", "\n".join(headers))
        self.assertEqual(["body"], body)
        self.assertTrue(self.nntp("STAT <local.alone@home.test>")[1].startswith("430 "))


if __name__ == "__main__":
    harness.main()
