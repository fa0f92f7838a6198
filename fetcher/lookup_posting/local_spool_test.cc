/*
 * Runs the local news spool functions over file trees held in memory and checks both what they
 * return and what they leave behind. In the table tests a Case gives the tree before, the action,
 * its result and the expected differences, and check compares the whole tree and the screen, so a
 * stray file or message fails the case. One test repeats the rebuild with a fault at each file
 * operation in turn. The later tests feed write_article from a scripted server, then drive whole
 * runs from queueing to the rebuilt active file.
 */
#include "fetcher/lookup_posting/local_spool.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "fetcher/retrieval/batch_writer.h"
#include "testing/fakes.h"
#include "testing/fetcher_harness.h"
#include "testing/memory_files.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;
// Files by their path; a name ending in "/" stands for a directory.
using Tree = std::map<std::string, std::string>;

std::string crlf(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Without a path the article has no Path line at all, which is how the tests make an article
// written by a local user; with one, Path becomes the first header line.
std::string article(const std::string& id, const std::string& path = "") {
  Lines lines = {"From: Ann <ann@home.test>", "Newsgroups: a.b", "Subject: about " + id};
  if (!path.empty()) lines.insert(lines.begin(), "Path: " + path);
  lines.push_back("Message-ID: " + id);
  lines.push_back("");
  lines.push_back("Text of " + id + ".");
  return crlf(lines);
}

// A session over a local news spool "nos" in memory.
struct Spool {
  // The tree always goes into this object's own files. With files_override the session works on
  // the other Files instead and never sees that tree, so such callers pass an empty one and fill
  // the store behind the override themselves.
  explicit Spool(const Tree& tree, common::Files* files_override = nullptr)
      : keyboard(clock, /*terminal=*/false),
        platform{console, keyboard, clock, files_override ? *files_override : files, connector},
        s(platform) {
    files.make_directory("spool");
    files.make_directory("nos");
    files.make_directory("nos/news");
    for (const auto& [name, contents] : tree) {
      if (name.ends_with("/")) {
        // Makes each parent before its child by cutting the name at every slash: "nos/news/1/"
        // gives "nos", "nos/news" and "nos/news/1". The trailing slash is what makes the last part
        // a directory too.
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
          files.make_directory(name.substr(0, slash));
        }
      } else {
        files.set(name, contents);
      }
    }
    // Set only after construction, so a test can still point the root elsewhere before it calls
    // the spool.
    s.settings.ka9q_root = "nos";
  }

  // Runs act; its result, or how the run ended.
  std::string run(const std::function<std::string(Session&)>& act) {
    // Turns an early end into text that can be compared like a result: reason, one blank, detail,
    // as in "Data Link Error! connection closed by the server". Other exception types are not
    // caught and so fail the test.
    try {
      return act(s);
    } catch (const RunExit& e) {
      return std::string(reason_message(e.reason)) + " " + e.detail;
    } catch (const common::IoError& e) {
      return e.what();
    }
  }

  // The order of these members matters, as they are constructed in it: keyboard is built from
  // clock, platform from the five objects before it, and s from platform.
  testing::FakeClock clock;
  testing::FakeConsole console;
  testing::FakeKeyboard keyboard;
  testing::MemoryFiles files;
  testing::FakeConnector connector;
  Platform platform;
  Session s;
};

// Drops the directory entries, because the listing that check compares with holds files only. A
// directory that is created or missing therefore does not show there and needs a test of its own.
Tree files_of(const Tree& tree) {
  Tree out;
  for (const auto& [name, contents] : tree) {
    if (!name.ends_with("/")) out[name] = contents;
  }
  return out;
}

// One row of a table test. The fields from changed on have defaults, so a row that stops after
// result demands that no file changes and the screen stays blank.
struct Case {
  const char* name;
  Tree before;
  std::function<std::string(Session&)> act;
  std::string result;
  Tree changed = {};                 // files written or added
  std::vector<std::string> removed = {};
  std::string said = "";             // part of what the screen shows; "": nothing
};

// Builds the expected tree as before, plus changed, minus removed, and compares it with everything
// in memory. Listing only the differences is enough, since each file not named in a case must keep
// its exact bytes.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  Spool spool(c.before);
  EXPECT_EQ(c.result, spool.run(c.act));
  Tree expected = files_of(c.before);
  for (const auto& [name, contents] : c.changed) expected[name] = contents;
  for (const std::string& name : c.removed) expected.erase(name);
  EXPECT_EQ(expected, spool.files.files());
  if (c.said.empty()) {
    // Silence is checked too: a case that expects no message fails on any output, while the other
    // branch accepts further text around the expected part.
    EXPECT_EQ("", spool.console.bytes());
  } else {
    EXPECT_NE(std::string::npos, spool.console.bytes().find(c.said)) << spool.console.bytes();
  }
}

// The lambda holds its own copy of group, because the case runs it after this call has returned.
auto destination(const std::string& group) {
  return [group](Session& s) { return spool_destination(s, group); };
}

// Gives queue_local_articles the signature a Case needs. There is no value to report, so the
// result field then only shows whether the run ended early.
std::string queue(Session& s) {
  queue_local_articles(s);
  return "";
}

std::string update(Session& s) {
  update_local_spool(s);
  return "";
}

const std::string kActive = "nos/news/active";
const std::string kList = "nos/news/pointer";

// The directory of a new group must not collide with a listed one. With b.b in nos/news/2 as the
// only list line, counting lines would give 2 again; the expected answer is 3. New list lines
// carry 261223 102030, the fake clock's time. An unterminated last line gets its CR LF first, or
// the new group would be glued to it.
TEST(SpoolDestination, Trees) {
  // The number comes from the pointer file, or from the directory when that file is absent, one
  // byte long or not a number. Only names that are numbers throughout count: of 3, 7, 12.bak and
  // notes the highest is 7. The name 99999999999 must be refused, since cut to 32 bits it would
  // become 1215752191 and beat the real 4. A listed directory is returned as it is written, so
  // nos\news\1 with pointer 2 gives nos\news\1/2.
  const Case kCases[] = {
      {"a new group in an empty spool", {}, destination("misc.test"), "nos/news/1/0",
       {{kActive, "misc.test 00000 00001 y\r\n"},
        {kList, "misc.test nos/news/1 261223 102030\r\n"}}},
      {"a second new group gets the next directory",
       {{kActive, "a.b 00005 00001 y\r\n"},
        {kList, "a.b nos/news/1 261201 080000\r\n"},
        {"nos/news/1/pointer", "5\r\n"}},
       destination("c.d"), "nos/news/2/0",
       {{kActive, "a.b 00005 00001 y\r\nc.d 00000 00001 y\r\n"},
        {kList, "a.b nos/news/1 261201 080000\r\nc.d nos/news/2 261223 102030\r\n"}}},
      {"found in another letter case",
       {{kActive, "Misc.Test 00003 00001 y\r\n"},
        {kList, "Misc.Test nos/news/1 261201 080000\r\n"},
        {"nos/news/1/pointer", "3\r\n"}},
       destination("misc.test"), "nos/news/1/3"},
      {"a subgroup is not its group",
       {{kActive, "a.b.c 00002 00001 y\r\n"},
        {kList, "a.b.c nos/news/1 261201 080000\r\n"},
        {"nos/news/1/pointer", "2\r\n"}},
       destination("a.b"), "nos/news/2/0",
       {{kActive, "a.b.c 00002 00001 y\r\na.b 00000 00001 y\r\n"},
        {kList, "a.b.c nos/news/1 261201 080000\r\na.b nos/news/2 261223 102030\r\n"}}},
      {"without a pointer file the directory's highest article counts",
       {{kActive, "a.b 00007 00003 y\r\n"},
        {kList, "a.b nos/news/1 261201 080000\r\n"},
        {"nos/news/1/3", "x"}, {"nos/news/1/7", "x"}, {"nos/news/1/12.bak", "x"},
        {"nos/news/1/notes", "x"}},
       destination("a.b"), "nos/news/1/7"},
      {"a one-byte pointer file is not used",
       {{kActive, "a.b 00007 00003 y\r\n"},
        {kList, "a.b nos/news/1 261201 080000\r\n"},
        {"nos/news/1/pointer", "9"}, {"nos/news/1/7", "x"}},
       destination("a.b"), "nos/news/1/7"},
      {"a pointer file holding text",
       {{kActive, "a.b 00003 00003 y\r\n"},
        {kList, "a.b nos/news/1 261201 080000\r\n"},
        {"nos/news/1/pointer", "abc\r\n"}, {"nos/news/1/3", "x"}},
       destination("a.b"), "nos/news/1/3", {}, {}, "nos/news/1/pointer holds 'abc'"},
      {"a file number above 32 bits is ignored, not wrapped",
       {{kActive, "a.b 00004 00004 y\r\n"},
        {kList, "a.b nos/news/1 261201 080000\r\n"},
        {"nos/news/1/4", "x"}, {"nos/news/1/99999999999", "x"}},
       destination("a.b"), "nos/news/1/4", {}, {}, "99999999999: the number does not fit"},
      {"a removed list line does not make two groups share a directory",
       {{kActive, "b.b 00000 00001 y\r\n"},
        {kList, "b.b nos/news/2 261201 080000\r\n"},
        {"nos/news/2/", ""}},
       destination("c.c"), "nos/news/3/0",
       {{kActive, "b.b 00000 00001 y\r\nc.c 00000 00001 y\r\n"},
        {kList, "b.b nos/news/2 261201 080000\r\nc.c nos/news/3 261223 102030\r\n"}}},
      {"a list line without a blank is not counted",
       {{kActive, "a.b 00000 00001 y\r\n"},
        {kList, "junk\r\na.b nos/news/1 261201 080000\r\n"},
        {"nos/news/1/", ""}},
       destination("c.d"), "nos/news/2/0",
       {{kActive, "a.b 00000 00001 y\r\nc.d 00000 00001 y\r\n"},
        {kList, "junk\r\na.b nos/news/1 261201 080000\r\nc.d nos/news/2 261223 102030\r\n"}}},
      {"a last line without its line end",
       {{kActive, "a.b 00000 00001 y"}, {kList, "a.b nos/news/1 261201 080000"},
        {"nos/news/1/", ""}},
       destination("c.d"), "nos/news/2/0",
       {{kActive, "a.b 00000 00001 y\r\nc.d 00000 00001 y\r\n"},
        {kList, "a.b nos/news/1 261201 080000\r\nc.d nos/news/2 261223 102030\r\n"}}},
      {"a directory written with backslashes is read",
       {{kActive, "a.b 00002 00001 y\r\n"},
        {kList, "a.b nos\\news\\1 261201 080000\r\n"},
        {"nos/news/1/pointer", "2\r\n"}},
       destination("a.b"), "nos\\news\\1/2"},
      {"a listed directory that does not exist",
       {{kActive, "a.b 00000 00001 y\r\n"}, {kList, "a.b nos/news/7 261201 080000\r\n"}},
       destination("a.b"),
       "Error in program! nos/news/pointer: the directory 'nos/news/7' of a.b does not exist"},
      {"a ka9q= directory without news",
       {},
       [](Session& s) {
         // Only "nos" has a news directory in the memory tree, so this root makes the check of the
         // spool itself fail before any group is looked up.
         s.settings.ka9q_root = "elsewhere";
         return spool_destination(s, "a.b");
       },
       "Error in program! ka9q=elsewhere (wattcp.cfg): the local news spool elsewhere/news is "
       "not a directory"},
  };
  for (const Case& c : kCases) check(c);
}

// Covers what the table cannot: the directory itself, which is invisible in a listing of files,
// and a second call in the same session.
TEST(SpoolDestination, CreatesTheGroupDirectory) {
  Spool spool({});
  EXPECT_EQ("nos/news/1/0", spool_destination(spool.s, "misc.test"));
  EXPECT_TRUE(spool.files.is_directory("nos/news/1"));
  // Asked again, the group is found and nothing is added.
  EXPECT_EQ("nos/news/1/0", spool_destination(spool.s, "misc.test"));
  // Still a single line, so the second call found the group and did not append it again.
  EXPECT_EQ("misc.test 00000 00001 y\r\n", spool.files.get(kActive));
}

TEST(QueueLocalArticles, Trees) {
  // The last part, not-for-mail, is not a hop. This path therefore has one hop and counts as
  // local, while far.test!there!not-for-mail has two and marks an article from another site.
  const std::string kOneHop = "here!not-for-mail";
  const std::string kTwoHops = "far.test!there!not-for-mail";
  // The pointer stands at 41, so 42 is the first article looked at, and a file 41 must not be
  // queued again.
  const Tree kGroup = {{kList, "a.b nos/news/1 261201 080000\r\n"},
                       {"nos/news/1/pointer", "41\r\n"}};
  // Takes the tree by value, so kGroup stays as it is for the next case. An entry in more replaces
  // one of the same name, which is how a case swaps the pointer file.
  auto with = [](Tree tree, const Tree& more) {
    for (const auto& [name, contents] : more) tree[name] = contents;
    return tree;
  };
  // The article as an LF file, as an editor may leave it.
  std::string lf_article = article("<b@home.test>");
  // Erases just the CR of each CR LF pair and leaves the LF; the search ends when no pair is left.
  // The queued copy is expected with CR LF again.
  for (size_t at; (at = lf_article.find("\r\n")) != std::string::npos;) lf_article.erase(at, 1);

  const Case kCases[] = {
      {"two local articles are queued, the pointer moves past them",
       with(kGroup, {{"nos/news/1/41", article("<old@home.test>")},
                     {"nos/news/1/42", article("<a@home.test>")},
                     {"nos/news/1/43", lf_article}}),
       queue, "",
       {{"spool/n0001.out", article("<a@home.test>")},
        {"spool/n0002.out", article("<b@home.test>")},
        {"nos/news/1/pointer", "43\r\n"}}},
      {"an article from another site is passed over, the pointer moves all the same",
       with(kGroup, {{"nos/news/1/42", article("<far@x.test>", kTwoHops)},
                     {"nos/news/1/43", article("<near@home.test>", kOneHop)}}),
       queue, "",
       {{"spool/n0001.out", article("<near@home.test>", kOneHop)},
        {"nos/news/1/pointer", "43\r\n"}}},
      {"a crossposted article goes once; outgoing names go on behind the queue",
       {{kList, "a.b nos/news/1 261201 080000\r\nc.d nos/news/2 261201 080000\r\n"},
        {"nos/news/1/pointer", "41\r\n"}, {"nos/news/2/pointer", "7\r\n"},
        {"spool/n0003.out", "queued before"},
        {"nos/news/1/42", article("<x@home.test>")},
        {"nos/news/2/8", article("<x@home.test>")},
        {"nos/news/2/9", article("<y@home.test>")}},
       queue, "",
       {{"spool/n0004.out", article("<x@home.test>")},
        {"spool/n0005.out", article("<y@home.test>")},
        {"nos/news/1/pointer", "42\r\n"}, {"nos/news/2/pointer", "9\r\n"}}},
      {"a local. group is never queued",
       {{kList, "local.chat nos/news/1 261201 080000\r\n"}, {"nos/news/1/pointer", "41\r\n"},
        {"nos/news/1/42", article("<c@home.test>")}},
       queue, ""},
      {"a zero-length article ends the group and is deleted",
       with(kGroup, {{"nos/news/1/42", article("<a@home.test>")},
                     {"nos/news/1/43", ""},
                     {"nos/news/1/44", article("<c@home.test>")}}),
       queue, "",
       {{"spool/n0001.out", article("<a@home.test>")}, {"nos/news/1/pointer", "42\r\n"}},
       {"nos/news/1/43"}},
      {"a zero-length first article leaves the pointer",
       with(kGroup, {{"nos/news/1/42", ""}, {"nos/news/1/43", article("<c@home.test>")}}),
       queue, "", {}, {"nos/news/1/42"}},
      {"a group without a pointer file is left alone",
       {{kList, "a.b nos/news/1 261201 080000\r\n"}, {"nos/news/1/1", article("<a@h.test>")}},
       queue, ""},
      {"a pointer file holding text",
       with(kGroup, {{"nos/news/1/pointer", "forty-one\r\n"},
                     {"nos/news/1/42", article("<a@home.test>")}}),
       queue, "", {}, {}, "holds 'forty-one', not an article number"},
      {"an article file that is a directory",
       with(kGroup, {{"nos/news/1/42/", ""}, {"nos/news/1/43", article("<a@home.test>")}}),
       queue, "", {}, {}, "nos/news/1/42 is a directory"},
  };
  for (const Case& c : kCases) check(c);
}

// Article 2 lies waiting behind pointer 1, yet nothing goes out, because groups are found through
// news\pointer and not by looking for directories. A size of -1 stands for a file that does not
// exist.
TEST(QueueLocalArticles, NoListNoQueue) {
  Spool spool({{"nos/news/1/pointer", "1\r\n"}, {"nos/news/1/2", article("<a@h.test>")}});
  queue_local_articles(spool.s);
  EXPECT_EQ(-1, spool.files.file_size("spool/n0001.out"));
  spool.files.set(kList, "");
  queue_local_articles(spool.s);
  EXPECT_EQ(-1, spool.files.file_size("spool/n0001.out"));
}

TEST(QueueLocalArticles, WithoutNewsDirectoryTheRunEnds) {
  Spool spool({});
  spool.s.settings.ka9q_root = "elsewhere";
  EXPECT_EQ(
      "Error in program! ka9q=elsewhere (wattcp.cfg): the local news spool elsewhere/news is "
      "not a directory",
      spool.run(queue));
}

TEST(UpdateLocalSpool, Trees) {
  // The first name is the beginning of the second, and the old active file lists the longer one
  // first. A lookup by prefix would hand a.b the line with 00002 and m that belongs to a.b.c.
  const std::string kTwoGroups =
      "a.b nos/news/1 261201 080000\r\na.b.c nos/news/2 261201 080000\r\n";
  // The order and the set of groups come from news\pointer; an old active line supplies only the
  // lowest number and the flag. Without a usable pointer file the directory gives the highest
  // number, and the pointer is written in five digits, as 00007. Active numbers keep the last five
  // digits, so 123456 becomes 23456, but the pointer file keeps 123457 whole. An empty directory
  // gives highest 0 and lowest 1. The escaped question mark in one expected message avoids the
  // trigraph for ^.
  const Case kCases[] = {
      {"a group and its subgroup keep their own old lines; unlisted groups go",
       {{kList, kTwoGroups},
        {kActive, "a.b.c 00009 00002 m\r\na.b 00003 00001 y\r\nold.gone 00001 00001 y\r\n"},
        {"nos/news/1/pointer", "5\r\n"}, {"nos/news/2/pointer", "12\r\n"}},
       update, "", {{kActive, "a.b 00005 00001 y\r\na.b.c 00012 00002 m\r\n"}}},
      {"without an old line the directory decides and the pointer is rewritten",
       {{kList, "g.h nos/news/1 261201 080000\r\n"},
        {"nos/news/1/3", "x"}, {"nos/news/1/7", "x"}, {"nos/news/1/pointer", "7\r\n"}},
       update, "", {{kActive, "g.h 00007 00003 y\r\n"}, {"nos/news/1/pointer", "00007\r\n"}}},
      {"an empty directory",
       {{kList, "g.h nos/news/1 261201 080000\r\n"}, {kActive, ""}, {"nos/news/1/", ""}},
       update, "", {{kActive, "g.h 00000 00001 y\r\n"}, {"nos/news/1/pointer", "00000\r\n"}}},
      {"six digits lose the first in the active file, not in the pointer file",
       {{kList, "a.b nos/news/1 261201 080000\r\nc.d nos/news/2 261201 080000\r\n"},
        {kActive, "a.b 99999 00001 y\r\n"},
        {"nos/news/1/pointer", "123456\r\n"}, {"nos/news/2/123457", "x"}},
       update, "",
       {{kActive, "a.b 23456 00001 y\r\nc.d 23457 23457 y\r\n"},
        {"nos/news/2/pointer", "123457\r\n"}}},
      {"a missing directory keeps its old line",
       {{kList, "a.b nos/news/9 261201 080000\r\n"}, {kActive, "a.b 00004 00002 n\r\n"}},
       update, "", {}, {}, "the directory 'nos/news/9' of a.b does not exist"},
      {"a list line without a blank",
       {{kList, "junk\r\na.b nos/news/1 261201 080000\r\n"},
        {kActive, "a.b 00004 00002 y\r\n"}, {"nos/news/1/pointer", "6\r\n"}},
       update, "", {{kActive, "a.b 00006 00002 y\r\n"}}, {}, "'junk' names no directory"},
      {"a pointer file holding text is rebuilt from the directory",
       {{kList, "a.b nos/news/1 261201 080000\r\n"}, {kActive, "a.b 00004 00002 y\r\n"},
        {"nos/news/1/pointer", "??\r\n"}, {"nos/news/1/2", "x"}, {"nos/news/1/5", "x"}},
       update, "", {{kActive, "a.b 00005 00002 y\r\n"}, {"nos/news/1/pointer", "00005\r\n"}},
       {}, "holds '?\?'"},
      {"no group directory list: nothing is rebuilt",
       {{kActive, "a.b 00004 00002 y\r\n"}}, update, ""},
      {"the group stored last gets its pointer first",
       {{kList, "a.b nos/news/1 261201 080000\r\n"}, {kActive, "a.b 00041 00001 y\r\n"},
        {"nos/news/1/pointer", "41\r\n"}, {"nos/news/1/45", "x"}},
       [](Session& s) {
         // Stands in for what the article writer records: the directory with its separator, and
         // the number as text. The pointer must be written before the rebuild reads it, otherwise
         // the active line would stay at 00041 instead of 00045.
         s.spool_group_directory = "nos/news/1\\";
         s.spool_article_number = "45";
         update_local_spool(s);
         return std::string();
       },
       "", {{kActive, "a.b 00045 00001 y\r\n"}, {"nos/news/1/pointer", "45\r\n"}}},
  };
  for (const Case& c : kCases) check(c);
}

// A rebuild that fails at any one file operation leaves every file either
// as it was or as the whole rebuild writes it, and no temporary file.
TEST(UpdateLocalSpool, FailureAtAnyStepLeavesWholeFiles) {
  // Chosen so that one rebuild writes three files: the pointer of a.b goes from 3 to 8, c.d has
  // neither pointer nor old active line and gets both, and news\active is replaced.
  const Tree kBefore = {
      {kList, "a.b nos/news/1 261201 080000\r\nc.d nos/news/2 261201 080000\r\n"},
      {kActive, "a.b 00003 00001 y\r\n"},
      {"nos/news/1/pointer", "3\r\n"},
      {"nos/news/2/4", "x"}};
  const Tree kAfter = {
      {kList, "a.b nos/news/1 261201 080000\r\nc.d nos/news/2 261201 080000\r\n"},
      {kActive, "a.b 00008 00001 y\r\nc.d 00004 00004 y\r\n"},
      {"nos/news/1/pointer", "8\r\n"},
      {"nos/news/2/4", "x"},
      {"nos/news/2/pointer", "00004\r\n"}};
  auto rebuild = [](Session& s) {
    s.spool_group_directory = "nos/news/1\\";
    s.spool_article_number = "8";
    update_local_spool(s);
    return std::string();
  };
  // A first pass without a fault counts the file operations and confirms kAfter, so that the loop
  // below knows how many steps there are and what the finished files look like.
  int operations = 0;
  {
    Spool spool(kBefore);
    testing::FaultyFiles faulty(spool.files);
    Spool counted(Tree{}, &faulty);  // its session works on spool's files
    EXPECT_EQ("", counted.run(rebuild));
    EXPECT_EQ(kAfter, spool.files.files());
    operations = faulty.operations();
  }
  // Guards the loop: with a count of zero it would run no pass and the test would succeed without
  // testing anything.
  ASSERT_GT(operations, 4);
  for (int k = 1; k <= operations; ++k) {
    SCOPED_TRACE("failing operation " + std::to_string(k));
    // Each pass starts from a new copy of the tree, as the failed rebuild before it may have
    // replaced some of the files.
    Spool spool(kBefore);
    testing::FaultyFiles faulty(spool.files);
    Spool failing(Tree{}, &faulty);
    faulty.fail_at(k);
    // The returned text is ignored on purpose: how the run ends depends on the step that fails,
    // and only the files matter here.
    failing.run(rebuild);
    Tree now = spool.files.files();
    for (const auto& [name, contents] : now) {
      EXPECT_TRUE(!name.ends_with(".$$$")) << name;
      auto before = kBefore.find(name);
      // A pointer file for c.d is not in kBefore, so if it exists it must already have its
      // finished contents.
      bool as_before = before != kBefore.end() && before->second == contents;
      // Files are judged one by one, since a failure between two replacements leaves a mix of old
      // and new ones. A name that is in neither tree makes at throw, which fails the test as well.
      EXPECT_TRUE(as_before || kAfter.at(name) == contents) << name << ": " << contents;
    }
  }
}

// write_article into the local news spool, the server scripted.
class SpoolArticleTest : public ::testing::Test {
 protected:
  // The link takes ownership of the transport, so the plain pointer is fetched before the move; it
  // is valid as long as the link keeps the transport.
  SpoolArticleTest() : spool_(Tree{{"nos/news/1/41", "article 41"}}) {
    auto t = std::make_unique<testing::ScriptedTransport>(spool_.clock);
    peer_ = t.get();
    spool_.s.link.attach(std::move(t));
    spool_.s.run_start_ticks = common::monotonic_ticks(spool_.clock);
  }
  // destination goes in as the last number used and comes back as the file just stored, so a test
  // can pass the same variable again for the next article. The result is "stored" or the message
  // that ended the run.
  std::string write(std::string& destination, const std::string& override_group = "") {
    return spool_.run([&](Session& s) {
      write_article(s, destination, override_group);
      return std::string("stored");
    });
  }

  Spool spool_;
  testing::ScriptedTransport* peer_;
};

// Checks the wire form against the stored form: a line sent as "..dot" loses its extra dot, a
// blank line in the body survives, and the line with a single dot ends the article and is not
// stored.
TEST_F(SpoolArticleTest, StoresTheNextNumberWithCrLf) {
  peer_->serve("Newsgroups: a.b\r\nSubject: s\r\n\r\n..dot\r\n\r\nend\r\n.\r\n");
  std::string destination = "nos/news/1/41";
  EXPECT_EQ("stored", write(destination));
  EXPECT_EQ("nos/news/1/42", destination);
  EXPECT_EQ("Newsgroups: a.b\r\nSubject: s\r\n\r\n.dot\r\n\r\nend\r\n",
            spool_.files.get("nos/news/1/42"));
  EXPECT_EQ("nos/news/1/", spool_.s.spool_group_directory);
  EXPECT_EQ("42", spool_.s.spool_article_number);
  EXPECT_EQ(1, spool_.s.counters.articles_total);
  // Counts the stored bytes, not those on the wire: 17 + 12 + 2 for the header and its blank line,
  // then 6 + 2 + 5 for the body. The doubled dot would make it 45.
  EXPECT_EQ(44, spool_.s.counters.bytes_total);
  // Comparing the whole tree also shows that no temporary file stays behind.
  EXPECT_EQ((Tree{{"nos/news/1/41", "article 41"}, {"nos/news/1/42", spool_.files.get("nos/news/1/42")}}),
            spool_.files.files());

  // The next one goes behind it; an override goes first among the groups.
  peer_->serve("Newsgroups: a.b\r\n\r\nx\r\n.\r\n");
  EXPECT_EQ("stored", write(destination, "local.vex_ppp"));
  EXPECT_EQ("nos/news/1/43", destination);
  EXPECT_EQ("Newsgroups: local.vex_ppp,a.b\r\n\r\nx\r\n", spool_.files.get("nos/news/1/43"));
}

// Destination 40 leads to number 41, which the fixture has already filled with "article 41"; the
// new text must take its place completely.
TEST_F(SpoolArticleTest, ReplacesAnExistingFile) {
  peer_->serve("Subject: new\r\n\r\nb\r\n.\r\n");
  std::string destination = "nos/news/1/40";
  EXPECT_EQ("stored", write(destination));
  EXPECT_EQ("Subject: new\r\n\r\nb\r\n", spool_.files.get("nos/news/1/41"));
}

TEST_F(SpoolArticleTest, ADestinationWithoutDirectoryIsAParameterError) {
  // In turn: no directory, nothing before the separator, no number, a number with a letter behind
  // it, and the largest signed 32-bit number, which has no successor in that type.
  for (std::string destination : {"41", "\\41", "nos/news/1\\", "nos/news/1\\4x",
                                  "nos/news/1\\2147483647"}) {
    SCOPED_TRACE(destination);
    // An article is ready each time, so a destination that was wrongly accepted would store a file
    // and show up in the tree below.
    peer_->serve("Subject: s\r\n\r\nb\r\n.\r\n");
    // The message must quote the destination as it was passed in, and write takes it by reference,
    // so a copy is kept.
    const std::string before = destination;
    EXPECT_EQ("Wrong or missing Parameter! not an article file of the local news spool: '" +
                  before + "'",
              write(destination));
    EXPECT_EQ((Tree{{"nos/news/1/41", "article 41"}}), spool_.files.files());
  }
}

TEST_F(SpoolArticleTest, ALinkLostInsideTheArticleLeavesNoFileAndNoCount) {
  // The state after an earlier article 41. It must survive the broken one, because the group
  // pointer is written from these two fields and would otherwise count an article that has no
  // file.
  spool_.s.spool_group_directory = "nos/news/1\\";
  spool_.s.spool_article_number = "41";
  peer_->serve("Subject: s\r\n\r\nhalf of it\r\n");
  // The server closes after half the body, without the final dot line, so the article can't be
  // taken for complete.
  peer_->close_after(0);
  std::string destination = "nos/news/1/41";
  EXPECT_EQ("Data Link Error! connection closed by the server", write(destination));
  EXPECT_EQ((Tree{{"nos/news/1/41", "article 41"}}), spool_.files.files());
  EXPECT_EQ("41", spool_.s.spool_article_number);
  EXPECT_EQ(0, spool_.s.counters.articles_total);
}

// Whole runs: the queueing before the greeting, the posting, the fetch
// into the group's directory, the group pointer and the rebuilt active
// file; and a run that loses its link inside a group.
struct SpoolRun {
  // Sets up a spool where the pointer says 2 and file 3 has no Path line, so 3 is a local article
  // to post. The subscription stands at 9 and the server offers 10 and 11, which makes exactly
  // those two new.
  SpoolRun() {
    h.files_.set("wattcp.cfg", "my_ip=10.0.0.2\r\nka9q=nos\r\n");
    h.files_.make_directory("spool");
    h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
    h.files_.set("tavrin.rc", "$server: news.test\r\n$xover: 1\r\n$cmd_stack: 2\r\na.b 9\r\n");
    h.files_.set(kList, "a.b nos/news/1 261201 080000\r\n");
    h.files_.set(kActive, "a.b 00002 00001 y\r\n");
    h.files_.set("nos/news/1/pointer", "2\r\n");
    h.files_.set("nos/news/1/1", article("<f1@far.test>", "srv!far!not-for-mail"));
    h.files_.set("nos/news/1/2", article("<f2@far.test>", "srv!far!not-for-mail"));
    h.files_.set("nos/news/1/3", article("<mine@home.test>"));
  }
  // Serves the conversation; the client's lines are: MODE READER, POST,
  // the posted article (5 lines as post_article sends it, and "."),
  // newgroups, GROUP, XOVER, both ARTICLE commands (pipelined), QUIT.
  void serve(const std::string& articles, bool close) {
    h.peer_->serve("200 ready\r\n", 0);
    h.peer_->serve("200 reader\r\n", 1);
    h.peer_->serve("340 send it\r\n", 2);
    // The second argument counts the client lines that come first: MODE READER and POST make 2,
    // the article's five lines and its dot bring it to 8. A change in the number of lines sent
    // shifts every later count.
    h.peer_->serve("240 thanks\r\n", 8);
    h.peer_->serve("231 none\r\n.\r\n", 9);
    h.peer_->serve("211 2 10 11 a.b\r\n", 10);
    h.peer_->serve(
        "224 overview\r\n10\ts\tf\td\t<n10@srv>\t\t100\t5\r\n11\ts\tf\td\t<n11@srv>\t\t100\t5\r\n"
        ".\r\n",
        11);
    h.peer_->serve(articles, 13);
    if (close) h.peer_->close_after(13);
  }
  testing::FetcherHarness h;
};

const std::string kArticle10 = "220 10 <n10@srv>\r\nPath: srv!x\r\nMessage-ID: <n10@srv>\r\n\r\nten\r\n.\r\n";
const std::string kArticle11 = "220 11 <n11@srv>\r\nPath: srv!x\r\nMessage-ID: <n11@srv>\r\n\r\neleven\r\n.\r\n";

TEST(LocalSpoolRun, QueuesPostsFetchesAndRebuilds) {
  SpoolRun r;
  r.serve(kArticle10 + kArticle11, /*close=*/false);
  EXPECT_EQ(kExitOk, r.h.run());
  Lines sent = r.h.peer_->lines();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ("MODE READER", sent[0]);
  EXPECT_EQ("POST", sent[1]);
  EXPECT_EQ("Subject: about <mine@home.test>", sent[4]);
  // Compares from the end of the conversation, so the check doesn't depend on how many lines the
  // posted article took.
  EXPECT_EQ((Lines{"newgroups 261222 101500 GMT", "GROUP a.b", "XOVER 10-11", "ARTICLE 10",
                   "ARTICLE 11", "QUIT"}),
            Lines(sent.end() - 6, sent.end()));
  Tree files = r.h.files_.files();
  EXPECT_EQ(-1, r.h.files_.file_size("spool/n0001.out"));  // posted and gone
  // The fetched articles start at 4, not 3, because queueing the local article 3 has already moved
  // the pointer past it.
  EXPECT_EQ("Path: srv!x\r\nMessage-ID: <n10@srv>\r\n\r\nten\r\n", files["nos/news/1/4"]);
  EXPECT_EQ("Path: srv!x\r\nMessage-ID: <n11@srv>\r\n\r\neleven\r\n", files["nos/news/1/5"]);
  EXPECT_EQ("5\r\n", files["nos/news/1/pointer"]);
  EXPECT_EQ("a.b 00005 00001 y\r\n", files[kActive]);
  // The subscription counts the server's numbers and ends at 11, while the spool has its own and
  // ends at 5.
  EXPECT_NE(std::string::npos, files["tavrin.rc"].find("\r\na.b  11\r\n"));
}

TEST(LocalSpoolRun, ALinkLostInsideAGroupKeepsPointersAndFiles) {
  SpoolRun r;
  // Article 10 arrives whole and 11 breaks off in its header, so the run ends between one stored
  // article and one that must leave no trace.
  r.serve(kArticle10 + "220 11 <n11@srv>\r\nPath: srv!x\r\n", /*close=*/true);
  EXPECT_EQ(kExitLinkError, r.h.run());
  Tree files = r.h.files_.files();
  EXPECT_EQ("Path: srv!x\r\nMessage-ID: <n10@srv>\r\n\r\nten\r\n", files["nos/news/1/4"]);
  EXPECT_EQ(0u, files.count("nos/news/1/5"));
  EXPECT_EQ(0u, files.count("nos/news/1/article.$$$"));
  // The pointer and the active file still take in article 4, as the local spool is updated after
  // an error too. Without that the next run could take file 4 for a new local article or reuse its
  // number.
  EXPECT_EQ("4\r\n", files["nos/news/1/pointer"]);
  EXPECT_EQ("a.b 00004 00001 y\r\n", files[kActive]);
  // The subscription advances to 10 only, so article 11 is still unread and can be fetched by a
  // later run.
  EXPECT_NE(std::string::npos, files["tavrin.rc"].find("\r\na.b  10\r\n"));
}

}  // namespace
}  // namespace fetcher
