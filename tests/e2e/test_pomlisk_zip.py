"""pomlisk with zip archives, run as the real binary in a temporary
working directory: news.zip /ms packs the SOUP packet, news.rep /sr and /qr
read a reply archive in one step, and a damaged or hostile archive changes
nothing."""

import io
import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import WorkDir  # noqa: E402
from test_pomlisk_soup import contents, mail, packet, pomlisk  # noqa: E402

FOLLOW_UP = (b"Date: Thu, 24 Dec 2026 10:00:00 GMT\nFrom: Test Reader <reader@example.net>\n"
             b"Subject: Re: Where is the FAQ?\nNewsgroups: misc.test\nReferences: <a1@x>\n"
             b"User-Agent: MultiMail/0.52 (SOUP; Linux)\n\nYes, there.")
MAIL_REPLY = (b"Date: Thu, 24 Dec 2026 10:00:00 GMT\nFrom: Test Reader <reader@example.net>\n"
              b"To: carol@example.org\nSubject: Re: A question\n\nMy answer.")
REPLIES = b"R0000000\tnews\tBn\nR0000001\tmail\tbn\n"


def reply_archive(members):
    """A zip archive made the way a SOUP reader makes its reply packet."""
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in members:
            z.writestr(zipfile.ZipInfo(name), body, zipfile.ZIP_DEFLATED)
    return data.getvalue()


GOOD = [("REPLIES", REPLIES), ("R0000000.MSG", packet(FOLLOW_UP)),
        ("R0000001.MSG", packet(MAIL_REPLY))]


def damaged():
    """The good archive with a byte of its first member's data changed."""
    data = bytearray(reply_archive(GOOD))
    data[40] ^= 0xFF
    return bytes(data)


class PomliskZipTest(unittest.TestCase):

    def setUp(self):
        if harness.POMLISK is None:
            self.skipTest("no --pomlisk given")
        self.work = WorkDir(wattcp=None)
        self.addCleanup(self.work.cleanup)

    def members(self, name):
        with zipfile.ZipFile(self.work.file(name)) as z:
            self.assertIsNone(z.testzip())
            return {n: z.read(n) for n in z.namelist()}

    def test_ms_packs_the_soup_packet_into_a_new_archive(self):
        work = self.work
        work.write("spool/m0001.msg", mail(1, 300))
        work.write("spool/n0001.msg", b"#! rnews 3\nabc")
        work.write("spool/n0003.msg", b"#! rnews 2\nde")
        work.write("spool/active", b"n0001\tmisc.test\tun\nn0002\tgone.group\tun\n"
                                   b"n0003\tcomp.test\tun\nn0001\tmisc.test\tun\n")
        result = pomlisk(work, ["news.zip", "/ms"])
        self.assertEqual((0, b"pomlisk: spool/active: spool/n0002.msg is missing: n0002 left out\n"
                          b"pomlisk: spool/active: n0001 is listed more than once: listed once\n"),
                         (result.status, result.stdout), result)
        areas = b"inmail\tEmail\tbn\nn0001\tmisc.test\tun\nn0003\tcomp.test\tun\n"
        self.assertEqual({"areas": areas, "inmail.msg": packet(mail(1, 300)),
                          "n0001.msg": b"#! rnews 3\nabc", "n0003.msg": b"#! rnews 2\nde"},
                         self.members("news.zip"))
        self.assertEqual({}, contents(work, "spool"))

        # An archive of that name is never written over; nothing moves.
        work.write("spool/m0002.msg", mail(2, 100))
        before = work.listing()
        old = work.read("news.zip")
        result = pomlisk(work, ["news.zip", "/ms"])
        self.assertEqual((1, b"pomlisk: news.zip exists already: it is not written over, "
                          b"and nothing was changed\n"), (result.status, result.stdout))
        self.assertEqual(before, work.listing())
        self.assertEqual(old, work.read("news.zip"))

    def test_ms_takes_a_packet_left_waiting_in_spool(self):
        work = self.work
        work.write("spool/areas", b"n0001\tmisc.test\tun\n")
        work.write("spool/n0001.msg", b"#! rnews 3\nabc")
        work.write("spool/m0001.msg", mail(1, 100))  # for the next packet
        result = pomlisk(work, ["news.zip", "/ms"])
        self.assertEqual((0, b"pomlisk: the SOUP packet waiting in spool/ goes into news.zip\n"),
                         (result.status, result.stdout))
        self.assertEqual({"areas": b"n0001\tmisc.test\tun\n", "n0001.msg": b"#! rnews 3\nabc"},
                         self.members("news.zip"))
        self.assertEqual({"m0001.msg": mail(1, 100)}, contents(work, "spool"))

        # A waiting AREAS whose files are all gone makes no archive.
        os.remove(work.file("spool/m0001.msg"))
        work.write("spool/areas", b"n0009\tmisc.test\tun\n")
        result = pomlisk(work, ["other.zip", "/ms"])
        self.assertEqual((0, b"pomlisk: the SOUP packet waiting in spool/ goes into other.zip\n"
                          b"pomlisk: spool/areas: spool/n0009.msg is missing: n0009 left out\n"
                          b"pomlisk: nothing for a SOUP packet in spool/: other.zip is not made\n"),
                         (result.status, result.stdout))
        self.assertEqual({}, contents(work, "spool"))
        self.assertFalse(work.exists("other.zip"))

    def test_qr_and_sr_read_the_reply_archive_in_one_step(self):
        work = self.work
        work.write("news.rep", reply_archive(GOOD))
        work.write("spool/n0001.out", b"queued before")
        result = pomlisk(work, ["news.rep", "/qr"])
        self.assertEqual((0, b""), (result.status, result.stdout), result)
        self.assertFalse(work.exists("news.rep"))
        self.assertEqual({"n0001.out": b"queued before", "n0002.out": FOLLOW_UP + b"\n",
                          "m0001.out": MAIL_REPLY + b"\n"}, contents(work, "spool"))

        work.write("news.rep", reply_archive(GOOD))
        result = pomlisk(work, ["news.rep", "/sr"])
        self.assertEqual((0, b"pomlisk: vemnu/ created\n"), (result.status, result.stdout))
        self.assertFalse(work.exists("news.rep"))
        self.assertEqual({"n0000.mes": FOLLOW_UP, "m0000.mes": MAIL_REPLY},
                         contents(work, "vemnu"))

    def test_bad_archives_change_nothing(self):
        cut = packet(FOLLOW_UP)[:-5]
        cases = [
            ("not a zip", b"PK but no zip at all" * 10,
             b"pomlisk: news.rep: not a zip archive; it stays as it is\n"),
            ("a path out of the directory",
             reply_archive(GOOD + [("../x", b"outside")]),
             b'pomlisk: news.rep: the member "../x" has a directory part; no reply packet, '
             b"nothing was changed\n"),
            ("an absolute path", reply_archive([("/tmp/pomlisk-x", b"outside")] + GOOD),
             b'pomlisk: news.rep: the member "/tmp/pomlisk-x" has a directory part; no reply '
             b"packet, nothing was changed\n"),
            ("a member far larger than the archive",
             reply_archive(GOOD + [("R0000002.MSG", bytes(65 << 20))]),
             b"pomlisk: news.rep: unpacks to more than 64 MiB; no reply packet, nothing was "
             b"changed\n"),
            ("REPLIES names a file not in it",
             reply_archive(GOOD[:2] + [("X", b"")]),
             b"news.rep: R0000001.msg not found!\n"
             b"pomlisk: news.rep: not every reply in it can be handled; nothing was written, "
             b"the archive stays\n"),
            ("a reply whose length runs past its end",
             reply_archive([GOOD[0], GOOD[1], ("R0000001.MSG", cut)]),
             b"pomlisk: news.rep: R0000001.msg: the message at byte 1 is 5 bytes short; the "
             b"file stays\n"
             b"pomlisk: news.rep: not every reply in it can be handled; nothing was written, "
             b"the archive stays\n"),
            ("no REPLIES", reply_archive(GOOD[1:]),
             b"pomlisk: news.rep: no REPLIES file in it; it stays as it is\n"),
        ]
        for what, archive, message in cases:
            for option in ("/qr", "/sr"):
                with self.subTest(what, option=option):
                    work = WorkDir(wattcp=None)
                    self.addCleanup(work.cleanup)
                    os.mkdir(work.file("vemnu"))
                    work.write("news.rep", archive)
                    before = work.listing()
                    result = pomlisk(work, ["news.rep", option])
                    self.assertEqual((1, message), (result.status, result.stdout))
                    self.assertEqual(before, work.listing())
                    self.assertEqual(archive, work.read("news.rep"))
        self.assertFalse(os.path.exists("/tmp/pomlisk-x"))

    def test_damaged_archive_changes_nothing(self):
        work = self.work
        archive = damaged()
        work.write("news.rep", archive)
        before = work.listing()
        result = pomlisk(work, ["news.rep", "/qr"])
        self.assertEqual(1, result.status, result)
        self.assertRegex(result.stdout, rb"\Apomlisk: news\.rep: .*(stays|damaged)")
        self.assertEqual(before, work.listing())
        self.assertEqual(archive, work.read("news.rep"))

    def test_qr_killed_at_any_moment_queues_every_reply_once(self):
        # A reply archive of many replies, /qr killed at random moments one
        # to three times, then let run: every reply is queued exactly once,
        # whichever run it was that queued it.
        replies = 120
        follow_up = lambda n: FOLLOW_UP.replace(b"Yes, there.", b"Reply %d." % n)
        members = [("REPLIES", b"".join(b"R%07d\tnews\tBn\n" % n for n in range(replies)))]
        members += [("R%07d.MSG" % n, packet(follow_up(n))) for n in range(replies)]
        archive = reply_archive(members)
        # The kills fall within the time a whole run takes on this machine
        # now, so that they land in the middle of the work however loaded
        # the machine is.
        timing = WorkDir(wattcp=None)
        self.addCleanup(timing.cleanup)
        timing.write("news.rep", archive)
        started = time.monotonic()
        self.assertEqual(0, pomlisk(timing, ["news.rep", "/qr"]).status)
        whole_run = time.monotonic() - started
        rng = random.Random(14)
        cut_short = 0  # rounds whose last run found part of the work done
        # Twelve rounds at least; more while too few kills landed in the
        # middle of the work (a machine whose load changed since the timing
        # run makes the kills fall early or late).
        for attempt in range(40):
            if attempt >= 12 and cut_short >= 3:
                break
            with self.subTest(attempt=attempt):
                work = WorkDir(wattcp=None)
                self.addCleanup(work.cleanup)
                work.write("news.rep", archive)
                for _ in range(rng.randint(1, 3)):
                    proc = subprocess.Popen([harness.POMLISK, "news.rep", "/qr"], cwd=work.path,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
                    time.sleep(rng.uniform(0.0, whole_run))
                    proc.send_signal(signal.SIGKILL)
                    proc.wait(10)
                left = os.listdir(work.file("spool")) if os.path.isdir(work.file("spool")) else []
                queued = [n for n in left if n.endswith(".out")]
                cut_short += (0 < len(queued) < replies or os.path.exists(work.file("pomlisk.job"))
                              or any(n.endswith(".new") for n in left))
                if os.path.exists(work.file("news.rep")) or os.path.exists(work.file("pomlisk.job")):
                    result = pomlisk(work, ["news.rep", "/qr"])
                    if os.path.exists(work.file("news.rep")):
                        self.assertEqual(0, result.status, result)
                self.assertFalse(os.path.exists(work.file("news.rep")))
                spool = contents(work, "spool")
                self.assertEqual(["n%04d.out" % n for n in range(1, replies + 1)], sorted(spool))
                bodies = sorted(re.search(rb"Reply (\d+)\.", text).group(1) for text in spool.values())
                self.assertEqual(sorted(b"%d" % n for n in range(replies)), bodies)
        # Some kills fell in the middle of the work, not only before or after it.
        self.assertGreaterEqual(cut_short, 3)


if __name__ == "__main__":
    harness.main()
