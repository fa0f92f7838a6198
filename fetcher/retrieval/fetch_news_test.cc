/*
 * Runs whole fetch sessions against a scripted news server and in-memory files, then compares the
 * commands sent, the files left behind, the console and the log. A test writes the subscription
 * file and usually a date file, queues the server's replies, calls run and checks its exit code.
 * The replies must stand in the order the session asks for them: new groups or full list first,
 * then one per subscription line that reaches the server. No GROUP here succeeds, so the tests
 * cover the walk, its directives and the rewriting of the subscription file rather than article
 * storage. Tests that need a second run or a different keyboard build their own harness.
 */
#include "fetcher/retrieval/fetch_news.h"

#include <gtest/gtest.h>

#include "testing/fetcher_harness.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

class WalkTest : public ::testing::Test, public testing::FetcherHarness {
 protected:
  WalkTest() {
    files_.make_directory("spool");
    // The date file makes this an ordinary run: its stamp goes into the newgroups command. Without
    // it the run counts as a first one and sends LIST, so first-run tests remove it again.
    files_.set("tavrin.gr", "!new_groups:261222 101500\r\nold.group 1 1 y\r\n");
  }
};

// One walk over the kinds of subscription line: settings, a comment, groups with and without a
// pointer, a blank line and server commands. The input mixes letter case, outer blanks and a bare
// LF line end to show what is normalised and what is kept.
TEST_F(WalkTest, DirectivesAreAppliedEchoedAndWrittenBack) {
  files_.set("tavrin.rc",
             "$server: news.test\r\n"
             "$xover: 0\r\n"
             "# a comment  \r\n"
             "  $debug: 0  \r\n"
             "$MAX_LEN: 30000\r\n"
             "$max_article: 7\n"
             "$New_Max: 2.5\r\n"
             "$msg_max: 0\r\n"
             "$rescan: 20\r\n"
             "$get_hdr: 1\r\n"
             "$T_MAX: 50\r\n"
             "group.one 5 trailing text\r\n"
             "\r\n"
             "group.two\r\n"
             "$XHDR subject 1-10 > xhdr.out\r\n"
             "$LIST ACTIVE.TIMES\r\n"
             "$GROUP nosuch\r\n");
  // Eight replies for the eight commands expected below. Inserting a directive that talks to the
  // server means inserting its reply at the same place, or later replies answer the wrong command.
  serve_in_turn({"200 ready\r\n",
                 "231 no new groups\r\n.\r\n",
                 "411 no such group\r\n",  // group.one, in lookup mode
                 "411 no such group\r\n",  // group.two
                 "221 subject follows\r\n1\tHello\tWorld\r\n..dot\r\n.\r\n",
                 "215 times\r\nmisc.test 123 me\r\n.\r\n",
                 "411 no such group\r\n",
                 "205 bye\r\n"});
  EXPECT_EQ(kExitOk, run());
  EXPECT_EQ((Lines{"MODE READER", "newgroups 261222 101500 GMT", "GROUP group.one", "GROUP group.two",
                   "XHDR subject 1-10", "LIST ACTIVE.TIMES",
                   "GROUP nosuch", "QUIT"}),
            peer_->lines());
  // Lines come back stripped and with CRLF, but a setting keeps its spelling: 2.5 stays although
  // it is applied as 2. $rescan is the exception, applied and echoed as 20 but written as 0, so it
  // works for one run. The three executed commands are gone, so they do not run again, while
  // refused groups keep their lines.
  EXPECT_EQ(
      "$server: news.test\r\n$xover: 0\r\n# a comment\r\n$debug: 0\r\n$MAX_LEN: 30000\r\n"
      "$max_article: 7\r\n$New_Max: 2.5\r\n$msg_max: 0\r\n$rescan: 0\r\n$get_hdr: 1\r\n"
      "$T_MAX: 50\r\ngroup.one 5 trailing text\r\n\r\ngroup.two\r\n",
      file("tavrin.rc"));
  // The tab after the article number becomes a blank and later tabs stay; the doubled dot that
  // NNTP puts before a leading dot is undone.
  EXPECT_EQ("1 Hello\tWorld\r\n.dot\r\n", file("xhdr.out"));
  // LIST names no output file, so its reply lands in kResponseFile, without the 215 status line.
  EXPECT_EQ("misc.test 123 me\r\n", file("tavrin.rsp"));
  EXPECT_EQ(-1, files_.file_size("news.$$$"));
  const std::string& out = console_.bytes();
  for (const char* echo : {"Debug= 0 \n", "Max_Len= 30000 \n", "Max_Article= 7 \n",
                           "New_Max= 2 \n", "Msg_Max= 0 \n", "RESCAN= 20 \n",
                           "Executing Command: 'XHDR subject 1-10'\n221 subject follows\n",
                           "              Written to: 'xhdr.out'\n"}) {
    EXPECT_NE(std::string::npos, out.find(echo)) << echo << "\nin:\n" << out;
  }
  // A log line holds the name, the pointer if there is one, then articles, dupes and bytes.
  // group.one shows its 5 but not the trailing text, group.two has no pointer, and the blank line
  // is logged with an empty name.
  std::string log = file("tavrin.log");
  EXPECT_NE(std::string::npos,
            log.find("[Newsgroup, Articlepointer, Articles, Dupes, Bytes]\r\n"
                     "group.one 5 0 0 0\r\n 0 0 0\r\ngroup.two 0 0 0\r\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("TOTAL: 0 Articles     0 Dupes     0 Bytes\r\n"));
}

TEST_F(WalkTest, FirstRunListsAllGroupsIntoTheDateFile) {
  files_.remove("tavrin.gr");
  files_.set("tavrin.rc", "$server: news.test\r\ngroup.one\r\n");
  serve_in_turn({"200 ready\r\n", "215 list follows\r\na.b 0000000005 0000000001 y\r\n..c 2 1 m\r\n.\r\n",
                 "411 no such group\r\n", "205 bye\r\n"});
  EXPECT_EQ(kExitOk, run());
  EXPECT_EQ((Lines{"MODE READER", "LIST", "GROUP group.one", "QUIT"}), peer_->lines());
  EXPECT_EQ("!new_groups:261223 102030\r\na.b 0000000005 0000000001 y\r\n.c 2 1 m\r\n",
            file("tavrin.gr"));
  EXPECT_EQ("$server: news.test\r\ngroup.one\r\n", file("tavrin.rc"));
}

// A partial list must not become the date file: the next run would then ask only for groups newer
// than its stamp, and c.d would never be listed.
TEST_F(WalkTest, AFirstRunListBrokenOffLeavesNoDateFile) {
  files_.remove("tavrin.gr");
  files_.set("tavrin.rc", "$server: news.test\r\ngroup.one\r\n");
  serve_in_turn({"200 ready\r\n", "215 list follows\r\na.b 5 1 y\r\nc.d 2"});
  peer_->close_after(2);
  EXPECT_EQ(kExitLinkError, run());
  EXPECT_EQ(-1, files_.file_size("tavrin.gr"));
  EXPECT_EQ(-1, files_.file_size("tavrin.gr.$$$"));
  EXPECT_EQ("$server: news.test\r\ngroup.one\r\n", file("tavrin.rc"));

  // So the next run is a first run again, and its whole list is kept.
  testing::FetcherHarness next;
  // Copying the files carries the state left on disk into a second run that has its own peer and
  // script.
  next.files_ = files_;
  next.serve_in_turn({"200 ready\r\n", "215 list follows\r\na.b 5 1 y\r\nc.d 2 1 y\r\n.\r\n",
                      "411 no such group\r\n", "205 bye\r\n"});
  EXPECT_EQ(kExitOk, next.run());
  EXPECT_EQ((Lines{"MODE READER", "LIST", "GROUP group.one", "QUIT"}), next.peer_->lines());
  EXPECT_EQ("!new_groups:261223 102030\r\na.b 5 1 y\r\nc.d 2 1 y\r\n", next.file("tavrin.gr"));
}

TEST_F(WalkTest, NewGroupsAreRecordedAndTheDateAdvances) {
  files_.set("tavrin.rc", "$server: news.test\r\n");
  serve_in_turn({"200 ready\r\n", "231 new groups\r\nalt.new 0 1 y\r\n..dot.group 0 1 y\r\n.\r\n",
                 "205 bye\r\n"});
  EXPECT_EQ(kExitOk, run());
  // New groups are appended after the old ones and the stamp moves from 261222 101500 to 261223
  // 102030, so the next query starts where this one ended.
  EXPECT_EQ("!new_groups:261223 102030\r\nold.group 1 1 y\r\nalt.new 0 1 y\r\n.dot.group 0 1 y\r\n",
            file("tavrin.gr"));
  EXPECT_EQ("alt.new 0 1 y\r\n.dot.group 0 1 y\r\n", file("tavrin.grn"));
  std::string message = file("spool/m0000.msg");
  EXPECT_NE(std::string::npos,
            message.find("\nNEWGROUPS: 2 new groups added to tavrin.gr\n"
                         "To subscribe, add a line with the group's name to tavrin.rc (for instance: "
                         "alt.new); the new groups, also in tavrin.grn:\n"
                         "alt.new 0 1 y\n.dot.group 0 1 y\n"))
      << message;
}

// An empty list does not advance the stamp, and neither the list file nor a message is made.
TEST_F(WalkTest, NoNewGroupsLeavesEverythingAlone) {
  files_.set("tavrin.rc", "$server: news.test\r\n");
  serve_in_turn({"200 ready\r\n", "231 new groups\r\n.\r\n", "205 bye\r\n"});
  EXPECT_EQ(kExitOk, run());
  EXPECT_EQ("!new_groups:261222 101500\r\nold.group 1 1 y\r\n", file("tavrin.gr"));
  EXPECT_EQ(-1, files_.file_size("tavrin.grn"));
  EXPECT_EQ(-1, files_.file_size("spool/m0000.msg"));
}

TEST_F(WalkTest, LinkErrorInACommandKeepsEveryLine) {
  files_.set("wattcp.cfg", "sockdelay=5\r\n");
  const std::string kRc =
      "$server: news.test\r\n# c\r\n$LIST ACTIVE > act.txt\r\ngroup.one 7\r\n  group.two  \r\n";
  files_.set("tavrin.rc", kRc);
  // The last reply lacks its closing dot, so the link fails inside the command's text.
  serve_in_turn({"200 ready\r\n", "231 none\r\n.\r\n", "215 list\r\na.b 1 1 y\r\n"});
  EXPECT_EQ(kExitLinkError, run());
  // The broken command and the rest are still there, the rest unchanged.
  EXPECT_EQ("$server: news.test\r\n# c\r\n$LIST ACTIVE > act.txt\r\ngroup.one 7\r\n  group.two  \r\n",
            file("tavrin.rc"));
  EXPECT_NE(std::string::npos, file("tavrin.log").find("TOTAL: 0 Articles"));
  EXPECT_EQ(-1, files_.file_size("news.$$$"));
}

TEST_F(WalkTest, EscStopsACommandReplyAndKeepsTheDirective) {
  testing::FetcherHarness h(/*terminal_keyboard=*/true);
  h.files_.make_directory("spool");
  h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
  h.files_.set("tavrin.rc", "$server: news.test\r\n$LIST ACTIVE\r\ngroup.one\r\n");
  h.serve_in_turn({"200 ready\r\n", "231 none\r\n.\r\n", "215 list\r\na.b 1 1 y\r\n"});
  // The user presses ESC while the reply is still coming in.
  h.peer_->on_idle = [&] {
    // Three lines sent means LIST ACTIVE is out and its reply unfinished. The check for a waiting
    // key avoids pressing ESC again before the first is taken.
    if (h.peer_->lines().size() == 3 && h.keyboard_.peek() == common::kNoKey) {
      h.keyboard_.press(common::kEsc);
      h.peer_->serve("c.d 1 1 y\r\n", 3);
    }
  };
  EXPECT_EQ(kExitUserBreak, h.run());
  EXPECT_EQ("$server: news.test\r\n$LIST ACTIVE\r\ngroup.one\r\n", h.file("tavrin.rc"));
  EXPECT_NE(std::string::npos, h.console_.bytes().find("User Break!"));
}

// Settings typed wrong and directives whose value the setting cannot take
// are found at start-up: one line each, and the run stops before it
// connects, with the file as it was. Commands are no faults.
TEST_F(WalkTest, BadSettingLinesStopTheRunBeforeItConnects) {
  const std::string kRc =
      "$server: news.test\r\n"
      "$pass secret\r\n"
      "$newmax: 1\r\n"
      "$max_len 50000\r\n"
      "$ Pass= other:secret\r\n"
      "$xover : 1\r\n"
      "$LIST ACTIVE > act.txt\r\n"
      "$XHDR subject 1-10\r\n"
      "$XPAT subject 1-3 *a:b*\r\n"
      "group.one 5\r\n"
      "$debug: 40000\r\n"
      "$Max_Len: 99999999999\r\n"
      "$rescan: -1\r\n";
  files_.set("tavrin.rc", kRc);
  serve_in_turn({"200 ready\r\n"});
  EXPECT_EQ(kExitParameterError, run());
  EXPECT_EQ(Lines{}, peer_->lines());
  EXPECT_EQ(kRc, file("tavrin.rc"));
  // Line numbers count every line of the file. 40000 exceeds 32767, the 16-bit limit, while -1
  // fits its type but fails the range check. The $XPAT line passes as a command despite its colon.
  const std::string kMessages =
      "tavrin.rc line 2: a $PASS setting not written as $PASS: value\n"
      "tavrin.rc line 3: '$newmax:' is not a setting\n"
      "tavrin.rc line 4: a $MAX_LEN setting not written as $MAX_LEN: value\n"
      "tavrin.rc line 5: a $PASS setting not written as $PASS: value\n"
      "tavrin.rc line 6: a $XOVER setting not written as $XOVER: value\n"
      "tavrin.rc line 11: $DEBUG: '40000' does not fit a 16-bit number\n"
      "tavrin.rc line 12: $MAX_LEN: '99999999999' does not fit a 32-bit number\n"
      "tavrin.rc line 13: $RESCAN: -1 is out of range: articles, 0 or more\n"
      "Wrong or missing Parameter!\n";
  EXPECT_NE(std::string::npos, console_.bytes().find(kMessages)) << console_.bytes();
  std::string logged = kMessages;
  // Stepping by 2 skips the inserted CR and its LF; a step of 1 would find the same LF again and
  // never end.
  for (size_t at = 0; (at = logged.find('\n', at)) != std::string::npos; at += 2) {
    logged.replace(at, 1, "\r\n");
  }
  EXPECT_NE(std::string::npos, file("tavrin.log").find(logged)) << file("tavrin.log");
  // The malformed $PASS lines are reported without their values, so the password reaches neither
  // the screen nor the log.
  for (const std::string& where : {console_.bytes(), file("tavrin.log")}) {
    EXPECT_EQ(std::string::npos, where.find("secret"));
  }
}

TEST_F(WalkTest, LoginAskedForAtGroupStopsTheWalkAndKeepsEveryLine) {
  struct Case {
    const char* login;  // subscription lines of a login that was given
    const char* detail;
  };
  // stop_for_login picks the message by whether a password is set, hence one case without a login
  // and one with.
  const Case kCases[] = {
      {"", "The server asks for a login: set $user: and $pass: in tavrin.rc\n"},
      {"$user: alice\r\n$pass: s3cret\r\n",
       "The server asks for a login although it took the one given: check $user: and $pass: in "
       "tavrin.rc\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.detail);
    testing::FetcherHarness h;
    h.files_.make_directory("spool");
    h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
    const std::string rc = std::string("$server: news.test\r\n") + c.login +
                           "group.one 5\r\n$LIST ACTIVE\r\ngroup.two 7\r\n";
    h.files_.set("tavrin.rc", rc);
    if (*c.login != 0) {
      // Giving a login takes two more exchanges, 381 after the user name and 281 after the
      // password, before the new-groups query.
      h.serve_in_turn({"200 ready\r\n", "381 more\r\n", "281 ok\r\n", "231 none\r\n.\r\n",
                       "480 Authentication required\r\n"});
    } else {
      h.serve_in_turn({"200 ready\r\n", "231 none\r\n.\r\n", "480 Authentication required\r\n"});
    }
    EXPECT_EQ(kExitLoginRefused, h.run());
    Lines sent = h.peer_->lines();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ("GROUP group.one", sent.back());  // nothing after it
    EXPECT_EQ(rc, h.file("tavrin.rc"));
    const std::string& out = h.console_.bytes();
    EXPECT_NE(std::string::npos,
              out.find(std::string("480 Authentication required\n") + c.detail + "Login required!\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("s3cret"));
  }
}

TEST(NewgroupsNames, DateAndListFile) {
  // Single digits are padded and the year is cut to two: 2026, 1, 5 gives 260105.
  EXPECT_EQ("260105 090807", newgroups_date({2026, 1, 5, 9, 8, 7, 0}));
  EXPECT_EQ("tavrin.grn", newgroups_list_file("tavrin.gr"));
  // The cut is at the last dot, so dots in directory names survive.
  EXPECT_EQ("../a.b/newsrc.grn", newgroups_list_file("../a.b/newsrc.gr"));
}

}  // namespace
}  // namespace fetcher
