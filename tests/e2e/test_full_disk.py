"""A fetch into a file system that fills up: the article being written is
cut back, the message names the file and the reason, the subscription
file is the old one or a whole new one, news.$$$ does not stay, and once
there is room again the next run neither fetches nor stores again what is
in the batches. The file system is a small tmpfs mounted by the test (it
needs root; elsewhere the test is skipped and says why)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import crlf  # noqa: E402
from news_server import NewsServer, make_article  # noqa: E402
from test_crash import parse_batch  # noqa: E402

GROUPS = ("full.one", "full.two", "full.three")


def mount_tmpfs(path, size):
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path],
                          capture_output=True, text=True)


class FullDiskTest(unittest.TestCase):
    def setUp(self):
        self.disk = tempfile.mkdtemp(prefix="tavrin-full-")
        self.addCleanup(shutil.rmtree, self.disk, ignore_errors=True)
        mounted = mount_tmpfs(self.disk, "200k")
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs to fill (it needs root): " +
                          (mounted.stderr.strip() or "mount failed"))
        self.addCleanup(subprocess.run, ["umount", self.disk], capture_output=True)
        groups = {g: {n: make_article(g, n, body_lines=80) for n in range(1, 31)}
                  for g in GROUPS}
        self.server = NewsServer(groups)
        self.addCleanup(self.server.stop)

    def file(self, name):
        return os.path.join(self.disk, name)

    def read(self, name):
        with open(self.file(name), "rb") as f:
            return f.read()

    def stored(self):
        ids = {}
        for name in sorted(os.listdir(self.file("spool"))):
            if name.endswith(".msg"):
                for art in parse_batch(self.read("spool/" + name)):
                    mid = re.search(rb"Message-ID: (<[^>]+>)", art).group(1).decode()
                    ids[mid] = ids.get(mid, 0) + 1
        return ids

    def run_tavrin(self):
        return subprocess.run([harness.TAVRIN], cwd=self.disk, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)

    def test_full_then_freed(self):
        os.mkdir(self.file("spool"))
        with open(self.file("wattcp.cfg"), "w") as f:
            f.write("sockdelay=10\r\n")
        old = crlf(["$server: " + self.server.address, "$xover: 2", "$cmd_stack: 2",
                    "$new_max: 100"] + list(GROUPS)).encode()
        with open(self.file("tavrin.rc"), "wb") as f:
            f.write(old)
        with open(self.file("tavrin.gr"), "w", newline="") as f:
            f.write("!new_groups:261201 000000\r\n")

        full = self.run_tavrin()
        out = full.stdout.decode("latin-1")
        self.assertEqual(harness.EXIT_PROGRAM_ERROR, full.returncode, out)
        self.assertRegex(out, r"\S+: No space left on device")
        # Each failure is in the log too while the log can still be
        # written (its trailer came after them), the reason before the
        # trailer.
        log = self.read("tavrin.log").decode("latin-1")
        if "\r\nEND: " in log:
            for failure in re.findall(r"^\S+: No space left on device$", out, re.M):
                self.assertIn("\r\n%s\r\n" % failure, log)
            self.assertLess(log.index("\r\nError in program!\r\n"), log.index("\r\nTOTAL:"))
        self.assertFalse(os.path.exists(self.file("news.$$$")), out)
        rc = self.read("tavrin.rc")
        if "news.$$$: No space left on device" in out:
            self.assertEqual(old, rc)  # its copy could not be written
        else:
            self.assertEqual(len(old.split(b"\r\n")), len(rc.split(b"\r\n")))
        before = self.stored()  # whole articles only (parse_batch raises otherwise)
        self.assertGreater(len(before), 10)
        self.assertLess(len(before), 90)

        # Room again: the rest comes, nothing twice.
        self.assertEqual(0, subprocess.run(["mount", "-o", "remount,size=4m", self.disk],
                                           capture_output=True).returncode)
        sent_from = len(self.server.sent)
        done = self.run_tavrin()
        self.assertEqual(0, done.returncode, done.stdout.decode("latin-1"))
        self.assertEqual(set(), set(before) & set(self.server.sent[sent_from:]))
        after = self.stored()
        self.assertEqual(90, len(after))
        self.assertEqual({1}, set(after.values()))
        final = self.read("tavrin.rc").decode()
        for g in GROUPS:
            self.assertIn("%s  30\r\n" % g, final)


if __name__ == "__main__":
    harness.main()
