#include "fetcher/retrieval/seen_ids.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/memory_files.h"

namespace fetcher {
namespace {

constexpr const char* kFile = "tavrin.ids";
constexpr int32_t kToday = 20000;

std::string id(int n) { return "<" + std::to_string(n) + "@example.invalid>"; }

class SeenIdsTest : public ::testing::Test {
 protected:
  testing::MemoryFiles files_;
};

TEST_F(SeenIdsTest, RemembersAcrossRunsThroughTailAndBase) {
  {
    SeenIds seen(files_, kFile);
    EXPECT_EQ(SeenIds::Loaded::kMissing, seen.load());
    for (int n = 0; n < 100; ++n) seen.add(id(n), kToday);
    seen.append(true);  // no file yet: written whole
    for (int n = 100; n < 150; ++n) seen.add(id(n), kToday);
    seen.append(true);  // the tail
  }
  SeenIds seen(files_, kFile);
  ASSERT_EQ(SeenIds::Loaded::kLoaded, seen.load());
  EXPECT_EQ(150, seen.size());
  for (int n = 0; n < 150; ++n) EXPECT_TRUE(seen.contains(id(n))) << n;
  EXPECT_FALSE(seen.contains(id(150)));
  EXPECT_FALSE(seen.contains("<0@example.invalid"));

  seen.compact(kToday);
  SeenIds again(files_, kFile);
  ASSERT_EQ(SeenIds::Loaded::kLoaded, again.load());
  EXPECT_EQ(150, again.size());
  EXPECT_EQ(32u + 150 * 12, files_.get(kFile).size());  // one base, no tail
  for (int n = 0; n < 150; ++n) EXPECT_TRUE(again.contains(id(n))) << n;
}

// Each owner's IDs wait apart: one owner's append, the first writing of
// the file and a compaction of it write none of another's, which stay
// remembered in the memory and waiting until that owner appends them.
TEST_F(SeenIdsTest, OwnersAppendTheirOwnWaitingIdsOnly) {
  auto on_disk = [this] {
    SeenIds disk(files_, kFile);
    EXPECT_EQ(SeenIds::Loaded::kLoaded, disk.load());
    return disk.size();
  };
  SeenIds seen(files_, kFile);
  seen.load();
  for (int n = 0; n < 10; ++n) seen.add_hash(SeenIds::hash(id(n)), kToday, n % 2);
  seen.append_of(1, true);  // no file yet: written whole, but for owner 0's
  EXPECT_EQ(32u + 5 * 12, files_.get(kFile).size());
  EXPECT_EQ(5u, seen.pending_count(0));
  EXPECT_EQ(0u, seen.pending_count(1));
  seen.add_hash(SeenIds::hash(id(10)), kToday, 1);
  seen.append_of(1, true);  // the tail
  EXPECT_EQ(6, on_disk());
  seen.compact_file(kToday);
  EXPECT_EQ(32u + 6 * 12, files_.get(kFile).size());
  EXPECT_EQ(5u, seen.pending_count(0));
  for (int n = 0; n <= 10; ++n) EXPECT_TRUE(seen.remembers(id(n), kToday)) << n;
  seen.append_of(0, true);
  EXPECT_FALSE(seen.has_pending());
  EXPECT_EQ(11, on_disk());
}

TEST_F(SeenIdsTest, CompactionForgetsOldDaysAndKeepsTheNewestWithinTheBound) {
  SeenIds seen(files_, kFile, /*keep_days=*/10, /*max_ids=*/50);
  seen.load();
  seen.add(id(1000), kToday);
  seen.append(true);  // the file; what follows goes to its tail
  for (int n = 0; n < 40; ++n) seen.add(id(n), kToday - 20);  // past keeping
  for (int n = 40; n < 100; ++n) seen.add(id(n), kToday - 5 + n % 5);
  seen.append(true);
  EXPECT_TRUE(seen.compaction_due(kToday));
  seen.compact(kToday);
  EXPECT_EQ(50, seen.size());
  for (int n = 0; n < 40; ++n) EXPECT_FALSE(seen.contains(id(n))) << n;
  // Of the 61 kept, the 11 dropped for the bound are of the oldest day.
  EXPECT_TRUE(seen.contains(id(1000)));
  for (int n = 40; n < 100; ++n) {
    if (n % 5 != 0) {
      EXPECT_TRUE(seen.contains(id(n))) << n;
    }
  }
}

// An ID is remembered for the keep days, then forgotten even before a
// compaction drops it; stored again, it is remembered from that day on.
TEST_F(SeenIdsTest, ForgottenAfterTheKeepDaysAndRememberedAgainWhenStoredAgain) {
  SeenIds seen(files_, kFile, /*keep_days=*/30);
  seen.load();
  seen.add(id(1), kToday - 30);
  seen.add(id(2), kToday - 31);
  seen.append(true);
  seen.compact(kToday - 31);  // both in the base
  EXPECT_TRUE(seen.remembers(id(1), kToday));
  EXPECT_FALSE(seen.remembers(id(2), kToday));
  seen.add(id(2), kToday);
  EXPECT_TRUE(seen.remembers(id(2), kToday));
  seen.append(true);
  SeenIds next(files_, kFile, /*keep_days=*/30);
  ASSERT_EQ(SeenIds::Loaded::kLoaded, next.load());
  EXPECT_TRUE(next.remembers(id(2), kToday + 30));
  next.compact(kToday - 1);  // the base's old record and the tail's new one
  EXPECT_EQ(2, next.size());
  EXPECT_TRUE(next.remembers(id(2), kToday + 30));
}

TEST_F(SeenIdsTest, FilesThatDoNotCheckOutAreDamagedOrNewer) {
  SeenIds seen(files_, kFile);
  seen.load();
  for (int n = 0; n < 20; ++n) seen.add(id(n), kToday);
  seen.append(true);
  for (int n = 20; n < 30; ++n) seen.add(id(n), kToday);
  seen.append(true);
  const std::string good = files_.get(kFile);
  const size_t base_end = 32 + 20 * 12;

  struct Case {
    const char* what;
    std::string bytes;
    SeenIds::Loaded expected;
    int64_t size;
  };
  auto flipped = [&](size_t at) {
    std::string b = good;
    b[at] ^= 0x40;
    return b;
  };
  const Case cases[] = {
      {"empty file", "", SeenIds::Loaded::kDamaged, 0},
      {"not this format", "$server: news\r\n", SeenIds::Loaded::kDamaged, 0},
      {"header byte", flipped(13), SeenIds::Loaded::kDamaged, 0},
      {"base byte", flipped(40), SeenIds::Loaded::kDamaged, 0},
      {"base cut short", good.substr(0, base_end - 5), SeenIds::Loaded::kDamaged, 0},
      {"tail record before the last", flipped(base_end + 3), SeenIds::Loaded::kDamaged, 0},
      {"last tail record (a torn append)", flipped(good.size() - 2), SeenIds::Loaded::kLoaded, 29},
      {"last tail record cut short", good.substr(0, good.size() - 7), SeenIds::Loaded::kLoaded, 29},
  };
  for (const Case& c : cases) {
    files_.set(kFile, c.bytes);
    SeenIds loaded(files_, kFile);
    EXPECT_EQ(c.expected, loaded.load()) << c.what;
    EXPECT_EQ(c.size, loaded.size()) << c.what;
  }
}

TEST_F(SeenIdsTest, NewerVersionIsLeftAlone) {
  SeenIds seen(files_, kFile);
  seen.load();
  seen.add(id(1), kToday);
  seen.append(true);
  std::string bytes = files_.get(kFile);
  bytes[8] = 2;  // version 2, and the header check made to fit
  SeenIds recheck(files_, kFile);
  // The header's own check, made to fit again (CRC-32 as zlib's).
  uint32_t crc = 0xffffffffu;
  for (int i = 0; i < 28; ++i) {
    crc ^= static_cast<uint8_t>(bytes[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  crc ^= 0xffffffffu;
  for (int i = 0; i < 4; ++i) bytes[28 + i] = static_cast<char>(crc >> (8 * i));
  files_.set(kFile, bytes);
  EXPECT_EQ(SeenIds::Loaded::kNewer, recheck.load());
  recheck.add(id(2), kToday);
  recheck.append(true);
  recheck.compact(kToday);
  EXPECT_EQ(bytes, files_.get(kFile));
}

TEST_F(SeenIdsTest, TornAppendIsOverwrittenByTheNext) {
  SeenIds seen(files_, kFile);
  seen.load();
  seen.add(id(1), kToday);
  seen.append(true);
  seen.add(id(2), kToday);
  seen.append(true);
  std::string bytes = files_.get(kFile);
  files_.set(kFile, bytes.substr(0, bytes.size() - 9));
  SeenIds next(files_, kFile);
  ASSERT_EQ(SeenIds::Loaded::kLoaded, next.load());
  EXPECT_FALSE(next.contains(id(2)));
  next.add(id(3), kToday);
  next.append(true);
  SeenIds last(files_, kFile);
  ASSERT_EQ(SeenIds::Loaded::kLoaded, last.load());
  EXPECT_TRUE(last.contains(id(1)));
  EXPECT_TRUE(last.contains(id(3)));
  EXPECT_EQ(2, last.size());
}

// The power goes at every step of a sequence of appends and a
// compaction: what was made durable is remembered, and the file never
// reads as damaged.
TEST_F(SeenIdsTest, PowerLossAtAnyStepLosesNothingDurable) {
  for (uint32_t seed : {0u, 1u, 7u, testing::MemoryFiles::kKilled}) {
    for (int k = 1;; ++k) {
      testing::MemoryFiles disk;
      disk.power_loss_at(k, seed);
      int durable = 0;
      bool finished = false;
      try {
        SeenIds seen(disk, kFile);
        seen.load();
        for (int round = 0; round < 4; ++round) {
          for (int n = 0; n < 25; ++n) seen.add(id(round * 25 + n), kToday);
          seen.append(true);
          durable = (round + 1) * 25;
          if (round == 2) seen.compact(kToday);
        }
        finished = true;
      } catch (const testing::MemoryFiles::PowerLoss&) {
      }
      disk.power_loss_at(0);  // the machine starts again
      SeenIds after(disk, kFile);
      SeenIds::Loaded loaded = after.load();
      EXPECT_NE(SeenIds::Loaded::kDamaged, loaded) << "k " << k << " seed " << seed;
      for (int n = 0; n < durable; ++n) {
        EXPECT_TRUE(after.contains(id(n))) << "k " << k << " seed " << seed << " id " << n;
      }
      if (finished) break;
    }
  }
}

}  // namespace
}  // namespace fetcher
