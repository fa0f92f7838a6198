"""The walk with commands sent ahead ($group_stack:): the GROUP and XOVER
of later groups reach the server before it has answered the earlier ones,
and every file the run writes is byte for byte the one the walk that reads
one group at a time ($group_stack: 0) writes on the same data, also with
directives between the groups, a group the server does not have, an
article it refuses, a pointer outside the group, a new group, duplicates,
replies that arrive a byte at a time, and a server that goes away after
taking a burst of commands. NEWGROUPS shares the stream with the first
groups."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PtyRun, WorkDir, crlf, run_plain  # noqa: E402
from news_server import NewsServer, make_article  # noqa: E402


def world(crosspost=True):
    groups = {}
    for g, numbers in (("ahead.one", range(1, 6)), ("ahead.two", range(10, 14)),
                       ("ahead.three", range(100, 104)), ("ahead.four", range(1, 4)),
                       ("ahead.five", range(50, 60)), ("ahead.quiet", range(1, 3))):
        groups[g] = {n: make_article(g, n) for n in numbers}
    # A crosspost: the same article in two groups is stored once.
    if crosspost:
        groups["ahead.three"][103] = groups["ahead.one"][5]
    return groups


# Directives between the groups apply from their line on; the command
# directive is a command in the stream.
LINES = [
    "$xover: 1", "$cmd_stack: 2", "$new_max: 3", "# the groups",
    "ahead.one 2",          # three new, one of them refused
    "ahead.missing 5",      # 411
    "$max_len: 240",        # the bigger articles of the next groups are too long
    "ahead.two 3",          # pointer below first: XOVER sent again
    "$LIST > list.txt",
    "ahead.three",          # new: the last three
    "$rescan: 2",
    "ahead.four 3",         # read again from 2
    "$max_len: 0",
    "ahead.quiet 2",        # nothing new
    "ahead.five 55",
    "ahead.five.gone 7",
]


def make_work(server, stack, extra=()):
    work = WorkDir(server=server.address, wattcp="sockdelay=10\r\n",
                   rc_extra=["$group_stack: %d" % stack] + list(extra) + LINES)
    work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
    return work


def written(work):
    """Every file of the run, the log without its times."""
    out = {}
    for name in sorted(work.listing()):
        if work.listing()[name] == "dir":
            continue
        data = work.read(name)
        if name == "tavrin.rc":
            # The server's address and the setting itself differ.
            data = b"".join(line for line in data.splitlines(True)
                            if not line.startswith((b"$server:", b"$group_stack:")))
        if name == "tavrin.log":
            data = b"\n".join(line for line in data.split(b"\n") if not re.search(
                rb"\d\d:\d\d:\d\d|seconds|Online|elapsed", line, re.I))
        out[name] = data
    return out


class WalkAheadTest(unittest.TestCase):
    maxDiff = None

    def sequential(self, crosspost=True):
        server = NewsServer(world(crosspost), refused=[("ahead.one", 4)])
        self.addCleanup(server.stop)
        work = make_work(server, 0)
        self.addCleanup(work.cleanup)
        result = run_plain(work, args=())
        self.assertEqual(0, result.status, result.text)
        return server, work

    def test_later_groups_go_out_early_and_the_files_are_the_same(self):
        plain_server, plain = self.sequential()
        for label, options in (("whole replies", {}), ("a byte at a time", {"trickle": True})):
            with self.subTest(label):
                server = NewsServer(world(), refused=[("ahead.one", 4)], **options)
                self.addCleanup(server.stop)
                work = make_work(server, 100)
                self.addCleanup(work.cleanup)
                result = run_plain(work, args=())
                self.assertEqual(0, result.status, result.text)
                self.assertEqual(written(plain), written(work))
                # When NEWGROUPS was answered, the GROUP commands of the
                # first groups had arrived already.
                answered = dict(server.waiting)
                # NEWGROUPS shares the stream with the first groups.
                newgroups = [c for c, _ in server.waiting if c.startswith("newgroups")][0]
                self.assertIn("GROUP ahead.one", answered[newgroups])
                # Nothing goes ahead past the command directive.
                xover = [c for c, _ in server.waiting if c.startswith("XOVER")][0]
                self.assertNotIn("GROUP ahead.three", answered[xover])
                # An XOVER goes out once its GROUP reply is in, for the
                # range that reply gives: none has an open end.
                self.assertEqual([], [c for c in server.commands if c.endswith("-")])
                self.assertIn("XOVER 10-13", server.commands)
                # Nothing but the order differs: the same articles asked for.
                self.assertEqual(
                    sorted(c for c in plain_server.commands if c.startswith("ARTICLE")),
                    sorted(c for c in server.commands if c.startswith("ARTICLE")))
        # The one-group-at-a-time walk sends no GROUP ahead.
        for command, waiting in plain_server.waiting:
            self.assertEqual([], [c for c in waiting if c.startswith("GROUP")], command)

    def test_stops_leave_what_the_one_group_walk_leaves(self):
        # A 480 in the middle of the stream, and the article limit: the
        # groups dealt with keep their progress, the rest their lines.
        for label, options, extra, status in (
                ("480 at a GROUP", {"locked": ["ahead.four"]}, [], harness.EXIT_LOGIN_REFUSED),
                ("$msg_max:", {}, ["$msg_max: 4"], 0)):
            with self.subTest(label):
                results = []
                for stack in (0, 200):
                    server = NewsServer(world(), refused=[("ahead.one", 4)], **options)
                    self.addCleanup(server.stop)
                    work = make_work(server, stack, extra)
                    self.addCleanup(work.cleanup)
                    result = run_plain(work, args=())
                    if status is not None:
                        self.assertEqual(status, result.status, result.text)
                    results.append((result.status, written(work)))
                self.assertEqual(results[0], results[1])

    def test_killed_articles_are_not_asked_for_ahead(self):
        results = []
        for stack in (0, 200):
            server = NewsServer(world(), refused=[("ahead.one", 4)])
            self.addCleanup(server.stop)
            work = make_work(server, stack)
            self.addCleanup(work.cleanup)
            # ($rescan: 2 holds for ahead.five: 58 and 59 are read.)
            work.write("tavrin.kil", "[ahead.five]\r\nMessage-ID: five\\.58@\r\n")
            result = run_plain(work, args=())
            self.assertEqual(0, result.status, result.text)
            self.assertIn("ARTICLE 59", server.commands)
            self.assertNotIn("ARTICLE 58", server.commands)
            results.append(written(work))
        self.assertEqual(results[0], results[1])

    def test_a_server_that_closes_after_a_burst(self):
        # (Without the crosspost: a run that breaks after storing one copy
        # and the next run store both, with or without commands ahead.)
        _, plain = self.sequential(crosspost=False)
        final = written(plain)
        for close_after in (8, 12, 16, 20):
            with self.subTest(close_after=close_after):
                server = NewsServer(world(False), refused=[("ahead.one", 4)],
                                    close_after=close_after)
                self.addCleanup(server.stop)
                work = make_work(server, 100)
                self.addCleanup(work.cleanup)
                broken = run_plain(work, args=())
                self.assertEqual(harness.EXIT_LINK_ERROR, broken.status, broken.text)
                again = run_plain(work, args=())
                self.assertEqual(0, again.status, again.text)
                ids = []
                for name, data in written(work).items():
                    if name.startswith("spool/n") and name.endswith(".msg"):
                        ids += re.findall(rb"Message-ID: (<[^>]+>)", data)
                expected = []
                for name, data in final.items():
                    if name.startswith("spool/n") and name.endswith(".msg"):
                        expected += re.findall(rb"Message-ID: (<[^>]+>)", data)
                # Each article once, none lost.
                self.assertEqual(sorted(expected), sorted(ids))
                self.assertEqual(final["tavrin.rc"], written(work)["tavrin.rc"])

    def test_ten_thousand_groups(self):
        # Every hundredth group has an article the walk has not read.
        groups = {"many.%05d" % i: {1: make_article("many.%05d" % i, 1),
                                     2: make_article("many.%05d" % i, 2)}
                  for i in range(10000)}
        server = NewsServer(groups)
        self.addCleanup(server.stop)
        lines = ["many.%05d %d" % (i, 1 if i % 100 == 0 else 2) for i in range(10000)]
        work = WorkDir(server=server.address, wattcp="sockdelay=30\r\n",
                       rc_extra=["$xover: 1"] + lines)
        self.addCleanup(work.cleanup)
        work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
        result = run_plain(work, args=(), timeout=120)
        self.assertEqual(0, result.status, result.text[-2000:])
        rc = work.read("tavrin.rc").decode()
        self.assertEqual(10000, rc.count(" 2\r\n"))
        self.assertEqual(100, rc.count("  2\r\n"))  # the groups that had news
        self.assertEqual(100, len([n for n in work.listing() if n.endswith(".msg")]))
        # Bounded: never more than the groups ahead's commands on the wire.
        most = max(len(waiting) for _, waiting in server.waiting)
        self.assertGreater(most, 100)
        self.assertLess(most, 1000)

    def test_esc_with_later_groups_in_flight(self):
        groups = {g: {n: make_article(g, n) for n in range(1, 31)}
                  for g in ("keys.one", "keys.two", "keys.three")}
        for key, keep in ((b"s", "keys.two  30"), (b"q", "keys.two\r\n")):
            with self.subTest(key=key):
                server = NewsServer(groups, delay=0.05)
                self.addCleanup(server.stop)
                work = WorkDir(server=server.address, wattcp="sockdelay=10\r\n",
                               rc_extra=["$xover: 1", "$cmd_stack: 1", "$new_max: 100",
                                         "$group_stack: 10", "keys.one", "keys.two",
                                         "keys.three"])
                self.addCleanup(work.cleanup)
                work.write("tavrin.gr", "!new_groups:261201 000000\r\n")
                with PtyRun(work, args=()) as run:
                    run.expect(rb"<keys\.one\.3@", timeout=20)
                    run.send(b"\x1b")
                    run.expect(rb"or ENTER\.\.\.")
                    run.send(key)
                    status = run.wait(60)
                self.assertEqual(0, status)
                rc = work.read("tavrin.rc").decode()
                self.assertIn(keep, rc)
                pointer = int(re.search(r"keys\.one  (\d+)\r\n", rc).group(1))
                self.assertLess(pointer, 30)
                # The commands of the later groups went out before the key.
                self.assertIn("GROUP keys.three", server.commands)
                # The next run goes on where this one stopped: nothing twice.
                server.delay = 0
                self.assertEqual(0, run_plain(work, args=()).status)
                ids = []
                for name in work.listing():
                    if name.startswith("spool/n") and name.endswith(".msg"):
                        ids += re.findall(rb"Message-ID: (<[^>]+>)", work.read(name))
                self.assertEqual(len(ids), len(set(ids)))
                self.assertEqual(90, len(ids))


if __name__ == "__main__":
    harness.main()
