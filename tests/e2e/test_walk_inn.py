"""The subscription walk against a real INN server: the first run's full
LIST into the new-groups date file, NEWGROUPS after a group was created
on the server (the list file, the status message, the stored date moved
on), and command directives whose replies land in files byte for byte."""

import datetime
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir, crlf, inn_tool  # noqa: E402




def reply_text(port, command):
    """The text of a multi-line reply as the walk stores it: undotted, the
    first TAB of each line a blank, CR LF line ends."""
    with socket.create_connection(("127.0.0.1", int(port)), timeout=20) as sock:
        f = sock.makefile("rb")
        f.readline()
        sock.sendall(command.encode() + b"\r\n")
        f.readline()
        out = []
        while True:
            line = f.readline()
            if line in (b".\r\n", b""):
                break
            line = line.rstrip(b"\r\n")
            if line.startswith(b".."):
                line = line[1:]
            out.append(line.replace(b"\t", b" ", 1) + b"\r\n")
        sock.sendall(b"QUIT\r\n")
        return b"".join(out)


class WalkInnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-walk-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        cls.port = inn_tool("start", cls.inn).stdout.strip()
        inn_tool("newgroup", cls.inn, "walk.one")
        path = os.path.join(cls.tmp, "one.batch")
        with open(path, "w") as f:
            f.write(inn_tool("gen", "walk.one", "4", "walk").stdout)
        inn_tool("inject", cls.inn, path)

    @classmethod
    def tearDownClass(cls):
        inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_tavrin(self, work, env=None):
        result = subprocess.run([harness.TAVRIN], cwd=work.path, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120, env=env)
        out = result.stdout.decode("latin-1")
        self.assertEqual(0, result.returncode, out)
        return out

    def test_newgroups_and_command_directives(self):
        work = WorkDir(server="127.0.0.1:" + self.port, wattcp="sockdelay=20\r\n",
                       rc_extra=["$xover: 1", "$LIST ACTIVE > active.txt", "walk.one 4",
                                 "$XHDR subject 1-10"])
        self.addCleanup(work.cleanup)
        # First run: the whole group list goes into the date file. The
        # server compares creation times in whole seconds.
        time.sleep(1.1)
        self.run_tavrin(work)
        gr = work.read("tavrin.gr")
        self.assertRegex(gr, rb"^!new_groups:\d{6} \d{6}\r\n")
        self.assertIn(b"\r\nwalk.one ", gr)
        self.assertEqual(reply_text(self.port, "LIST ACTIVE"), work.read("active.txt"))
        self.assertIn(b"Synthetic article 1 of 4", work.read("tavrin.rsp"))
        # The directives ran to their end: they are gone from the file.
        rc = work.read("tavrin.rc").decode()
        self.assertNotIn("$LIST", rc)
        self.assertNotIn("$XHDR", rc)
        self.assertIn("walk.one 4\r\n", rc)

        # A group created on the server shows up in the next run.
        old_date = gr.split(b"\r\n")[0]
        time.sleep(1.1)
        inn_tool("newgroup", self.inn, "walk.new")
        out = self.run_tavrin(work)
        self.assertIn("NEWGROUPS: 1 new groups", out)
        self.assertRegex(work.read("tavrin.grn"), rb"^walk\.new \d+ \d+ y\r\n$")
        gr2 = work.read("tavrin.gr")
        self.assertNotEqual(old_date, gr2.split(b"\r\n")[0])
        self.assertEqual(len(old_date), len(gr2.split(b"\r\n")[0]))
        self.assertTrue(gr2.endswith(work.read("tavrin.grn")))
        message = work.read("spool/m0000.msg").decode()
        self.assertRegex(message, r"^From tavrin@localhost\n")
        self.assertIn("\nNEWGROUPS: 1 new groups added to tavrin.gr\n", message)
        self.assertIn("To subscribe, add a line with the group's name to tavrin.rc (for instance: "
                      "walk.new); the new groups, also in tavrin.grn:\nwalk.new ", message)

    @unittest.skipUnless(os.path.exists("/usr/share/zoneinfo/Asia/Tokyo"), "no zone data")
    def test_newgroups_east_of_utc(self):
        # Nine hours east of the server: the date goes out, and is stored,
        # in UTC, so a group created a moment ago is found.
        tokyo = dict(harness.child_env(), TZ="Asia/Tokyo")
        work = WorkDir(server="127.0.0.1:" + self.port, wattcp="sockdelay=20\r\n",
                       rc_extra=["$xover: 1"])
        self.addCleanup(work.cleanup)
        time.sleep(1.1)
        self.run_tavrin(work, env=tokyo)
        stored = re.match(rb"^!new_groups:(\d{6} \d{6})\r\n", work.read("tavrin.gr")).group(1)
        when = datetime.datetime.strptime(stored.decode(), "%y%m%d %H%M%S").replace(
            tzinfo=datetime.timezone.utc)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLess(abs((now - when).total_seconds()), 120, stored)

        time.sleep(1.1)
        inn_tool("newgroup", self.inn, "walk.east")
        out = self.run_tavrin(work, env=tokyo)
        self.assertIn("NEWGROUPS: 1 new groups", out)
        self.assertRegex(work.read("tavrin.grn"), rb"^walk\.east \d+ \d+ y\r\n$")
        # The status message's date carries the zone.
        self.assertRegex(work.read("spool/m0000.msg").decode(),
                         r"\nDate: \w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d \+0900\n")


if __name__ == "__main__":
    harness.main()
