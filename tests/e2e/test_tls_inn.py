"""tavrin against a real INN with a certificate the test makes: implicit
TLS (nnrpd -S on a port of its own) and STARTTLS on the plain port, each
with the test's CA file or a pinned fingerprint, and COMPRESS DEFLATE in
the clear and over TLS, all log in and fetch batches byte-identical to a
plain run's; a pin that does not match is refused; and an INN without a
certificate, which lists STARTTLS but answers 580, ends the run before the
login."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir  # noqa: E402
from test_tls_peer import fingerprint, make_certs  # noqa: E402

USER, PASSWORD = "alice", "s3cret"
GROUPS = (("tls.a", 40), ("tls.b", 12))


def inn_tool(*args, check=True):
    tool = os.path.join(harness.SOURCE, "tests", "inn", "inn-instance")
    return subprocess.run([tool, *args], check=check, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=180)


class TlsInnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-tls-inn-")
        os.chmod(cls.tmp, 0o755)  # innd runs as news and must reach its directory
        cls.certs = os.path.join(cls.tmp, "certs")
        os.mkdir(cls.certs)
        make_certs(cls.certs)
        server_certs = os.path.join(cls.tmp, "server-certs")
        os.mkdir(server_certs)
        for src, dst in (("good.pem", "cert.pem"), ("good.key", "key.pem"), ("ca.pem", "ca.pem")):
            shutil.copyfile(os.path.join(cls.certs, src), os.path.join(server_certs, dst))
        cls.ca = os.path.join(cls.certs, "ca.pem")
        cls.inn = os.path.join(cls.tmp, "inn")
        cls.port = inn_tool("start", cls.inn, "--tls", server_certs,
                            "--auth", "%s:%s" % (USER, PASSWORD)).stdout.strip()
        with open(os.path.join(cls.inn, "tlsport")) as f:
            cls.tls_port = f.read().strip()
        files = []
        for group, count in GROUPS:
            inn_tool("newgroup", cls.inn, group)
            path = os.path.join(cls.tmp, group + ".batch")
            with open(path, "w") as f:
                f.write(inn_tool("gen", group, str(count), group).stdout)
            files.append(path)
        inn_tool("inject", cls.inn, *files)
        cls.plain = cls.fetch("127.0.0.1:" + cls.port, [])

    @classmethod
    def tearDownClass(cls):
        inn_tool("stop", cls.inn, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def fetch(cls, server, extra, status=harness.EXIT_OK):
        """Runs a whole fetch in a fresh directory; returns what it left."""
        with WorkDir(server=server, wattcp="sockdelay=20\r\n",
                     rc_extra=["$user: " + USER, "$pass: " + PASSWORD, "$xover: 1",
                               "$cmd_stack: 4", "$max_article: 0", "$msg_max: 0",
                               "$new_max: 100"] + list(extra) + [g for g, _ in GROUPS]) as work:
            work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
            result = harness.run_plain(work, args=(), timeout=120)
            assert result.status == status, repr(result)
            batches = {n: work.read("spool/" + n) for n in sorted(os.listdir(work.file("spool")))
                       if re.match(r"n\d{4}\.msg$", n)}
            rc = work.read("tavrin.rc").decode()
            return {
                "result": result,
                "batches": batches,
                # The group lines with their new pointers.
                "groups": [l for l in rc.split("\r\n") if l and not l.startswith("$")],
                "log": work.read("tavrin.log").decode(),
            }

    def test_secure_and_compressed_fetches_match_the_plain_one(self):
        self.assertEqual(2, len(self.plain["batches"]))
        self.assertEqual(["tls.a  40", "tls.b  12"], self.plain["groups"])
        plain_port = "127.0.0.1:" + self.port
        tls_server = "nntps://127.0.0.1:" + self.tls_port
        pin = fingerprint(os.path.join(self.certs, "good.pem"))
        cafile = "$cafile: " + self.ca
        cases = [
            ("implicit TLS", tls_server, [cafile], True, False),
            ("implicit TLS with a pin", "nntps://localhost:" + self.tls_port,
             ["$pin: " + pin], True, False),
            ("STARTTLS", plain_port, ["$starttls: 1", cafile], True, False),
            ("COMPRESS", plain_port, ["$compress: 1"], False, True),
            ("COMPRESS over implicit TLS", tls_server, [cafile, "$compress: 1"], True, True),
            ("COMPRESS after STARTTLS", "localhost:" + self.port,
             ["$starttls: 1", cafile, "$compress: 1"], True, True),
        ]
        for name, server, extra, tls, compressed in cases:
            with self.subTest(name):
                got = self.fetch(server, extra)
                self.assertEqual(self.plain["batches"], got["batches"])
                self.assertEqual(self.plain["groups"], got["groups"])
                log = got["log"]
                self.assertEqual(1 if tls else 0,
                                 len(re.findall(r"(?m)^TLS: TLSv1\.[23], \S+\r$", log)), log)
                self.assertEqual(1 if compressed else 0, log.count("Compression: DEFLATE\r\n"))
                text = got["result"].text
                self.assertIn("281 Authentication succeeded", text)
                self.assertEqual(compressed, "COMPRESS DEFLATE: 206 " in text, text)
                self.assertNotIn(PASSWORD, text + log)

    def test_pin_that_does_not_match(self):
        other = fingerprint(os.path.join(self.certs, "stranger.pem"))
        got = self.fetch("nntps://127.0.0.1:" + self.tls_port, ["$pin: " + other],
                         status=harness.EXIT_LINK_ERROR)
        text = got["result"].text
        self.assertIn("TLS: the certificate of 127.0.0.1 does not match the pinned fingerprint"
                      " (its SHA-256 fingerprint is %s)\nData Link Error!"
                      % fingerprint(os.path.join(self.certs, "good.pem")), text)
        self.assertNotIn("AUTHINFO", text)
        self.assertEqual({}, got["batches"])

    def test_starttls_refused_by_a_server_without_certificate(self):
        bare = os.path.join(self.tmp, "bare")
        port = inn_tool("start", bare, "--auth", "%s:%s" % (USER, PASSWORD)).stdout.strip()
        self.addCleanup(inn_tool, "stop", bare, check=False)
        got = self.fetch("127.0.0.1:" + port, ["$starttls: 1"], status=harness.EXIT_LINK_ERROR)
        text = got["result"].text
        self.assertIn("the server refused STARTTLS (580 Error initializing TLS): stopped before"
                      " the login, so that nothing goes out in clear\nData Link Error!", text)
        self.assertNotIn("AUTHINFO", text)
        # The same server with COMPRESS: the plain link gets it.
        got = self.fetch("127.0.0.1:" + port, ["$compress: 1"])
        self.assertEqual(0, len(got["batches"]))
        self.assertIn("COMPRESS DEFLATE: 206 ", got["result"].text)


if __name__ == "__main__":
    harness.main()
