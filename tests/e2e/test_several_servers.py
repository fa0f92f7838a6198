"""Several subscription files on one command line: one server each, all
fetched at the same time into the one spool. An article that two servers
carry is stored once; a server that fails leaves the others to finish
(status 12, its file keeps its lines); a queued article goes to the
server that carries its group; two files that fetch the same group from
the same server stop the run before it connects."""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WorkDir, crlf, run_plain  # noqa: E402
from news_server import NewsServer, make_article  # noqa: E402


def articles(group, numbers):
    return {n: make_article(group, n) for n in numbers}


def stored_ids(work):
    """Every Message-ID in the spool's batches, once per stored copy, by batch."""
    found = {}
    for name in sorted(os.listdir(work.file("spool"))):
        if not re.fullmatch(r"n\d{4}\.msg", name):
            continue
        found[name] = re.findall(rb"^Message-ID: (<[^>]*>)$", work.read("spool/" + name), re.M)
    return found


def pointers(work, name):
    """The group lines of a subscription file, one blank between name and pointer."""
    return [" ".join(l.split()) for l in work.read(name).decode().split("\r\n")
            if l and l[0] not in "#$"]


def subscription(server, lines):
    return crlf(["$server: " + server.address, "$xover: 1"] + lines)


class SeveralServersTest(unittest.TestCase):
    maxDiff = None

    def server(self, groups, **options):
        server = NewsServer(groups, **options)
        self.addCleanup(server.stop)
        return server

    def work(self, files):
        work = WorkDir(wattcp="sockdelay=10\r\n")
        self.addCleanup(work.cleanup)
        for name, text in files.items():
            work.write(name, text)
            work.write(name.replace(".rc", ".gr"), "!new_groups:261201 000000\r\n")
        return work

    def test_two_servers_at_once_and_a_shared_article_stored_once(self):
        shared = make_article("both.one", 7)
        # The article both servers carry, under its one Message-ID: the
        # second server lists it only after the first one is done and gone.
        a = self.server({"alpha.one": articles("alpha.one", range(1, 4)),
                         "both.one": {7: shared}}, delay=0.05)
        b = self.server({"beta.one": articles("beta.one", range(10, 14)),
                         "beta.two": {5: shared}}, delay=0.15)
        work = self.work({"a.rc": subscription(a, ["alpha.one 0", "both.one 0"]),
                          "b.rc": subscription(b, ["$group_stack: 0", "beta.one 0",
                                                   "beta.two 0"])})
        result = run_plain(work, args=["a.rc", "b.rc"])
        self.assertEqual(harness.EXIT_OK, result.status, result.text)

        batches = stored_ids(work)
        every = [i for ids in batches.values() for i in ids]
        self.assertEqual(3 + 1 + 4, len(every), batches)
        self.assertEqual(len(every), len(set(every)), "an article stored twice")
        # Asked of one server only: the other saw its ID in the overview.
        self.assertIn("<both.one.7@test.invalid>", a.sent)
        self.assertNotIn("<both.one.7@test.invalid>", b.sent)
        self.assertLess(a.stamps[-1], b.stamps[b.commands.index("GROUP beta.two")])
        # No batch mixes the articles of two servers.
        for name, ids in batches.items():
            origins = {i.split(b".")[0] for i in ids} - {b"<both"}
            self.assertIn(len(origins), (0, 1), (name, ids))
        # Each file got its own pointers.
        self.assertEqual(["alpha.one 3", "both.one 7"], pointers(work, "a.rc"))
        self.assertEqual(["beta.one 13", "beta.two 5"], pointers(work, "b.rc"))
        # Fetched at the same time: the second server had its first command
        # before the first had its last.
        self.assertLess(min(b.stamps[0], a.stamps[0]), max(a.stamps[-1], b.stamps[-1]))
        self.assertLess(b.stamps[0], a.stamps[-1])
        self.assertLess(a.stamps[0], b.stamps[-1])
        # Whole lines, each behind its server's name; one summary.
        for line in result.stdout.decode().splitlines()[:-1]:
            self.assertRegex(line, r"^\[127\.0\.0\.1:\d+\] ", line)
        self.assertIn("Summary: 8 articles fetched", result.stdout.decode())

        # A later run: the second server got the article once more, under a
        # new number. It was stored once already, and is not asked for.
        b.groups["beta.two"][6] = shared
        b.commands.clear()
        result = run_plain(work, args=["a.rc", "b.rc"])
        self.assertEqual(harness.EXIT_OK, result.status, result.text)
        self.assertEqual(batches, stored_ids(work))
        self.assertNotIn("ARTICLE 6", b.commands)
        self.assertEqual(["beta.one 13", "beta.two 6"], pointers(work, "b.rc"))

    def test_a_failing_server_leaves_the_other_to_finish(self):
        a = self.server({"alpha.one": articles("alpha.one", range(1, 4))})
        stopping = self.server({"beta.one": articles("beta.one", range(1, 9))}, delay=0.1)

        def stop_halfway(proc):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and len(stopping.sent) < 2:
                time.sleep(0.01)
            stopping.stop()
        # (label, server, what to do during the run, b.rc's beta.one pointer
        # afterwards: None when it is the number of articles stored)
        for label, b, during, pointer in (
                ("breaks inside an article",
                 self.server({"beta.one": articles("beta.one", range(1, 6))},
                             break_at=[("beta.one", 3)]), None, "beta.one 2"),
                ("closes every connection after a few commands",
                 self.server({"beta.one": articles("beta.one", range(1, 6))},
                             close_each_after=3), None, "beta.one 0"),
                ("stopped in the middle of the run", stopping, stop_halfway, None),
                ("down", None, None, "beta.one 0")):
            with self.subTest(label):
                b_address = b.address if b is not None else "127.0.0.1:1"
                b_rc = crlf(["$server: " + b_address, "$xover: 1", "beta.one 0", "beta.two 4"])
                work = self.work({"a.rc": subscription(a, ["alpha.one 0"]), "b.rc": b_rc})
                result = run_plain(work, args=["a.rc", "b.rc"], during=during)
                self.assertEqual(harness.EXIT_SERVER_FAILED, result.status, result.text)
                self.assertEqual(["alpha.one 3"], pointers(work, "a.rc"))
                # Its lines stay, with the pointers of what it stored.
                every = [i for ids in stored_ids(work).values() for i in ids]
                beta = sorted(int(i[len(b"<beta.one."):].split(b"@")[0])
                              for i in every if i.startswith(b"<beta"))
                if pointer is None:
                    self.assertTrue(beta, result.text)
                    pointer = "beta.one %d" % beta[-1]
                self.assertEqual(list(range(1, len(beta) + 1)), beta)
                self.assertEqual([pointer, "beta.two 4"], pointers(work, "b.rc"))
                failed = b_address + " failed"
                self.assertIn(failed, result.stdout.decode())
                self.assertIn(failed, work.read("tavrin.log").decode())
        # Every server failing: the first one's own status.
        work = self.work({"a.rc": crlf(["$server: 127.0.0.1:1", "alpha.one 0"]),
                          "b.rc": crlf(["$server: 127.0.0.1:1", "beta.one 0"])})
        result = run_plain(work, args=["a.rc", "b.rc"])
        self.assertEqual(harness.EXIT_LINK_ERROR, result.status, result.text)

    def test_an_id_one_server_lacks_is_asked_of_the_others(self):
        # Each server holds, outside the groups fetched, an article that
        # the other file's request file asks for. A connection done with
        # its groups asks for the lists known by then and quits: a's walk
        # (slowed like b's) lasts longer than b's request file.
        a = self.server({"alpha.one": articles("alpha.one", range(1, 6)),
                         "alpha.hidden": articles("alpha.hidden", [1])}, delay=0.05)
        b = self.server({"beta.one": articles("beta.one", range(1, 3)),
                         "beta.hidden": articles("beta.hidden", [1])}, delay=0.05)
        work = self.work({"a.rc": subscription(a, ["alpha.one 0"]),
                          "b.rc": subscription(b, ["beta.one 0"])})
        work.write("a.id", crlf(["<beta.hidden.1@test.invalid> <nowhere@test.invalid>",
                                 "<alpha.hidden.1@test.invalid>"]))
        work.write("b.id", crlf(["<alpha.hidden.1@test.invalid>"]))
        result = run_plain(work, args=["a.rc", "b.rc"])
        self.assertEqual(harness.EXIT_OK, result.status, result.text)
        every = [i for ids in stored_ids(work).values() for i in ids]
        self.assertEqual(sorted(set(every)), sorted(every), "an article stored twice")
        for mid in (b"<beta.hidden.1@test.invalid>", b"<alpha.hidden.1@test.invalid>"):
            self.assertIn(mid, every)
        # Found on one server or the other: out of both files; found
        # nowhere: stays, asked of each server once.
        self.assertEqual(crlf(["<nowhere@test.invalid>"]), work.read("a.id").decode())
        self.assertEqual(b"", work.read("b.id"))
        for server in (a, b):
            self.assertEqual(1, server.commands.count("ARTICLE <nowhere@test.invalid>"))
        # Each server is asked for each hidden article once at most:
        # alpha.hidden.1 is stored by a's own request before a asks b's
        # list, and b does not ask its own for it once a has stored it.
        for server in (a, b):
            for mid in ("<beta.hidden.1@test.invalid>", "<alpha.hidden.1@test.invalid>"):
                self.assertLessEqual(server.commands.count("ARTICLE " + mid), 1, server.commands)
        self.assertEqual(1, a.commands.count("ARTICLE <alpha.hidden.1@test.invalid>"))
        self.assertEqual(1, b.commands.count("ARTICLE <beta.hidden.1@test.invalid>"))
        self.assertEqual(["<beta.hidden.1@test.invalid>"], [m for m in b.sent if "hidden" in m])
        self.assertEqual(["<alpha.hidden.1@test.invalid>"], [m for m in a.sent if "hidden" in m])
        # The article from b is filed under the local group, in a batch of
        # b's connection.
        (batch,) = [n for n, ids in stored_ids(work).items()
                    if b"<beta.hidden.1@test.invalid>" in ids]
        active = work.read("spool/active").decode()
        self.assertEqual(1, active.count(batch[:5] + "\tlocal.vex_ppp\t"), active)

    def test_a_stop_signal_stops_every_connection(self):
        a = self.server({"alpha.one": articles("alpha.one", range(1, 40))}, delay=0.05)
        b = self.server({"beta.one": articles("beta.one", range(1, 40))}, delay=0.05)
        work = self.work({"a.rc": subscription(a, ["alpha.one 0"]),
                          "b.rc": subscription(b, ["beta.one 0"])})

        def stored_of_both():
            every = [i for ids in stored_ids(work).values() for i in ids]
            # Two IDs of each: the first of them is whole, the second may
            # still be coming.
            return (sum(i.startswith(b"<alpha") for i in every) >= 2
                    and sum(i.startswith(b"<beta") for i in every) >= 2)

        def stop(proc):
            # Once both have stored an article of their group (one only
            # sent may still be on its way when the signal comes).
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not stored_of_both():
                time.sleep(0.01)
            proc.send_signal(signal.SIGTERM)
        result = run_plain(work, args=["a.rc", "b.rc"], during=stop)
        self.assertEqual(harness.EXIT_USER_BREAK, result.status, result.text)
        # Each file counts what was stored of it (a first run takes the
        # last 10, from 30 on), and nothing twice.
        every = [i for ids in stored_ids(work).values() for i in ids]
        self.assertEqual(len(every), len(set(every)))
        for name, prefix in (("a.rc", b"<alpha"), ("b.rc", b"<beta")):
            (line,) = pointers(work, name)
            got = len([i for i in every if i.startswith(prefix)])
            self.assertEqual(29 + got, int(line.split()[1]), (name, every))

    def test_queued_articles_go_to_the_server_that_carries_their_group(self):
        a = self.server({"alpha.one": {}})
        b = self.server({"beta.one": {}})
        work = self.work({"a.rc": subscription(a, ["alpha.one 0"]),
                          "b.rc": subscription(b, ["beta.one 0"])})
        for name, groups in (("n0001.out", "beta.one"), ("n0002.out", "elsewhere.misc"),
                             ("n0003.out", "elsewhere.misc,Alpha.One"),
                             ("n0004.out", "beta.one,alpha.one")):
            work.write("spool/" + name, crlf(["Newsgroups: " + groups, "Subject: " + name,
                                              "From: me@test.invalid", "", "text"]))
        result = run_plain(work, args=["a.rc", "b.rc"])
        self.assertEqual(harness.EXIT_OK, result.status, result.text)

        def subjects(server):
            return sorted(l[9:] for p in server.posted for l in p if l.startswith("Subject: "))
        # Both servers carry n0004.out's groups: the first one gets it.
        self.assertEqual(["n0002.out", "n0003.out", "n0004.out"], subjects(a))
        self.assertEqual(["n0001.out"], subjects(b))
        log = work.read("tavrin.log").decode()
        self.assertIn("spool/n0001.out goes to " + b.address, log)
        self.assertIn("spool/n0002.out goes to " + a.address, log)
        self.assertEqual([], [n for n in os.listdir(work.file("spool")) if n.endswith(".out")])

    def test_runs_that_stop_before_connecting(self):
        a = self.server({"alpha.one": {}})
        b = self.server({"beta.one": {}})
        cases = [
            ("one group from one server in two files",
             {"a.rc": subscription(a, ["alpha.one 0", "alpha.two 0"]),
              "b.rc": subscription(a, ["# mine too", "Alpha.One 5"])}, "",
             "'alpha.one' from %s is in both a.rc and b.rc" % a.address),
            ("the same, a lone CR ending b.rc's comment line before it",
             {"a.rc": subscription(a, ["alpha.one 0"]),
              "b.rc": subscription(a, ["# mine too\rAlpha.One 5"])}, "",
             "'alpha.one' from %s is in both a.rc and b.rc" % a.address),
            ("the local news spool",
             {"a.rc": subscription(a, ["alpha.one 0"]), "b.rc": subscription(b, ["beta.one 0"])},
             "ka9q=nos\r\n", "the local news spool (ka9q= in wattcp.cfg) takes one connection"),
        ]
        for label, files, wattcp, line in cases:
            with self.subTest(label):
                work = self.work(files)
                if wattcp:
                    os.makedirs(work.file("nos/news"))
                    work.write("wattcp.cfg", wattcp)
                before = {n: work.read(n) for n in files}
                result = run_plain(work, args=["a.rc", "b.rc"])
                self.assertEqual(harness.EXIT_PARAMETER_ERROR, result.status, result.text)
                self.assertIn(line, result.stdout.decode())
                self.assertEqual(before, {n: work.read(n) for n in files})
                self.assertEqual([], a.commands + b.commands)


class ConnectionsTest(unittest.TestCase):
    """$connections: N spreads one file's groups over N connections."""
    maxDiff = None

    LINES = ["$connections: 3", "# the groups", "g.0 0", "g.1 0", "g.2 0",
             "$max_len: 30000", "g.3 0", "g.4", "g.5 1 the user's own text"]

    def run_with(self, parallel):
        groups = {"g.%d" % i: articles("g.%d" % i, range(1, 4)) for i in range(6)}
        server = NewsServer(groups, parallel=parallel, delay=0.05)
        self.addCleanup(server.stop)
        work = WorkDir(wattcp="sockdelay=10\r\n", server=server.address,
                       rc_extra=["$xover: 1"] + self.LINES)
        self.addCleanup(work.cleanup)
        work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
        work.write("tavrin.id", "<nowhere@test.invalid>\r\n")
        work.write("spool/n0001.out", crlf(["Newsgroups: g.4", "Subject: mine",
                                            "From: me@test.invalid", "", "text"]))
        return server, work, run_plain(work, args=[])

    def test_groups_spread_over_the_connections_and_written_back_in_order(self):
        for parallel, refused in ((3, 0), (2, 1)):
            with self.subTest(parallel=parallel):
                server, work, result = self.run_with(parallel)
                self.assertEqual(harness.EXIT_OK, result.status, result.text)
                self.assertEqual(parallel, server.greeted)
                self.assertEqual(refused, server.refused_connections)
                # Every article once, each group on one connection only.
                batches = stored_ids(work)
                every = sorted(i for ids in batches.values() for i in ids)
                self.assertEqual(17, len(every), batches)
                self.assertEqual(len(every), len(set(every)))
                self.assertEqual(17, len([c for c in server.commands
                                          if c.startswith("ARTICLE ") and c[8] != "<"]))
                # A request its server lacks is not asked again of the
                # same server by the file's other connections; it stays.
                self.assertEqual(1, server.commands.count("ARTICLE <nowhere@test.invalid>"))
                self.assertEqual(b"<nowhere@test.invalid>\r\n", work.read("tavrin.id"))
                # The file in its own order, every pointer moved on.
                self.assertEqual(
                    ["$server: " + server.address, "$xover: 1", "$connections: 3",
                     "# the groups", "g.0 3", "g.1 3", "g.2 3", "$max_len: 30000", "g.3 3",
                     "g.4 3", "g.5 3 the user's own text", ""],
                    [" ".join(l.split()) for l in work.read("tavrin.rc").decode().split("\r\n")])
                # Posted once, new groups asked once.
                self.assertEqual(1, len(server.posted))
                self.assertEqual(1, len([c for c in server.commands if c.startswith("newgroups")]))
                out = result.stdout.decode()
                # The refusal is one line, with the server's reply.
                self.assertEqual(refused, out.count(
                    "was refused (502 too many connections): the other connections"), out)
                self.assertEqual(refused, (out + result.stderr.decode()).count("502 too many"), out)
                self.assertIn("Summary: 17 articles fetched, 1 posted", out)


if __name__ == "__main__":
    harness.main()
