"""The working directory's lock with two real processes: while tavrin is in
the middle of a run, a second tavrin and a pomlisk end at once with a line
naming the holder, and change nothing; once the run has ended the lock is
gone and both work again."""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import WorkDir, child_env  # noqa: E402
from nntp_peer import NntpPeer, expect, mark, reader, send, stall  # noqa: E402

EXIT_DIRECTORY_IN_USE = 9
POMLISK_EXIT_IN_USE = 3
BATCH = b"#! rnews 22        \nSubject: x\n\nbody line\n"


def run(argv, work):
    proc = subprocess.run(argv, cwd=work.path, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(),
                          timeout=30)
    return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")


class RunLockTest(unittest.TestCase):
    def test_a_second_run_waits_for_nothing_and_changes_nothing(self):
        # The first run stops in the middle of LIST (a first run) until the
        # test lets it go on.
        peer = NntpPeer([send("200 hi"), reader(), expect(), mark("inside"), stall(60)],
                        linger=1.0)
        peer.start()
        self.addCleanup(peer.stop)
        work = WorkDir(server=peer.address, wattcp="sockdelay=30\r\n")
        self.addCleanup(work.cleanup)
        work.write("spool/n0001.msg", BATCH)
        os.mkdir(work.file("vemnu"))
        first = subprocess.Popen([harness.TAVRIN], cwd=work.path, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=child_env())
        self.addCleanup(lambda: first.poll() is None and first.kill())
        self.assertTrue(peer.wait_mark("inside", 20.0), "the first run never got to LIST")
        self.assertEqual("tavrin %d\n" % first.pid, work.read("spool.lck").decode())

        before = work.listing()
        log = work.read("tavrin.log")
        held = "This directory is in use by tavrin, process %d (spool.lck is locked)" % first.pid
        for argv, status in (([harness.TAVRIN], EXIT_DIRECTORY_IN_USE),
                             ([harness.POMLISK, "spool/n0001.msg", "/ar"], POMLISK_EXIT_IN_USE)):
            with self.subTest(os.path.basename(argv[0])):
                started = time.monotonic()
                code, out, err = run(argv, work)
                self.assertEqual(status, code, out + err)
                self.assertLess(time.monotonic() - started, 5.0)
                self.assertIn(held, out)
                self.assertIn(held, err)  # standard output is not a terminal
                self.assertEqual(before, work.listing())
                self.assertEqual(log, work.read("tavrin.log"))

        # The first run ends (its link breaks off); the lock goes with it.
        peer.stop()
        first.wait(30)
        self.assertEqual(harness.EXIT_LINK_ERROR, first.returncode)
        self.assertFalse(work.exists("spool.lck"))
        code, out, err = run([harness.POMLISK, "spool/n0001.msg", "/ar"], work)
        self.assertEqual(0, code, out + err)
        self.assertFalse(work.exists("spool/n0001.msg"))
        self.assertFalse(work.exists("spool.lck"))

    def test_a_lock_left_by_a_killed_run_locks_nothing(self):
        work = WorkDir(server="127.0.0.1:1", wattcp="")
        self.addCleanup(work.cleanup)
        work.write("spool.lck", "tavrin 999999\n")
        os.mkdir(work.file("vemnu"))
        work.write("spool/n0001.msg", BATCH)
        code, out, err = run([harness.POMLISK, "spool/n0001.msg", "/ar"], work)
        self.assertEqual(0, code, out + err)
        self.assertFalse(work.exists("spool.lck"))


if __name__ == "__main__":
    harness.main()
