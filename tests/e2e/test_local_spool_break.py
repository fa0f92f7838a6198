"""A server that goes away in the middle of an article, while tavrin fetches
into a local news spool: the run ends with a link error, and what it
leaves is consistent (the group pointer names the last whole article
file, the local active file agrees, no half article lies in the group
directory, the subscription file points behind the last stored article).
The next run completes the groups without losing or repeating an
article."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir, crlf  # noqa: E402
from news_server import NewsServer, make_article  # noqa: E402

SIZES = {"brk.one": 7, "brk.two": 4}


class LocalSpoolBreakTest(unittest.TestCase):
    def setUp(self):
        groups = {g: {n: make_article(g, n, body_lines=20) for n in range(1, count + 1)}
                  for g, count in SIZES.items()}
        # Server article numbers start above 1, so they differ from the
        # local ones.
        groups = {g: {n + 100: a for n, a in arts.items()} for g, arts in groups.items()}
        self.server = NewsServer(groups, break_at=[("brk.one", 105)])
        self.addCleanup(self.server.stop)
        self.work = WorkDir(server=self.server.address, wattcp="sockdelay=10\r\nka9q=nos\r\n",
                            rc_extra=["$xover: 1", "$cmd_stack: 2", "$new_max: 100"] +
                            list(SIZES))
        self.addCleanup(self.work.cleanup)
        os.makedirs(self.work.file("nos/news"))
        self.work.write("tavrin.gr", "!new_groups:261201 000000\r\n")

    def run_tavrin(self):
        return harness.run_plain(self.work, args=(), timeout=60)

    def read(self, *parts):
        return self.work.read(os.path.join("nos", "news", *parts))

    def ids(self, directory):
        """{local number: Message-ID} of a group directory's article files."""
        path = self.work.file(os.path.join("nos", "news", directory))
        out = {}
        for name in os.listdir(path):
            if name == "pointer":
                continue
            self.assertTrue(name.isdigit(), "not an article file: %s" % name)
            out[int(name)] = re.search(rb"Message-ID: (<[^>]+>)", self.read(directory, name)).group(1)
        return out

    def test_a_break_inside_an_article_loses_and_repeats_nothing(self):
        broken = self.run_tavrin()
        self.assertEqual(harness.EXIT_LINK_ERROR, broken.status, broken)
        # Articles 101 to 104 of brk.one are whole in files 1 to 4.
        self.assertEqual({k: b"<brk.one.%d@test.invalid>" % k for k in range(1, 5)},
                         self.ids("1"))
        self.assertEqual(b"4\r\n", self.read("1", "pointer"))
        self.assertEqual(b"brk.one 00004 00001 y\r\n", self.read("active"))
        self.assertIn("\r\nbrk.one  104\r\n", self.work.read("tavrin.rc").decode())
        for k in range(1, 5):
            self.assertTrue(self.read("1", str(k)).endswith(b"\r\n.starts with a dot\r\n"))

        done = self.run_tavrin()
        self.assertEqual(harness.EXIT_OK, done.status, done)
        for directory, (g, count) in zip(("1", "2"), SIZES.items()):
            self.assertEqual({k: b"<%s.%d@test.invalid>" % (g.encode(), k)
                              for k in range(1, count + 1)}, self.ids(directory))
            self.assertEqual(b"%d\r\n" % count, self.read(directory, "pointer"))
        self.assertEqual(b"brk.one 00007 00001 y\r\nbrk.two 00004 00001 y\r\n",
                         self.read("active"))
        rc = self.work.read("tavrin.rc").decode()
        self.assertIn("\r\nbrk.one  107\r\nbrk.two  104\r\n", rc)
        # Nothing was queued for posting.
        self.assertNotIn("POST", self.server.commands)


if __name__ == "__main__":
    harness.main()
