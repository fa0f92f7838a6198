"""The remembered Message-IDs across days, with the real binary and its
clock moved by libfaketime: an article the first server gave today and
the second server gets a day later is not stored again (nor asked for);
once the 30 days the memory keeps are over, the ID is forgotten and the
article is stored once more."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir, crlf, run_plain  # noqa: E402
from news_server import NewsServer, make_article  # noqa: E402

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def stored_ids(work):
    """Every Message-ID in the spool's batches, once per stored copy."""
    found = []
    for name in sorted(os.listdir(work.file("spool"))):
        if re.fullmatch(r"n\d{4}\.msg", name):
            found += re.findall(rb"^Message-ID: (<[^>]*>)$", work.read("spool/" + name), re.M)
    return found


@unittest.skipUnless(os.path.exists(FAKETIME), "libfaketime is not installed")
class RememberedIdsDaysTest(unittest.TestCase):
    def at(self, offset):
        """The environment that runs tavrin `offset` from now ("+1d")."""
        env = {"LD_PRELOAD": FAKETIME, "FAKETIME": offset, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        # The sanitizer runtime wants to be loaded first; the preloaded
        # clock does not allocate behind its back.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        return env

    def test_an_article_the_second_server_gets_later(self):
        shared = make_article("first.one", 1)
        a = NewsServer({"first.one": {1: shared}})
        b = NewsServer({"second.one": {}})
        for server in (a, b):
            self.addCleanup(server.stop)
        work = WorkDir(wattcp="sockdelay=10\r\n")
        self.addCleanup(work.cleanup)
        for name, server, group in (("a.rc", a, "first.one"), ("b.rc", b, "second.one")):
            work.write(name, crlf(["$server: " + server.address, "$xover: 1", group + " 0"]))
            work.write(name.replace(".rc", ".gr"), "!new_groups:261201 000000\r\n")

        def run(offset):
            result = run_plain(work, args=["a.rc", "b.rc"], env=self.at(offset))
            self.assertEqual(harness.EXIT_OK, result.status, result)
            return result

        run("+0d")
        self.assertEqual([b"<first.one.1@test.invalid>"], stored_ids(work))

        # A day later the second server carries it too, under its number 4.
        b.groups["second.one"][4] = shared
        b.commands.clear()
        result = run("+1d")
        self.assertEqual([b"<first.one.1@test.invalid>"], stored_ids(work))
        self.assertNotIn("ARTICLE 4", b.commands)
        self.assertIn("second.one 4", " ".join(work.read("b.rc").decode().split()))

        # 31 days after it was stored the memory has let it go: a copy the
        # second server lists again is stored (the spool was converted in
        # the meantime, so the batches no longer hold it either).
        for name in os.listdir(work.file("spool")):
            os.remove(work.file("spool/" + name))
        b.groups["second.one"][5] = shared
        result = run("+31d")
        self.assertIn("ARTICLE 5", b.commands)
        self.assertEqual([b"<first.one.1@test.invalid>"], stored_ids(work))


if __name__ == "__main__":
    harness.main()
