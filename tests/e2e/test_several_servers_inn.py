"""One run over INN, leafnode and sn at once (tests/e2e/other_servers.py:
a private INN that feeds the other two): each server's groups from its own
subscription file, an article that leafnode and sn both carry stored once,
and in a second run sn down while the other two finish: status 12, sn's
file keeps its lines, the new articles of the others are stored."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import other_servers  # noqa: E402
from harness import WorkDir, crlf  # noqa: E402

DOMAIN = "several.invalid"


def article(key, groups):
    return ("Path: feed!not-for-mail\n"
            "From: Feeder <feed@%s>\n"
            "Newsgroups: %s\n"
            "Subject: Article %s\n"
            "Date: Thu, 24 Dec 2026 08:00:00 +0000\n"
            "Message-ID: <%s@%s>\n"
            "\n"
            "Body of %s.\n" % (DOMAIN, groups, key, key, DOMAIN, key)).encode()


def stored(work):
    """The Message-IDs of every stored article, one for each copy."""
    ids = []
    for name in sorted(os.listdir(work.file("spool"))):
        if re.fullmatch(r"n\d{4}\.msg", name):
            ids += re.findall(rb"(?m)^Message-ID: <([^@>]+)@" + DOMAIN.encode() + rb">$",
                              work.read("spool/" + name))
    return sorted(i.decode() for i in ids)


class SeveralRealServersTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-several-")
        os.chmod(cls.tmp, 0o755)
        cls.upstream = cls.leafnode = cls.sn = None
        try:
            cls.upstream = other_servers.Upstream(cls.tmp)
            cls.upstream.newgroup("inn.only", "leaf.a", "sn.a")
            cls.upstream.inject(article("i1", "inn.only"), article("i2", "inn.only"),
                                article("l1", "leaf.a"), article("s1", "sn.a"),
                                article("both", "leaf.a,sn.a"))
            cls.leafnode = other_servers.Leafnode(cls.tmp, cls.upstream)
            cls.leafnode.add_groups("leaf.a")
            cls.leafnode.feed()
            cls.leafnode.start()
            cls.sn = other_servers.Sn(cls.tmp, cls.upstream)
            cls.sn.add_groups("sn.a")
            cls.sn.feed()
            cls.sn.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for server in (cls.sn, cls.leafnode, cls.upstream):
            if server is not None:
                server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_three_servers_one_spool_and_one_of_them_down(self):
        work = WorkDir(wattcp="sockdelay=20\r\n")
        self.addCleanup(work.cleanup)
        files = {"inn.rc": (self.upstream.port, "inn.only"),
                 "leaf.rc": (self.leafnode.port, "leaf.a"),
                 "sn.rc": (self.sn.port, "sn.a")}
        for name, (port, group) in files.items():
            work.write(name, crlf(["$server: 127.0.0.1:%d" % port, "$xover: 1", group]))
            work.write(name.replace(".rc", ".gr"), "!new_groups:261201 000000\r\n")
        args = ["inn.rc", "leaf.rc", "sn.rc"]
        result = harness.run_plain(work, args, timeout=90)
        self.assertEqual(harness.EXIT_OK, result.status, result.text)
        ids = stored(work)
        # leafnode's placeholder article has an ID of its own; the shared
        # one is stored once, from whichever server listed it first.
        self.assertEqual(["both", "i1", "i2", "l1", "s1"],
                         [i for i in ids if i in ("both", "i1", "i2", "l1", "s1")])
        self.assertEqual(len(ids), len(set(ids)), ids)
        sn_lines = work.read("sn.rc")
        self.assertRegex(sn_lines, rb"\r\nsn\.a +11\r\n")
        self.sn_server = self.sn

        # sn goes away; the others have something new.
        self.upstream.inject(article("i3", "inn.only"), article("l2", "leaf.a"))
        self.leafnode.feed()
        sn_port = self.sn.port
        type(self).sn = None
        self.sn_server.stop()
        result = harness.run_plain(work, args, timeout=90)
        self.assertEqual(harness.EXIT_SERVER_FAILED, result.status, result.text)
        self.assertEqual(sn_lines, work.read("sn.rc"))
        self.assertIn("127.0.0.1:%d failed (sn.rc keeps its lines)" % sn_port,
                      result.stdout.decode())
        self.assertIn("127.0.0.1:%d failed" % sn_port, work.read("tavrin.log").decode())
        ids = stored(work)
        self.assertIn("i3", ids)
        self.assertIn("l2", ids)
        self.assertEqual(len(ids), len(set(ids)), ids)


if __name__ == "__main__":
    harness.main()
