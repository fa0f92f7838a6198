"""pomlisk's options ms, mr, sr and xc, run as the real binary in a
temporary working directory: what they write and remove, their messages and
exit statuses, round trips through the splitting options, and what is left
when the file system fails."""

import os
import resource
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Result, WorkDir, child_env  # noqa: E402


def pomlisk(work, args, preexec=None, timeout=60.0):
    proc = subprocess.run([harness.POMLISK] + list(args), cwd=work.path,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=child_env(), timeout=timeout,
                          preexec_fn=preexec)
    return Result(proc.returncode, proc.stdout, proc.stderr, 0.0)


def file_size_limit(limit):
    """A preexec function: writing past limit bytes fails with EFBIG, which
    stands in for a full disk (SIGXFSZ ignored, as it would kill)."""
    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return limited


def mail(n, size):
    """A mail file as the fetcher leaves one: a "From" line first, then
    bytes of every value."""
    head = b"From user%d@example.org Wed Dec 23 10:20:30 2026\nSubject: mail %d\n\n" % (n, n)
    return head + bytes((n * 31 + i) % 256 for i in range(max(0, size - len(head))))


def posting(n, size=200):
    """An outgoing article: its first header line is From:."""
    head = (b"From: Poster <poster@example.org>\nNewsgroups: misc.test\n"
            b"Subject: posting %d\nMessage-ID: <post%d@example.org>\n\n" % (n, n))
    return head + b"".join(b"line %d of posting %d\n" % (i, n) for i in range(size // 20))


def packet(*messages):
    return b"".join(len(m).to_bytes(4, "big") + m for m in messages)


def contents(work, directory):
    path = work.file(directory)
    return {name: work.read(os.path.join(directory, name)) for name in sorted(os.listdir(path))}


class PomliskSoupTest(unittest.TestCase):

    def setUp(self):
        if harness.POMLISK is None:
            self.skipTest("no --pomlisk given")

    def workdir(self):
        work = WorkDir(wattcp=None)
        self.addCleanup(work.cleanup)
        os.mkdir(work.file("vemnu"))
        return work

    def test_ms_then_bn_gives_back_the_mail_files(self):
        work = self.workdir()
        mails = {"m0001.msg": mail(1, 120), "m0002.msg": mail(2, 300000), "M0003.MSG": mail(3, 5)}
        for name, data in mails.items():
            work.write("spool/" + name, data)
        work.write("spool/m0004.msg", b"from lower case\n")
        work.write("spool/active", b"news0001\tmisc.test\tun\n")
        work.write("spool/news0001.msg", b"#! rnews 3\nabc")
        result = pomlisk(work, ["/ms"])
        self.assertEqual((0, b""), (result.status, result.stdout), result)
        self.assertEqual({"areas": b"inmail\tEmail\tbn\nnews0001\tmisc.test\tun\n",
                          "m0004.msg": b"from lower case\n",
                          "news0001.msg": b"#! rnews 3\nabc",
                          "inmail.msg": work.read("spool/inmail.msg")},
                         contents(work, "spool"))
        # The search order is the directory's: compare the messages as a set.
        result = pomlisk(work, ["spool/inmail.msg", "/bn"])
        self.assertEqual((0, b""), (result.status, result.stdout), result)
        split = contents(work, "vemnu")
        self.assertEqual(["n0000.mes", "n0001.mes", "n0002.mes"], sorted(split))
        self.assertEqual(sorted(mails.values()), sorted(split.values()))
        self.assertFalse(work.exists("spool/inmail.msg"))

    def test_ms_leaves_a_waiting_packet_alone(self):
        work = self.workdir()
        work.write("spool/areas", b"news0001\tmisc.test\tun\n")
        work.write("spool/m0001.msg", mail(1, 100))
        work.write("spool/active", b"news0002\tmisc.test\tun\n")
        before = work.listing()
        result = pomlisk(work, ["/MS"])
        self.assertEqual((1, b"AREAS exists already!\n"), (result.status, result.stdout))
        self.assertEqual(before, work.listing())

    def test_mr_then_ar_gives_back_the_postings(self):
        work = self.workdir()
        work.write("infile.rn", b"#! rnews 5\nfirst")
        for n in (1, 2):
            work.write("spool/$000%d.msg" % n, posting(n))
        result = pomlisk(work, ["/mr"])
        self.assertEqual((0, b""), (result.status, result.stdout), result)
        self.assertEqual({}, contents(work, "spool"))
        data = work.read("infile.rn")
        self.assertTrue(data.startswith(b"#! rnews 5\nfirst#! rnews %d\nFrom: "
                                        % len(posting(1))), data[:40])
        result = pomlisk(work, ["infile.rn", "/ar"])
        self.assertEqual(0, result.status, result)
        self.assertEqual(sorted([b"first", posting(1), posting(2)]),
                         sorted(contents(work, "vemnu").values()))

    def test_full_disk_leaves_the_rnews_file_and_the_postings(self):
        work = self.workdir()
        old = b"#! rnews 5\nfirst"
        work.write("infile.rn", old)
        work.write("spool/$0001.msg", posting(1, 40000))
        work.write("spool/$0002.msg", posting(2, 40000))
        result = pomlisk(work, ["/mr"], preexec=file_size_limit(64 * 1024))
        self.assertEqual(1, result.status, result)
        self.assertEqual(b"pomlisk: infile.rn: File too large\n", result.stdout)
        self.assertEqual(old, work.read("infile.rn"))
        self.assertEqual({"$0001.msg": posting(1, 40000), "$0002.msg": posting(2, 40000)},
                         contents(work, "spool"))

    def test_sr_splits_a_reply_packet(self):
        work = self.workdir()
        news = b"Newsgroups: misc.test\nSubject: Re: x\n\nfollow-up"
        reply = b"To: bob@example.org\nSubject: Re: y\n\nanswer"
        os.mkdir(work.file("reply"))
        work.write("reply/REPLIES",
                   b"R0000000\tnews\tBn\nR0000001\tmail\tbn\r\nR0000002\tnews\tun\n"
                   b"R0000003\tmail\tmn\nR0000004\tmail\tbn\n")
        work.write("reply/R0000000.MSG", packet(news, news))
        work.write("reply/R0000001.MSG", packet(reply))
        work.write("reply/R0000002.MSG", b"#! rnews %d\n" % len(news) + news)
        work.write("reply/R0000003.MSG", b"From x\n\nmbox")
        work.write("vemnu/n0000.mes", b"received before")
        result = pomlisk(work, ["reply", "/sr"])
        self.assertEqual(0, result.status, result)
        self.assertEqual(b'reply/R0000003.msg left as it is: encoding "mn" not converted\n'
                         b"reply/R0000004.msg not found!\n", result.stdout)
        # REPLIES keeps the line of the file not handled.
        self.assertEqual({"REPLIES": b"R0000003\tmail\tmn\n",
                          "R0000003.MSG": b"From x\n\nmbox"}, contents(work, "reply"))
        self.assertEqual({"n0000.mes": b"received before", "n0001.mes": news,
                          "n0002.mes": news, "m0000.mes": reply, "n0003.mes": news},
                         contents(work, "vemnu"))
        os.remove(work.file("reply/REPLIES"))
        result = pomlisk(work, ["reply", "/sr"])
        self.assertEqual((0, b"REPLIES missing!\n"), (result.status, result.stdout))
        result = pomlisk(work, ["nowhere", "/sr"])
        self.assertEqual((1, b"pomlisk: nowhere: no such directory or reply archive\n"),
                         (result.status, result.stdout))

    def test_sr_stops_at_a_corrupt_line(self):
        work = self.workdir()
        replies = b"R0000000\tnews\tB\n../vemnu/n0000\tnews\tB\nR0000001\tnews\tB\n"
        work.write("REPLIES", replies)
        work.write("R0000000.MSG", packet(b"one"))
        work.write("R0000001.MSG", packet(b"two"))
        work.write("vemnu/n0000.mes", b"not to be touched")
        result = pomlisk(work, ["/sr"])
        self.assertEqual((1, b"REPLIES is corrupt!\n"), (result.status, result.stdout))
        self.assertEqual(replies, work.read("REPLIES"))
        self.assertEqual(packet(b"two"), work.read("R0000001.MSG"))
        self.assertFalse(work.exists("R0000000.MSG"))
        self.assertEqual({"n0000.mes": b"not to be touched", "n0001.mes": b"one"},
                         contents(work, "vemnu"))

    def test_xc_rewrites_in_place(self):
        work = self.workdir()
        source = (b"Subject: one\nLEN: 3\n\nabc"
                  b"TYP: bin\nLEN: 2\n\n\x00\xff"
                  b"X-Charset: koi8-r\r\nLEN: 1\n\nz")
        expected = (b"Subject: one\r\nLEN: 3\r\nX-CHARSET: ISO-8859-1\r\n\r\nabc"
                    b"TYP: bin\r\nLEN: 2\r\n\r\n\x00\xff"
                    b"X-Charset: koi8-r\r\nLEN: 1\r\n\r\nz")
        work.write("vemnu/m0001.mes", source)
        os.chmod(work.file("vemnu/m0001.mes"), 0o600)
        result = pomlisk(work, ["vemnu/M0001.MES", "/xc"])
        self.assertEqual((0, b""), (result.status, result.stdout), result)
        self.assertEqual({"m0001.mes": expected}, contents(work, "vemnu"))
        self.assertEqual(0o600, stat.S_IMODE(os.stat(work.file("vemnu/m0001.mes")).st_mode))
        self.assertFalse(work.exists("pomlisk.$$$"))
        result = pomlisk(work, ["vemnu/m0001.mes", "/xc"])
        self.assertEqual(expected, work.read("vemnu/m0001.mes"))

    def test_xc_failures_leave_the_source(self):
        work = self.workdir()
        result = pomlisk(work, ["vemnu/m0009.mes", "/xc"])
        self.assertEqual((1, b"pomlisk: vemnu/m0009.mes: No such file or directory\n"),
                         (result.status, result.stdout))
        self.assertEqual({}, contents(work, "vemnu"))

        big = b"LEN: 100000\n\n" + bytes(i % 256 for i in range(100000))
        work.write("vemnu/m0001.mes", big)
        result = pomlisk(work, ["vemnu/m0001.mes", "/xc"], preexec=file_size_limit(64 * 1024))
        self.assertEqual((1, b"pomlisk: vemnu/pomlisk.$$$: File too large\n"),
                         (result.status, result.stdout))
        self.assertEqual({"m0001.mes": big}, contents(work, "vemnu"))


if __name__ == "__main__":
    harness.main()
