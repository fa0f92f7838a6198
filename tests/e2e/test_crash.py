"""A run killed at any moment loses nothing: the subscription file is
always whole (the old one or the new one), the next run mends the batch
that the killed run left, neither fetches nor stores again what the
killed run stored, and completes the fetch."""

import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir, crlf  # noqa: E402
from news_server import NewsServer, make_article  # noqa: E402

GROUPS = ("crash.one", "crash.two", "crash.three")


def parse_batch(data, torn_tail=False):
    """The articles of an rnews batch; raises ValueError if it is not a
    sequence of whole articles. With torn_tail, what a killed run left
    behind its last whole article (the reserved blanks of a header, a cut
    article) ends the list instead: the next run cuts it off."""
    articles = []
    pos = 0
    while pos < len(data):
        header = data[pos:pos + 32]
        m = re.match(rb"#! rnews (\d+) *\n$", header)
        body = data[pos + 32:pos + 32 + int(m.group(1))] if m else b""
        if len(header) != 32 or not m or len(body) != int(m.group(1)):
            if torn_tail:
                break
            raise ValueError("bad article at %d: %r" % (pos, header))
        articles.append(body)
        pos += 32 + len(body)
    return articles


class CrashTest(unittest.TestCase):
    def setUp(self):
        groups = {g: {n: make_article(g, n, body_lines=40) for n in range(1, 31)}
                  for g in GROUPS}
        self.server = NewsServer(groups, delay=0.002)
        self.addCleanup(self.server.stop)

    def rc_text(self, xover=2):
        return crlf(["$server: " + self.server.address, "$xover: %d" % xover, "$cmd_stack: 2",
                     "$new_max: 100", "# keep this comment"] + list(GROUPS))

    def stored_ids(self, work, torn_tail=False):
        """Message-ID -> how many times the batches hold it (whole)."""
        stored = {}
        for name in sorted(os.listdir(work.file("spool"))):
            if name.endswith(".msg"):
                for art in parse_batch(work.read("spool/" + name), torn_tail):
                    mid = re.search(rb"Message-ID: (<[^>]+>)", art).group(1).decode()
                    stored[mid] = stored.get(mid, 0) + 1
        return stored

    def test_killed_one_to_three_times_then_a_run_completes(self):
        # Each round kills tavrin with SIGKILL at random moments, one to
        # three times in a row, then lets a run complete; rounds alternate
        # between XOVER without duplicate check and lookup mode, neither of
        # which has a duplicate test of its own within a run.
        rng = random.Random(1234)
        broken_off = 0  # rounds whose final run found part of the work done
        for attempt in range(12):
            xover = 2 if attempt % 2 == 0 else 0
            with self.subTest(attempt=attempt, xover=xover):
                work = WorkDir(wattcp="sockdelay=10\r\n")
                self.addCleanup(work.cleanup)
                work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
                old = self.rc_text(xover).encode()
                work.write("tavrin.rc", old)
                for kill in range(rng.randint(1, 3)):
                    before = set(self.stored_ids(work, torn_tail=True))
                    sent_from = len(self.server.sent)
                    proc = subprocess.Popen([harness.TAVRIN], cwd=work.path,
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    time.sleep(rng.uniform(0.0, 0.35))
                    proc.send_signal(signal.SIGKILL)
                    proc.wait(10)
                    # The server sent nothing that lay whole in a batch.
                    self.assertEqual(set(), before & set(self.server.sent[sent_from:]))
                    rc = work.read("tavrin.rc")
                    # Whole: the old file, or a new one with every line.
                    lines = rc.decode().split("\r\n")
                    old_lines = old.decode().split("\r\n")
                    self.assertTrue(rc == old or (lines[:5] == old_lines[:5]
                                                  and len(lines) == len(old_lines)), rc)
                before = set(self.stored_ids(work, torn_tail=True))
                broken_off += 0 < len(before) < 90
                sent_from = len(self.server.sent)
                done = subprocess.run([harness.TAVRIN], cwd=work.path, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=60)
                self.assertEqual(0, done.returncode, done.stdout.decode("latin-1"))
                self.assertEqual(set(), before & set(self.server.sent[sent_from:]))
                # Every article of every group arrived, once: what the killed
                # runs stored is not stored again although their pointers
                # were never written.
                stored = self.stored_ids(work)
                self.assertEqual(90, len(stored))
                self.assertEqual({1}, set(stored.values()))
                final = work.read("tavrin.rc").decode()
                for g in GROUPS:
                    self.assertIn("%s  30\r\n" % g, final)
        # The kills fell inside the fetch, not only before or after it.
        self.assertGreaterEqual(broken_off, 4)

    def test_sigterm_in_a_group_keeps_the_progress(self):
        work = WorkDir(wattcp="sockdelay=10\r\n")
        self.addCleanup(work.cleanup)
        work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
        work.write("tavrin.rc", self.rc_text())
        proc = subprocess.Popen([harness.TAVRIN], cwd=work.path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # Wait until some articles of the first group are in.
        deadline = time.time() + 10
        while time.time() < deadline:
            names = [n for n in os.listdir(work.file("spool")) if n.endswith(".msg")]
            if names and os.path.getsize(work.file("spool/" + names[0])) > 3000:
                break
            time.sleep(0.01)
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=20)
        self.assertEqual(harness.EXIT_USER_BREAK, proc.returncode, out)
        self.assertIn(b"User Break!", out)
        rc = work.read("tavrin.rc").decode()
        pointer = int(re.search(r"crash\.one  (\d+)\r\n", rc).group(1))
        self.assertGreater(pointer, 0)
        batch = parse_batch(work.read("spool/n0001.msg"))
        self.assertEqual(pointer, len(batch))  # the pointer names the last stored article
        # The log tells the stopped group as a finished one, with the
        # pointer kept, and why the run stopped, before the trailer.
        log = work.read("tavrin.log").decode()
        self.assertRegex(log, r"^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\r\n")
        line = "\r\ncrash.one  %d %d 0 " % (pointer, pointer)
        self.assertIn(line, log)
        self.assertRegex(log, re.escape(line) + r"\d+\r\nUser Break!\r\n"
                         r"TOTAL: %d Articles .*\r\nTIME: .*\r\nEND: .*\r\n$" % pointer)

    def test_two_servers_killed_at_any_moment_then_a_run_completes(self):
        # Two subscription files, one server each, fetched at once; the
        # servers share an article (the same Message-ID in a group of
        # each). Killed one to three times at random moments, then let
        # run: every article is stored once whichever server gave it, each
        # file is whole, and nothing stored whole is asked for again.
        shared = make_article("crash.one", 5, body_lines=40)
        other = NewsServer({"other.one": {n: make_article("other.one", n, body_lines=40)
                                          for n in range(1, 31)},
                            "other.two": {3: shared}}, delay=0.01)
        self.addCleanup(other.stop)
        rc_a = self.rc_text(xover=1).encode()
        rc_b = crlf(["$server: " + other.address, "$xover: 1", "$cmd_stack: 2",
                     "$new_max: 100", "other.one", "other.two"]).encode()
        rng = random.Random(4321)
        broken_off = 0  # rounds whose final run found part of the work done
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                work = WorkDir(wattcp="sockdelay=10\r\n")
                self.addCleanup(work.cleanup)
                for name, text in (("a.rc", rc_a), ("b.rc", rc_b)):
                    work.write(name, text)
                    work.write(name.replace(".rc", ".gr"), "!new_groups:261201 000000\r\n")
                for kill in range(rng.randint(1, 3)):
                    proc = subprocess.Popen([harness.TAVRIN, "a.rc", "b.rc"], cwd=work.path,
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    time.sleep(rng.uniform(0.0, 0.35))
                    proc.send_signal(signal.SIGKILL)
                    proc.wait(10)
                    for name, old in (("a.rc", rc_a), ("b.rc", rc_b)):
                        rc = work.read(name)
                        self.assertTrue(rc == old or len(rc.split(b"\r\n")) ==
                                        len(old.split(b"\r\n")), (name, rc))
                before = set(self.stored_ids(work, torn_tail=True))
                broken_off += 0 < len(before) < 120
                sent_a, sent_b = len(self.server.sent), len(other.sent)
                done = subprocess.run([harness.TAVRIN, "a.rc", "b.rc"], cwd=work.path,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(0, done.returncode, done.stdout.decode("latin-1"))
                again = set(self.server.sent[sent_a:]) | set(other.sent[sent_b:])
                self.assertEqual(set(), before & again)
                stored = self.stored_ids(work)
                self.assertEqual(90 + 30, len(stored))
                self.assertEqual({}, {m: n for m, n in stored.items() if n != 1})
        self.assertGreaterEqual(broken_off, 3)


if __name__ == "__main__":
    harness.main()
