"""tavrin against a real INN server: greeting, AUTHINFO with a right and a
wrong password, QUIT. The server is a private instance on a free loopback
port in a temporary directory, stopped at the end."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402




class InnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-inn-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.inn = os.path.join(cls.tmp, "inn")
        cls.port = harness.inn_tool("start", cls.inn, "--auth", "alice:s3cret").stdout.strip()

    @classmethod
    def tearDownClass(cls):
        harness.inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_tavrin(self, name, rc_lines):
        work = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(work, "spool"))
        with open(os.path.join(work, "wattcp.cfg"), "w") as f:
            f.write("my_ip=127.0.0.1\r\nsockdelay=20\r\n")
        with open(os.path.join(work, "tavrin.rc"), "wb") as f:
            lines = [f"$server: 127.0.0.1:{self.port}"] + rc_lines
            f.write(("\r\n".join(lines) + "\r\n").encode())
        proc = subprocess.run([harness.TAVRIN], cwd=work, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=60)
        with open(os.path.join(work, "tavrin.log"), "rb") as f:
            log = f.read().decode("latin-1")
        return proc.returncode, proc.stdout.decode("latin-1"), log

    def test_login_with_the_right_password(self):
        status, out, log = self.run_tavrin("right", ["$user: alice", "$pass: s3cret"])
        self.assertEqual(0, status, out)
        self.assertIn("InterNetNews NNRP server", out)
        self.assertIn("AUTHINFO USER alice\n381 ", out)
        self.assertIn("AUTHINFO PASS ********\n281 ", out)
        self.assertIn("QUIT... ", out)
        self.assertIn("205 ", out)  # the farewell
        self.assertNotIn("s3cret", out)
        self.assertNotIn("s3cret", log)
        lines = log.split("\r\n")
        self.assertRegex(lines[0], r"^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d$")
        self.assertRegex(lines[1], r"^200 .*InterNetNews NNRP server")
        self.assertNotIn("\x1b", out)

    def test_wrong_password_ends_the_run(self):
        status, out, log = self.run_tavrin("wrong", ["$user: alice", "$pass: wrong"])
        self.assertEqual(7, status, out)
        self.assertIn("481 ", out)
        self.assertIn("QUIT... ", out)
        self.assertNotIn("wrong", log)

    def test_no_password_means_no_login(self):
        status, out, _ = self.run_tavrin("anonymous", [])
        self.assertEqual(0, status, out)
        self.assertNotIn("AUTHINFO", out)


if __name__ == "__main__":
    harness.main()
