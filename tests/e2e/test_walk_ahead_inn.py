"""A walk of 200 groups against a real INN server: with the commands of
the later groups sent ahead (the default) the batches, the area index, the
rewritten subscription file and the log's group lines are byte for byte
those of the same walk with $group_stack: 0, on the same data: new groups,
groups read before, pointers beyond the group's end, crossposts and a
directive between the groups."""

import email.utils
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir, inn_tool, run_plain  # noqa: E402

GROUPS = ["pipe.g%03d" % i for i in range(200)]


def article(groups, mid, lines):
    head = ["Path: pipe.test!not-for-mail", "From: gen@pipe.test",
            "Newsgroups: " + ",".join(groups), "Subject: " + mid,
            "Date: " + email.utils.formatdate(time.time() - 3600),
            "Message-ID: <%s@pipe.test>" % mid]
    text = "\n".join(head + [""] + ["line %d of %s" % (i, mid) for i in range(lines)]) + "\n"
    return b"#! rnews %d\n" % len(text.encode()) + text.encode()


class WalkAheadInnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-ahead-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        cls.port = inn_tool("start", cls.inn).stdout.strip()
        with ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda g: inn_tool("newgroup", cls.inn, g), GROUPS))
        batch = b""
        for i, g in enumerate(GROUPS):
            for k in range(3):
                # Sizes around the $max_len: of the second half.
                batch += article([g], "%s.%d" % (g, k), 3 + 40 * (k == 2))
            if i % 10 == 0:
                batch += article([g, GROUPS[i + 1]], "%s.cross" % g, 2)
        path = os.path.join(cls.tmp, "all.batch")
        with open(path, "wb") as f:
            f.write(batch)
        inn_tool("inject", cls.inn, path)

    @classmethod
    def tearDownClass(cls):
        inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def walk(self, stack):
        lines = ["$xover: 1", "$new_max: 2", "$cmd_stack: 4", "$group_stack: %d" % stack]
        for i, g in enumerate(GROUPS):
            if i == 100:
                lines.append("$max_len: 1000")
            # New, read up to 1 or 2, and beyond the end (4: the group
            # starts again at its end).
            lines.append(g + ("", " 1", " 2", " 9")[i % 4])
        work = WorkDir(server="127.0.0.1:" + self.port, wattcp="sockdelay=30\r\n",
                       rc_extra=lines)
        self.addCleanup(work.cleanup)
        work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
        result = run_plain(work, args=(), timeout=120)
        self.assertEqual(0, result.status, result.text[-3000:])
        files = work.walk_files()
        files["tavrin.log"] = b"\n".join(
            line for line in work.read("tavrin.log").split(b"\n")
            if line.startswith(b"pipe.") or b"TOO LONG" in line)
        return files

    def test_two_hundred_groups_as_one_at_a_time(self):
        ahead = self.walk(100)
        plain = self.walk(0)
        self.assertEqual(sorted(plain), sorted(ahead))
        for name in plain:
            self.assertEqual(plain[name], ahead[name], name)
        # The walk did fetch: every group has a batch, crossposts once.
        self.assertGreater(len([n for n in ahead if n.endswith(".msg")]), 100)
        stored = b"".join(v for n, v in ahead.items() if n.endswith(".msg"))
        self.assertEqual(1, stored.count(b"<pipe.g010.cross@pipe.test>"))
        self.assertIn(b"TOO LONG", ahead["tavrin.log"])


if __name__ == "__main__":
    harness.main()
