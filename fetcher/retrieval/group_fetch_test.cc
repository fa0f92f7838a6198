/*
 * Checks the parsing of overview and group lines, then the XOVER retrieval against a scripted
 * server. The retrieval tests either run the whole fetcher from its files in memory through
 * FetcherHarness, or call fetch_group_xover alone on a GroupRig. A script pairs replies with the
 * number of command lines the server must have received first, so a test fixes both what is
 * answered and when. Afterwards the commands sent, the rewritten subscription file and the spool
 * batch are compared with what was expected. The line builders below have to agree with one
 * another on numbers and Message-IDs, since a 220 reply for another article ends the run.
 */
#include "fetcher/retrieval/group_fetch.h"

#include <gtest/gtest.h>

#include <set>

#include "common/files.h"
#include "testing/fetcher_harness.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

// The conversations here are those of the walk that reads one group at a
// time ($group_stack: 0), line for line; the walk that sends commands
// ahead has its own tests (walk_ahead_test.cc, tests/e2e/test_walk_ahead*.py).

TEST(OverviewField, Table) {
  const std::string kLine = "3\tSubject\tFrom\tDate\t<id@x>\t\t648\t10\tXref: h g:3";
  EXPECT_EQ("3", overview_field(kLine, 1));
  EXPECT_EQ("<id@x>", overview_field(kLine, 5));
  // Field 6 lies between two TABs that touch, so it exists and is empty. The line has eight TABs
  // and so nine fields: asking for field 10 gives the same "", and a caller cannot tell an empty
  // field from an absent one.
  EXPECT_EQ("", overview_field(kLine, 6));
  EXPECT_EQ("648", overview_field(kLine, 7));
  EXPECT_EQ("Xref: h g:3", overview_field(kLine, 9));  // the last field keeps its last byte
  EXPECT_EQ("", overview_field(kLine, 10));
  EXPECT_EQ("no tabs", overview_field("no tabs", 1));
  EXPECT_EQ("", overview_field("no tabs", 5));
}

TEST(GroupLine, NameAndPointer) {
  EXPECT_EQ("a.b", group_name("a.b 12 rest"));
  EXPECT_EQ(12, group_pointer("a.b 12 rest"));
  EXPECT_EQ(0, group_pointer("a.b"));
  // 99999999999 does not fit in 32 bits (the largest is 2147483647). It has to read as 0, that is
  // as no pointer, and not as whatever its low bits would give.
  EXPECT_EQ(0, group_pointer("a.b 99999999999"));
  // The pointer brings its own sign column: a blank for 12, the minus for -3. That is why positive
  // pointers stand after two blanks here and in the group lines written back further down.
  EXPECT_EQ("a.b  12", group_line("a.b", 12));
  EXPECT_EQ("a.b -3", group_line("a.b", -3));
}

// The user's text after the pointer: the pointer is still read, and the
// text goes back after the new one byte for byte.
TEST(GroupLine, UserTextKept) {
  // The text begins straight after the pointer with its blanks or TAB, or straight after the name
  // when no number follows. A number too big for a pointer still takes the pointer's place: "a.b
  // 99999999999 too big" reads as 0 and leaves " too big", without the digits.
  struct {
    const char* line;
    int32_t pointer;   // as read
    const char* text;  // what follows the pointer
  } cases[] = {
      {"misc.test 20    # my favourite group", 20, "    # my favourite group"},
      {"comp.lang.c 14 extra words", 14, " extra words"},
      {"a.b 12\t# after a tab", 12, "\t# after a tab"},
      {"a.b -30 newest only", -30, " newest only"},
      {"a.b   # no pointer", 0, "   # no pointer"},
      {"a.b 99999999999 too big", 0, " too big"},
      {"a.b  12", 12, ""},
      {"a.b", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.pointer, group_pointer(c.line));
    EXPECT_EQ(c.text, group_text(c.line));
  }
}

// Builds the nine TAB-separated fields with the number in field 1, the Message-ID in field 5 and
// the size in field 7. The ID is made from the number, so articles with different numbers pass the
// duplicate test, and it must match the ID in the 220 replies served for the same article.
std::string overview_line(int n, int size = 100) {
  return std::to_string(n) + "\tSubject " + std::to_string(n) + "\tme\tdate\t<id." +
         std::to_string(n) + "@x>\t\t" + std::to_string(size) + "\t5\tXref: x group.a:" +
         std::to_string(n);
}

// The article as the server sends it, and as the batch stores it.
std::string wire_article(int n) {
  // On the wire a text line that starts with a dot gets a second one, so that it cannot be taken
  // for the "." line that ends the article. The body's two dots must therefore come back as one in
  // stored_article.
  return "Newsgroups: group.a\r\nSubject: s\r\n\r\n..body " + std::to_string(n) + "\r\n.\r\n";
}
// The batch keeps LF line ends, and the count in the header line covers the text without the
// header itself. For n = 1 the text is 20 + 11 + 1 + 8 = 40 bytes, so the header is "#! rnews 40"
// filled with blanks to 31 characters. With its LF that makes 32 bytes, and the whole entry is 72.
std::string stored_article(int n) {
  std::string text = "Newsgroups: group.a\nSubject: s\n\n.body " + std::to_string(n) + "\n";
  std::string header = "#! rnews " + std::to_string(text.size());
  header.resize(31, ' ');
  return header + "\n" + text;
}

// One conversation for run_case: the files and server answers that go in, then the commands, group
// line and articles that must come out.
struct Case {
  const char* name;
  std::string directives;  // lines before the group line
  std::string group;       // the group line
  int first, last;
  // Drives two things: the lines of the 224 reply, and one prepared ARTICLE reply per number,
  // whether the fetcher comes to ask for it or not. The order must be the one in which the
  // articles are requested.
  std::vector<int> overview;  // article numbers the overview lists
  // A refused article stores nothing but does not hold the pointer back: with 8 refused out of 7
  // to 10, the line still ends at 10.
  std::set<int> refused;      // answered 423
  std::vector<int> keys;      // pressed before the run
  const char* typed;          // the number typed after ENTER
  // QUIT is left out because run_case adds it. The first entry also decides whether an overview
  // reply is served, so a case without an XOVER leaves this empty.
  Lines sent;                 // after GROUP (and XOVER)
  const char* line;           // the group line written back
  // In the order of storing, since the batch is compared byte for byte. Empty means that no batch
  // file may exist at all.
  std::vector<int> stored;
};

Lines articles(std::initializer_list<int> numbers) {
  Lines out;
  for (int n : numbers) out.push_back("ARTICLE " + std::to_string(n));
  return out;
}

Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Plays one case from start to end: writes the files, queues the replies, runs the fetcher, then
// compares the commands, the subscription file, the batch and the spool's active file.
void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  testing::FetcherHarness h(/*terminal_keyboard=*/true);
  h.files_.make_directory("spool");
  // The date and time here come back in the "newgroups 261222 101500 GMT" command expected below,
  // so the two must be changed together.
  h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
  h.files_.set("tavrin.rc", "$server: news.test\r\n$group_stack: 0\r\n$xover: 2\r\n" + c.directives + c.group +
                                "\r\n");
  for (int k : c.keys) h.keyboard_.press(k);
  h.keyboard_.line_ = c.typed;
  // Counts the command lines the server must have seen before a reply may leave: 0 for the
  // greeting, 1 for MODE READER, 2 for newgroups, 3 for GROUP, 4 for XOVER, and from 5 on one more
  // for each ARTICLE.
  int lines = 0;
  h.peer_->serve("200 ready\r\n", lines++);
  h.peer_->serve("200 reader\r\n", lines++);
  h.peer_->serve("231 none\r\n.\r\n", lines++);
  // The count is worked out from the range, 401 for 100 to 500. It must not be 0, because a group
  // with a count of 0 is taken as empty whatever its range says.
  h.peer_->serve("211 " + std::to_string(c.last - c.first + 1) + " " + std::to_string(c.first) +
                     " " + std::to_string(c.last) + " group.a\r\n",
                 lines++);
  // A pointer past the last article leads to no XOVER. A reply queued for it all the same would
  // shift the count for the replies after it. The empty test comes first because sent[0] needs an
  // entry.
  bool xover = !c.sent.empty() && c.sent[0].rfind("XOVER", 0) == 0;
  if (xover) {
    std::string reply = "224 overview follows\r\n";
    for (int n : c.overview) reply += overview_line(n) + "\r\n";
    h.peer_->serve(reply + ".\r\n", lines++);
  }
  for (int n : c.overview) {
    if (c.refused.count(n)) {
      // A 423 is a single line with no text and no "." line after it, so the next reply starts
      // right behind it. It still takes up one request.
      h.peer_->serve("423 No such article number " + std::to_string(n) + "\r\n", lines++);
    } else {
      h.peer_->serve("220 " + std::to_string(n) + " <id." + std::to_string(n) +
                         "@x> article\r\n" + wire_article(n),
                     lines++);
    }
  }
  EXPECT_EQ(kExitOk, h.run());
  Lines expected = concat({"MODE READER", "newgroups 261222 101500 GMT", "GROUP group.a"}, c.sent);
  expected.push_back("QUIT");
  EXPECT_EQ(expected, h.peer_->lines());
  // A rescan holds for one run only.
  std::string directives = c.directives;
  // Ten characters are replaced, exactly the length of "$rescan: 5"; a case with another value
  // needs its own text here.
  size_t rescan = directives.find("$rescan: 5");
  if (rescan != std::string::npos) directives.replace(rescan, 10, "$rescan: 0");
  EXPECT_EQ("$server: news.test\r\n$group_stack: 0\r\n$xover: 2\r\n" + directives + c.line + "\r\n",
            h.file("tavrin.rc"));
  std::string batch;
  for (int n : c.stored) batch += stored_article(n);
  // The size is -1 when there is no file, so a case that stores nothing also fails on an empty
  // batch left behind. The cast keeps both arms of the choice signed; next to an unsigned size the
  // -1 would become a huge number.
  EXPECT_EQ(batch.empty() ? -1 : static_cast<int64_t>(batch.size()),
            h.files_.file_size("spool/n0001.msg"));
  if (!batch.empty()) {
    EXPECT_EQ(batch, h.file("spool/n0001.msg"));
    EXPECT_EQ("n0001\tgroup.a\tun\n", h.file("spool/active"));
  } else {
    EXPECT_EQ(-1, h.files_.file_size("spool/active"));
  }
}

// In the ESC cases the keys wait from the start and are acted on once the first article is stored.
// With cmd_stack 4, ESC S comes when 11 to 14 are already requested: 12 to 14 are dropped and the
// pointer stays at 11, so they are not counted as read. ESC F writes first - 1 = 4, ESC L writes
// last = 20, and -50 typed after ENTER gives 500 - 50 = 450.
TEST(FetchGroupXover, Conversations) {
  // How the XOVER ranges come about: a line without a pointer counts new_max back from last, here
  // 500 - 10 = 490, and starts after it at 491. Pointer 20 lies below first and is raised to 100.
  // A rescan of 5 starts after 500 - 5 = 495, at 496, although the pointer was already at 500; the
  // pointer then follows the articles stored and ends at 497.
  const Case kCases[] = {
      {"first read starts new_max before the end", "", "group.a", 100, 500,
       {491, 492, 493, 494, 495, 496, 497, 498, 499, 500}, {}, {}, "",
       concat({"XOVER 491-500"}, articles({491, 492, 493, 494, 495, 496, 497, 498, 499, 500})),
       "group.a  500", {491, 492, 493, 494, 495, 496, 497, 498, 499, 500}},
      {"pointer below first starts at first", "$cmd_stack: 1\r\n", "group.a 20", 100, 500,
       {100, 101}, {}, {}, "", concat({"XOVER 100-500"}, articles({100, 101})), "group.a  101",
       {100, 101}},
      {"pointer above last fetches nothing", "", "group.a 600 keep", 100, 500, {}, {}, {}, "",
       {}, "group.a 600 keep", {}},
      {"rescan lists the newest articles again", "$rescan: 5\r\n", "group.a 500", 100, 500,
       {496, 497}, {}, {}, "", concat({"XOVER 496-500"}, articles({496, 497})), "group.a  497",
       {496, 497}},
      {"max_article keeps the first of the list", "$max_article: 3\r\n$cmd_stack: 4\r\n",
       "group.a 10", 1, 20, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {}, {}, "",
       concat({"XOVER 11-20"}, articles({11, 12, 13})), "group.a  13", {11, 12, 13}},
      {"cmd_stack 4 with two articles sends two", "$cmd_stack: 4\r\n", "group.a 8", 1, 10,
       {9, 10}, {}, {}, "", concat({"XOVER 9-10"}, articles({9, 10})), "group.a  10", {9, 10}},
      {"a refused article is skipped", "$cmd_stack: 4\r\n", "group.a 6", 1, 10, {7, 8, 9, 10},
       {8}, {}, "", concat({"XOVER 7-10"}, articles({7, 8, 9, 10})), "group.a  10",
       {7, 9, 10}},
      {"cmd_stack 0 still sends one at a time", "$cmd_stack: 0\r\n", "group.a 8", 1, 10,
       {9, 10}, {}, {}, "", concat({"XOVER 9-10"}, articles({9, 10})), "group.a  10", {9, 10}},
      {"ESC S discards what is on its way", "$cmd_stack: 4\r\n", "group.a 10", 1, 20,
       {11, 12, 13, 14, 15, 16}, {}, {common::kEsc, 'S'}, "",
       concat({"XOVER 11-20"}, articles({11, 12, 13, 14})), "group.a  11", {11}},
      {"ESC F starts the next run at the first article", "$cmd_stack: 1\r\n", "group.a 10", 5,
       20, {11, 12}, {}, {common::kEsc, 'f'}, "", concat({"XOVER 11-20"}, articles({11})),
       "group.a  4", {11}},
      {"ESC L skips to the last article", "$cmd_stack: 1\r\n", "group.a 10", 5, 20, {11, 12},
       {}, {common::kEsc, 'L'}, "", concat({"XOVER 11-20"}, articles({11})), "group.a  20",
       {11}},
      {"ESC ENTER -50 keeps the newest fifty for later", "$cmd_stack: 1\r\n", "group.a 490", 1,
       500, {491, 492}, {}, {common::kEsc, '\r'}, "-50",
       concat({"XOVER 491-500"}, articles({491})), "group.a  450", {491}},
      {"the user's text follows the new pointer", "$cmd_stack: 4\r\n",
       "group.a 8    # my favourite group", 1, 10, {9, 10}, {}, {}, "",
       concat({"XOVER 9-10"}, articles({9, 10})), "group.a  10    # my favourite group",
       {9, 10}},
      {"the user's text after a group left with ESC S", "$cmd_stack: 1\r\n",
       "group.a 10 extra words", 1, 20, {11, 12}, {}, {common::kEsc, 'S'}, "",
       concat({"XOVER 11-20"}, articles({11})), "group.a  11 extra words", {11}},
      {"an arrow key at the menu changes nothing", "$cmd_stack: 1\r\n", "group.a 8", 1, 10,
       {9, 10}, {}, {common::kEsc, common::kOtherKey}, "",
       concat({"XOVER 9-10"}, articles({9, 10})), "group.a  10", {9, 10}},
  };
  for (const Case& c : kCases) run_case(c);
}

// Q ends the whole walk and not just the group: article 10 is never asked for, group.b gets no
// GROUP command and its line stays as it was. The stop is still an orderly one, with QUIT sent,
// the pointer of group.a saved at 9 and a normal exit code.
TEST(FetchGroupXover, EscQStopsTheWalk) {
  testing::FetcherHarness h(/*terminal_keyboard=*/true);
  h.files_.make_directory("spool");
  h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
  h.files_.set("tavrin.rc",
               "$server: news.test\r\n$group_stack: 0\r\n$xover: 2\r\n$cmd_stack: 1\r\ngroup.a 8\r\ngroup.b 3\r\n");
  h.keyboard_.press(common::kEsc);
  h.keyboard_.press('q');
  // The list goes from the greeting straight to the newgroups reply; MODE READER has no entry of
  // its own here, unlike in run_case.
  h.serve_in_turn({"200 ready\r\n", "231 none\r\n.\r\n", "211 2 1 10 group.a\r\n",
                   "224 ov\r\n" + overview_line(9) + "\r\n" + overview_line(10) + "\r\n.\r\n",
                   "220 9 <id.9@x>\r\n" + wire_article(9), "205 bye\r\n"});
  EXPECT_EQ(kExitOk, h.run());
  EXPECT_EQ((Lines{"MODE READER", "newgroups 261222 101500 GMT", "GROUP group.a", "XOVER 9-10", "ARTICLE 9",
                   "QUIT"}),
            h.peer_->lines());
  EXPECT_EQ("$server: news.test\r\n$group_stack: 0\r\n$xover: 2\r\n$cmd_stack: 1\r\ngroup.a  9\r\ngroup.b 3\r\n",
            h.file("tavrin.rc"));
}

// The script has nothing for ARTICLE 10, so the link fails after one whole article. The pointer
// must already stand at 9 with the user's text behind it, TAB included, and the line of a group
// not yet reached must come through unchanged.
TEST(FetchGroupXover, ABrokenLinkKeepsThePointerAndTheUserText) {
  testing::FetcherHarness h;
  h.files_.make_directory("spool");
  h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
  h.files_.set("tavrin.rc",
               "$server: news.test\r\n$group_stack: 0\r\n$xover: 2\r\n$cmd_stack: 1\r\n"
               "group.a 8\t# notes\r\ngroup.b 3 more\r\n");
  h.serve_in_turn({"200 ready\r\n", "231 none\r\n.\r\n", "211 2 1 10 group.a\r\n",
                   "224 ov\r\n" + overview_line(9) + "\r\n" + overview_line(10) + "\r\n.\r\n",
                   "220 9 <id.9@x>\r\n" + wire_article(9)});
  EXPECT_EQ(kExitLinkError, h.run());
  EXPECT_EQ("$server: news.test\r\n$group_stack: 0\r\n$xover: 2\r\n$cmd_stack: 1\r\n"
            "group.a  9\t# notes\r\ngroup.b 3 more\r\n",
            h.file("tavrin.rc"));
}

// With max_len 500 and the range 2 to 6, article 2 (99999 bytes) is logged and not requested. Two
// lines have no number, and 77 is outside the range, so they are ignored. "4\tshort line" has a
// number but neither size nor Message-ID: it is still fetched, and its 220 reply may come without
// an ID because there is none to compare.
TEST(FetchGroupXover, OverlongArticlesAndStrangeOverviewLines) {
  testing::FetcherHarness h;
  h.files_.make_directory("spool");
  h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
  h.files_.set("tavrin.rc",
               "$server: news.test\r\n$group_stack: 0\r\n$xover: 2\r\n$max_len: 500\r\n$cmd_stack: 2\r\ngroup.a 1\r\n");
  h.serve_in_turn({"200 ready\r\n", "231 none\r\n.\r\n", "211 5 1 6 group.a\r\n",
                   "224 ov\r\n" + overview_line(2, 99999) + "\r\nno tabs at all\r\nx\ty\r\n" +
                       overview_line(3) + "\r\n4\tshort line\r\n" + overview_line(77) +
                       "\r\n.\r\n",
                   "220 3 <id.3@x>\r\n" + wire_article(3),
                   "220 4\r\n" + wire_article(4), "205 bye\r\n"});
  EXPECT_EQ(kExitOk, h.run());
  EXPECT_EQ((Lines{"MODE READER", "newgroups 261222 101500 GMT", "GROUP group.a", "XOVER 2-6", "ARTICLE 3",
                   "ARTICLE 4", "QUIT"}),
            h.peer_->lines());
  EXPECT_EQ("$server: news.test\r\n$group_stack: 0\r\n$xover: 2\r\n$max_len: 500\r\n$cmd_stack: 2\r\ngroup.a  4\r\n",
            h.file("tavrin.rc"));
  EXPECT_NE(std::string::npos, h.file("tavrin.log").find("ARTICLE TOO LONG (99999 bytes): 2\t"));
  EXPECT_NE(std::string::npos, h.console_.bytes().find("  Warning: Article too long! ( 99999bytes)"));
}

// A 423, a 420 and an overview without lines all mean that there is nothing to fetch, so QUIT
// comes next. A 500 refuses the command itself, and then the group is selected once more.
TEST(FetchGroupXover, XoverRefusalsAndEmptyRanges) {
  struct Xcase {
    const char* reply;
    Lines after;  // the commands after the XOVER
    const char* line;
  };
  const Xcase kCases[] = {
      {"423 No articles in that range\r\n", {}, "group.a 5"},
      {"420 No current article\r\n", {}, "group.a 5"},
      {"224 none\r\n.\r\n", {}, "group.a 5"},
      // Refused: the same group is fetched again in lookup mode.
      {"500 What?\r\n", {"GROUP group.a"}, "group.a 5"},
  };
  for (const Xcase& c : kCases) {
    SCOPED_TRACE(c.reply);
    testing::FetcherHarness h;
    h.files_.make_directory("spool");
    h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
    h.files_.set("tavrin.rc", "$server: news.test\r\n$group_stack: 0\r\n$xover: 1\r\ngroup.a 5\r\n");
    h.serve_in_turn({"200 ready\r\n", "231 none\r\n.\r\n", "211 5 1 10 group.a\r\n", c.reply,
                     "211 5 1 10 group.a\r\n"});
    h.run();
    Lines sent = h.peer_->lines();
    // This has to be an ASSERT, which leaves the test at once: sent[3] (the XOVER, after MODE
    // READER, newgroups and GROUP) and sent[4] would otherwise be read past the end of a shorter
    // list.
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ("XOVER 6-10", sent[3]);
    EXPECT_EQ(c.after.empty() ? "QUIT" : c.after[0], sent[4]);
  }
}

TEST(FetchGroupXover, EmptyGroupsGetNoXover) {
  // sn reports an empty group as "0 0 0", INN as last = first - 1; a count
  // of 0 is empty whatever the range says.
  for (const char* reply : {"211 0 0 0 group.a", "211 0 11 10 group.a", "211 0 1 20 group.a",
                            "211 3 21 20 group.a"}) {
    SCOPED_TRACE(reply);
    // Run with XOVER on and off, as an empty group must be recognised from the 211 reply before
    // either way of reading it sends a command.
    for (const char* xover : {"1", "0"}) {
      testing::FetcherHarness h;
      h.files_.make_directory("spool");
      h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
      // The same string is the input and the expected result. An empty group leaves its line
      // alone, so pointer 5 is not pulled to the server's numbers and group.b gains no pointer.
      const std::string rc =
          std::string("$server: news.test\r\n$group_stack: 0\r\n$xover: ") + xover + "\r\ngroup.a 5\r\ngroup.b\r\n";
      h.files_.set("tavrin.rc", rc);
      h.serve_in_turn({"200 ready\r\n", "231 none\r\n.\r\n", std::string(reply) + "\r\n",
                       "211 0 0 0 group.b\r\n"});
      EXPECT_EQ(kExitOk, h.run());
      EXPECT_EQ((Lines{"MODE READER", "newgroups 261222 101500 GMT", "GROUP group.a", "GROUP group.b",
                       "QUIT"}),
                h.peer_->lines());
      EXPECT_EQ(rc, h.file("tavrin.rc"));
      EXPECT_EQ(-1, h.files_.file_size("spool/n0001.msg"));
    }
  }
}

// Takes the Message-ID from the caller, so that one article can appear under different numbers in
// several groups.
std::string overview_with_id(int n, const std::string& id) {
  return std::to_string(n) + "\tsubject\tme\tdate\t" + id + "\t\t100\t5\tXref: x";
}

// Articles 12 and 13 of group.b repeat the IDs of group.a, and 21 of group.c repeats that of 11,
// which gives three articles and three duplicates. The pointers must still move past the
// duplicates, to 13 and 21, even in group.c where no ARTICLE is sent; otherwise the next run would
// list them again.
TEST(FetchGroupXover, CrosspostsAreFetchedOncePerRunAndNotAgainLater) {
  testing::FetcherHarness h;
  h.files_.make_directory("spool");
  h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
  h.files_.set("tavrin.rc",
               "$server: news.test\r\n$group_stack: 0\r\n$xover: 1\r\n$cmd_stack: 1\r\ngroup.a 0\r\ngroup.b 10\r\n"
               "group.c 20\r\n");
  h.serve_in_turn({"200 ready\r\n", "231 none\r\n.\r\n", "211 2 1 2 group.a\r\n",
                   "224 ov\r\n" + overview_with_id(1, "<x@y>") + "\r\n" +
                       overview_with_id(2, "<z@y>") + "\r\n.\r\n",
                   "220 1 <x@y>\r\n" + wire_article(1), "220 2 <z@y>\r\n" + wire_article(2),
                   // group.b: a new article, then the two crossposts.
                   "211 3 11 13 group.b\r\n",
                   "224 ov\r\n" + overview_with_id(11, "<new@y>") + "\r\n" +
                       overview_with_id(12, "<x@y>") + "\r\n" + overview_with_id(13, "<z@y>") +
                       "\r\n.\r\n",
                   "220 11 <new@y>\r\n" + wire_article(11),
                   // group.c: crossposts only.
                   "211 1 21 21 group.c\r\n", "224 ov\r\n" + overview_with_id(21, "<new@y>") +
                                                    "\r\n.\r\n",
                   "205 bye\r\n"});
  EXPECT_EQ(kExitOk, h.run());
  EXPECT_EQ((Lines{"MODE READER", "newgroups 261222 101500 GMT", "GROUP group.a", "XOVER 1-2", "ARTICLE 1",
                   "ARTICLE 2", "GROUP group.b", "XOVER 11-13", "ARTICLE 11", "GROUP group.c",
                   "XOVER 21-21", "QUIT"}),
            h.peer_->lines());
  EXPECT_EQ("$server: news.test\r\n$group_stack: 0\r\n$xover: 1\r\n$cmd_stack: 1\r\ngroup.a  2\r\ngroup.b  13\r\n"
            "group.c  21\r\n",
            h.file("tavrin.rc"));
  EXPECT_NE(std::string::npos, h.console_.bytes().find(" Crossposting nbr.:  3\n"));
  EXPECT_NE(std::string::npos, h.file("tavrin.log").find("TOTAL: 3 Articles     3 Dupes"));
}

// The writes of a conversation from the first ARTICLE on, commands as
// lines joined by "|".
std::vector<std::string> article_writes(const testing::ScriptedTransport& peer) {
  // One entry stands for one write, so the result shows which commands left together and not
  // merely their order. GROUP and XOVER writes are passed over.
  std::vector<std::string> out;
  for (const std::string& w : peer.writes()) {
    if (w.rfind("ARTICLE", 0) != 0 && w.rfind("QUIT", 0) != 0) continue;
    // Cuts the CRLF of the last command, so that the "|" put in for the remaining ones stands only
    // between commands.
    std::string joined = w.substr(0, w.size() - 2);
    for (size_t at; (at = joined.find("\r\n")) != std::string::npos;) joined.replace(at, 2, "|");
    out.push_back(joined);
  }
  return out;
}

// fetch_group_xover on its own over a scripted server: group.a with
// articles 1..count at cmd_stack 4, served up to the XOVER reply; the
// replies to ARTICLE are the test's.
struct GroupRig : testing::SessionHarness {
  GroupRig(int count, bool batching) {
    s.link.set_batching(batching);
    s.settings.cmd_stack = 4;
    // The flag goes with the number: a "$cmd_stack:" line makes the window a count of commands,
    // while without one it is counted in bytes.
    s.settings.cmd_stack_set = true;
    std::string overview;
    for (int n = 1; n <= count; ++n) overview += overview_line(n) + "\r\n";
    const std::string c = std::to_string(count);
    peer.serve("211 " + c + " 1 " + c + " group.a\r\n", 1);
    peer.serve("224 ov\r\n" + overview + ".\r\n", 2);
  }
  std::string batch() { return common::read_whole_file(files, "spool/n0001.msg"); }

  // Another name for the base's session. Member initialisers run before the constructor's body, so
  // it can be used there although it is declared below.
  Session& s = session;
};

TEST(FetchGroupXover, RequestsLeaveInBatchesWhileRepliesKeepComing) {
  // cmd_stack 4 on a batching link (TLS, say): while replies keep
  // arriving, each pair of replies dealt with sends its two requests in
  // one write. A plain link sends each as it comes due.
  for (bool batching : {true, false}) {
    SCOPED_TRACE(batching ? "batching" : "plain");
    GroupRig rig(9, batching);
    for (int n = 1; n <= 9; ++n) {
      rig.peer.serve("220 " + std::to_string(n) + " <id." + std::to_string(n) + "@x>\r\n" + wire_article(n), 2 + n);
    }
    std::string line = "group.a";
    fetch_group_xover(rig.s, line);
    EXPECT_EQ("group.a  9", line);
    // Half of the window of 4 is 2, so the batching link owes two requests before it writes:
    // replies 1 and 2 release 5 and 6, replies 3 and 4 release 7 and 8. Article 9 is the last and
    // has no partner to leave with.
    const std::vector<std::string> expected =
        batching ? std::vector<std::string>{"ARTICLE 1|ARTICLE 2|ARTICLE 3|ARTICLE 4",
                                            "ARTICLE 5|ARTICLE 6", "ARTICLE 7|ARTICLE 8",
                                            "ARTICLE 9"}
                 : std::vector<std::string>{"ARTICLE 1|ARTICLE 2|ARTICLE 3|ARTICLE 4",
                                            "ARTICLE 5", "ARTICLE 6", "ARTICLE 7", "ARTICLE 8",
                                            "ARTICLE 9"};
    EXPECT_EQ(expected, article_writes(rig.peer));
    std::string batch;
    for (int n = 1; n <= 9; ++n) batch += stored_article(n);
    EXPECT_EQ(batch, rig.batch());
  }
}

TEST(FetchGroupXover, AHeldRequestWaitsAtMostAMillisecondForTheNextReply) {
  // The reply to ARTICLE 2 is late (it comes only after the next request):
  // the request owed for reply 1 goes out after a millisecond on its own.
  GroupRig rig(5, /*batching=*/true);
  rig.peer.serve("220 1 <id.1@x>\r\n" + wire_article(1), 3);
  // ARTICLE 5 is the seventh command line, after GROUP, XOVER and four requests, and replies 2 to
  // 5 wait for it. If the fetcher held ARTICLE 5 until a second request was owed, each side would
  // wait for the other for ever.
  for (int n = 2; n <= 5; ++n) {
    rig.peer.serve("220 " + std::to_string(n) + " <id." + std::to_string(n) + "@x>\r\n" + wire_article(n), 7);
  }
  int idle = 0;
  rig.peer.on_idle = [&] { ++idle; };
  const int64_t start = rig.clock.monotonic_millis();
  std::string line = "group.a";
  fetch_group_xover(rig.s, line);
  EXPECT_EQ("group.a  5", line);
  EXPECT_EQ((std::vector<std::string>{"ARTICLE 1|ARTICLE 2|ARTICLE 3|ARTICLE 4", "ARTICLE 5"}),
            article_writes(rig.peer));
  EXPECT_EQ(1, idle);
  // One millisecond on the harness clock is kPipelineHoldMs, spent once: after ARTICLE 5 no
  // request is left to hold back.
  EXPECT_EQ(1, rig.clock.monotonic_millis() - start);
}

// Four requests are under way when the link closes: three replies arrive whole and the fourth
// breaks off inside a header line.
TEST(FetchGroupXover, LinkDiesInThePipeline) {
  testing::FetcherHarness h;
  h.files_.make_directory("spool");
  h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
  h.files_.set("tavrin.rc",
               "$server: news.test\r\n$group_stack: 0\r\n$xover: 2\r\n$cmd_stack: 4\r\ngroup.a\r\ngroup.b 4\r\n");
  h.files_.set("wattcp.cfg", "sockdelay=5\r\n");
  std::string overview;
  for (int n = 1; n <= 8; ++n) overview += overview_line(n) + "\r\n";
  h.serve_in_turn({"200 ready\r\n", "231 none\r\n.\r\n", "211 8 1 8 group.a\r\n",
                   "224 ov\r\n" + overview + ".\r\n"});
  int lines = 4;
  for (int n = 1; n <= 3; ++n) {
    h.peer_->serve("220 " + std::to_string(n) + " <id." + std::to_string(n) + "@x>\r\n" + wire_article(n), lines++);
  }
  // Stops without a line end or a "." line, so article 4 never counts as whole. Nothing of it may
  // remain in the batch, and with the pointer at 3 the next run starts with it again.
  h.peer_->serve("220 4 <id.4@x>\r\nNewsgroups: group.a\r\nSubject: half", lines);
  h.peer_->close_after(lines);
  EXPECT_EQ(kExitLinkError, h.run());
  // The pointer is the last article stored; the batch holds exactly those.
  EXPECT_EQ("$server: news.test\r\n$group_stack: 0\r\n$xover: 2\r\n$cmd_stack: 4\r\ngroup.a  3\r\ngroup.b 4\r\n",
            h.file("tavrin.rc"));
  EXPECT_EQ(stored_article(1) + stored_article(2) + stored_article(3), h.file("spool/n0001.msg"));
  EXPECT_NE(std::string::npos, h.file("tavrin.log").find("TOTAL: 3 Articles"));
}

}  // namespace
}  // namespace fetcher
