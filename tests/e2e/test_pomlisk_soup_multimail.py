"""A SOUP packet from pomlisk pkt.zip /ms opened in a real SOUP reader, Debian's
multimail (mm), driven under a private tmux server: every area is listed
with its messages and shows them whole. Replies written in mm come back as
a reply packet (REPLIES and R0000000.MSG, ... in upper case), which
pomlisk /sr splits, read from the archive itself, into message files."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import child_env  # noqa: E402

WAIT = 15.0  # seconds for any one screen
RULE = "=" * 72
DASHES = "-" * 72

MAILS = [
    ("alice@example.org", "Alice Example", "Lunch on Friday",
     "Shall we meet at noon?\nThe usual place.\n"),
    ("carol@example.org", "Carol Example", "The minutes",
     "Here are the minutes of the meeting. " * 6 + "\nRegards, Carol\n"),
]
GROUPS = [
    ("news0001", "misc.test", ["First test article.\n", "Second one,\nwith two lines.\n",
                               "Third.\n"]),
    ("news0002", "comp.lang.c", ["int main(void) { return 0; }\n"]),
]


def mail_file(n, address, name, subject, body):
    return ("From %s Wed Dec 23 10:20:30 2026\n"
            "From: %s <%s>\nTo: Test Reader <reader@example.net>\nSubject: %s\n"
            "Date: Wed, 23 Dec 2026 10:2%d:30 +0000\nMessage-ID: <mail%d@example.org>\n\n%s"
            % (address, name, address, subject, n, n, body)).encode()


def article(group, n, body):
    return ("Path: inntest.invalid!not-for-mail\nFrom: Bob Poster <bob@example.org>\n"
            "Newsgroups: %s\nSubject: %s article %d\nDate: Wed, 23 Dec 2026 11:0%d:00 +0000\n"
            "Message-ID: <%s.%d@example.org>\n\n%s" % (group, group, n, n, group, n, body)
            ).encode()


def batch(articles):
    """An rnews batch as the fetcher writes it: padded count lines."""
    return b"".join(b"#! rnews %-22d\n" % len(a) + a for a in articles)


def read(path):
    with open(path) as f:
        return f.read()


def squeezed(text):
    return " ".join(text.split())


def saved_letters(text):
    """The letters of an mm save file: (header dict, body) in file order."""
    letters = []
    for chunk in text.split(RULE + "\n")[1:]:
        head, _, body = chunk.partition(DASHES + "\n")
        fields = {}
        for line in head.splitlines():
            key, _, value = line.strip().partition(": ")
            fields[key] = value
        letters.append((fields, body))
    return letters


class Reader(harness.TmuxSession):
    """mm on one packet under a tmux server of its own."""

    def __init__(self, root, packet):
        super().__init__(root)
        self.root = root
        self.rc = os.path.join(root, "mm.rc")
        self.err = os.path.join(root, "mm.err")
        home = os.path.join(root, "home")
        for d in ("home", "home/mm", "home/tmp", "packets", "replies", "saved"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        self.saved = os.path.join(root, "saved")
        self.reply_packet = os.path.join(root, "replies", "pkt.rep")
        editor = os.path.join(root, "editor.sh")
        with open(editor, "w") as f:
            # mm asks "Cancel this letter?" unless the mtime moved on.
            f.write('#!/bin/sh\nprintf "This is my answer.\\n" >> "$1"\n'
                    'touch -d "@$(( $(date +%s) + 2 ))" "$1"\n')
        os.chmod(editor, 0o755)
        settings = {
            "Version": "0.52", "UserName": "Test Reader", "InetAddr": "reader@example.net",
            "mmHomeDir": os.path.join(home, "mm"), "TempDir": os.path.join(home, "tmp"),
            "editor": editor, "PacketDir": os.path.join(root, "packets"),
            "ReplyDir": os.path.join(root, "replies"), "SaveDir": self.saved,
            "UseColors": "No", "BackFill": "No", "Mouse": "No", "ClockMode": "Off",
            "ExpertMode": "No", "UseLynxNav": "No", "AreaMode": "All", "LetterSort": "Number",
            "LetterMode": "All", "UseTaglines": "No", "AutoSaveReplies": "Yes",
        }
        with open(os.path.join(home, ".mmailrc"), "w") as f:
            f.write("".join("%s: %s\n" % kv for kv in settings.items()))
        command = ("env -i PATH=/usr/bin:/bin HOME=%s TERM=screen LC_ALL=C mm %s 2>%s; "
                   "echo $? >%s" % (home, packet, self.err, self.rc))
        self.start(command, 200, 120)

    def ended(self):
        return os.path.exists(self.rc) and read(self.rc).strip() != ""

    def wait_for(self, what, pattern=None):
        """Waits until what() is true (or the screen holds pattern)."""
        deadline = time.monotonic() + WAIT
        while True:
            if pattern is not None:
                screen = self.screen()
                m = re.search(pattern, screen)
                if m:
                    return m
            elif what():
                return True
            if self.ended():
                raise AssertionError("mm ended (status %s): %s" % (
                    read(self.rc).strip(), read(self.err)))
            if time.monotonic() > deadline:
                raise AssertionError("waited %.0f s for %s; the screen:\n%s" % (
                    WAIT, pattern or what, self.screen()))
            time.sleep(0.1)

    def screen_shows(self, pattern):
        return self.wait_for(None, pattern)

    def areas(self):
        """Area# -> (description, total) as the area list shows them."""
        self.screen_shows(r"pkt\.zip \| All Areas")
        rows = {}
        for line in self.screen().splitlines():
            m = re.match(r"^x x\*?\s+(\d+)  (.+?)\s{2,}(\d+|\.)\s+(\d+|\.)\s+x x$", line)
            if m:
                rows[int(m.group(1))] = (m.group(2), 0 if m.group(3) == "." else int(
                    m.group(3)))
        return rows

    def open_area(self, number, name):
        self.screen_shows(r"pkt\.zip \| All Areas")
        self.keys("Home", *["Down"] * (number + 1), "Enter")  # row 0 is REPLY
        self.screen_shows(r"\| All in %s, by number" % re.escape(name))

    def save_area(self, number, name, count):
        """Saves every letter of the area; returns the save file's text."""
        self.open_area(number, name)
        self.keys("S")
        self.screen_shows("Save which?")
        self.keys("A")
        self.screen_shows("Save to file:")
        target = os.path.join(self.saved, "area%d.txt" % number)
        self.keys("area%d.txt" % number, "Enter")

        def complete():
            return os.path.exists(target) and read(target).count(RULE) == count
        self.wait_for(complete)
        self.keys("q")
        return read(target)

    def replies_in_packet(self):
        try:
            with zipfile.ZipFile(self.reply_packet) as z:
                return sorted(z.namelist())
        except (OSError, zipfile.BadZipFile):
            return []

    def reply_to_first_letter(self, number, name, reply_file):
        self.open_area(number, name)
        self.keys("Enter")
        self.screen_shows(r"Msg#: 1 \(1 of")
        self.keys("R")
        self.screen_shows("Reply goes to area:")
        self.keys("Enter")
        self.screen_shows(r"Subj: Re: ")
        self.keys("Enter")  # the editor runs, then the reply packet is saved
        self.wait_for(lambda: reply_file in self.replies_in_packet())
        self.screen_shows(r"Msg#: 1 \(1 of")
        self.keys("q")
        self.screen_shows(r"\| All in %s, by number" % re.escape(name))
        self.keys("q")

    def quit(self):
        self.keys("C-x")
        self.wait_for(self.ended)
        return int(read(self.rc))


class MultimailTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if harness.POMLISK is None:
            raise unittest.SkipTest("no --pomlisk given")
        tools = ("mm", "tmux", "zip")
        if not all(shutil.which(t) for t in tools):
            deps = os.path.join(harness.SOURCE, "scripts", "lib", "deps.sh")
            subprocess.run(["bash", "-c", '. "$1"; ensure_packages multimail tmux zip',
                            "deps", deps], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=300)
        if not all(shutil.which(t) for t in tools):
            raise unittest.SkipTest("multimail, tmux or zip is missing and could not be installed")

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pomlisk-mm-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.work = os.path.join(self.root, "work")
        os.makedirs(os.path.join(self.work, "spool"))
        os.mkdir(os.path.join(self.work, "vemnu"))
        for n, mail in enumerate(MAILS, 1):
            self.write("spool/m%04d.msg" % n, mail_file(n, *mail))
        index = b""
        for prefix, group, bodies in GROUPS:
            self.write("spool/%s.msg" % prefix,
                       batch([article(group, n, b) for n, b in enumerate(bodies, 1)]))
            index += b"%s\t%s\tun\n" % (prefix.encode(), group.encode())
        self.write("spool/active", index)
        self.packet = os.path.join(self.root, "packets", "pkt.zip")
        os.makedirs(os.path.dirname(self.packet))
        self.assertEqual((0, b""), self.pomlisk(self.packet, "/ms"))
        self.assertEqual([], os.listdir(os.path.join(self.work, "spool")))
        self.reader = Reader(self.root, self.packet)
        self.addCleanup(self.reader.close)

    def write(self, name, data):
        with open(os.path.join(self.work, name), "wb") as f:
            f.write(data)

    def pomlisk(self, *args):
        proc = subprocess.run([harness.POMLISK, *args], cwd=self.work, capture_output=True,
                              stdin=subprocess.DEVNULL, env=child_env(), timeout=60)
        return proc.returncode, proc.stdout

    def test_every_area_shows_its_messages(self):
        areas = self.reader.areas()
        self.assertEqual({0: ("Email", len(MAILS)), 1: ("misc.test", 3), 2: ("comp.lang.c", 1)},
                         {k: v for k, v in areas.items()})
        letters = saved_letters(self.reader.save_area(0, "Email", len(MAILS)))
        # The mail packet holds the mail files in the order of the directory.
        self.assertEqual(
            sorted(("%s <%s>" % (name, address), subject, squeezed(body))
                   for address, name, subject, body in MAILS),
            sorted((f["From"], f["Subj"], squeezed(body)) for f, body in letters))
        for number, (_, group, bodies) in enumerate(GROUPS, 1):
            letters = saved_letters(self.reader.save_area(number, group, len(bodies)))
            self.assertEqual(
                [(group, "%s article %d" % (group, n), squeezed(b))
                 for n, b in enumerate(bodies, 1)],
                [(f["Newsgr"], f["Subj"], squeezed(body)) for f, body in letters])
        self.assertEqual(0, self.reader.quit())

    def test_replies_written_in_multimail_are_split(self):
        self.reader.reply_to_first_letter(1, "misc.test", "R0000000.MSG")
        self.reader.reply_to_first_letter(0, "Email", "R0000001.MSG")
        self.assertEqual(0, self.reader.quit())

        with zipfile.ZipFile(self.reader.reply_packet) as z:
            self.assertEqual(["R0000000.MSG", "R0000001.MSG", "REPLIES"], sorted(z.namelist()))
            sent = {}
            for name in ("R0000000.MSG", "R0000001.MSG"):
                data = z.read(name)
                self.assertEqual(len(data) - 4, int.from_bytes(data[:4], "big"))
                sent[name] = data[4:]

        # The reply packet is read as it is, and used up.
        self.assertEqual((0, b""), self.pomlisk(self.reader.reply_packet, "/sr"))
        self.assertFalse(os.path.exists(self.reader.reply_packet))
        vemnu = os.path.join(self.work, "vemnu")
        split = {}
        for name in sorted(os.listdir(vemnu)):
            with open(os.path.join(vemnu, name), "rb") as f:
                split[name] = f.read()
        self.assertEqual({"n0000.mes": sent["R0000000.MSG"], "m0000.mes": sent["R0000001.MSG"]},
                         split)
        follow_up, answer = split["n0000.mes"].decode(), split["m0000.mes"].decode()
        self.assertIn("\nNewsgroups: misc.test\n", follow_up)
        self.assertIn("\nSubject: Re: misc.test article 1\n", follow_up)
        self.assertIn("\nReferences: <misc.test.1@example.org>\n", follow_up)
        self.assertTrue(any("\nTo: %s <%s>\nSubject: Re: %s\n" % (name, address, subject) in answer
                            for address, name, subject, _ in MAILS), answer)
        for text in (follow_up, answer):
            self.assertTrue(text.endswith("This is my answer."), text[-60:])


if __name__ == "__main__":
    harness.main()
