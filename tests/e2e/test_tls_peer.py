"""tavrin over TLS against small servers of the test's own on loopback,
with certificates the test makes with openssl: a certificate for another
name, an expired one and one from an unknown CA are each refused with
their own reason, by implicit TLS and by STARTTLS, and no command (let
alone the password) reaches the server over the refused link; a pinned
fingerprint that matches is trusted and one that does not is refused;
SSL_CERT_FILE stands in for the system's trust store; a plain server
behind nntps:// fails the handshake; and a TLS server that closes inside
an article leaves the batches and the subscription file as a plain link
failure does."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir  # noqa: E402
from news_server import NewsServer, make_article  # noqa: E402


def _openssl(directory, *args):
    subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True,
                   stdin=subprocess.DEVNULL)


def make_certs(directory):
    """Makes, in directory, the PEM files NAME.pem and NAME.key of:
    ca (the test's CA), other-ca (a CA nobody trusts), and the server
    certificates good (localhost and 127.0.0.1, from ca), expired (the
    same names, expired in 2020), wrong-name (other.invalid only) and
    stranger (the right names, from other-ca). Returns directory."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for name, cn in (("ca", "Tavrin Test CA"), ("other-ca", "Unknown Test CA")):
        _openssl(directory, "req", "-x509", *ec, "-keyout", name + ".key", "-out", name + ".pem",
                 "-days", "30", "-subj", "/CN=" + cn,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    # openssl ca sets any validity period, also one in the past.
    with open(os.path.join(directory, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = test\n[test]\ndir = .\ndatabase = index.txt\n"
                "new_certs_dir = .\nserial = serial\ndefault_md = sha256\npolicy = any\n"
                "unique_subject = no\n[any]\ncommonName = supplied\n")
    open(os.path.join(directory, "index.txt"), "w").close()
    with open(os.path.join(directory, "serial"), "w") as f:
        f.write("1000\n")
    right = "DNS:localhost,IP:127.0.0.1"
    for name, names, issuer, dates in (
            ("good", right, "ca", ["-days", "30"]),
            ("expired", right, "ca", ["-startdate", "20200101000000Z",
                                      "-enddate", "20200201000000Z"]),
            ("wrong-name", "DNS:other.invalid", "ca", ["-days", "30"]),
            ("stranger", right, "other-ca", ["-days", "30"])):
        ext = name + ".ext"
        with open(os.path.join(directory, ext), "w") as f:
            f.write("subjectAltName = %s\nbasicConstraints = CA:FALSE\n"
                    "extendedKeyUsage = serverAuth\n" % names)
        _openssl(directory, "req", *ec, "-keyout", name + ".key", "-out", name + ".csr",
                 "-subj", "/CN=" + name)
        _openssl(directory, "ca", "-batch", "-config", "ca.cnf", "-cert", issuer + ".pem",
                 "-keyfile", issuer + ".key", "-in", name + ".csr", "-out", name + ".pem",
                 "-extfile", ext, "-notext", *dates)
    return directory


def fingerprint(pem_path):
    """The SHA-256 fingerprint of a certificate, AB:CD:..."""
    out = subprocess.run(["openssl", "x509", "-in", pem_path, "-noout", "-fingerprint",
                          "-sha256"], check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]


def server_context(certs, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))
    return ctx


class TlsNewsServer(NewsServer):
    """The test news server behind implicit TLS."""

    def __init__(self, groups, context, **kw):
        self.context = context
        super().__init__(groups, **kw)

    def _session(self, conn):
        conn.settimeout(30)
        tls = self.context.wrap_socket(conn, server_side=True)
        try:
            super()._session(tls)
        finally:
            tls.close()


class StartTlsPeer:
    """A server that offers STARTTLS, answers 382 and then records every
    byte that comes over TLS (answering the login, should one come)."""

    def __init__(self, context):
        self.context = context
        self.clear = b""       # what came before TLS
        self.protected = b""   # what came over TLS
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(20)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _line(self, conn):
        data = b""
        while not data.endswith(b"\n"):
            c = conn.recv(1)  # one byte at a time: nothing of TLS is read early
            if not c:
                raise EOFError
            data += c
        return data

    def _run(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        conn.settimeout(20)
        tls = None
        try:
            conn.sendall(b"200 peer ready\r\n")
            while True:
                line = self._line(conn)
                self.clear += line
                if line.upper().startswith(b"CAPABILITIES"):
                    conn.sendall(b"101 Capability list:\r\nVERSION 2\r\nREADER\r\n"
                                 b"STARTTLS\r\n.\r\n")
                elif line.upper().startswith(b"STARTTLS"):
                    conn.sendall(b"382 Begin TLS negotiation now\r\n")
                    break
                else:
                    conn.sendall(b"500 What?\r\n")
            tls = self.context.wrap_socket(conn, server_side=True)
            while True:
                data = tls.recv(4096)
                if not data:
                    break
                self.protected += data
                for line in data.split(b"\r\n"):
                    if line.startswith(b"CAPABILITIES"):
                        tls.sendall(b"101 Capability list:\r\nVERSION 2\r\nREADER\r\n.\r\n")
                    elif line.startswith(b"AUTHINFO USER"):
                        tls.sendall(b"381 Enter password\r\n")
                    elif line.startswith(b"AUTHINFO PASS"):
                        tls.sendall(b"281 Authentication succeeded\r\n")
                    elif line.startswith(b"QUIT"):
                        tls.sendall(b"205 Bye!\r\n")
        except (OSError, EOFError):
            pass
        finally:
            (tls or conn).close()

    def stop(self):
        self.sock.close()
        self.thread.join(10)


LOGIN = ["$user: alice", "$pass: s3cret"]


class TlsPeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = make_certs(tempfile.mkdtemp(prefix="tavrin-tls-certs-"))
        cls.ca = os.path.join(cls.certs, "ca.pem")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def run_post(self, server, extra, env=None):
        work = WorkDir(server=server, wattcp="sockdelay=10\r\n", rc_extra=list(extra))
        self.addCleanup(work.cleanup)
        if env is None:
            return harness.run_plain(work, timeout=60), work
        proc = subprocess.run([harness.TAVRIN, "/POST"], cwd=work.path, capture_output=True,
                              stdin=subprocess.DEVNULL, env=dict(harness.child_env(), **env),
                              timeout=60)
        return harness.Result(proc.returncode, proc.stdout, proc.stderr, 0), work

    def implicit_server(self, cert):
        server = TlsNewsServer({}, server_context(self.certs, cert))
        self.addCleanup(server.stop)
        return server

    def assert_refused(self, result, reason):
        self.assertEqual(harness.EXIT_LINK_ERROR, result.status, result)
        lines = result.text.splitlines()
        detail = [l for l in lines if reason in l]
        self.assertEqual(1, len(detail), result)
        # The reason stands right above the verdict.
        self.assertEqual("Data Link Error!", lines[lines.index(detail[0]) + 1], result)
        self.assertNotIn("s3cret", result.text)

    # A certificate for another name, an expired one, one from an unknown
    # CA, and a trust store without the CA: each has its own reason.
    REFUSALS = [
        ("wrong-name", True, "the certificate of 127.0.0.1 is refused: IP address mismatch"
                             " (it is for other.invalid)"),
        ("expired", True, "the certificate of 127.0.0.1 is refused: certificate has expired"
                          " (valid until Feb  1 00:00:00 2020 GMT)"),
        ("stranger", True, "the certificate of 127.0.0.1 is refused: unable to get local issuer"
                           " certificate (issuer: CN = Unknown Test CA, not in "),
        ("good", False, "the certificate of 127.0.0.1 is refused: unable to get local issuer"
                        " certificate (issuer: CN = Tavrin Test CA, not in the system's trust"
                        " store)"),
    ]

    def test_implicit_tls_refusals(self):
        for cert, with_ca, reason in self.REFUSALS:
            with self.subTest(cert=cert, cafile=with_ca):
                server = self.implicit_server(cert)
                extra = LOGIN + (["$cafile: " + self.ca] if with_ca else [])
                result, _ = self.run_post("nntps://" + server.address, extra)
                self.assert_refused(result, "TLS: " + reason)
                self.assertEqual([], server.commands)

    def test_starttls_refusals(self):
        for cert, with_ca, reason in self.REFUSALS:
            with self.subTest(cert=cert, cafile=with_ca):
                peer = StartTlsPeer(server_context(self.certs, cert))
                self.addCleanup(peer.stop)
                extra = LOGIN + ["$starttls: 1"] + (["$cafile: " + self.ca] if with_ca else [])
                result, _ = self.run_post(peer.address, extra)
                peer.thread.join(10)
                self.assert_refused(result, "TLS: " + reason)
                self.assertEqual(b"MODE READER\r\nCAPABILITIES\r\nSTARTTLS\r\n", peer.clear)
                self.assertEqual(b"", peer.protected)

    def test_starttls_login_goes_over_tls_only(self):
        peer = StartTlsPeer(server_context(self.certs, "good"))
        self.addCleanup(peer.stop)
        result, work = self.run_post(peer.address, LOGIN + ["$starttls: 1", "$cafile: " + self.ca])
        peer.thread.join(10)
        self.assertEqual(harness.EXIT_OK, result.status, result)
        self.assertEqual(b"MODE READER\r\nCAPABILITIES\r\nSTARTTLS\r\n", peer.clear)
        self.assertEqual(b"CAPABILITIES\r\nAUTHINFO USER alice\r\nAUTHINFO PASS s3cret\r\n"
                         b"QUIT\r\n", peer.protected)
        self.assertIn("AUTHINFO PASS ******", result.text)
        log = work.read("tavrin.log").decode()
        self.assertEqual(1, len(re.findall(r"(?m)^TLS: TLSv1\.[23], \S+\r$", log)), log)

    def test_pinned_fingerprint(self):
        # The pin alone trusts a certificate no CA of ours vouches for.
        pin = fingerprint(os.path.join(self.certs, "stranger.pem"))
        for shown, pin_text in (("as printed", pin),
                                ("lower case, no colons", pin.replace(":", "").lower())):
            with self.subTest(pin=shown):
                server = self.implicit_server("stranger")
                result, _ = self.run_post("nntps://" + server.address, ["$pin: " + pin_text])
                self.assertEqual(harness.EXIT_OK, result.status, result)
                self.assertEqual(["MODE READER", "QUIT"], server.commands)
        server = self.implicit_server("good")
        result, _ = self.run_post("nntps://" + server.address, LOGIN + ["$pin: " + pin])
        self.assert_refused(result, "TLS: the certificate of 127.0.0.1 does not match the pinned"
                                    " fingerprint (its SHA-256 fingerprint is %s)"
                            % fingerprint(os.path.join(self.certs, "good.pem")))
        self.assertEqual([], server.commands)

    def test_ssl_cert_file_is_the_trust_store(self):
        server = self.implicit_server("good")
        result, _ = self.run_post("nntps://localhost:%d" % server.port, [],
                                  env={"SSL_CERT_FILE": self.ca})
        self.assertEqual(harness.EXIT_OK, result.status, result)
        self.assertEqual(["MODE READER", "QUIT"], server.commands)

    def test_plain_server_behind_nntps(self):
        server = NewsServer({})
        self.addCleanup(server.stop)
        result, _ = self.run_post("nntps://" + server.address, LOGIN)
        self.assert_refused(result, "cannot connect to 127.0.0.1 port %d: TLS handshake failed:"
                                    " wrong version number" % server.port)
        # It saw the client's hello, and nothing after it. The server takes
        # the hello's last piece when the client has gone: its thread is
        # waited for before the commands are looked at.
        server.stop()
        self.assertTrue(server.commands and server.commands[0].startswith("\x16"))
        self.assertFalse([c for c in server.commands if "AUTHINFO" in c or "QUIT" in c])

    def test_tls_server_closing_inside_an_article(self):
        def fetch(make_server):
            groups = {"brk.one": {n: make_article("brk.one", n, body_lines=30)
                                  for n in range(1, 6)}}
            server = make_server(groups)
            self.addCleanup(server.stop)
            address = server.address
            if isinstance(server, TlsNewsServer):
                address = "nntps://" + address
            work = WorkDir(server=address, wattcp="sockdelay=10\r\n",
                           rc_extra=["$xover: 1", "$cafile: " + self.ca, "$new_max: 100",
                                     "brk.one"])
            self.addCleanup(work.cleanup)
            work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
            result = harness.run_plain(work, args=(), timeout=60)
            self.assertEqual(harness.EXIT_LINK_ERROR, result.status, result)
            self.assertIn("connection closed by the server\nData Link Error!", result.text)
            files = {name: work.read(name) for name in ("tavrin.rc",)}
            for name in sorted(os.listdir(work.file("spool"))):
                files["spool/" + name] = work.read("spool/" + name)
            return files

        plain = fetch(lambda g: NewsServer(g, break_at=[("brk.one", 4)]))
        tls = fetch(lambda g: TlsNewsServer(g, server_context(self.certs, "good"),
                                            break_at=[("brk.one", 4)]))
        self.assertIn("brk.one  3\r\n", plain["tavrin.rc"].decode())
        rc_plain = plain.pop("tavrin.rc").replace(b"$server: ", b"$server: nntps://")
        rc_plain = re.sub(rb"127\.0\.0\.1:\d+", b"HOST", rc_plain)
        rc_tls = re.sub(rb"127\.0\.0\.1:\d+", b"HOST", tls.pop("tavrin.rc"))
        self.assertEqual(rc_plain, rc_tls)
        self.assertEqual(plain, tls)
        self.assertTrue(any(name.endswith(".msg") for name in tls), tls.keys())


if __name__ == "__main__":
    harness.main()
