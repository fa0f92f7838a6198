"""The manual pages in man/: lint clean, rendered, installed, and in step
with the code and the README.

    python3 tests/docs/test_man_pages.py --source ROOT --build BUILD_DIR \
        --tavrin PATH --pomlisk PATH [--cmake PATH]

Every key of the subscription file and of wattcp.cfg is a row of the
fetcher's table of settings (fetcher/run/setting_table.cc), which every
reader of settings works from; each row must be documented in
tavrin.rc(5), and every key documented there must be a row: a setting
added, renamed or dropped without its documentation fails here. The facts the README and the pages
both state (settings, exit statuses, option words) must agree.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = BUILD = TAVRIN = POMLISK = CMAKE = None

PAGES = ["man1/tavrin.1", "man1/pomlisk.1", "man5/tavrin.rc.5"]

# The table of settings: one row per key, its key written `.key = "..."`.
SETTING_TABLE = "fetcher/run/setting_table.cc"
TABLE_KEY = re.compile(r'\.key = "([^"]+)"')

# A key written anywhere else in the fetcher: a string literal that is "$",
# a word and ":" and nothing else ("$max_len:", "$X-MAILER:"), anywhere;
# or a literal that is a lower-case word and "=" or one blank
# ("sockdelay=", "color ") in the code that reads wattcp.cfg.
SUBSCRIPTION_KEY = re.compile(r'"(\$[A-Za-z][A-Za-z0-9_-]*:)"')
NETWORK_KEY = re.compile(r'"(\$?[a-z][a-z0-9_]*(?:=| ))"')
NETWORK_KEY_FILES = ["fetcher/run/config.cc", "fetcher/run/run.cc"]


def man_path(page):
    return os.path.join(SOURCE, "man", page)


def render(page):
    """The page as plain text, overstriking removed."""
    out = subprocess.run(["mandoc", "-Tutf8", man_path(page)], check=True,
                         stdout=subprocess.PIPE).stdout.decode("utf-8")
    return re.sub(r".\x08", "", out)


def section(text, title):
    """The body of one section of a rendered page."""
    m = re.search(r"^%s\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)" % re.escape(title), text,
                  re.M | re.S)
    if m is None:
        raise AssertionError("no section %s" % title)
    return m.group(1)


def code_files():
    for path in sorted(glob.glob(os.path.join(SOURCE, "fetcher", "**", "*.cc"),
                                 recursive=True)):
        if not path.endswith("_test.cc"):
            yield path


def keys_in_table():
    """{key in lower case: "file:line"} of every row of the table of settings."""
    found = {}
    with open(os.path.join(SOURCE, SETTING_TABLE), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            for key in TABLE_KEY.findall(line):
                found.setdefault(key.lower().rstrip(" "), "%s:%d" % (SETTING_TABLE, number))
    return found


def literal_keys(rel):
    """The keys that the code in one file writes as string literals."""
    keys = []
    with open(os.path.join(SOURCE, rel), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            found = SUBSCRIPTION_KEY.findall(line)
            if rel in NETWORK_KEY_FILES or rel == SETTING_TABLE:
                found += NETWORK_KEY.findall(line)
            keys += ["%s (%s:%d)" % (key, rel, number) for key in found]
    return keys


def keys_documented():
    """The keys that tavrin.rc(5) lists as items (.It Ic KEY [, Ic KEY ...])."""
    keys = set()
    with open(man_path("man5/tavrin.rc.5"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(".It Ic "):
                for key in re.findall(r"\bIc (\S+)", line):
                    keys.add(key.replace("\\&", "").lower())
    return keys


def readme():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        return f.read()


def readme_section(title):
    text = readme()
    m = re.search(r"^#+ %s\n(.*?)(?=^#+ |\Z)" % re.escape(title), text, re.M | re.S)
    if m is None:
        raise AssertionError("README has no section %r" % title)
    return m.group(1)


def exit_codes(text):
    return {int(n) for n in re.findall(r"^\s*\|?\s*(\d)\s", text, re.M)}


class Lint(unittest.TestCase):
    def test_every_page_is_lint_clean(self):
        # MANPATH lets the cross references between the pages resolve.
        env = dict(os.environ, MANPATH=os.path.join(SOURCE, "man"))
        pages = [man_path(p) for p in PAGES]
        result = subprocess.run(["mandoc", "-Tlint", "-Wstyle"] + pages, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual("", result.stdout.decode(), "mandoc -Tlint found faults")
        self.assertEqual(0, result.returncode, result.stderr.decode())

    def test_every_page_renders(self):
        for page in PAGES:
            with self.subTest(page=page):
                text = render(page)
                name = os.path.basename(page).rsplit(".", 1)[0]
                self.assertIn(name.upper(), text.splitlines()[0])
                for title in ("NAME", "DESCRIPTION", "SEE ALSO"):
                    self.assertTrue(section(text, title).strip(), title)

    def test_no_page_is_missing_from_the_list(self):
        found = sorted(os.path.relpath(p, os.path.join(SOURCE, "man"))
                       for p in glob.glob(os.path.join(SOURCE, "man", "man*", "*")))
        self.assertEqual(sorted(PAGES), found)


class Settings(unittest.TestCase):
    def test_every_key_of_the_table_is_documented(self):
        documented = keys_documented()
        missing = ["%s (row at %s)" % (k, where)
                   for k, where in sorted(keys_in_table().items())
                   if k not in documented]
        self.assertEqual([], missing,
                         "settings in the table but not documented as an item "
                         "('.It Ic KEY') in man/man5/tavrin.rc.5")

    def test_every_documented_key_is_in_the_table(self):
        table = keys_in_table()
        self.assertEqual([], sorted(documented for documented in keys_documented()
                                    if documented not in table),
                         "tavrin.rc(5) documents keys that are no row of " + SETTING_TABLE)

    def test_the_code_reads_settings_only_through_the_table(self):
        # The start-up readers, the directives, the check for settings typed
        # wrong and the look ahead take their keys from the table: a key
        # written anywhere else would be a setting that only some of them
        # know.
        outside = []
        for path in code_files():
            rel = os.path.relpath(path, SOURCE)
            if rel != SETTING_TABLE:
                outside += literal_keys(rel)
        self.assertEqual([], outside, "keys written outside " + SETTING_TABLE)

    def test_the_scans_see_the_known_keys(self):
        # Guards the scans themselves: a rewrite of the table that hides the
        # keys from them must not make the tests above pass vacuously.
        table = keys_in_table()
        literals = {k.split(" (")[0].lower().rstrip(" ") for k in literal_keys(SETTING_TABLE)}
        for key in ("$server:", "$pass:", "$max_len:", "$rescan:", "$x-mailer:", "$ka9q:",
                    "my_ip=", "sockdelay=", "color", "statusline", "popuser="):
            self.assertIn(key, table)
            self.assertIn(key, literals)

    def test_the_default_subscription_file_is_shown_as_written(self):
        with open(os.path.join(SOURCE, "fetcher", "run", "run.cc"), encoding="utf-8") as f:
            code = f.read()
        body = re.search(r"^std::string default_subscription_file\(\) \{\n(.*?)^\}", code,
                         re.M | re.S).group(1)
        lines = re.findall(r'"([^"]*)"', re.search(r"\{(.*?)\};", body, re.S).group(1))
        self.assertIn('std::string("$server: ") + kDefaultServer', body)
        with open(os.path.join(SOURCE, "fetcher", "run", "run.h"), encoding="utf-8") as f:
            server = re.search(r'kDefaultServer = "([^"]+)"', f.read()).group(1)
        written = ["$server: " + server] + lines
        page = section(render("man5/tavrin.rc.5"), "THE SUBSCRIPTION FILE")
        block = re.search(r"the first run\s+writes these lines:\n\n((?: {6,}\S.*\n)+)", page)
        self.assertIsNotNone(block, page)
        self.assertEqual(written, [line.strip() for line in block.group(1).splitlines()])

    def test_settings_named_in_the_readme_are_documented(self):
        named = {k.lower() for k in re.findall(r"`(\$[A-Za-z][\w-]*:)", readme())}
        self.assertTrue(named)
        self.assertEqual([], sorted(named - keys_documented()))


class AgreesWithReadmeAndUsage(unittest.TestCase):
    def test_tavrin_exit_statuses(self):
        page = exit_codes(section(render("man1/tavrin.1"), "EXIT STATUS"))
        self.assertEqual(exit_codes(readme_section("Exit status")), page)
        usage = subprocess.run([TAVRIN, "--help"], stdout=subprocess.PIPE,
                               check=True).stdout.decode()
        listed = usage[usage.index("Exit status:"):]
        self.assertEqual({int(n) for n in re.findall(r"\b(\d) [a-z]", listed)}, page)

    def test_tavrin_messages_of_the_exit_statuses(self):
        page = section(render("man1/tavrin.1"), "EXIT STATUS")
        for message in re.findall(r'"([^"]+!)"', readme_section("Exit status")):
            self.assertIn(message, page)

    def test_the_files_tavrin_writes(self):
        table = readme_section("What it writes where")
        named = set()
        for row in re.findall(r"^\| ([^|]+) \|", table, re.M):
            named.update(re.findall(r"`([^`]+)`", row))
        self.assertIn("tavrin.log", named)
        page = section(render("man1/tavrin.1"), "FILES")
        self.assertEqual([], sorted(name for name in named if name not in page),
                         "in the README's table but not under FILES in tavrin(1)")

    def test_pomlisk_option_words(self):
        page = section(render("man1/pomlisk.1"), "OPTIONS")
        documented = set(re.findall(r"(?:^|\s)/([a-z]{2})\b", page, re.M))
        usage = subprocess.run([POMLISK, "--help"], stdout=subprocess.PIPE,
                               check=True).stdout.decode()
        in_usage = set(re.findall(r"^\s*(?:option=)?\s*([a-z]{2}) = ", usage, re.M))
        in_usage |= set(re.findall(r"/([a-z]{2})\b", usage))
        self.assertTrue(in_usage)
        self.assertEqual([], sorted(in_usage - documented), "missing in pomlisk(1)")
        in_readme = set(re.findall(r"^\s+pomlisk .*?/([a-z]{2})\b",
                                   readme_section("pomlisk, the spool converter"), re.M))
        self.assertEqual([], sorted(in_readme - documented), "missing in pomlisk(1)")

    def test_pomlisk_exit_statuses(self):
        page = exit_codes(section(render("man1/pomlisk.1"), "EXIT STATUS"))
        text = readme_section("pomlisk, the spool converter")
        self.assertEqual({int(n) for n in re.findall(r"\b(\d) (?:done|a file|the usage|another run)",
                                                     text)}, page)


class Install(unittest.TestCase):
    def test_cmake_install_puts_the_pages_under_share_man(self):
        prefix = tempfile.mkdtemp(prefix="newskit-install-")
        try:
            subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix],
                           check=True, stdout=subprocess.DEVNULL)
            for page in PAGES:
                with self.subTest(page=page):
                    with open(os.path.join(prefix, "share", "man", page), "rb") as f:
                        installed = f.read()
                    with open(man_path(page), "rb") as f:
                        self.assertEqual(f.read(), installed)
        finally:
            shutil.rmtree(prefix)


def main():
    global SOURCE, BUILD, TAVRIN, POMLISK, CMAKE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--tavrin", required=True)
    parser.add_argument("--pomlisk", required=True)
    parser.add_argument("--cmake", default=shutil.which("cmake"))
    args, rest = parser.parse_known_args()
    SOURCE, BUILD = os.path.abspath(args.source), os.path.abspath(args.build)
    TAVRIN, POMLISK = os.path.abspath(args.tavrin), os.path.abspath(args.pomlisk)
    CMAKE = args.cmake
    sys.argv[1:] = rest
    program = unittest.main(exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
