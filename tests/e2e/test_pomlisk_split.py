"""pomlisk's command line and the splitting options ar, bn and bm, run as
the real binary in a temporary working directory: the usage text, the exit
statuses, both forms of the command line, a shell-expanded source, and what
is left behind when the file system fails."""

import os
import resource
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import Result, WorkDir, child_env  # noqa: E402

USAGE = (
    b"Usage:   pomlisk <source> /option\n"
    b"option=  ar = rnews batches and mail files    ---> vemnu/n????.mes, m????.mes\n"
    b"         bn = news packets (4-byte lengths)   ---> vemnu/n????.mes\n"
    b"         bm = mail packets (4-byte lengths)   ---> vemnu/m????.mes\n"
    b"         ms = spool/m????.msg, spool/active   ---> SOUP packet in spool/, or\n"
    b"                                                   in the new zip file <source>\n"
    b"         sr = SOUP replies (<source>: a directory or a zip file)\n"
    b"                                              ---> vemnu/n????.mes, m????.mes\n"
    b"         qr = SOUP replies (<source>: a directory or a zip file)\n"
    b"                                              ---> spool/n????.out (to post),\n"
    b"                                                   spool/m????.out (to mail)\n"
    b"         mr = spool/$????.msg                 ---> rnews file infile.rn\n"
    b"         xc = the message file <source>       ---> charset headers, in place\n"
    b"         ns = out.going/, spool/active, tavrin.grn\n"
    b"                                              ---> spool/n????.out (to post), the\n"
    b"                                                   news spool news/ and data/\n"
    b"         ex = pomlisk.exp                     ---> old articles out of news/\n"
    b"         ar, bn, bm: <source> names files; ? and * are wildcards\n"
    b"Exit status: 0 done, 1 a failure (a message says which), 2 this text,\n"
    b"             3 another run holds the working directory\n"
)


def pomlisk(work, args, shell=False, preexec=None, timeout=60.0):
    """Runs pomlisk in the working directory; with shell=True, args is a
    command line for /bin/sh (so that the shell expands patterns)."""
    command = ("%s %s" % (harness.POMLISK, args)) if shell else [harness.POMLISK] + list(args)
    proc = subprocess.run(command, shell=shell, cwd=work.path, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(),
                          timeout=timeout, preexec_fn=preexec)
    return Result(proc.returncode, proc.stdout, proc.stderr, 0.0)


def batch(*articles):
    """An rnews batch the way the fetcher writes it: a padded count line."""
    return b"".join(b"#! rnews %-10d\n" % len(a) + a for a in articles)


def packet(*messages):
    return b"".join(len(m).to_bytes(4, "big") + m for m in messages)


def article(n, size):
    head = b"Path: x\nMessage-ID: <%d@example.org>\nSubject: test %d\n\n" % (n, n)
    body = bytes((n * 7 + i) % 251 for i in range(max(0, size - len(head))))
    return (head + body)[:size] if size >= len(head) else head[:size]


def contents(work, directory):
    """name -> bytes of every file in a directory of the working directory."""
    path = work.file(directory)
    return {name: work.read(os.path.join(directory, name)) for name in sorted(os.listdir(path))}


class PomliskSplitTest(unittest.TestCase):

    def setUp(self):
        if harness.POMLISK is None:
            self.skipTest("no --pomlisk given")

    def workdir(self, vemnu=True):
        work = WorkDir(wattcp=None)
        self.addCleanup(work.cleanup)
        if vemnu:
            os.mkdir(work.file("vemnu"))
        return work

    def test_usage_text_and_exit_statuses(self):
        # An option word that is there but unknown is named first.
        for args, named in (([], b""), (["spool/n0001.msg"], b"/n0001.msg"), (["x/"], b""),
                            (["x", "/zz"], b"/zz"), (["x", "/ar", "y"], b"/ar y"),
                            (["/ar"], b""), (["/un"], b"/un")):
            with self.subTest(args=args):
                work = self.workdir()
                work.write("spool/n0001.msg", batch(b"abc"))
                before = work.listing()
                result = pomlisk(work, args)
                self.assertEqual(2, result.status, result)
                self.assertEqual((b"pomlisk: unknown option " + named + b"\n" if named else b"")
                                 + USAGE, result.stdout)
                self.assertEqual(b"", result.stderr)
                self.assertEqual(before, work.listing())
        # Nothing to pack, with or without spool/: a line, status 0, nothing made.
        for spool in (False, True):
            with self.subTest(spool=spool):
                work = WorkDir(wattcp=None, spool=spool)
                self.addCleanup(work.cleanup)
                before = work.listing()
                for args, line in ((["/ms"], b""), (["news.zip", "/ms"], b": news.zip is not made")):
                    result = pomlisk(work, args)
                    self.assertEqual(
                        (0, b"pomlisk: nothing for a SOUP packet in spool/" + line + b"\n", b""),
                        (result.status, result.stdout, result.stderr))
                    self.assertEqual(before, work.listing())
        work = self.workdir()
        result = pomlisk(work, ["--help"])
        self.assertEqual((0, USAGE), (result.status, result.stdout), result)
        result = pomlisk(work, ["--version"])
        self.assertEqual(0, result.status, result)
        self.assertRegex(result.text, r"\Apomlisk \d+\.\d+\.\d+\n\Z")

    def test_inputfile_not_found(self):
        work = self.workdir()
        os.mkdir(work.file("spool/n0009.msg"))  # a directory is no input
        before = work.listing()
        for args in (["spool/n????.msg", "/ar"], ["nowhere/x.msg", "/bn"]):
            result = pomlisk(work, args)
            self.assertEqual((0, b"Inputfile not found!\n"), (result.status, result.stdout),
                             result)
        self.assertEqual(before, work.listing())

    def test_quoted_pattern_shell_expansion_and_dos_form_do_the_same(self):
        articles = [article(i, size) for i, size in enumerate((0, 1, 255, 2048, 2049, 70000))]
        batches = {"spool/n0001.msg": batch(*articles[:2]), "spool/n0002.msg": batch(*articles[2:5]),
                   "spool/n0010.msg": batch(articles[5])}
        runs = [
            ("'spool/n????.msg' /ar", True),
            ("spool/n*.msg /ar", True),            # expanded by the shell
            ("spool/n*.msg /AR", True),
            ("'spool\\n????.msg/ar'", True),       # one word, cut at its "/"
        ]
        results = []
        for command, shell in runs:
            with self.subTest(command=command):
                work = self.workdir()
                for name, data in batches.items():
                    work.write(name, data)
                work.write("spool/n0003.txt", b"not matched")
                result = pomlisk(work, command, shell=shell)
                self.assertEqual((0, b"", b""), (result.status, result.stdout, result.stderr),
                                 result)
                self.assertEqual({"n0003.txt": b"not matched"}, contents(work, "spool"))
                results.append(contents(work, "vemnu"))
        expected = {"n%04d.mes" % i: a for i, a in enumerate(articles)}
        for got in results:
            self.assertEqual(expected, got)

    def test_packets_and_names_already_taken(self):
        work = self.workdir()
        work.write("vemnu/n0000.mes", b"old")
        work.write("vemnu/n0001.mes", b"")
        big = article(1, 1 << 20)
        work.write("spool/news.pkt", packet(b"abc", big))
        damaged = packet(b"From a\n", b"From b\n") + b"\0\0"
        work.write("spool/mail.pkt", damaged)
        result = pomlisk(work, ["spool/news.pkt", "/bn"])
        self.assertEqual((0, b""), (result.status, result.stdout), result)
        # Cut off inside a length prefix: the messages before it are
        # written, the packet stays for a whole copy.
        result = pomlisk(work, ["spool/mail.pkt", "/bm"])
        self.assertEqual((1, b"pomlisk: spool/mail.pkt: ends inside a length prefix at byte 23: "
                          b"2 bytes missing; the file stays\n"), (result.status, result.stdout))
        self.assertEqual({"n0000.mes": b"old", "n0001.mes": b"abc", "n0002.mes": big,
                          "m0000.mes": b"From a\n", "m0001.mes": b"From b\n"},
                         contents(work, "vemnu"))
        self.assertEqual({"mail.pkt": damaged}, contents(work, "spool"))

    def test_names_found_without_regard_to_case(self):
        work = self.workdir(vemnu=False)
        os.mkdir(work.file("VEMNU"))
        work.write("VEMNU/N0000.MES", b"taken")
        work.write("spool/N0001.MSG", batch(b"one", b"two"))
        result = pomlisk(work, ["SPOOL/n0001.msg", "/ar"])
        self.assertEqual((0, b""), (result.status, result.stdout), result)
        self.assertEqual({"N0000.MES": b"taken", "n0001.mes": b"one", "n0002.mes": b"two"},
                         contents(work, "VEMNU"))
        self.assertEqual({}, contents(work, "spool"))

    def test_missing_output_directory_is_created(self):
        work = self.workdir(vemnu=False)
        work.write("spool/n0001.msg", batch(b"abc"))
        result = pomlisk(work, ["spool/n0001.msg", "/ar"])
        self.assertEqual((0, b"pomlisk: vemnu/ created\n"), (result.status, result.stdout))
        self.assertEqual({"n0000.mes": b"abc"}, contents(work, "vemnu"))

    def test_ar_takes_the_split_batches_out_of_the_area_index(self):
        # /ar, then /ms: the packet lists only the batch still there, and
        # the fetcher's next batch of the same name is listed once.
        work = self.workdir()
        work.write("spool/n0001.msg", batch(b"abc"))
        work.write("spool/n0002.msg", batch(b"def"))
        work.write("spool/active", b"n0001\tmisc.a\tun\nn0002\tmisc.b\tun\n")
        result = pomlisk(work, ["spool/n0001.msg", "/ar"])
        self.assertEqual((0, b""), (result.status, result.stdout), result)
        self.assertEqual(b"n0002\tmisc.b\tun\n", work.read("spool/active"))
        result = pomlisk(work, ["/ms"])
        self.assertEqual((0, b""), (result.status, result.stdout), result)
        self.assertEqual(b"n0002\tmisc.b\tun\n", work.read("spool/areas"))

    def test_full_disk_keeps_the_input_and_writes_none_of_it(self):
        # A file-size limit stands in for a full disk: writing past it
        # fails with EFBIG (SIGXFSZ ignored, as the limit would kill).
        limit = 64 * 1024

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        work = self.workdir()
        small = [article(i, 10000) for i in range(3)]
        data = batch(*small) + batch(article(9, 3 * limit))
        # The batch itself is written here, without the limit.
        work.write("spool/n0001.msg", data)
        work.write("spool/n0002.msg", batch(b"later"))
        result = pomlisk(work, ["spool/n????.msg", "/ar"], preexec=limited)
        self.assertEqual(1, result.status, result)
        # The message being written is named by the file it was going
        # into, which takes the message file's name once the batch is done.
        self.assertRegex(result.text, r"\Apomlisk: vemnu/n0003\.new: File too large\n\Z")
        self.assertEqual(data, work.read("spool/n0001.msg"))
        self.assertEqual(batch(b"later"), work.read("spool/n0002.msg"))
        # None of the batch's messages is there: the next run splits it
        # once, from its start.
        self.assertEqual({}, contents(work, "vemnu"))
        result = pomlisk(work, ["spool/n0002.msg", "/ar"])
        self.assertEqual((0, b""), (result.status, result.stdout), result)
        self.assertEqual({"n0000.mes": b"later"}, contents(work, "vemnu"))

    def test_read_only_output_directory(self):
        work = self.workdir()
        work.write("spool/n0001.msg", batch(b"abc"))
        preexec = None
        if os.geteuid() == 0:
            # Root writes into any directory: run as nobody, who may change
            # spool/ but not vemnu/.
            for d in (work.path, work.file("spool")):
                os.chmod(d, 0o777)

            def preexec():
                os.setgid(65534)
                os.setuid(65534)
        os.chmod(work.file("vemnu"), 0o555)
        self.addCleanup(os.chmod, work.file("vemnu"), 0o755)
        result = pomlisk(work, ["spool/n0001.msg", "/ar"], preexec=preexec)
        self.assertEqual(1, result.status, result)
        self.assertEqual(b"pomlisk: vemnu/n0000.new: Permission denied\n", result.stdout)
        self.assertEqual(batch(b"abc"), work.read("spool/n0001.msg"))
        self.assertEqual({}, contents(work, "vemnu"))

if __name__ == "__main__":
    harness.main()
