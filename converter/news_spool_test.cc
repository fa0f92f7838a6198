/*
 * Checks what filing (/ns) and expiry (/ex) leave on an in-memory disk, by running the converter
 * through its option entry point and comparing files, console text and exit status with literal
 * expectations. A test lays out the disk, queues batches, runs an option at a chosen clock time
 * and reads back the result; the disk lives on between runs, so a later run meets what the earlier
 * one left. Two tests also break a run off at its disk operations, one after another, and let
 * finish_job complete or undo it from the record found. Because whole files and messages are
 * compared, a change of wording, field order or number width in the converter has to be made here
 * too.
 */
#include "converter/news_spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "converter/job.h"
#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace converter {
namespace {

using FileMap = std::map<std::string, std::string>;

// Builds an article whose header has no Message-ID unless the caller passes one. The text in more
// lands between Subject and the empty line, so it must consist of whole header lines that each end
// in LF; the LF before "body of" then makes the empty line that ends the header.
std::string article(const std::string& tag, const std::string& groups,
                    const std::string& more = "") {
  return "From: ann@far.test\nNewsgroups: " + groups + "\nSubject: " + tag + "\n" + more +
         "\nbody of " + tag + "\n";
}

std::string with_id(const std::string& tag, const std::string& groups) {
  return article(tag, groups, "Message-ID: <" + tag + "@far.test>\n");
}

// Each article follows its "#! rnews <bytes>" line directly, with nothing between one article and
// the next. The size has to be the exact byte count, since it is what tells where the next article
// begins.
std::string rnews(const std::vector<std::string>& articles) {
  std::string out;
  for (const std::string& a : articles) out += "#! rnews " + std::to_string(a.size()) + "\n" + a;
  return out;
}

// The disk and the list of batches belong to the fixture and last for one test. A test that goes
// through several cases has to reset disk_, areas_ and batches_ together, or the next batch()
// would list batches of the case before.
class NewsSpoolTest : public ::testing::Test {
 protected:
  // Each call makes a new Converter and console, as a separate start of the program would, so only
  // the disk carries state from run to run. said_ is replaced, not appended to: it holds the
  // messages of the latest run only.
  int run(const std::string& option, int64_t now = 1000000) {
    testing::FakeConsole console;
    Converter c(disk_, console);
    c.now = now;
    const int status = run_converter(c, {option});
    said_ = console.bytes();
    return status;
  }
  void batch(const std::string& group, const std::vector<std::string>& articles) {
    // Adding to 10001 and cutting the first digit pads the number to four digits: batch 0 gives
    // "10001", then "0001", then the prefix n0001.
    const std::string prefix = "n" + std::to_string(10001 + batches_++).substr(1);
    disk_.set("spool/" + prefix + ".msg", rnews(articles));
    areas_ += prefix + "\t" + group + "\tun\n";
    // The whole accumulated list is written each time, also after a run that has taken its lines
    // out. The lines of batches already filed then come back without their .msg files, and the
    // expiry test relies on such a run still ending with kExitOk.
    disk_.set("spool/active", areas_);
  }
  std::string file(const std::string& name) { return disk_.get(name); }
  // A missing file has a negative size, so an empty file counts as present.
  bool has(const std::string& name) { return disk_.file_size(name) >= 0; }

  testing::MemoryFiles disk_;
  std::string said_;
  std::string areas_;
  int batches_ = 0;
};

TEST(GroupDirectory, PathSafety) {
  const std::pair<const char*, const char*> cases[] = {
      {"comp.lang.c", "news/comp/lang/c/"},
      {"a", "news/a/"},
      {"a+b-c_d", "news/a+b-c_d/"},
      {"", ""},
      {"..", ""},
      {"a..b", ""},
      {".hidden", ""},
      {"a..", ""},
      {"a.", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"a b", ""},
      {"a.\x01", ""},
      {"a..etc", ""},
  };
  // The group is streamed into the failure text because the expected value is "" for most of the
  // cases and would not tell which name failed.
  for (const auto& [group, dir] : cases) EXPECT_EQ(dir, group_directory(group)) << group;
}

// One batch is refused and the other filed in the same run: the exit status reports the failure,
// but it does not hold up the batch behind it. The name .hidden occurs only in a Newsgroups
// header, so it is passed over and does not make its batch fail.
TEST_F(NewsSpoolTest, AGroupNameThatIsNoPathIsRefusedAndWritesNothing) {
  batch("../../etc", {with_id("evil", "../../etc")});
  batch("misc.test", {with_id("fine", "misc.test,.hidden")});
  EXPECT_EQ(kExitFailure, run("/ns"));
  EXPECT_NE(std::string::npos,
            said_.find("pomlisk: spool/n0001.msg: the group name '../../etc' cannot be a "
                       "directory of the spool"))
      << said_;
  EXPECT_TRUE(has("spool/n0001.msg"));
  EXPECT_FALSE(has("spool/n0002.msg"));
  // The refused batch keeps both its file and its line in spool/active, so a later run finds it
  // again; the line of the filed batch is gone.
  EXPECT_EQ("n0001\t../../etc\tun\n", file("spool/active"));
  // Every file on the disk is looked at, not just the likely targets, so a write through "../.."
  // under whatever name would show up here.
  for (const auto& [name, contents] : disk_.files()) {
    EXPECT_TRUE(name.starts_with("spool/") || name.starts_with("news/misc/test/") ||
                name.starts_with("data/"))
        << name;
  }
  EXPECT_EQ("misc.test 0000000001 0000000001 y\n", file("data/active"));
}

TEST_F(NewsSpoolTest, ArticlesWithoutIdOrNotNamingTheirGroupAreFiledWithALine) {
  // The first article has no id and the second names only a group the spool does not carry.
  // Neither is a reason to lose an article that was fetched for misc.test, so both are filed there
  // and the run still succeeds.
  batch("misc.test", {article("no id", "misc.test"), with_id("elsewhere", "alt.other")});
  EXPECT_EQ(kExitOk, run("/ns"));
  EXPECT_NE(std::string::npos,
            said_.find("pomlisk: spool/n0001.msg: article 1 has no Message-ID: filed all the same"))
      << said_;
  EXPECT_NE(std::string::npos,
            said_.find("pomlisk: spool/n0001.msg: article 2 does not name misc.test in its "
                       "Newsgroups header: filed there, where it was fetched"))
      << said_;
  // The Xref line goes in as the last header line, directly before the empty line. Its number is 2
  // because the article without an id took 1.
  EXPECT_EQ("From: ann@far.test\nNewsgroups: alt.other\nSubject: elsewhere\n"
            "Message-ID: <elsewhere@far.test>\nXref: local misc.test:2\n\nbody of elsewhere\n",
            file("news/misc/test/2"));
  EXPECT_FALSE(has("news/alt/other/1"));  // not a group of the spool
}

TEST_F(NewsSpoolTest, OverviewAndFilingTimesAreWrittenAsSlrnReadsThem) {
  // The References header is folded over two lines and must come out as one overview field with a
  // single blank between the ids, as an LF inside a field would break the line in two. The Xref
  // from the other host names a number of that host's spool, so it must not survive beside the
  // local one.
  batch("misc.test", {article("first", "misc.test",
                              "Date: Wed, 23 Dec 2026 08:00:00 +0000\nMessage-ID: <f@x>\n"
                              "References: <r1@x>\n <r2@x>\nXref: far misc.test:99\n")});
  EXPECT_EQ(kExitOk, run("/ns", 1234));
  const std::string text = file("news/misc/test/1");
  EXPECT_EQ(std::string::npos, text.find("far misc.test:99"));
  // The byte count is taken from the filed text, with the local Xref in and the foreign one out,
  // not from the article as it arrived. The line count of 1 covers the body only.
  EXPECT_EQ(
      "1\tfirst\tann@far.test\tWed, 23 Dec 2026 08:00:00 +0000\t<f@x>\t<r1@x> <r2@x>\t" +
          std::to_string(text.size()) + "\t1\tXref: local misc.test:1\n",
      file("news/misc/test/.overview"));
  EXPECT_EQ("1\t1234\n", file("news/misc/test/.filed"));
  EXPECT_EQ("", file("data/newsgroups"));
  // With its last line taken out, spool/active itself is removed and not left empty.
  EXPECT_FALSE(has("spool/active"));
}

// Articles around the size held whole: the larger ones are copied behind
// their header a block at a time, and the overview still counts every
// byte and line of the file, a last line without LF too.
TEST_F(NewsSpoolTest, ArticlesOfAnySizeAreFiledWholeWithTheirByteAndLineCounts) {
  struct Case {
    const char* name;
    size_t lines;      // body lines of 71 bytes and an LF
    bool cut_last_lf;  // the last line without its LF
  };
  // With 72 bytes to a line, (1 << 20) / 72 is 14563. The second case thus has a body of 14561
  // lines or 1048392 bytes, which stays below 1048576 with its short header, and the third has
  // 14566 lines or 1048752 bytes, just above. The last has 43690 lines, close to three times the
  // bound.
  const Case kCases[] = {
      {"small", 3, false},
      {"just under the bound", (1 << 20) / 72 - 2, false},
      {"over the bound", (1 << 20) / 72 + 3, false},
      {"several blocks, no last LF", 3 * (1 << 20) / 72, true},
  };
  std::vector<std::string> articles;
  for (const Case& k : kCases) {
    std::string body;
    // The letter changes from line to line, so neighbouring lines copied twice or in the wrong
    // order make the comparison fail, which a body of one repeated letter would hide.
    for (size_t i = 0; i < k.lines; ++i) body += std::string(71, 'a' + i % 26) + "\n";
    if (k.cut_last_lf) body.pop_back();
    // The ids count up from <0@x>, because an article with an id already filed would be dropped as
    // a duplicate and shift the numbers of those behind it.
    articles.push_back("Subject: " + std::string(k.name) + "\nMessage-ID: <" +
                       std::to_string(articles.size()) + "@x>\n\n" + body);
  }
  batch("misc.test", articles);
  EXPECT_EQ(kExitOk, run("/ns"));
  const std::string overview = file("news/misc/test/.overview");
  size_t at = 0;
  for (size_t n = 0; n < articles.size(); ++n) {
    SCOPED_TRACE(kCases[n].name);
    const std::string name = "news/misc/test/" + std::to_string(n + 1);
    const std::string& a = articles[n];
    // This is the offset of the empty line: find() gives the LF that ends the last header line,
    // and one more is the LF of the empty line itself. The text before it is the full header, and
    // the Xref line belongs exactly at this point.
    const size_t header = a.find("\n\n") + 1;
    const std::string xref = "Xref: local misc.test:" + std::to_string(n + 1) + "\n";
    const std::string filed = file(name);
    ASSERT_EQ(a.substr(0, header) + xref + a.substr(header), filed);
    // The position moves on by one overview line per article, so the lines are also checked to be
    // in number order.
    const size_t lf = overview.find('\n', at);
    const std::string line = overview.substr(at, lf - at);
    at = lf + 1;
    const std::string counts = "\t" + std::to_string(filed.size()) + "\t" +
                               std::to_string(kCases[n].lines) + "\t" + xref;
    // The expected tail was built with the LF of the Xref line, while line was cut off before its
    // LF, so the last character is left out. Only the first 80 bytes are printed on a failure.
    EXPECT_TRUE(line.ends_with(counts.substr(0, counts.size() - 1))) << line.substr(0, 80);
  }
}

// The job record of a run broken off names each group's mark and list
// sizes as the run found them: a few lines per group, not a line per
// article, and undoing it leaves the spool as it was.
TEST_F(NewsSpoolTest, TheRecordOfARunBrokenOffIsSmallAndUndoesIt) {
  // Both counts are held against the same expected record at the end of the loop. That is what
  // proves its size does not grow with the number of articles.
  for (int count : {2, 200}) {
    SCOPED_TRACE(count);
    disk_ = testing::MemoryFiles();
    areas_.clear();
    batches_ = 0;
    const std::string overview = "7\told\t\t\t<old@x>\t\t10\t1\tXref: local misc.test:7\n";
    // misc.test has article 7 as its high mark and alt.test is empty, written as high 0 and low 1.
    // The undo thus has to handle a group with articles and lists to keep as well as one that had
    // neither.
    disk_.set("data/active",
              "misc.test 0000000007 0000000007 y\nalt.test 0000000000 0000000001 y\n");
    disk_.set("news/misc/test/7", "Subject: old\n\nx\n");
    disk_.set("news/misc/test/.overview", overview);
    disk_.set("news/misc/test/.filed", "7\t100\n");
    std::vector<std::string> articles;
    for (int i = 0; i < count; ++i) {
      articles.push_back(with_id("a" + std::to_string(i), "misc.test,alt.test"));
    }
    batch("misc.test", articles);
    // The snapshot is taken after the batch is queued, so it includes spool/n0001.msg and
    // spool/active. Undoing the run must leave both, or the articles would be lost with nothing to
    // file them from.
    const FileMap before = disk_.files();
    // A disk of its own for each run (a copy of a MemoryFiles would share
    // the files' contents).
    auto fresh_disk = [&] {
      testing::MemoryFiles disk;
      for (const auto& [name, contents] : before) disk.set(name, contents);
      return disk;
    };
    // The last point before the record that puts the lists in place.
    int operations = 0;
    {
      // This run goes through to its end and only counts the disk operations, which gives the
      // range of points at which a run can be broken off.
      testing::MemoryFiles probe = fresh_disk();
      probe.power_loss_at(0);
      testing::FakeConsole console;
      Converter c(probe, console);
      ASSERT_EQ(kExitOk, run_converter(c, {"/ns"}));
      operations = probe.operations();
    }
    std::string record;
    // The search goes backwards from the end, so the first record found that starts with "above"
    // is the one at the latest point where a broken run is still undone. At later points the
    // record is gone or of another kind, and both are skipped. If none is found, record stays
    // empty and the comparison after the loop fails.
    for (int k = operations; k > 0 && record.empty(); --k) {
      testing::MemoryFiles disk = fresh_disk();
      disk.power_loss_at(k, testing::MemoryFiles::kKilled);
      testing::FakeConsole console;
      Converter c(disk, console);
      try {
        run_converter(c, {"/ns"});
      } catch (const testing::MemoryFiles::PowerLoss&) {
      }
      disk.power_loss_at(0);
      if (disk.file_size("pomlisk.job") < 0) continue;
      const std::string text = disk.get("pomlisk.job");
      if (!text.starts_with("above\t")) continue;
      record = text;
      // A second Converter on the same disk stands for the next start of the program: it has
      // nothing but the record on disk to go by.
      Converter next(disk, console);
      finish_job(next);
      FileMap after = disk.files();
      EXPECT_EQ(0, after.count("news/alt/test/1"));
      // The lists of alt.test did not exist before and are cut back to length 0, so they may
      // remain as empty files. They are taken out before the comparison, as a leftover that does
      // no harm to an empty group.
      after.erase("news/alt/test/.overview");
      after.erase("news/alt/test/.filed");
      for (const auto& [name, contents] : before) {
        // Indexing adds an empty entry for a file that is missing, so a lost file shows up as a
        // difference from its old contents.
        EXPECT_EQ(contents, after[name]) << name;
      }
      // The opposite direction: nothing new may stay, apart from the out.going/ entries and the
      // empty data/newsgroups, which hold no articles of the run.
      for (const auto& [name, contents] : after) {
        EXPECT_TRUE(before.count(name) != 0 || name.starts_with("out.going/") ||
                    name == "data/newsgroups")
            << name << " is left";
      }
    }
    // "above" gives the number beyond which article files are removed: 7 for misc.test, so the new
    // ones from 8 on go, and 0 for alt.test, so all go. "truncate" gives the old length of a list,
    // such as 6 for the bytes of "7", TAB, "100" and LF. Lists only grow at their end while a run
    // files, so cutting them back restores them.
    EXPECT_EQ("above\tnews/alt/test/\t0\n"
              "truncate\tnews/alt/test/.overview\t0\n"
              "truncate\tnews/alt/test/.filed\t0\n"
              "above\tnews/misc/test/\t7\n"
              "truncate\tnews/misc/test/.overview\t" + std::to_string(overview.size()) + "\n"
              "truncate\tnews/misc/test/.filed\t6\n"
              "end\n",
              record);
  }
}

TEST_F(NewsSpoolTest, AnOverviewCutShortOrEditedIsRepairedAndNoNumberIsReused) {
  // The high mark says 3, but the line cut short begins with 5. The next number has to lie above
  // both, so the new article becomes 6 and the mark follows it.
  disk_.set("data/active", "misc.test 0000000003 0000000001 y\n");
  disk_.set("news/misc/test/1", "Subject: a\n\nx\n");
  disk_.set("news/misc/test/.overview",
            "1\ta\t\t\t<a@far.test>\t\t1\t1\nnot an overview line\n5\tcut sho");
  batch("misc.test", {with_id("new", "misc.test"), with_id("a", "misc.test")});
  EXPECT_EQ(kExitOk, run("/ns"));
  EXPECT_NE(std::string::npos,
            said_.find("pomlisk: news/misc/test/.overview ends in a line cut short: the line is "
                       "dropped"))
      << said_;
  EXPECT_NE(std::string::npos, said_.find("'not an overview line' is no overview line")) << said_;
  const std::string overview = file("news/misc/test/.overview");
  // The number of the line cut short is not given again; <a@far.test> is
  // there already.
  EXPECT_TRUE(overview.starts_with("1\ta\t\t\t<a@far.test>\t\t1\t1\n6\tnew\t")) << overview;
  // Two lines remain: the intact old one and the new article. The unreadable line and the one cut
  // short are gone, and the second article of the batch added none, being a duplicate.
  EXPECT_EQ(2, std::count(overview.begin(), overview.end(), '\n'));
  EXPECT_EQ("misc.test 0000000006 0000000001 y\n", file("data/active"));
}

// A list line longer than the bound is not held whole while the filer
// reads the group: the lists are mended, the line dropped with a message,
// its number not given again.
TEST_F(NewsSpoolTest, FilingIntoAGroupWithAnOverviewLineTooLongMendsIt) {
  disk_.set("data/active", "misc.test 0000000002 0000000001 y\n");
  disk_.set("news/misc/test/1", "Subject: a\n\nx\n");
  disk_.set("news/misc/test/2", "Subject: b\n\nx\n");
  const std::string first = "1\ta\t\t\t<a@far.test>\t\t1\t1\n";
  // The second line is about three times the longest line accepted, while its number 2 still
  // equals the high mark. The new article therefore gets 3, and the damaged entry leaves no line
  // behind.
  disk_.set("news/misc/test/.overview", first + "2\t" + std::string(3 << 20, 'l') + "\n");
  batch("misc.test", {with_id("new", "misc.test")});
  EXPECT_EQ(kExitOk, run("/ns"));
  EXPECT_NE(std::string::npos, said_.find("is longer than 1048576 bytes: dropped")) << said_;
  const std::string overview = file("news/misc/test/.overview");
  EXPECT_TRUE(overview.starts_with(first + "3\tnew\t")) << overview.substr(0, 200);
  EXPECT_EQ(2, std::count(overview.begin(), overview.end(), '\n'));
  EXPECT_EQ("misc.test 0000000003 0000000001 y\n", file("data/active"));
}

TEST_F(NewsSpoolTest, ExpiryKeepsNumbersMarksAndOverviewsTrue) {
  // misc.keep matches both lines, and its articles stay, so the later "never" prevails over the
  // general "* 7".
  disk_.set("pomlisk.exp", "# keep a week, misc.keep always\n* 7\nmisc.keep never\n");
  batch("misc.test", {with_id("old1", "misc.test,misc.keep"), with_id("old2", "misc.test")});
  batch("misc.keep", {with_id("kept", "misc.keep")});
  const int64_t day = 86400;
  // On day 10 misc.test gets 1 and 2, while misc.keep gets the crosspost as 1 and its own article
  // as 2. Article 3 of misc.test follows on day 15. At day 18 seven days reach back to day 11, so
  // 1 and 2 are due and 3 is not.
  ASSERT_EQ(kExitOk, run("/ns", 10 * day));
  batch("misc.test", {with_id("new", "misc.test")});
  ASSERT_EQ(kExitOk, run("/ns", 15 * day));

  EXPECT_EQ(kExitOk, run("/ex", 18 * day));
  EXPECT_EQ("pomlisk: 2 articles expired\n", said_);
  EXPECT_FALSE(has("news/misc/test/1"));
  EXPECT_FALSE(has("news/misc/test/2"));
  EXPECT_TRUE(has("news/misc/keep/1"));  // the crosspost's other name stays
  EXPECT_TRUE(file("news/misc/test/.overview").starts_with("3\tnew\t"));
  EXPECT_EQ("3\t" + std::to_string(15 * day) + "\n", file("news/misc/test/.filed"));
  EXPECT_EQ("misc.test 0000000003 0000000003 y\nmisc.keep 0000000002 0000000001 y\n",
            file("data/active"));
  const FileMap after = disk_.files();
  EXPECT_EQ(kExitOk, run("/ex", 18 * day));
  EXPECT_EQ("pomlisk: 0 articles expired\n", said_);
  // A second expiry at the same time must not change a single file, so repeating a run is
  // harmless.
  EXPECT_EQ(after, disk_.files());

  // Everything gone: the low mark passes the high one, and the next
  // article gets a new number.
  EXPECT_EQ(kExitOk, run("/ex", 30 * day));
  // High 3 with low 4 marks an empty group, in the same way as 0 and 1 do for a new one. Keeping 3
  // as the high mark is what makes the next article number 4.
  EXPECT_EQ("misc.test 0000000003 0000000004 y\nmisc.keep 0000000002 0000000001 y\n",
            file("data/active"));
  EXPECT_EQ("", file("news/misc/test/.overview"));
  batch("misc.test", {with_id("later", "misc.test")});
  ASSERT_EQ(kExitOk, run("/ns", 31 * day));
  EXPECT_TRUE(has("news/misc/test/4"));
  EXPECT_EQ("misc.test 0000000004 0000000004 y\nmisc.keep 0000000002 0000000001 y\n",
            file("data/active"));
}

// The record of an expiry names, per group, its two lists and the number
// up to which its articles go: it is the same for 2 articles as for 200,
// and finishing it from any point leaves what a whole run leaves.
TEST_F(NewsSpoolTest, TheRecordOfAnExpiryIsTheSameFor2And200Articles) {
  std::string records[2];
  for (int k = 0; k < 2; ++k) {
    const int count = k == 0 ? 2 : 200;
    SCOPED_TRACE(count);
    // The high mark is deliberately behind the lists, which go up to count + 1. Expiry has to
    // raise it from what it reads, as the marks checked further down show: 3 and 3 for two expired
    // articles, 201 and 201 for two hundred.
    FileMap before = {{"pomlisk.exp", "* 7\n"},
                      {"data/active", "misc.test 0000000000 0000000001 y\n"}};
    std::string overview, filed;
    for (int n = 1; n <= count + 1; ++n) {
      const std::string number = std::to_string(n);
      before["news/misc/test/" + number] = "Subject: " + number + "\n\nx\n";
      overview += number + "\t" + number + "\t\t\t<" + number + "@x>\t\t10\t1\n";
      // The last one is filed a day ago, the others a month ago.
      filed += number + "\t" + std::to_string(n <= count ? 1000 : 100 * 86400) + "\n";
    }
    before["news/misc/test/.overview"] = overview;
    before["news/misc/test/.filed"] = filed;
    auto fresh_disk = [&] {
      testing::MemoryFiles disk;
      for (const auto& [name, contents] : before) disk.set(name, contents);
      return disk;
    };
    int operations = 0;
    FileMap expired;
    {
      testing::MemoryFiles probe = fresh_disk();
      probe.power_loss_at(0);
      testing::FakeConsole console;
      Converter c(probe, console);
      c.now = 101 * 86400;
      ASSERT_EQ(kExitOk, run_converter(c, {"/ex"}));
      EXPECT_EQ("pomlisk: " + std::to_string(count) + " articles expired\n", console.bytes());
      operations = probe.operations();
      // The disk after an undisturbed run is the reference that every broken and finished run is
      // compared with.
      expired = probe.files();
    }
    const std::string last = std::to_string(count + 1);
    EXPECT_EQ(last + "\t" + last + "\t\t\t<" + last + "@x>\t\t10\t1\n",
              expired["news/misc/test/.overview"]);
    // Active marks are ten digits wide, so "3" gets nine zeros in front and "201" gets seven.
    const std::string mark = std::string(10 - last.size(), '0') + last;
    EXPECT_EQ("misc.test " + mark + " " + mark + " y\n", expired["data/active"]);
    // Every point is tried, not a sample, because the order of the steps matters: the overview
    // must lose its lines before the low mark rises, and the article files may go only after both.
    for (int point = 1; point < operations; ++point) {
      testing::MemoryFiles disk = fresh_disk();
      disk.power_loss_at(point, testing::MemoryFiles::kKilled);
      testing::FakeConsole console;
      Converter c(disk, console);
      c.now = 101 * 86400;
      try {
        run_converter(c, {"/ex"});
      } catch (const testing::MemoryFiles::PowerLoss&) {
      }
      disk.power_loss_at(0);
      // What a reader finds before the next run: every line of the
      // overview names an article that is there, at or above the low mark.
      const std::string lines = disk.get("news/misc/test/.overview");
      // "misc.test " takes 10 characters, the high mark 10 and a blank 1, so the low mark begins
      // at offset 21. The fixed width is what allows this.
      const int64_t low = std::stoll(disk.get("data/active").substr(21, 10));
      for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
        const std::string number = lines.substr(at, lines.find('\t', at) - at);
        EXPECT_TRUE(disk.file_size("news/misc/test/" + number) >= 0 && std::stoll(number) >= low)
            << number << " below " << low << ", broken off at " << point;
      }
      // Without a record the run was broken off before it changed anything for good or after it
      // was done, so there is nothing to finish.
      if (disk.file_size("pomlisk.job") < 0) continue;
      const std::string text = disk.get("pomlisk.job");
      if (records[k].empty()) records[k] = text;
      // The record has to be the same at whatever point the run stopped: it is written once with
      // all steps in it, and each step must bear being done again.
      EXPECT_EQ(records[k], text);
      Converter next(disk, console);
      finish_job(next);
      EXPECT_EQ(expired, disk.files()) << "broken off at " << point;
    }
  }
  // The steps stand in the order they are carried out: the shortened lists and the new marks are
  // renamed into place first, then articles up to number 2 are removed. Turned round, a reader
  // could find overview lines for articles already gone.
  EXPECT_EQ("rename\tnews/.incoming/overview.0\tnews/misc/test/.overview\n"
            "rename\tnews/.incoming/filed.0\tnews/misc/test/.filed\n"
            "rename\tnews/.incoming/active\tdata/active\n"
            "below\tnews/misc/test/\t2\n"
            "end\n",
            records[0]);
  EXPECT_EQ(records[0].size() + 2, records[1].size()) << records[1];  // "2" -> "200"
}

// A group's articles go from its front up to the first one that stays:
// one filed later, or at a time no line gives (a .filed line missing or
// out of number order), keeps those behind it, with a line that says so.
TEST_F(NewsSpoolTest, ExpiryStopsAtTheFirstArticleThatStays) {
  // At day 100 with seven days allowed, an article filed on day 1 is past its time and one filed
  // on day 99 is not.
  const int64_t day = 86400, now = 100 * day;
  const std::string old_time = std::to_string(day), new_time = std::to_string(99 * day);
  struct Case {
    const char* what;
    std::string filed;     // for articles 1 to 4
    const char* overview;  // the numbers left
    const char* said;
  };
  // In the third case article 2 has no time and stops the expiry, so of those behind it only 3 is
  // past its time; 4 is recent. In the last case the line for 1 comes after that for 2 and does
  // not count, so 1 itself stays and holds back 2.
  const Case cases[] = {
      {"in order", "1\t" + old_time + "\n2\t" + old_time + "\n3\t" + new_time + "\n4\t" +
                       new_time + "\n",
       "3 4", ""},
      {"a later one in between", "1\t" + old_time + "\n2\t" + new_time + "\n3\t" + old_time +
                                     "\n4\t" + old_time + "\n",
       "2 3 4", "pomlisk: misc.test: 2 articles past their time kept behind article 2, which "
                "stays (a group's articles go in number order)\n"},
      {"a line missing", "1\t" + old_time + "\n3\t" + old_time + "\n4\t" + new_time + "\n",
       "2 3 4", "pomlisk: misc.test: 1 article past its time kept behind article 2, which "
                "stays (a group's articles go in number order)\n"},
      {"lines out of order", "2\t" + old_time + "\n1\t" + old_time + "\n3\t" + new_time +
                                 "\n4\t" + new_time + "\n",
       "1 2 3 4", "pomlisk: misc.test: 1 article past its time kept behind article 1, which "
                  "stays (a group's articles go in number order)\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    disk_ = testing::MemoryFiles();
    disk_.set("pomlisk.exp", "* 7\n");
    disk_.set("data/active", "misc.test 0000000004 0000000001 y\n");
    std::string overview;
    for (int n = 1; n <= 4; ++n) {
      const std::string number = std::to_string(n);
      disk_.set("news/misc/test/" + number, "Subject: " + number + "\n\nx\n");
      overview += number + "\t" + number + "\t\t\t<" + number + "@x>\t\t10\t1\n";
    }
    disk_.set("news/misc/test/.overview", overview);
    disk_.set("news/misc/test/.filed", k.filed);
    ASSERT_EQ(kExitOk, run("/ex", now));
    std::string left;
    for (int n = 1; n <= 4; ++n) {
      if (has("news/misc/test/" + std::to_string(n))) {
        left += (left.empty() ? "" : " ") + std::to_string(n);
      }
    }
    EXPECT_EQ(k.overview, left);
    // The numbers left are single digits with blanks between, so n of them take 2n - 1 characters:
    // "3 4" has length 3, which gives 2 left and 2 gone.
    const int gone = 4 - static_cast<int>((left.size() + 1) / 2);
    EXPECT_EQ(std::string(k.said) + "pomlisk: " + std::to_string(gone) + (gone == 1 ? " article" : " articles") +
                  " expired\n",
              said_);
    // The low mark is the first article that stays, a single digit here, so nine zeros go in front
    // of it.
    EXPECT_EQ("misc.test 0000000004 000000000" + left.substr(0, 1) + " y\n", file("data/active"));
    const std::string lines = file("news/misc/test/.overview");
    EXPECT_EQ(left.substr(0, 1) + "\t", lines.substr(0, 2));
  }
}

// Lists are read a block at a time: lines that cross the blocks are read
// whole, and one longer than the longest line read is dropped as an edited
// line is (its article stays, its number is not given again).
TEST_F(NewsSpoolTest, ExpiryReadsLongListLinesAndDropsOneTooLong) {
  const int64_t day = 86400;
  disk_.set("pomlisk.exp", "* 7\n");
  disk_.set("data/active", "misc.test 0000000003 0000000001 y\n");
  const std::string subject(50000, 's');
  std::string overview, kept;
  for (int n = 1; n <= 3; ++n) {
    const std::string number = std::to_string(n);
    disk_.set("news/misc/test/" + number, "Subject: " + number + "\n\nx\n");
    const std::string line = number + "\t" + subject + "\t\t\t<" + number + "@x>\t\t10\t1\n";
    overview += line;
    if (n == 3) kept = line;
  }
  disk_.set("news/misc/test/4", "Subject: 4\n\nx\n");
  // Number 4 is above the high mark of 3 and its line is over the bound of 1048576 bytes. The line
  // is dropped, yet its number still has to count for the high mark.
  overview += "4\t" + std::string(1100000, 'l') + "\n";
  disk_.set("news/misc/test/.overview", overview);
  disk_.set("news/misc/test/.filed", "1\t" + std::to_string(day) + "\n2\t" +
                                         std::to_string(day) + "\n3\t" +
                                         std::to_string(99 * day) + "\n4\t" +
                                         std::to_string(day) + "\n");
  ASSERT_EQ(kExitOk, run("/ex", 100 * day));
  // The message quotes only the first 40 bytes of the line, "4", TAB and 38 letters, so a huge
  // line does not flood the console.
  EXPECT_EQ("pomlisk: news/misc/test/.overview: '4\t" + std::string(38, 'l') + "...' "
            "is longer than 1048576 bytes: dropped\n"
            "pomlisk: 2 articles expired\n",
            said_);
  EXPECT_EQ(kept, file("news/misc/test/.overview"));
  // The filing time of article 4 leaves the list together with its overview line, while the
  // article file stays and is not counted as expired.
  EXPECT_EQ("3\t" + std::to_string(99 * day) + "\n", file("news/misc/test/.filed"));
  EXPECT_FALSE(has("news/misc/test/1"));
  EXPECT_TRUE(has("news/misc/test/3"));
  EXPECT_TRUE(has("news/misc/test/4"));
  EXPECT_EQ("misc.test 0000000004 0000000003 y\n", file("data/active"));
}

// A line dropped behind lines that stay: the lists are written anew from
// their start, and the line is told of once.
TEST_F(NewsSpoolTest, ExpiryRepairsAListEditedBehindLinesThatStay) {
  disk_.set("pomlisk.exp", "* 7\n");
  disk_.set("data/active", "misc.test 0000000003 0000000001 y\n");
  const std::string one = "1\ta\t\t\t<a@x>\t\t10\t1\n", three = "3\tc\t\t\t<c@x>\t\t10\t1\n";
  disk_.set("news/misc/test/.overview", one + "junk\r\n" + three + "2\tb\n");
  // The third line has a blank in place of the TAB. It is still read, and comes back with a TAB
  // when the list is written anew.
  disk_.set("news/misc/test/.filed", "1\t500\n2\t500\n3 600\n");
  ASSERT_EQ(kExitOk, run("/ex", 1000));
  // "junk" is quoted without its CR. The line for 2 is well placed in itself but follows 3, and a
  // list must rise in number, so it is dropped too. At time 1000 no article is due, so the repair
  // happens even in a run that expires nothing.
  EXPECT_EQ("pomlisk: news/misc/test/.overview: 'junk' is no overview line in number order: "
            "dropped\n"
            "pomlisk: news/misc/test/.overview: '2\tb' is no overview line in number order: "
            "dropped\n"
            "pomlisk: 0 articles expired\n",
            said_);
  EXPECT_EQ(one + three, file("news/misc/test/.overview"));
  EXPECT_EQ("1\t500\n3\t600\n", file("news/misc/test/.filed"));
  EXPECT_EQ("misc.test 0000000003 0000000001 y\n", file("data/active"));
}

TEST_F(NewsSpoolTest, ExpirySettingsThatCannotBeReadStopTheRun) {
  disk_.set("data/active", "misc.test 0000000000 0000000001 y\n");
  // The three lines have a word for the number of days, no days at all, and a bracket set in the
  // pattern. Each one ends the run with the line number, since guessing at a setting could remove
  // articles that should stay.
  for (const char* line : {"misc.* soon\n", "misc.*\n", "misc.[ab] 3\n"}) {
    disk_.set("pomlisk.exp", line);
    EXPECT_EQ(kExitFailure, run("/ex")) << line;
    EXPECT_TRUE(said_.starts_with("pomlisk: pomlisk.exp line 1: ")) << said_;
  }
}

TEST_F(NewsSpoolTest, OutgoingArticlesAreQueuedInOrderAndOthersRejected) {
  // A posted article keeps its number in use under the name n0001.snt, so the first free number
  // for the queue is 2. The two articles are put on the disk in reverse order to show that the
  // names decide.
  disk_.set("spool/n0001.snt", "posted before\n");
  disk_.set("out.going/X200-1-0.joe", "Newsgroups: misc.test\nSubject: second\n\nb\n");
  disk_.set("out.going/X100-1-0.joe", "Newsgroups: misc.test\nSubject: first\n\na\n");
  disk_.set("out.going/junk", "this is no article\n");
  // A rejected file is reported but does not make the run fail.
  EXPECT_EQ(kExitOk, run("/ns"));
  EXPECT_EQ("Newsgroups: misc.test\nSubject: first\n\na\n", file("spool/n0002.out"));
  EXPECT_EQ("Newsgroups: misc.test\nSubject: second\n\nb\n", file("spool/n0003.out"));
  EXPECT_EQ("this is no article\n", file("out.going/rejects/junk"));
  EXPECT_NE(std::string::npos,
            said_.find("pomlisk: out.going/junk is no article (it does not begin with a header "
                       "line): moved to out.going/rejects/"))
      << said_;
  EXPECT_FALSE(has("out.going/X100-1-0.joe"));
}

// A reject of the same name from an earlier run stays: the new one is
// named beside it.
TEST_F(NewsSpoolTest, AnEarlierRejectOfTheSameNameIsKept) {
  disk_.set("out.going/rejects/junk", "an earlier reject\n");
  disk_.set("out.going/junk", "this is no article\n");
  EXPECT_EQ(kExitOk, run("/ns"));
  EXPECT_EQ("an earlier reject\n", file("out.going/rejects/junk"));
  EXPECT_EQ("this is no article\n", file("out.going/rejects/junk.1"));
  EXPECT_FALSE(has("out.going/junk"));
}

TEST_F(NewsSpoolTest, NewGroupsAreListedOnce) {
  // The lines end in CR LF, and the CR must not end up in the lists. The name that cannot be a
  // path is reported and left out, while the run still succeeds.
  disk_.set("tavrin.grn", "alt.new 0 1 y\r\n../bad 0 1 y\r\n");
  EXPECT_EQ(kExitOk, run("/ns", 500));
  EXPECT_EQ("alt.new 500 tavrin\n", file("data/active.times"));
  EXPECT_EQ("alt.new 0000000000 0000000001 y\n", file("data/active"));
  EXPECT_NE(std::string::npos, said_.find("the new group '../bad' cannot be a directory"));
  EXPECT_EQ(kExitOk, run("/ns", 600));
  // The second run at time 600 must neither add a second line nor move the time at which the group
  // was first seen.
  EXPECT_EQ("alt.new 500 tavrin\n", file("data/active.times"));
}

// The file layer finds an existing name without regard to case, so a group
// whose directory differs from another's in case only would be filed in
// the other's; the newsreader looks for it under its own spelling.
TEST_F(NewsSpoolTest, AGroupThatDiffersFromAnotherInCaseOnlyIsRefused) {
  batch("comp.test", {with_id("first", "comp.test")});
  EXPECT_EQ(kExitOk, run("/ns"));
  const FileMap before = disk_.files();
  struct Case {
    const char* group;
    const char* clashes_with;  // "" when it is filed
    const char* on_disk;       // a directory there before the run, no group of the spool
  };
  // The comparison goes part by part: comp.testing is a different part and is filed, and
  // comp.test.sub shares its parent's exact spelling. Where only a directory on disk clashes, the
  // message takes the spelling of the parts found there and adds the rest of the name, so
  // alt.test.sub against news/Alt/test/ is told as Alt.test.sub.
  const Case cases[] = {
      {"Comp.Test", "comp.test", ""},  // the same directory
      {"COMP.test", "comp.test", ""},
      {"Comp.misc", "comp.test", ""},  // news/Comp/ beside news/comp/
      {"comp.Test.sub", "comp.test", ""},
      {"comp.testing", "", ""},
      {"comp.test.sub", "", ""},
      {"alt.test", "Alt.test", "news/Alt/test/"},
      {"alt.test.sub", "Alt.test.sub", "news/Alt/test/"},
      {"alt.misc", "Alt.misc", "news/Alt/"},
      {"Alt.test", "", "news/Alt/test/"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.group);
    disk_ = testing::MemoryFiles();
    for (const auto& [name, contents] : before) disk_.set(name, contents);
    const std::string kept = std::string(k.on_disk) + "kept";
    // A file inside makes the directory exist without any group in data/active to own it, so the
    // clash can only be found by looking at the disk.
    if (*k.on_disk != '\0') disk_.set(kept, "");
    areas_.clear();
    batches_ = 0;
    batch(k.group, {with_id("second", k.group)});
    if (*k.clashes_with == '\0') {
      EXPECT_EQ(kExitOk, run("/ns"));
      EXPECT_TRUE(has(group_directory(k.group) + "1")) << said_;
      EXPECT_FALSE(has("spool/n0001.msg"));
      continue;
    }
    EXPECT_EQ(kExitFailure, run("/ns"));
    EXPECT_NE(std::string::npos,
              said_.find(std::string("pomlisk: spool/n0001.msg: the group '") + k.group +
                         "' differs only in case from '" + k.clashes_with +
                         "', whose directory its articles would share: the batch stays"))
        << said_;
    // Once the waiting batch, its list line and the marker file are taken out, the disk must equal
    // the snapshot: a refused group leaves no directory, list or active line behind.
    FileMap after = disk_.files();
    EXPECT_EQ(std::string("n0001\t") + k.group + "\tun\n", after["spool/active"]);
    after.erase("spool/active");
    after.erase("spool/n0001.msg");
    after.erase(kept);
    EXPECT_EQ(before, after);
  }

  // Two of them in one run: the first one listed is filed; so are new groups.
  disk_ = testing::MemoryFiles();
  areas_.clear();
  batches_ = 0;
  batch("alt.Misc", {with_id("a", "alt.Misc")});
  batch("alt.misc", {with_id("b", "alt.misc")});
  disk_.set("tavrin.grn", "ALT.misc 0 1 y\n");
  // The batch that stays is what makes this run fail. The clash is with a group filed moments
  // before in the same run, so the check has to know the groups added so far and not just those on
  // disk at the start.
  EXPECT_EQ(kExitFailure, run("/ns", 500));
  EXPECT_TRUE(has("news/alt/Misc/1"));
  EXPECT_TRUE(has("spool/n0002.msg"));
  EXPECT_EQ("n0002\talt.misc\tun\n", file("spool/active"));
  EXPECT_EQ("alt.Misc 0000000001 0000000001 y\n", file("data/active"));
  EXPECT_NE(std::string::npos,
            said_.find("the new group 'ALT.misc' differs only in case from 'alt.Misc': left out"))
      << said_;
}

}  // namespace
}  // namespace converter
