"""The subscription file as tavrin rewrites it with a real run against a
scripted peer: a symbolic link stays a link and the file it points to is
rewritten beside itself, a link that points nowhere is an error that
changes nothing, and the owner, group and permission bits are kept."""

import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import WorkDir, crlf, run_plain  # noqa: E402
from nntp_peer import NntpPeer, expect, reader, send  # noqa: E402

RC_LINES = ["$user: alice", "$pass: s3cret", "misc.test 5"]


class PrivateFilesTest(unittest.TestCase):

    def walk_script(self):
        return [send("200 ready"), reader(), expect(), send("381 more"), expect(),
                send("281 ok"), expect(), send("231 none\r\n."), expect(),
                send("411 no such group"), expect(), send("205 bye")]

    def work_dir(self, peer):
        work = WorkDir(server=None)
        self.addCleanup(work.cleanup)
        work.write("tavrin.gr", "!new_groups:261222 101500\r\n")
        self.rc = crlf(["$server: " + peer.address] + RC_LINES).encode()
        return work

    def run_walk(self, work, peer):
        result = run_plain(work, args=())
        self.assertTrue(peer.join(15.0), "the peer did not finish")
        return result

    def test_a_linked_subscription_file_stays_a_link(self):
        peer = NntpPeer(self.walk_script()).start()
        self.addCleanup(peer.stop)
        work = self.work_dir(peer)
        os.mkdir(work.file("keep"), 0o700)
        work.write("keep/real.rc", self.rc)
        os.chmod(work.file("keep/real.rc"), 0o600)
        os.symlink("keep/real.rc", work.file("tavrin.rc"))

        result = self.run_walk(work, peer)
        self.assertEqual(0, result.status, result)
        self.assertEqual(["MODE READER", "AUTHINFO USER alice", "AUTHINFO PASS s3cret",
                          "newgroups 261222 101500 GMT", "GROUP misc.test", "QUIT"],
                         peer.received)
        self.assertTrue(os.path.islink(work.file("tavrin.rc")))
        self.assertEqual(self.rc, work.read("keep/real.rc"))
        self.assertEqual(0o600, stat.S_IMODE(os.stat(work.file("keep/real.rc")).st_mode))
        self.assertEqual(["real.rc"], os.listdir(work.file("keep")))
        self.assertFalse(work.exists("news.$$$"))

    def test_a_dangling_link_is_an_error_that_changes_nothing(self):
        work = WorkDir(server=None)
        self.addCleanup(work.cleanup)
        os.symlink("gone/real.rc", work.file("tavrin.rc"))
        before = sorted(os.listdir(work.path))
        result = run_plain(work, args=())
        self.assertNotEqual(0, result.status, result)
        self.assertIn(b"tavrin.rc: a symbolic link to gone/real.rc, which does not exist",
                      result.stdout + result.stderr, result)
        self.assertEqual("gone/real.rc", os.readlink(work.file("tavrin.rc")))
        self.assertEqual(before, sorted(n for n in os.listdir(work.path) if n != "tavrin.log"))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the file to another user")
    def test_owner_group_and_bits_are_kept(self):
        peer = NntpPeer(self.walk_script()).start()
        self.addCleanup(peer.stop)
        work = self.work_dir(peer)
        work.write("tavrin.rc", self.rc)
        os.chown(work.file("tavrin.rc"), 65534, 65534)
        os.chmod(work.file("tavrin.rc"), 0o640)
        inode = os.stat(work.file("tavrin.rc")).st_ino

        result = self.run_walk(work, peer)
        self.assertEqual(0, result.status, result)
        st = os.stat(work.file("tavrin.rc"))
        self.assertNotEqual(inode, st.st_ino, "not rewritten")
        self.assertEqual((65534, 65534, 0o640), (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)))
        self.assertEqual(self.rc, work.read("tavrin.rc"))


if __name__ == "__main__":
    harness.main()
