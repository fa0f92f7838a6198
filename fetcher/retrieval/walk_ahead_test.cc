/*
 * Pins down, pair by pair, when ReplyQueue::matches takes two commands as the same: equal text, or
 * a first command ending in an open range "9-" and a second that adds at most one end number.
 */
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

}  // namespace
}  // namespace fetcher
