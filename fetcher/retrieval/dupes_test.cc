#include "fetcher/retrieval/dupes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fetcher/run/session.h"
#include "testing/fetcher_harness.h"

namespace fetcher {
namespace {

// An overview line of article n whose Message-ID field is id.
std::string overview(int n, const std::string& id) {
  return std::to_string(n) + "\tSubject\tme@x\tdate\t" + id + "\t\t648\t10\tXref: h g:" +
         std::to_string(n);
}

struct IdBufferTest : ::testing::Test {
  IdBufferTest() { s.settings.xover = 1; }
  const std::string& screen() const { return h.console_.bytes(); }

  ::testing::FetcherHarness h;
  Session s{h.platform_};
};

TEST_F(IdBufferTest, CrosspostedArticleIsSkippedAndCountedForTheRun) {
  create_id_buffer(s);
  ASSERT_NE(nullptr, s.id_buffer);
  auto buffer = s.id_buffer;
  // Group one: two new articles (IDs of 9 and 8 bytes).
  EXPECT_GT(is_new_article(s, overview(1, "<a.1@x.y>")), 0);
  EXPECT_GT(is_new_article(s, overview(2, "<b.22@x>")), 0);
  EXPECT_EQ(2 + 8 + 2 + 8, buffer->bytes_used());  // 9 bytes stored as 8
  EXPECT_EQ("", screen());
  // Group two lists both again: skipped, and the count runs on.
  create_id_buffer(s);  // the next group keeps the buffer
  EXPECT_EQ(buffer, s.id_buffer);
  EXPECT_EQ(0, is_new_article(s, overview(7, "<b.22@x>")));
  EXPECT_GT(is_new_article(s, overview(8, "<c@x>")), 0);
  EXPECT_EQ(0, is_new_article(s, overview(9, "<a.1@x.y>")));
  EXPECT_EQ(2, s.counters.dupes_total);
  EXPECT_EQ(" Crossposting nbr.:  1\n Crossposting nbr.:  2\n", screen());
  EXPECT_EQ(3, buffer->count());
}

TEST_F(IdBufferTest, ComparisonIsExactOnTheStoredBytes) {
  struct Case {
    const char* stored;
    std::string probe;
    bool duplicate;
  };
  const std::string kLong = "<" + std::string(998, 'q') + ">";  // 1000 bytes
  const Case kCases[] = {
      {"<abc@x>", "<abc@x>", true},
      {"<abc@x>", "<abc@x]", true},     // odd length: the last byte is not kept
      {"<abcd@x>", "<abcd@x]", false},  // even length: it is
      {"<abc@x>", "<ABC@x>", false},    // case counts
      {"<abc@x>", "<abc@x>>", false},   // same stored prefix, other length
      {"<abc@xy>", "<abc@x>", false},
      {"<abc@x>", "<abd@x>", false},
      {kLong.c_str(), kLong, true},
      {kLong.c_str(), kLong.substr(0, 999) + "]", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.probe);
    s.id_buffer.reset();
    s.counters.dupes_total = 0;
    create_id_buffer(s);
    ASSERT_GT(is_new_article(s, overview(1, c.stored)), 0);
    EXPECT_EQ(c.duplicate, is_new_article(s, overview(2, c.probe)) == 0);
    EXPECT_EQ(c.duplicate ? 1 : 0, s.counters.dupes_total);
  }
}

TEST_F(IdBufferTest, NoCheckWhenXoverIsTwoFromTheStart) {
  s.settings.xover = 2;
  create_id_buffer(s);
  EXPECT_EQ(nullptr, s.id_buffer);
  EXPECT_EQ(-1, is_new_article(s, overview(1, "<a@x>")));
  EXPECT_EQ(-1, is_new_article(s, overview(2, "<a@x>")));
  EXPECT_EQ(0, s.counters.dupes_total);
  EXPECT_EQ("", screen());
}

// A line with fewer fields (or none) has no ID to remember: the article
// is selected each time and nothing is stored.
TEST_F(IdBufferTest, LineWithoutAnIdIsSelectedAndNotStored) {
  create_id_buffer(s);
  const char* kLines[] = {
      "12345",                         // no TAB at all
      "5\tSubject\tme\tdate",          // ends before the ID
      "5\tSubject\tme\tdate\t",        // empty last field
      "5\tSubject\tme\tdate\t\t\t100",  // empty ID field
      "5\tSubject\tme\tdate\t<",       // one byte: nothing left to store
      "",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    EXPECT_GT(is_new_article(s, line), 0);
    EXPECT_GT(is_new_article(s, line), 0);
  }
  EXPECT_EQ(0, s.id_buffer->count());
  EXPECT_EQ(0, s.id_buffer->bytes_used());
  EXPECT_EQ(0, s.counters.dupes_total);
  EXPECT_EQ("", screen());
  // The ID as the line's last field is stored whole.
  EXPECT_GT(is_new_article(s, "5\tSubject\tme\tdate\t<a@bc>"), 0);
  EXPECT_EQ(0, is_new_article(s, "6\tSubject\tme\tdate\t<a@bc>"));
}

// With 14-byte IDs every entry takes 16 bytes, so a buffer of R rows takes
// R - 1 of them: the next one meets (bytes used + 14) / 16 + 1 >= R.
TEST_F(IdBufferTest, FullBufferSwitchesToNoCheckForTheRestOfTheRun) {
  constexpr int kRows = MessageIdBuffer::kMinRows;
  s.id_buffer = std::make_shared<MessageIdBuffer>(kRows);
  auto id = [](int n) { return "<" + std::to_string(100000 + n) + "@xyzzy>"; };  // 14 bytes
  for (int n = 0; n < kRows - 1; ++n) {
    ASSERT_GT(is_new_article(s, overview(n, id(n))), 0) << n;
    if (n == 3) {
      EXPECT_EQ(0, is_new_article(s, overview(1000, id(1))));
    }
  }
  EXPECT_EQ(16 * (kRows - 1), s.id_buffer->bytes_used());
  // At the limit a known ID is still found ...
  EXPECT_EQ(0, is_new_article(s, overview(1001, id(2))));
  EXPECT_EQ(2, s.counters.dupes_total);
  h.console_.clear();
  // ... and the first new one fills the buffer: selected, not stored.
  h.clock_.advance(400);
  int64_t before = h.clock_.monotonic_millis();
  int result = is_new_article(s, overview(2000, id(kRows)));
  EXPECT_LT(result, -1);
  int64_t paused = h.clock_.monotonic_millis() - before;
  EXPECT_GE(paused, 2000);
  EXPECT_LE(paused, 3000);
  EXPECT_EQ("ID-Buffer Full!\n", screen());  // no bell: not a terminal
  EXPECT_EQ(2, s.settings.xover);
  EXPECT_EQ(kRows - 1, s.id_buffer->count());
  // From now on nothing is checked: duplicates are fetched, not counted.
  h.console_.clear();
  EXPECT_EQ(-1, is_new_article(s, overview(2001, id(1))));
  EXPECT_EQ(-1, is_new_article(s, overview(2002, id(kRows + 1))));
  EXPECT_EQ(2, s.counters.dupes_total);
  EXPECT_EQ("", screen());
  create_id_buffer(s);
  EXPECT_EQ(2, s.settings.xover);
}

TEST_F(IdBufferTest, TooLittleCapacityMeansNoDupeCheck) {
  s.settings.id_buffer_megabytes = 0;
  create_id_buffer(s);
  EXPECT_EQ(nullptr, s.id_buffer);
  EXPECT_EQ(2, s.settings.xover);
  EXPECT_EQ("Not enough space for dupechecking!\n", screen());
  EXPECT_EQ(-1, is_new_article(s, overview(1, "<a@x>")));
}

TEST(IdBufferOnTerminal, MessagesGetABellLineOfTheirOwn) {
  ::testing::FetcherHarness h;
  ::testing::FakeConsole console(/*terminal=*/true);
  Platform platform{console, h.keyboard_, h.clock_, h.files_, h.connector_};
  Session s(platform);
  if (!s.screen.smart()) GTEST_SKIP() << "TERM=dumb";
  s.settings.xover = 1;
  s.id_buffer = std::make_shared<MessageIdBuffer>(MessageIdBuffer::kMinRows);
  for (int n = 0; s.settings.xover == 1; ++n) {
    is_new_article(s, overview(n, "<" + std::to_string(n) + "@x>"));
  }
  EXPECT_EQ("\a\nID-Buffer Full!\n", console.bytes());

  console.clear();
  Session t(platform);
  t.settings.xover = 1;
  t.settings.id_buffer_megabytes = 0;
  create_id_buffer(t);
  EXPECT_EQ("\a\nNot enough space for dupechecking!\n", console.bytes());
}

TEST(IdBuffer, CapacityGivesRows) {
  EXPECT_EQ(4 * 1024 * 1024, MessageIdBuffer::rows_for_capacity(64LL * 1024 * 1024));
  EXPECT_EQ(256 * 1024 * 1024, MessageIdBuffer::rows_for_capacity(4096LL * 1024 * 1024));
  EXPECT_EQ(0, MessageIdBuffer::rows_for_capacity(15));
  EXPECT_EQ(0, MessageIdBuffer::rows_for_capacity(-16));
}

// Many IDs, so that the index grows several times: every stored ID is
// still found afterwards, and none that was never stored is.
TEST(IdBuffer, IndexFindsEveryIdAcrossGrowth) {
  MessageIdBuffer buffer(MessageIdBuffer::rows_for_capacity(8LL * 1024 * 1024));
  constexpr int kIds = 50000;
  auto id = [](int n) { return "<" + std::to_string(n) + ".msg@news.example>"; };
  for (int n = 0; n < kIds; ++n) ASSERT_GT(buffer.find_or_add(id(n), false), 0) << n;
  for (int n = 0; n < kIds; ++n) ASSERT_EQ(0, buffer.find_or_add(id(n), false)) << n;
  for (int n = kIds; n < kIds + 1000; ++n) ASSERT_LT(buffer.find_or_add(id(n), true), -1) << n;
  EXPECT_EQ(kIds, buffer.count());
}

}  // namespace
}  // namespace fetcher
