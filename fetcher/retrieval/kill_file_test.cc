/*
 * Checks kill rules from their text to their effect on a whole run. The first tests parse small
 * rule texts and judge hand-built overview lines at a fixed time, so that ages come out the same
 * in each run; two tables check group patterns and article dates on their own. The walk tests then
 * run the fetcher on files, screen and connector held in memory, and compare the commands sent,
 * the pointers written back and the log. A verdict is the line of the rule that matched, with
 * remarks, blanks and headers counted.
 */
#include "fetcher/retrieval/kill_file.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/fetcher_harness.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

// 2026-12-24 12:00:00 UTC.
constexpr int64_t kNow = 1798113600;

// number, Subject, From, Date, Message-ID, References, Bytes, Lines, extras
std::string overview(const std::string& subject, const std::string& from = "joe@example.org",
                     const std::string& date = "Mon, 21 Dec 2026 12:00:00 +0000",
                     const std::string& bytes = "2000", const std::string& lines = "40",
                     const std::string& extra = "Xref: news.test a.b:7 c.d:9") {
  // An empty extra leaves out its tab as well, so the line then has no optional field at all
  // rather than an empty one; the cases without Xref need that difference.
  return "7\t" + subject + "\t" + from + "\t" + date + "\t<id.7@x>\t<ref.1@x> <ref.2@x>\t" +
         bytes + "\t" + lines + (extra.empty() ? "" : "\t" + extra);
}

// A rule text with a fault fails the test here, so a 0 cannot come from a rule that was dropped
// unnoticed.
int verdict(const std::string& rules, const std::string& line, const std::string& group = "a.b") {
  Lines faults;
  auto file = KillFile::parse(rules, "tavrin.kil", &faults);
  EXPECT_EQ(Lines{}, faults) << rules;
  return file->judge(file->rules_for(group), line, kNow).rule_line;
}

TEST(KillFile, VerdictTable) {
  struct Case {
    const char* rules;
    std::string line;
    int killed_by;  // rule line; 0: kept
  };
  const Case cases[] = {
      // Patterns: case ignored unless "case" says otherwise; anywhere in the field.
      {"Subject: make money", overview("MAKE MONEY fast"), 1},
      {"case Subject: make money", overview("MAKE MONEY fast"), 0},
      {"case Subject: MONEY", overview("MAKE MONEY fast"), 1},
      {"Subject: ^fast", overview("MAKE MONEY fast"), 0},
      {"Subject:money$", overview("MAKE MONEY"), 1},
      {"From: @spam\\.example>?$", overview("s", "Bob <bob@spam.example>"), 1},
      {"Message-ID: ^<id\\.7@", overview("s"), 1},
      {"References: <ref\\.2@x>", overview("s"), 1},
      {"Date: Dec 2026", overview("s"), 1},
      {"Subject: C#", overview("Learning C# today"), 1},  // '#' in a pattern is no remark
      {"Subject: über", overview("\xC3\x9C" "BER alles"), 1},  // UTF-8, case ignored
      {"Subject: a.c", overview("x\xFF" "a\xFE" "c"), 0},        // invalid UTF-8 is no character
      {"Subject: ab", overview("x\xFF" "ab"), 1},
      // Xref is found by its name among the optional fields.
      {"Xref: c\\.d:", overview("s"), 1},
      {"Xref: c\\.d:", overview("s", "f", "d", "1", "1", "X-Other: c.d:1\tXref: h c.d:3"), 1},
      {"Xref: .", overview("s", "f", "d", "1", "1", ""), 0},
      // Numbers.
      {"Lines > 39", overview("s"), 1},
      {"Lines > 40", overview("s"), 0},
      {"Lines = 40", overview("s"), 1},
      {"Lines<41", overview("s"), 1},
      {"Bytes > 1999   # big ones", overview("s"), 1},
      {"Bytes > 10", overview("s", "f", "d", "", "40"), 0},  // no number never matches
      {"Lines < 100", overview("s", "f", "d", "1", "n/a"), 0},
      // A number too big for 63 bits is no number, not a small one.
      {"Lines < 5", overview("s", "f", "d", "1", "9223372036854775808"), 0},
      {"Lines < 5", overview("s", "f", "d", "1", "99999999999999999999"), 0},
      {"Bytes = 0", overview("s", "f", "d", "18446744073709551616"), 0},
      {"Lines > 5", overview("s", "f", "d", "1", "9223372036854775807"), 1},
      // A field the line lacks matches nothing; an empty one it has can.
      {"References: ^$", "7\ts\tf\td\t<id.7@x>", 0},
      {"Subject: ^$", "7", 0},
      {"References: ^$", "7\ts\tf\td\t<id.7@x>\t\t10\t1", 1},
      {"Groups > 1", overview("s"), 1},
      {"Groups = 2", overview("s"), 1},
      {"Groups > 2", overview("s"), 0},
      {"Groups < 5", overview("s", "f", "d", "1", "1", ""), 0},  // no Xref
      {"Age > 2", overview("s"), 1},  // three days
      {"Age = 3", overview("s"), 1},
      {"Age > 3", overview("s"), 0},
      {"Age > 2", overview("s", "f", "21 Dec 26 12:00 GMT"), 1},
      {"Age < 3", overview("s", "f", "Mon, 21 Dec 2026 13:00:01 +0100"), 1},  // 2 days 23 h
      {"Age < 3", overview("s", "f", "Mon, 21 Dec 2026 04:00:01 PST"), 1},    // a second less
      {"Age > 0", overview("s", "f", "yesterday"), 0},  // a date that cannot be read
      // The first rule that matches names the verdict.
      {"Subject: nothing\nLines > 1\nFrom: joe", overview("s"), 2},
      // Sections: the rules below a header apply to its groups only.
      {"[c.*]\nSubject: s", overview("s"), 0},
      {"[a.*]\nSubject: s", overview("s"), 2},
      {"[*,!a.b]\nSubject: s", overview("s"), 0},
      {"[!a.b,a.*]\nSubject: s", overview("s"), 2},  // the last pattern that matches decides
      {"[A.?]  # remark\nSubject: s", overview("s"), 2},
      {"Lines > 1000\n[c.d]\nSubject: s\n[*]\nFrom: joe", overview("s"), 5},
      {"\xEF\xBB\xBFSubject: s\r\n", overview("s"), 1},  // a byte order mark, CR LF
      // CR LF, LF and a lone CR each end a line.
      {"Subject: nothing\rLines > 39", overview("s"), 2},
      {"Subject: nothing\r\rFrom: nobody\r\nLines > 39\n", overview("s"), 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.killed_by, verdict(c.rules, c.line)) << c.rules << " | " << c.line;
  }
}

TEST(KillFile, EveryFaultNamesFileLineAndWhy) {
  const std::string kText =
      "# remarks and blank lines are no rules\n"
      "\n"
      "Subject: (unclosed\n"
      "Subjekt: typo\n"
      "Lines > 99999999999\n"
      "[comp.lang.*\n"
      "Lines: 5\n"
      "Subject > 5\n"
      "Lines >= 5\n"
      "Bytes < lots\n"
      "From:\n"
      "case Lines > 5\n"
      "just words\n"
      "[a.b,,c.d]\n"
      "[comp.[ab]]\n"
      "Subject: fine\n";
  Lines faults;
  auto file = KillFile::parse(kText, "my.kil", &faults);
  // The position in the first message counts within the pattern, not the line: '(unclosed' has 9
  // characters, and the missing parenthesis shows only at its end. The limit of 2147483647 holds
  // for the number in a rule; a count in an overview line may be larger and still compare.
  EXPECT_EQ((Lines{
                "my.kil:3: the pattern does not compile at character 9: missing closing "
                "parenthesis",
                "my.kil:4: unknown field 'Subjekt' (Subject, From, Date, Message-ID, "
                "References, Xref; Lines, Bytes, Age, Groups)",
                "my.kil:5: the number 99999999999 does not fit (0 to 2147483647)",
                "my.kil:6: the section header has no closing ']'",
                "my.kil:7: Lines is a number: compare it with <, > or = ('Lines > 10')",
                "my.kil:8: Subject takes a pattern: 'Subject: text'",
                "my.kil:9: only <, > and = compare ('Lines > 999' for 1000 lines or more)",
                "my.kil:10: 'lots' is not a number (0 to 2147483647)",
                "my.kil:11: the pattern is empty: it would kill every article",
                "my.kil:12: 'case' belongs only in front of a pattern rule",
                "my.kil:13: not a rule: write 'Field: pattern' or 'Field > number'",
                "my.kil:14: an empty group pattern in the section header",
                "my.kil:15: the group pattern 'comp.[ab]' holds '[': only '*' and '?' are "
                "wild, '!' only in front",
            }),
            faults);
  EXPECT_EQ(1u, file->rule_count());

  // Lines that end in a lone CR are counted as lines.
  faults.clear();
  KillFile::parse("Subject: ok\rSubjekt: typo\r\r\nLines > x\r", "my.kil", &faults);
  EXPECT_EQ((Lines{
                "my.kil:2: unknown field 'Subjekt' (Subject, From, Date, Message-ID, "
                "References, Xref; Lines, Bytes, Age, Groups)",
                "my.kil:4: 'x' is not a number (0 to 2147483647)",
            }),
            faults);
}

// Sixty a's can be split into pieces of one and two in over two trillion ways, and the b at the
// end makes each of them fail at '$'. The matcher stops at its limit instead of trying them all;
// that must count as no match, or a costly pattern would kill articles it never matched.
TEST(KillFile, PatternThatBacktracksGivesUpAndDoesNotKill) {
  Lines faults;
  auto file = KillFile::parse("Subject: ^(a|aa)+$\nLines > 1000\n", "tavrin.kil", &faults);
  ASSERT_EQ(Lines{}, faults);
  std::string line = overview(std::string(60, 'a') + "b");
  KillVerdict v = file->judge(file->rules_for("a.b"), line, kNow);
  // The article's 40 lines miss rule 2 as well, so nothing kills it; gave_up_line separately names
  // the rule that was left undecided.
  EXPECT_EQ(0, v.rule_line);
  EXPECT_EQ(1, v.gave_up_line);
  // A later rule that matches still kills.
  v = file->judge(file->rules_for("a.b"), overview(std::string(60, 'a') + "b", "f", "d", "1",
                                                   "5000"), kNow);
  EXPECT_EQ(2, v.rule_line);
  // The same pattern on an ordinary line decides as usual.
  v = file->judge(file->rules_for("a.b"), overview("aaaa"), kNow);
  EXPECT_EQ(1, v.rule_line);
  EXPECT_EQ(0, v.gave_up_line);
}

// The last pattern of the list that matches decides: for comp.c '*.c' says yes, then '!comp.*'
// says no. Where no pattern says yes the answer is no, so '!*' alone and an empty list take
// nothing. 'comp.*' needs the dot, which 'comp' lacks.
TEST(Wildmat, Table) {
  struct Case {
    const char* wildmat;
    const char* group;
    bool matches;
  };
  const Case cases[] = {
      {"*", "a.b", true},          {"comp.*", "comp.lang.c", true}, {"comp.*", "comp", false},
      {"a.?", "a.b", true},        {"a.?", "a.bc", false},          {"a.b", "A.B", true},
      {"*.c,!comp.*", "x.c", true}, {"*.c,!comp.*", "comp.c", false},
      {"!*", "a", false},          {"*c*d", "abcxcd", true},        {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.matches, wildmat_match(c.wildmat, c.group)) << c.wildmat << " " << c.group;
  }
}

// Different spellings of one moment must give the same seconds: 13:30 at +0130 and 07:00 EST, five
// hours behind, are both 12:00 UTC. The weekday, the seconds and the century may be missing; a
// date without a time, an unknown month or hour 25 is refused.
TEST(ArticleDate, Forms) {
  struct Case {
    const char* text;
    int64_t seconds;  // -1: unreadable
  };
  const Case cases[] = {
      {"Thu, 24 Dec 2026 12:00:00 +0000", kNow},
      {"24 Dec 2026 12:00:00 GMT", kNow},
      {"Thu, 24 Dec 2026 13:30:00 +0130", kNow},
      {"Thu,24 Dec 2026 07:00 EST", kNow},
      {"24 December 26 12:00:00 UT (Coordinated)", kNow},
      {"Thu, 1 Jan 1970 00:00:00 +0000", 0},
      {"Sat, 29 Feb 2020 00:00:00 +0000", 1582934400},
      {"24 Dec 2026", -1},
      {"24 Foo 2026 12:00:00", -1},
      {"24 Dec 2026 25:00:00", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    // Unreadable is marked by -1 and not 0, because 0 is a real date here, 1 Jan 1970.
    int64_t seconds = -1;
    bool read = parse_article_date(c.text, &seconds);
    EXPECT_EQ(c.seconds >= 0, read) << c.text;
    if (read) {
      EXPECT_EQ(c.seconds, seconds) << c.text;
    }
  }
}

// An overview line of the walk: Subject, Message-ID and Lines chosen.
std::string walk_line(int n, const std::string& subject, const std::string& id, int lines = 5) {
  return std::to_string(n) + "\t" + subject + "\tme\tdate\t" + id + "\t\t100\t" +
         std::to_string(lines) + "\tXref: x group.a:" + std::to_string(n);
}

std::string wire_article(int n) {
  return "Newsgroups: group.a\r\nSubject: s\r\n\r\nbody " + std::to_string(n) + "\r\n.\r\n";
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Article 11 has the Message-ID of article 1, which was killed but had joined the duplicate buffer
// first, so it counts as a duplicate and not as a kill.
TEST(KillFileWalk, KilledArticlesAreNeverRequestedAndThePointersPassThem) {
  testing::FetcherHarness h;
  h.files_.make_directory("spool");
  h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
  // A group's number is the last article dealt with, so the XOVER ranges must start one past it:
  // at 1, 11 and 21.
  h.files_.set("tavrin.rc",
               "$server: news.test\r\n$group_stack: 0\r\n$xover: 1\r\n$cmd_stack: 1\r\n$debug: 4\r\n"
               "group.a 0\r\ngroup.b 10\r\ngroup.c 20\r\n");
  h.files_.set("tavrin.kil",
               "# no spam anywhere\r\nSubject: spam\r\n[group.b]\r\nLines > 100\r\n");
  h.serve_in_turn({
      "200 ready\r\n", "231 none\r\n.\r\n",
      // group.a: killed, fetched, killed.
      "211 3 1 3 group.a\r\n",
      "224 ov\r\n" + walk_line(1, "SPAM spam", "<s1@y>") + "\r\n" +
          walk_line(2, "fine", "<ok2@y>") + "\r\n" + walk_line(3, "more spam", "<s3@y>") +
          "\r\n.\r\n",
      "220 2 <ok2@y>\r\n" + wire_article(2),
      // group.b: the crosspost of 1 (under another subject), one too long
      // for this group's rule, one fetched.
      "211 3 11 13 group.b\r\n",
      "224 ov\r\n" + walk_line(11, "Re: other", "<s1@y>") + "\r\n" +
          walk_line(12, "long", "<l12@y>", 500) + "\r\n" + walk_line(13, "ok", "<ok13@y>") +
          "\r\n.\r\n",
      "220 13 <ok13@y>\r\n" + wire_article(13),
      // group.c: every article killed.
      "211 2 21 22 group.c\r\n",
      "224 ov\r\n" + walk_line(21, "spam", "<s21@y>") + "\r\n" +
          walk_line(22, "spam", "<s22@y>") + "\r\n.\r\n",
      "205 bye\r\n"});
  EXPECT_EQ(kExitOk, h.run());
  EXPECT_EQ((Lines{"MODE READER", "newgroups 261222 101500 GMT", "GROUP group.a", "XOVER 1-3",
                   "ARTICLE 2", "GROUP group.b", "XOVER 11-13", "ARTICLE 13", "GROUP group.c",
                   "XOVER 21-22", "QUIT"}),
            h.peer_->lines());
  // The pointers move to the last article listed, fetched or not: group.a ends at 3, which was
  // killed, and group.c at 22 with nothing fetched. Otherwise the next run would list the killed
  // articles again.
  EXPECT_EQ("$server: news.test\r\n$group_stack: 0\r\n$xover: 1\r\n$cmd_stack: 1\r\n$debug: 4\r\n"
            "group.a  3\r\ngroup.b  13\r\ngroup.c  22\r\n",
            h.file("tavrin.rc"));
  // Kills add up to 2 + 1 + 2 = 5, and the one duplicate is outside that sum. Parts that run over
  // a line end also pin the order: a group's KILL lines, then its own line, then its KILLED count.
  const std::string log = h.file("tavrin.log");
  // The group lines keep their form; a line of their own counts the kills.
  for (const char* part :
       {"KILL: 1 <s1@y> tavrin.kil:2\r\nKILL: 3 <s3@y> tavrin.kil:2\r\n"
        "group.a  3 1 0 ",
        "KILLED: 2 Articles in group.a\r\n",
        "KILL: 12 <l12@y> tavrin.kil:4\r\ngroup.b  13 1 1 ", "KILLED: 1 Articles in group.b\r\n",
        "group.c  22 0 0 0\r\nKILLED: 2 Articles in group.c\r\n",
        "TOTAL: 2 Articles     1 Dupes", "Bytes\r\nKILLED: 5 Articles\r\nTIME: "}) {
    EXPECT_TRUE(has(log, part)) << part << "\n" << log;
  }
}

TEST(KillFileWalk, APatternThatGivesUpKeepsTheArticleAndSaysSo) {
  testing::SessionHarness h;
  Lines faults;
  h.session.kill_file = KillFile::parse("\n[group.*]\nSubject: ^(a|aa)+$\n", "tavrin.kil", &faults);
  GroupKills kills(h.session, "group.a");
  EXPECT_FALSE(kills.kill(walk_line(5, std::string(60, 'a') + "b", "<g5@y>"), 5));
  EXPECT_TRUE(kills.kill(walk_line(6, "aaa", "<g6@y>"), 6));
  const std::string line =
      "tavrin.kil:3: the pattern gave up (match limit) on article 5 <g5@y>: not killed";
  EXPECT_EQ(line + "\r\n", h.files.get("tavrin.log"));
  EXPECT_TRUE(has(h.console.bytes(), line + "\n")) << h.console.bytes();
  // Just article 6 counts: giving up is not a kill.
  EXPECT_EQ(1, h.session.counters.killed_total);
  // Another group's rules are its own.
  GroupKills others(h.session, "other.a");
  EXPECT_FALSE(others.kill(walk_line(7, "aaa", "<g7@y>"), 7));
}

// A kill file that cannot be used, and the run's output.
struct StoppedRun {
  int status;
  std::string screen;
  size_t connects;
};

// prepare runs after the usual files are set and before the run, so a test adds just the kill file
// it needs. The results are returned as values because the harness ends with this function.
StoppedRun run_with_kill_file(const std::function<void(testing::MemoryFiles&)>& prepare) {
  testing::FetcherHarness h;
  h.files_.make_directory("spool");
  h.files_.set("tavrin.rc", "$server: news.test\r\n$group_stack: 0\r\n$xover: 1\r\ngroup.a 0\r\n");
  prepare(h.files_);
  int status = h.run();
  return {status, h.console_.bytes(), h.connector_.servers_.size()};
}

TEST(KillFileWalk, AKillFileThatCannotBeUsedStopsTheRunBeforeItConnects) {
  StoppedRun r = run_with_kill_file([](testing::MemoryFiles& files) {
    files.set("tavrin.kil", "Subject: (\nLines > x\nFrom: fine\n");
  });
  EXPECT_EQ(kExitProgramError, r.status);
  EXPECT_EQ(0u, r.connects);
  EXPECT_TRUE(has(r.screen,
                  "tavrin.kil:1: the pattern does not compile at character 1: missing closing "
                  "parenthesis\ntavrin.kil:2: 'x' is not a number (0 to 2147483647)\n"
                  "tavrin.kil: 2 rules cannot be used; nothing was fetched\n"))
      << r.screen;
  EXPECT_TRUE(has(r.screen, "Error in program!")) << r.screen;

  r = run_with_kill_file([](testing::MemoryFiles& files) { files.make_directory("tavrin.kil"); });
  EXPECT_EQ(kExitProgramError, r.status);
  EXPECT_EQ(0u, r.connects);
  EXPECT_TRUE(has(r.screen, "'tavrin.kil' is a directory, not a kill file\n")) << r.screen;
}

// The kill file is named after the subscription file, and read through
// the Files seam: one that cannot be opened stops the run with its reason.
TEST(KillFileWalk, AnUnreadableKillFileIsNamedWithItsReason) {
  // Refuses my.kil alone; other names open as usual, so the failure cannot come from my.rc or
  // wattcp.cfg.
  struct Unreadable : testing::MemoryFiles {
    std::unique_ptr<common::File> open(const std::string& name, Mode mode) override {
      if (name == "my.kil") throw common::posix_error(name, EACCES);
      return MemoryFiles::open(name, mode);
    }
  };
  testing::FakeClock clock;
  testing::FakeConsole console;
  testing::FakeKeyboard keyboard{clock};
  Unreadable files;
  testing::FakeConnector connector;
  Platform platform{console, keyboard, clock, files, connector};
  files.set("wattcp.cfg", "");
  files.set("my.rc", "$server: news.test\r\n");
  // The file exists and its rule is sound: the run must fail at opening it, not for a missing file
  // or a fault in a rule.
  files.set("my.kil", "Subject: x\n");
  files.make_directory("spool");
  EXPECT_EQ(kExitProgramError, run_fetcher(platform, "my.rc"));
  EXPECT_TRUE(has(console.bytes(), "the kill file cannot be read: my.kil: Permission denied\n"))
      << console.bytes();
  EXPECT_EQ(0u, connector.servers_.size());
}

}  // namespace
}  // namespace fetcher
