#include "fetcher/retrieval/walk_ahead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fetcher_harness.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

TEST(ReplyQueueMatches, Table) {
  EXPECT_TRUE(ReplyQueue::matches("GROUP a.b", "GROUP a.b"));
  EXPECT_TRUE(ReplyQueue::matches("XOVER 9-", "XOVER 9-10"));
  EXPECT_TRUE(ReplyQueue::matches("XOVER 9-", "XOVER 9-"));
  EXPECT_FALSE(ReplyQueue::matches("XOVER 9-", "XOVER 90-100"));  // another start
  EXPECT_FALSE(ReplyQueue::matches("XOVER 9-", "XOVER 9-10 x"));
  EXPECT_FALSE(ReplyQueue::matches("XOVER 9-10", "XOVER 9-11"));
  EXPECT_FALSE(ReplyQueue::matches("GROUP a", "GROUP a.b"));
}

std::string overview_line(int n) {
  return std::to_string(n) + "\ts\tme\tdate\t<id." + std::to_string(n) + "@x>\t\t100\t5";
}
std::string article_reply(int n) {
  return "220 " + std::to_string(n) + " <id." + std::to_string(n) +
         "@x> article\r\nNewsgroups: group.a\r\n\r\nbody\r\n.\r\n";
}

// The XOVER sent before the GROUP reply has an open end: an article that
// arrived after the GROUP reply is listed too, and is left for the next
// run without a word, as the range to last would have left it.
TEST(WalkAhead, AnOpenEndedOverviewListsNothingBeyondLast) {
  testing::FetcherHarness h;
  h.files_.make_directory("spool");
  h.files_.set("tavrin.gr", "!new_groups:261222 101500\r\n");
  h.files_.set("tavrin.rc", "$server: news.test\r\n$xover: 1\r\n$cmd_stack: 4\r\ngroup.a 8\r\n");
  h.serve_in_turn({"200 ready\r\n", "231 none\r\n.\r\n", "211 3 8 10 group.a\r\n",
                   "224 overview\r\n" + overview_line(9) + "\r\n" + overview_line(10) + "\r\n" +
                       overview_line(11) + "\r\n.\r\n",
                   article_reply(9), article_reply(10)});
  EXPECT_EQ(kExitOk, h.run());
  EXPECT_EQ((Lines{"MODE READER", "newgroups 261222 101500 GMT", "GROUP group.a", "XOVER 9-",
                   "ARTICLE 9", "ARTICLE 10", "QUIT"}),
            h.peer_->lines());
  EXPECT_EQ("$server: news.test\r\n$xover: 1\r\n$cmd_stack: 4\r\ngroup.a  10\r\n",
            h.file("tavrin.rc"));
  EXPECT_EQ(std::string::npos, h.console_.bytes().find("Ignored overview line"));
}

}  // namespace
}  // namespace fetcher
