"""tavrin against leafnode and sn, each fed from a private INN and serving
on loopback (tests/e2e/other_servers.py): a fetch of a few groups with a
crosspost and an empty group, through the overview and in lookup mode, and
a second run that gets only what is new; the walk with commands sent ahead
against the one-group-at-a-time walk; articles by Message-ID; posts that
reach the server and, through it, INN; NEWGROUPS, also east of UTC; a login
and TLS set up for a server that has neither; pointers at the top of the
number range. Every connection is recorded, so that the commands tavrin
sent can be checked line by line.

The two servers number and answer differently from INN: leafnode's first
real article is 2 and an empty group holds a placeholder article 1; sn
numbers from 10, answers GROUP of an empty group with 211 0 0 0 and lists
NEWGROUPS lines as group low high. Neither knows AUTHINFO (500)."""

import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import other_servers  # noqa: E402
from harness import WorkDir, crlf  # noqa: E402

DOMAIN = "inntest.invalid"


def article(key, groups, body="Body of %s.\n"):
    return ("Path: feed!not-for-mail\n"
            "From: Feeder <feed@%s>\n"
            "Newsgroups: %s\n"
            "Subject: Article %s\n"
            "Date: Thu, 24 Dec 2026 08:00:00 +0000\n"
            "Message-ID: <%s@%s>\n"
            "\n" % (DOMAIN, groups, key, key, DOMAIN) + (body % key) +
            ".A line with a dot.\n").encode()


def mid(key):
    return ("<%s@%s>" % (key, DOMAIN)).encode()


def batch_articles(data):
    out = []
    pos = 0
    while pos < len(data):
        m = re.match(rb"#! rnews (\d+) *\n", data[pos:pos + 32])
        assert m, data[pos:pos + 40]
        n = int(m.group(1))
        out.append(data[pos + 32:pos + 32 + n])
        pos += 32 + n
    return out


def message_id(art):
    return re.search(rb"(?mi)^Message-ID: (<[^>\r\n]+>)", art).group(1)


def pointers(rc):
    """Group name -> the rest of its line, from a subscription file."""
    out = {}
    for line in rc.decode("latin-1").split("\r\n"):
        if line and not line.startswith("$"):
            name, _, rest = line.partition(" ")
            out[name] = rest.strip()
    return out


def written(work):
    """Every file a run left, the log without its times and the
    subscription file without its $group_stack: line."""
    out = {}
    for name, size in sorted(work.listing().items()):
        if size == "dir":
            continue
        data = work.read(name)
        if name == "tavrin.rc":
            data = b"".join(line for line in data.splitlines(True)
                            if not line.startswith(b"$group_stack:"))
        if name == "tavrin.log":
            data = b"\n".join(line for line in data.split(b"\n") if not re.search(
                rb"\d\d:\d\d:\d\d|seconds|Online|elapsed", line, re.I))
        if name.endswith(".msg"):
            # leafnode dates its placeholder articles when they are read.
            data = re.sub(rb"Date: [^\n]*(\nMessage-ID: <leafnode:placeholder:)", rb"Date: -\1",
                          data)
        if name == "spool/m0000.msg":
            data = re.sub(rb"(?m)^(Date|Message-ID): .*$", b"", data)
        out[name] = data
    return out


def known_fault(reason):
    """Marks a test of a behaviour that tavrin does not have yet: its failure
    is expected. Once it passes, the run says so and the mark should go."""
    def mark(test):
        test = unittest.expectedFailure(test)
        test.known_fault = reason
        return test
    return mark


class OtherServer:
    """The cases both servers share; a subclass names the server and what it
    numbers and answers differently: the pointers after the fetch's first
    and second run, each quiet group's last article, whether a Message-ID
    under .invalid may be posted."""

    server_class = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-%s-" % cls.server_class.name)
        os.chmod(cls.tmp, 0o755)
        cls.upstream = None
        cls.server = None
        try:
            cls.upstream = other_servers.Upstream(cls.tmp)
            groups = ("srv.a", "srv.b", "srv.c", "srv.empty", "srv.void", "srv.post")
            cls.upstream.newgroup(*groups)
            # srv.a and srv.empty change in one test, srv.post in another; the
            # rest stays. (sn's feed takes a group of exactly one article
            # upstream for an empty one: no group here ever has one.)
            cls.upstream.inject(
                article("a1", "srv.a"), article("a2", "srv.a"), article("a3", "srv.a"),
                article("b1", "srv.b"), article("b2", "srv.b"),
                article("cross", "srv.a,srv.b"),
                article("c1", "srv.c"), article("c2", "srv.c"),
                article("p1", "srv.post"), article("p2", "srv.post"))
            cls.server = cls.server_class(cls.tmp, cls.upstream, record=True)
            cls.server.add_groups(*groups)
            cls.server.feed()
            cls.port = cls.server.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()
        if cls.upstream is not None:
            cls.upstream.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ------------------------------------------------------------ helpers

    def workdir(self, lines, newgroups_since=None):
        """A working directory whose subscription file holds LINES after the
        $server: line; the new-groups date is NEWGROUPS_SINCE (default now)."""
        work = WorkDir(server="127.0.0.1:%d" % self.port, wattcp="sockdelay=20\r\n",
                       rc_extra=list(lines))
        self.addCleanup(work.cleanup)
        since = newgroups_since or datetime.datetime.now(datetime.timezone.utc)
        work.write("tavrin.gr", "!new_groups:%s\r\n" % since.strftime("%y%m%d %H%M%S"))
        return work

    def tavrin(self, work, *args, status=harness.EXIT_OK, tz=None):
        self.server.clear_transcripts()
        if tz is None:
            result = harness.run_plain(work, args, timeout=60)
        else:
            env = dict(harness.child_env(), TZ=tz)
            start = time.monotonic()
            r = subprocess.run([harness.TAVRIN, *args], cwd=work.path, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            result = harness.Result(r.returncode, r.stdout, r.stderr, time.monotonic() - start)
        self.assertEqual(status, result.status, result)
        return result

    def sent(self):
        return self.server.sent()

    def stored(self, work, names=None):
        """The articles of the batches in spool/ (only NAMES when given)."""
        out = []
        for name in sorted(os.listdir(work.file("spool"))):
            if re.match(r"n\d{4}\.msg$", name) and (names is None or name in names):
                out += batch_articles(work.read("spool/" + name))
        return out

    def batches(self, work):
        return {n for n in os.listdir(work.file("spool")) if re.match(r"n\d{4}\.msg$", n)}

    def assert_as_served(self, arts):
        for art in arts:
            served = self.server.article(message_id(art))
            self.assertIsNotNone(served, message_id(art))
            if b":placeholder:" in message_id(art):
                # Its Date changes with every request.
                art, served = (re.sub(rb"(?m)^Date: .*\n", b"", a) for a in (art, served))
            if re.search(rb"(?m)^Newsgroups: .*,", art):
                # sn gives a crosspost the Xref of the group it was read in.
                art, served = (re.sub(rb"(?m)^Xref: .*\n", b"", a) for a in (art, served))
            self.assertEqual(served, art)

    def assert_sane_xover(self):
        """Every XOVER range is a pair of numbers or an open end, none at
        or above 2^31 - 1 (sn never ends its reply to such a range)."""
        for line in self.sent():
            if line.upper().startswith("XOVER"):
                m = re.fullmatch(r"XOVER (\d+)-(\d*)", line, re.I)
                self.assertTrue(m, line)
                for n in m.groups():
                    self.assertLess(int(n or 0), 2 ** 31 - 1, line)

    # ------------------------------------------------------------ tests

    def test_fetch_then_only_what_is_new(self):
        # The same walk through the overview and in lookup mode (STAT, then
        # ARTICLE and NEXT), which has no duplicate check: there the
        # crosspost comes with each of its groups.
        groups = ["srv.a", "srv.empty", "srv.b 0"]
        modes = {"xover": ["$xover: 1", "$cmd_stack: 4"] + groups,
                 "lookup": ["$xover: 0", "$cmd_stack: 4"] + groups}
        works = {mode: self.workdir(lines) for mode, lines in modes.items()}
        for mode, work in works.items():
            with self.subTest(mode=mode, run=1):
                out = self.tavrin(work).text
                self.assert_sane_xover()
                arts = self.stored(work)
                expected = [mid(k) for k in ("a1", "a2", "a3", "b1", "b2", "cross")]
                expected += self.placeholders("srv.empty")
                if mode == "lookup":
                    expected.append(mid("cross"))
                else:
                    self.assertIn("Crossposting nbr.:  1", out)
                self.assertCountEqual(expected, [message_id(a) for a in arts], out)
                self.assert_as_served(arts)
                self.assertEqual(self.first_pointers, pointers(work.read("tavrin.rc")))

        # Something new in one group and in the empty one; the server gets it
        # at its next feed.
        self.upstream.inject(article("a4", "srv.a"), article("e1", "srv.empty"),
                             article("e2", "srv.empty"))
        self.server.feed()
        for mode, work in works.items():
            with self.subTest(mode=mode, run=2):
                before = self.batches(work)
                out = self.tavrin(work).text
                self.assert_sane_xover()
                arts = self.stored(work, self.batches(work) - before)
                self.assertCountEqual([mid("a4"), mid("e1"), mid("e2")],
                                      [message_id(a) for a in arts], out)
                self.assert_as_served(arts)
                self.assertEqual(self.second_pointers, pointers(work.read("tavrin.rc")))
            with self.subTest(mode=mode, run=3):
                # Nothing new.
                rc = work.read("tavrin.rc")
                before = self.batches(work)
                self.tavrin(work)
                self.assertEqual(before, self.batches(work))
                self.assertEqual(rc, work.read("tavrin.rc"))

    def test_walk_ahead_writes_what_the_one_group_walk_writes(self):
        # Groups of every kind, read with commands sent ahead and one group at
        # a time, then again after something new came: every file is the same.
        groups = ["srv.w%d" % i for i in range(8)]
        self.upstream.newgroup(*groups)
        self.server.add_groups(*groups)
        arts = []
        for i, group in enumerate(groups):
            if i % 4:  # every fourth group stays empty
                arts += [article("%s.%d" % (group, k), group) for k in range(1, 2 + i % 4)]
            if i % 4 == 3:
                arts.append(article("%s.cross" % group, "%s,%s" % (groups[i - 1], group)))
        self.upstream.inject(*arts)
        self.server.feed()
        lines = ["$xover: 1", "$cmd_stack: 2"]
        for i, group in enumerate(groups):
            lines.append(group + ("", " 0", " 1")[i % 3])
            if i == 4:
                lines += ["srv.missing 5", "$cmd_stack: 1"]
        works = [self.workdir(lines), self.workdir(["$group_stack: 0"] + lines)]
        for round in (1, 2):
            if round == 2:
                self.upstream.inject(*[article("%s.new" % g, g) for g in groups[1::3]])
                self.server.feed()
            for work in works:
                self.tavrin(work)
                self.assert_sane_xover()
            ahead, one = (written(w) for w in works)
            with self.subTest(round=round):
                self.assertEqual(one, ahead)
                self.assertGreater(len([n for n in ahead if n.endswith(".msg")]), 4)

    def test_articles_ordered_by_message_id(self):
        work = self.workdir(["srv.c " + self.last["srv.c"]])
        work.write("tavrin.id", "b1@%s <no.such@%s> <c2@%s>\n" % (DOMAIN, DOMAIN, DOMAIN))
        out = self.tavrin(work).text
        arts = self.stored(work)
        self.assertEqual([mid("b1"), mid("c2")], [message_id(a) for a in arts], out)
        for art in arts:
            self.assertIn(b"\nNewsgroups: local.vex_ppp,", art)
        self.assertIn(b"\tlocal.vex_ppp\t", work.read("spool/active"))
        # Only the ID the server does not have is asked for again.
        left = work.read("tavrin.id")
        self.assertIn(b"no.such@", left)
        self.assertNotIn(b"b1@", left)
        self.assertNotIn(b"c2@", left)

    def test_a_server_without_capabilities(self):
        # Neither server knows CAPABILITIES (500): TLS asked for cannot be
        # had, and the run stops before the login; compression is not
        # offered, and the run goes on without it.
        login = ["$user: joe", "$pass: secret"]
        cases = [(["$starttls: 1"] + login, harness.EXIT_LINK_ERROR, "does not offer STARTTLS"),
                 (["$compress: 1"], harness.EXIT_OK, "COMPRESS DEFLATE is not offered")]
        for settings, status, message in cases:
            with self.subTest(settings=settings):
                work = self.workdir(settings + ["srv.c " + self.last["srv.c"]])
                result = self.tavrin(work, status=status)
                self.assertIn(message, result.text)
                sent = self.sent()
                self.assertIn("CAPABILITIES", sent)
                if status != harness.EXIT_OK:
                    self.assertFalse([line for line in sent if "AUTHINFO" in line.upper()])

    def test_pointers_at_the_top_of_the_number_range(self):
        # Pointers far above the server's last article (from another server,
        # say) fetch nothing and stay as they are; in particular sn is never
        # asked for an overview range at 2^31 - 1 or above.
        for pointer in ("2147483646", "2147483647"):
            with self.subTest(pointer=pointer):
                rc = ["$xover: 1", "srv.c " + pointer]
                work = self.workdir(rc)
                self.tavrin(work)
                self.assert_sane_xover()
                self.assertEqual(crlf(["$server: 127.0.0.1:%d" % self.port] + rc).encode(),
                                 work.read("tavrin.rc"))
                self.assertEqual(set(), self.batches(work))

    def test_posts_reach_the_server(self):
        # A queue of three, in name order; the last one's Message-ID is
        # under .invalid, which leafnode refuses (441): that file stays.
        name = self.server_class.name
        ids = ["<post%d.%s@newskit-test.org>" % (n, name) for n in (1, 2)]
        ids.append("<post3.%s@home.invalid>" % name)
        work = self.workdir(["$msg_id: 1"])
        for n, message_id in enumerate(ids, 1):
            work.write("spool/n%04d.out" % n, "From: Poster <poster@newskit-test.org>\n"
                       "Newsgroups: srv.post\nSubject: Post %d through %s\n"
                       "Message-ID: %s\n\nThe body.\n.A dot line.\n" % (n, name, message_id))
        accepted = ids if self.takes_invalid_ids else ids[:2]
        out = self.tavrin(work, "/POST", status=harness.EXIT_OK if self.takes_invalid_ids
                          else harness.EXIT_POST_REFUSED).text
        for n, message_id in enumerate(ids, 1):
            self.assertRegex(out, r"n%04d\.out +%s " % (n, 240 if message_id in accepted else 441))
            self.assertEqual(message_id not in accepted, work.exists("spool/n%04d.out" % n), out)
        sent = self.sent()
        self.assertEqual(["STAT " + i for i in ids], [c for c in sent if c.startswith("STAT")])
        self.assertEqual(3, sent.count("POST"))
        posted = [re.sub(r"^Subject: Post (\d) .*", r"\1", c) for c in sent if c.startswith("Subject")]
        self.assertEqual(["1", "2", "3"], posted)
        # The server hands them on at its next feed, and has them after the
        # one after (sn fetches before it sends).
        self.server.feed()
        self.server.feed()
        for message_id in accepted:
            self.assertTrue(self.upstream.nntp("STAT " + message_id)[1].startswith("223 "))
            served = self.server.article(message_id.encode())
            self.assertIsNotNone(served, message_id)
            self.assertIn(b"\n\nThe body.\n.A dot line.\n", served)

    def test_newgroups_finds_a_group_made_since(self):
        yesterday = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
        self.upstream.newgroup("srv.fresh")
        self.server.add_groups("srv.fresh")
        self.server.feed()
        work = self.workdir(["srv.c " + self.last["srv.c"]], newgroups_since=yesterday)
        out = self.tavrin(work).text
        queries = [line for line in self.sent() if line.lower().startswith("newgroups")]
        # A two-digit year: sn refuses four digits with an empty 231 list.
        self.assertEqual(1, len(queries), self.sent())
        self.assertRegex(queries[0], r"^newgroups \d{6} \d{6} GMT$")
        found = work.read("tavrin.grn").decode("latin-1").split("\r\n")
        self.assertIn("srv.fresh", [line.split(" ")[0] for line in found], out)
        self.assertIn("NEWGROUPS:", out)
        self.assertIn(b"srv.fresh", work.read("spool/m0000.msg"))
        stored = work.read("tavrin.gr").decode("latin-1").split("\r\n", 1)[0]
        self.assertNotEqual("!new_groups:" + yesterday.strftime("%y%m%d %H%M%S"), stored)

    def test_newgroups_east_of_utc(self):
        # The date a run stores (when it found groups) is the one the next
        # run asks with: east of UTC, a server that read it as its own (UTC)
        # time would skip a group made in between.
        yesterday = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
        work = self.workdir(["srv.c " + self.last["srv.c"]], newgroups_since=yesterday)
        self.assertIn("NEWGROUPS:", self.tavrin(work, tz="Asia/Tokyo").text)
        time.sleep(1.1)  # dates count whole seconds
        self.upstream.newgroup("srv.east")
        self.server.add_groups("srv.east")
        self.server.feed()
        out = self.tavrin(work, tz="Asia/Tokyo").text
        found = work.read("tavrin.grn").decode("latin-1").split("\r\n")
        self.assertIn("srv.east", [line.split(" ")[0] for line in found], out)

    def test_login_set_for_a_server_without_one(self):
        work = self.workdir(["$user: joe", "$pass: secret", "$xover: 1", "srv.b 0"])
        result = self.tavrin(work)
        # MODE READER first (sn answers it with its greeting again); the
        # password never goes out.
        sent = self.sent()
        self.assertEqual(["MODE READER", "AUTHINFO USER joe"], sent[:2])
        self.assertRegex(sent[2], "^newgroups ")
        self.assertFalse([line for line in sent if line.upper().startswith("AUTHINFO PASS")])
        self.assertIn("The server has no login", result.text)
        self.assertNotIn("secret", result.text)
        self.assertNotIn(b"secret", work.read("tavrin.log"))
        self.assertEqual(3, len(self.stored(work)), result)

    def test_later_groups_are_asked_before_earlier_replies_are_read(self):
        # The daily case: nothing new (leafnode answers an XOVER past the
        # end with 420, sn with an empty 224).
        rc = ["$xover: 1", "srv.b " + self.last["srv.b"], "srv.c " + self.last["srv.c"]]
        work = self.workdir(rc)
        result = self.tavrin(work)
        transcript = self.server.transcripts()[0]
        self.assertLess(transcript.index("C: GROUP srv.c"),
                        [i for i, line in enumerate(transcript)
                         if line.startswith("S: 211 ") and "srv.b" in line][0], transcript)
        self.assertEqual(crlf(["$server: 127.0.0.1:%d" % self.port] + rc).encode(),
                         work.read("tavrin.rc"))
        self.assertEqual(set(), self.batches(work))
        self.assertNotIn("Unexpected", result.text)


class LeafnodeTest(OtherServer, unittest.TestCase):
    server_class = other_servers.Leafnode
    # Real articles from 2; the crosspost came last into srv.a, first into srv.b.
    first_pointers = {"srv.a": "5", "srv.empty": "1", "srv.b": "4"}
    # The placeholder keeps 1, and 2 stays unused.
    second_pointers = {"srv.a": "6", "srv.empty": "4", "srv.b": "4"}
    takes_invalid_ids = False
    last = {"srv.b": "4", "srv.c": "3"}

    def placeholders(self, group):
        return [("<leafnode:placeholder:%s@%s>" % (group, other_servers.LEAFNODE_HOST)).encode()]


class SnTest(OtherServer, unittest.TestCase):
    server_class = other_servers.Sn
    first_pointers = {"srv.a": "13", "srv.empty": "", "srv.b": "12"}
    second_pointers = {"srv.a": "14", "srv.empty": "11", "srv.b": "12"}
    takes_invalid_ids = True
    last = {"srv.b": "12", "srv.c": "11"}

    def placeholders(self, group):
        return []

    def test_empty_group_is_not_asked_for_its_overview(self):
        work = self.workdir(["$xover: 1", "srv.void", "srv.c " + self.last["srv.c"]])
        self.tavrin(work)
        sent = self.sent()
        at = sent.index("GROUP srv.void")
        self.assertEqual("GROUP srv.c", sent[at + 1], sent)
        self.assertEqual({"srv.void": "", "srv.c": self.last["srv.c"]}, pointers(work.read("tavrin.rc")))


def main():
    harness.parse_args()
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    for test, trace in result.expectedFailures:
        why = [line for line in trace.splitlines() if line.startswith("AssertionError")]
        print("known fault in %s: %s" % (test.id(), (why or ["?"])[0][:400]), file=sys.stderr)
    for test in result.unexpectedSuccesses:
        reason = getattr(getattr(test, test._testMethodName), "known_fault", "")
        print("NOTE: %s passes now (%s): its known_fault mark can go" % (test.id(), reason),
              file=sys.stderr)
    sys.exit(0 if not (result.failures or result.errors) else 1)


if __name__ == "__main__":
    main()
