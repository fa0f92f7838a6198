"""The keys of a fetch, typed on a real terminal: ESC during a group opens
the group menu; S skips the rest of the group, and ENTER asks for a
number that sets the group's pointer for the next run."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PtyRun, WorkDir  # noqa: E402
from news_server import NewsServer, make_article  # noqa: E402

MENU = rb"Press Q\(uit news\),S\(kip group\),F\(irst\),L\(ast\) or ENTER\.\.\."


class KeysTest(unittest.TestCase):
    def setUp(self):
        groups = {g: {n: make_article(g, n) for n in range(1, 41)}
                  for g in ("keys.one", "keys.two")}
        # Slow enough that a key lands in the middle of the first group.
        self.server = NewsServer(groups, delay=0.05)
        self.addCleanup(self.server.stop)
        self.work = WorkDir(server=self.server.address, wattcp="sockdelay=10\r\n",
                            rc_extra=["$xover: 2", "$cmd_stack: 1", "$new_max: 100",
                                      "keys.one", "keys.two"])
        self.addCleanup(self.work.cleanup)
        self.work.write("tavrin.gr", "!new_groups:261201 000000\r\n")

    def rc(self):
        return self.work.read("tavrin.rc").decode()

    def test_esc_then_s_skips_the_rest_of_the_group(self):
        with PtyRun(self.work, args=()) as run:
            run.expect(rb"<keys\.one\.3@", timeout=20)
            run.send(b"\x1b")
            run.expect(MENU)
            run.send(b"s")
            run.expect(rb"FIN: keys\.two  40", timeout=30)
            status = run.wait(30)
        self.assertEqual(0, status)
        pointer = int(re.search(r"keys\.one  (\d+)\r\n", self.rc()).group(1))
        self.assertLess(pointer, 40)
        self.assertIn("keys.two  40\r\n", self.rc())

    def test_esc_enter_and_a_count_sets_the_pointer(self):
        with PtyRun(self.work, args=()) as run:
            run.expect(rb"<keys\.one\.3@", timeout=20)
            run.send(b"\x1b")
            run.expect(MENU)
            run.send(b"\r")
            run.expect(rb"Articlenumber \(positiv\) or Articlecount \(negative\)")
            run.send(b"-5\r")
            run.expect(rb"FIN: keys\.one  35", timeout=30)
            status = run.wait(30)
        self.assertEqual(0, status)
        self.assertIn("keys.one  35\r\n", self.rc())


if __name__ == "__main__":
    harness.main()
