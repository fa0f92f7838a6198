"""tavrin with a local news spool (ka9q= in wattcp.cfg) against a real INN
server: fetched articles land one file per article in numbered group
directories with CR LF lines, the group pointers and the local active
file follow every run, an article a local user wrote into a group
directory is posted once (also when it is crossposted), and nothing
fetched from the server is ever posted back."""

import os
import re
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir, crlf, inn_tool  # noqa: E402

GROUPS = ("spool.a", "spool.b")
# The groups the posting test writes to, so that its crosspost does not
# reach the others.
HOME = ("home.a", "home.b")


def nntp(port, *commands):
    """The replies to commands, each a list of lines (text included)."""
    with socket.create_connection(("127.0.0.1", int(port)), timeout=20) as sock:
        f = sock.makefile("rb")
        f.readline()
        out = []
        for command in commands:
            sock.sendall(command.encode() + b"\r\n")
            status = f.readline().decode("latin-1").rstrip("\r\n")
            lines = [status]
            if status[:3] in ("220", "221", "222", "224", "215", "230", "231"):
                while True:
                    line = f.readline()
                    if line in (b".\r\n", b""):
                        break
                    lines.append(line.decode("latin-1").rstrip("\r\n"))
            out.append(lines)
        sock.sendall(b"QUIT\r\n")
        return out


def raw_article(port, message_id):
    """The article as ARTICLE gives it, undotted, with CR LF line ends."""
    with socket.create_connection(("127.0.0.1", int(port)), timeout=20) as sock:
        f = sock.makefile("rb")
        f.readline()
        sock.sendall(b"ARTICLE " + message_id + b"\r\n")
        if not f.readline().startswith(b"220"):
            return None
        data = b""
        while True:
            line = f.readline()
            if line in (b".\r\n", b""):
                break
            data += line[1:] if line.startswith(b"..") else line
        sock.sendall(b"QUIT\r\n")
        return data


def message_id(data):
    return re.search(rb"(?mi)^Message-ID: (<[^>\r\n]+>)", data).group(1)


class LocalSpoolInnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-ka9q-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        cls.port = inn_tool("start", cls.inn).stdout.strip()
        for g in GROUPS + HOME:
            inn_tool("newgroup", cls.inn, g)
        cls.inject({"spool.a": 3, "spool.b": 2, "home.a": 2, "home.b": 1}, "first")

    @classmethod
    def tearDownClass(cls):
        inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def inject(cls, counts, prefix):
        files = []
        for g, n in counts.items():
            path = os.path.join(cls.tmp, "%s.%s.batch" % (g, prefix))
            with open(path, "w") as f:
                f.write(inn_tool("gen", g, str(n), "%s.%s" % (g, prefix)).stdout)
            files.append(path)
        inn_tool("inject", cls.inn, *files)

    def group_count(self, group):
        return int(nntp(self.port, "GROUP " + group)[0][0].split()[1])

    # Each test has its own working directory and local news spool, and
    # fetches from the groups' current end (new_max below).
    def workdir(self, groups=GROUPS, extra=()):
        work = WorkDir(server="127.0.0.1:" + self.port, wattcp="")
        self.addCleanup(work.cleanup)
        self.root = work.file("nos")
        os.makedirs(os.path.join(self.root, "news"))
        work.write("wattcp.cfg", "my_ip=127.0.0.1\r\nsockdelay=20\r\nka9q=%s\r\n" % self.root)
        work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
        work.write("tavrin.rc", crlf(["$server: 127.0.0.1:" + self.port, "$xover: 1",
                                      "$cmd_stack: 3", "$new_max: 1000"] + list(extra) +
                                     list(groups)))
        return work

    def tavrin(self, work):
        result = harness.run_plain(work, args=(), timeout=120)
        self.assertEqual(harness.EXIT_OK, result.status, result)
        return result

    def spool_file(self, *parts):
        with open(os.path.join(self.root, "news", *parts), "rb") as f:
            return f.read()

    def articles(self, directory):
        """{number: contents} of a group directory's article files."""
        path = os.path.join(self.root, "news", directory)
        return {int(n): self.spool_file(directory, n) for n in os.listdir(path) if n.isdigit()}

    def listed(self):
        """The group directory list as {group: directory}."""
        out = {}
        for line in self.spool_file("pointer").decode().split("\r\n"):
            if line:
                g, d, date, clock = line.split(" ")
                self.assertRegex(date + clock, r"^\d{12}$")
                out[g] = d
        return out

    def outgoing(self, work):
        return sorted(n for n in os.listdir(work.file("spool")) if re.match(r"n\d{4}\.out$", n))

    def posts(self, work):
        return work.read("tavrin.log").decode("latin-1").count("POST: ")

    def test_fetch_into_an_empty_spool_and_add_to_it(self):
        work = self.workdir()
        self.tavrin(work)
        self.assertEqual({"spool.a": os.path.join(self.root, "news", "1"),
                          "spool.b": os.path.join(self.root, "news", "2")}, self.listed())
        counts = {g: self.group_count(g) for g in GROUPS}
        for directory, g in (("1", "spool.a"), ("2", "spool.b")):
            arts = self.articles(directory)
            self.assertEqual(list(range(1, counts[g] + 1)), sorted(arts))
            for art in arts.values():
                self.assertEqual(raw_article(self.port, message_id(art)), art)
            self.assertEqual(("%d\r\n" % counts[g]).encode(), self.spool_file(directory, "pointer"))
        self.assertEqual(("spool.a %05d 00001 y\r\nspool.b %05d 00001 y\r\n" % (
            counts["spool.a"], counts["spool.b"])).encode(), self.spool_file("active"))
        # Nothing went the batch way.
        self.assertEqual([], [n for n in os.listdir(work.file("spool"))
                              if re.match(r"n\d{4}\.msg$", n) or n == "active"])

        # A second run adds what is new behind what is there.
        before = self.articles("1")
        self.inject({"spool.a": 2}, "second")
        self.tavrin(work)
        arts = self.articles("1")
        total = counts["spool.a"] + 2
        self.assertEqual(list(range(1, total + 1)), sorted(arts))
        self.assertEqual(before, {n: a for n, a in arts.items() if n in before})
        self.assertEqual(("%d\r\n" % total).encode(), self.spool_file("1", "pointer"))
        self.assertIn(("spool.a %05d 00001 y\r\n" % total).encode(), self.spool_file("active"))

        # A group pointer that went missing does not send what was fetched
        # back to the server: those articles came from another site.
        os.remove(os.path.join(self.root, "news", "2", "pointer"))
        with open(os.path.join(self.root, "news", "2", "pointer"), "wb") as f:
            f.write(b"0\r\n")
        result = self.tavrin(work)
        self.assertEqual(0, self.posts(work), result)
        self.assertEqual([], self.outgoing(work))
        self.assertEqual(("%d\r\n" % counts["spool.b"]).encode(), self.spool_file("2", "pointer"))
        self.assertEqual(counts["spool.b"], len(self.articles("2")))

    def test_a_local_article_is_posted_once(self):
        work = self.workdir(HOME, extra=["$KEEP_BUF: 1"])
        self.tavrin(work)
        na = len(self.articles("1"))
        nb = len(self.articles("2"))
        on_server = {g: self.group_count(g) for g in HOME}
        local = crlf(["From: Local User <user@home.invalid>",
                      "Newsgroups: home.a,home.b",
                      "Subject: Written at home",
                      "Message-ID: <home.1@home.invalid>",
                      "",
                      "Written into both group directories, as a newsreader does it.",
                      ".A line that begins with a dot."]).encode()
        for directory, n in (("1", na + 1), ("2", nb + 1)):
            with open(os.path.join(self.root, "news", directory, str(n)), "wb") as f:
                f.write(local)

        result = self.tavrin(work)
        # One outgoing file, posted once and kept by $KEEP_BUF under a name
        # that is not posted again.
        self.assertEqual([], self.outgoing(work), result)
        self.assertTrue(work.exists("spool/n0001.snt"), result)
        self.assertEqual(1, self.posts(work), result)
        # The server may have given it a Message-ID of its own.
        posted_id = re.search(r"\n240 .*(<[^>]+>)", work.read("tavrin.log").decode("latin-1"))
        self.assertIsNotNone(posted_id, result)
        posted_id = posted_id.group(1).encode()
        posted = raw_article(self.port, posted_id)
        self.assertIsNotNone(posted)
        self.assertIn(b"\r\nSubject: Written at home\r\n", posted)
        self.assertIn(b"\r\nNewsgroups: home.a,home.b\r\n", posted)
        self.assertIn(b"\r\n.A line that begins with a dot.\r\n", posted)
        for g in HOME:
            self.assertEqual(on_server[g] + 1, self.group_count(g))
        # The same run fetched it back into home.a, behind the local copy;
        # in home.b it was a crosspost already fetched.
        arts = self.articles("1")
        self.assertEqual(na + 2, max(arts))
        self.assertEqual(posted_id, message_id(arts[na + 2]))
        self.assertEqual(("%d\r\n" % (na + 2)).encode(), self.spool_file("1", "pointer"))
        self.assertEqual(("%d\r\n" % (nb + 1)).encode(), self.spool_file("2", "pointer"))

        # The next run posts nothing: neither the local copies nor the one
        # fetched back are queued again.
        os.remove(work.file("tavrin.log"))
        result = self.tavrin(work)
        self.assertEqual([], self.outgoing(work), result)
        self.assertFalse(work.exists("tavrin.log") and self.posts(work), result)
        for g in HOME:
            self.assertEqual(on_server[g] + 1, self.group_count(g))

    def test_local_groups_are_neither_fetched_nor_posted(self):
        work = self.workdir()
        work.write("tavrin.rc", crlf(["$server: 127.0.0.1:" + self.port, "$xover: 1",
                                      "local.chat", "spool.b"]))
        result = self.tavrin(work)
        self.assertNotIn("GROUP local.chat", result.text)
        listed = self.listed()
        self.assertEqual(["local.chat", "spool.b"], sorted(listed))
        chat = os.path.basename(listed["local.chat"])
        self.assertEqual({}, self.articles(chat))
        self.assertIn(b"local.chat 00000 00001 y\r\n", self.spool_file("active"))
        # A local article in it stays local.
        path = os.path.join(listed["local.chat"], "1")
        with open(path, "wb") as f:
            f.write(crlf(["From: u@home.invalid", "Newsgroups: local.chat",
                          "Subject: for us only", "Message-ID: <chat.1@home.invalid>", "",
                          "x"]).encode())
        self.tavrin(work)
        self.assertEqual([], self.outgoing(work))
        self.assertTrue(os.path.exists(path))
        self.assertIsNone(raw_article(self.port, b"<chat.1@home.invalid>"))


if __name__ == "__main__":
    harness.main()
