"""The remembered Message-IDs against a real INN server: an article
crossposted to two groups, fetched from the first by one subscription
file, is not fetched again from the second by another subscription file
run later in the same directory, after the spool was converted; deleting
tavrin.ids fetches it again."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir, crlf, inn_tool  # noqa: E402


def article(message_id, groups, subject):
    text = ("Path: gen.test!not-for-mail\nFrom: Tester <t@example.invalid>\n"
            f"Newsgroups: {groups}\nSubject: {subject}\n"
            "Date: Wed, 30 Dec 2026 10:00:00 +0000\n"
            f"Message-ID: {message_id}\n\nBody of {subject}.\n").encode()
    return b"#! rnews %d\n" % len(text) + text


class RememberedIdsInnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-ids-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        cls.port = inn_tool("start", cls.inn).stdout.strip()
        for group in ("mem.first", "mem.second"):
            inn_tool("newgroup", cls.inn, group)
        path = os.path.join(cls.tmp, "articles.batch")
        with open(path, "wb") as f:
            f.write(article("<both@mem.test>", "mem.first,mem.second", "crossposted"))
            f.write(article("<only@mem.test>", "mem.second", "second only"))
        inn_tool("inject", cls.inn, path)

    @classmethod
    def tearDownClass(cls):
        inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_tavrin(self, work, *args):
        result = subprocess.run([harness.TAVRIN, *args], cwd=work.path, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120, env=harness.child_env())
        out = result.stdout.decode("latin-1")
        self.assertEqual(0, result.returncode, out)
        return out

    def batches(self, work):
        """The Message-IDs of the articles in the spool's batches."""
        ids = []
        for name in sorted(os.listdir(work.file("spool"))):
            if name.startswith("n") and name.endswith(".msg"):
                for line in work.read("spool/" + name).split(b"\n"):
                    if line.startswith(b"Message-ID: "):
                        ids.append(line[12:].decode())
        return ids

    def convert_spool(self, work):
        """What converting the spool leaves: no batches, no area index."""
        for name in os.listdir(work.file("spool")):
            os.remove(work.file("spool/" + name))

    def test_stored_once_across_runs_and_subscription_files(self):
        server = "$server: 127.0.0.1:" + self.port
        work = WorkDir(server=None, wattcp="sockdelay=20\r\n")
        self.addCleanup(work.cleanup)
        work.write("first.rc", crlf([server, "$xover: 1", "mem.first 0"]))
        second = crlf([server, "$xover: 1", "mem.second 0"])
        work.write("second.rc", second)

        self.run_tavrin(work, "first.rc")
        self.assertEqual(["<both@mem.test>"], self.batches(work))
        self.assertGreater(os.path.getsize(work.file("tavrin.ids")), 32)
        self.convert_spool(work)

        out = self.run_tavrin(work, "second.rc")
        self.assertEqual(["<only@mem.test>"], self.batches(work))
        self.assertIn("1 article is in the spool already (stored by an earlier run)", out)
        self.assertIn("mem.second  2\r\n", work.read("second.rc").decode())

        # Deleting the memory fetches it again on purpose.
        self.convert_spool(work)
        os.remove(work.file("tavrin.ids"))
        work.write("second.rc", second)
        self.run_tavrin(work, "second.rc")
        self.assertEqual(["<both@mem.test>", "<only@mem.test>"], sorted(self.batches(work)))


if __name__ == "__main__":
    harness.main()
