// The power goes (or the process is killed) at every operation of a whole
// fetch that changes the disk.
//
// MemoryFiles keeps what a disk keeps: file contents up to their last
// sync, directory entries up to their directory's last sync, and of the
// rest an arbitrary prefix (none, all, or a pseudo-random part). After each
// loss the pointers of the subscription file must count only articles that
// survived, the batches must hold whole articles behind at most a broken
// tail (which the next start-up cuts off), and the next run must complete
// with every article stored once. A full disk (a quota) is swept the same
// way: the disk fills at every point of the run, space is freed, and the
// next run completes without storing or fetching anything twice.

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "fetcher/retrieval/batch_writer.h"
#include "fetcher/retrieval/seen_ids.h"
#include "tests/fault/fetch_sweep.h"

namespace fault {
namespace {

using testing::MemoryFiles;

// The seeds of MemoryFiles::power_loss_at: nothing unsynced survives, all
// of it does, a pseudo-random part of each file's; and the process killed
// (everything it did stays).
constexpr uint32_t kSeeds[] = {0, 1, 7, MemoryFiles::kKilled};

// Runs the fetcher until the power goes (or it ends); true when it went.
bool run_until_power_loss(FetchWorld& w, RunRecord* record) {
  try {
    *record = run_fetcher_with_faults(w.disk, w.server, {});
    return false;
  } catch (const MemoryFiles::PowerLoss&) {
    return true;
  }
}

// What the next start-up does to a broken batch tail, so that the checks
// of a broken-off run apply.
void cut_batch_tails(FetchWorld& w) {
  for (const auto& [name, contents] : w.disk.files()) {
    if (!name.starts_with("spool/n") || !name.ends_with(".msg")) continue;
    auto file = w.disk.open(name, common::Files::Mode::kUpdate);
    fetcher::cut_to_whole_articles(*file);
    file->close();
  }
}

// An article that lay whole in the spool before the next run is not sent
// by the server again (every reply that brings an article names its
// Message-ID).
void check_not_fetched_again(const FetchWorld& w, const Stored& before, const RunRecord& next,
                             std::vector<std::string>* problems) {
  const Lines replies = split_lines(next.replies, "\r\n");
  for (const auto& g : w.server.groups) {
    for (const NewsArticle& a : g.articles) {
      if (before.reachable.count(stored_form(w, a)) == 0) continue;
      for (const std::string& line : replies) {
        if (line.starts_with("220 ") && line.find(" " + a.id) != std::string::npos) {
          problems->push_back(a.id + " was stored whole, and fetched again");
        }
      }
    }
  }
}

// The memory of stored Message-IDs agrees with the spool: it remembers no
// article of the server that is not stored (one it remembered would never
// be fetched), and, once a run has started over the spool (all_stored),
// every one stored.
void check_remembered(FetchWorld& w, const Stored& stored, bool all_stored,
                      std::vector<std::string>* problems) {
  fetcher::SeenIds seen(w.disk, "tavrin.ids");
  if (seen.load() == fetcher::SeenIds::Loaded::kDamaged) problems->push_back("tavrin.ids is damaged");
  std::set<std::string> ids;
  for (const std::string& a : stored.reachable) ids.insert(fetcher::header_message_id(a));
  std::vector<NewsArticle> offered = w.server.by_id;
  for (const auto& g : w.server.groups) {
    offered.insert(offered.end(), g.articles.begin(), g.articles.end());
  }
  for (const NewsArticle& a : offered) {
    const bool stored_whole = ids.count(a.id) != 0;
    if (seen.contains(a.id) && !stored_whole) {
      problems->push_back(a.id + " is remembered and not stored");
    } else if (all_stored && stored_whole && !seen.contains(a.id)) {
      problems->push_back(a.id + " is stored and not remembered");
    }
  }
}

int count_operations(const Shape& shape) {
  FetchWorld w(shape);
  w.disk.power_loss_at(0);
  RunRecord r;
  EXPECT_FALSE(run_until_power_loss(w, &r));
  EXPECT_EQ(0, r.status) << r.console;
  EXPECT_EQ("", joined(check_complete(w))) << r.console;
  return w.disk.operations();
}

SweepResult sweep_power_loss(const Shape& shape) {
  SweepResult result;
  const int operations = count_operations(shape);
  EXPECT_GT(operations, 100);
  for (int k = 1; k <= operations; ++k) {
    for (uint32_t seed : kSeeds) {
      ++result.points;
      FetchWorld w(shape);
      w.disk.power_loss_at(k, seed);
      RunRecord r;
      std::vector<std::string> problems;
      if (!run_until_power_loss(w, &r)) problems.push_back("the power did not go");
      w.disk.power_loss_at(0);  // the machine starts again
      cut_batch_tails(w);
      for (const std::string& p : check_consistent(w)) {
        // A temporary file that was never synced may outlive the loss.
        if (!p.starts_with("a temporary file is left: ")) problems.push_back(p);
      }
      const Stored before = stored_articles(w);
      check_remembered(w, before, false, &problems);
      const RunRecord next = run_fetcher_with_faults(w.disk, w.server, {});
      std::vector<std::string> later = check_complete(w);
      if (next.status != 0) later.push_back("ends with " + std::to_string(next.status));
      check_stored_once(w, &later);
      check_not_fetched_again(w, before, next, &later);
      check_remembered(w, stored_articles(w), true, &later);
      for (const std::string& p : later) problems.push_back("after the next run: " + p);
      if (!problems.empty()) {
        result.broken.push_back("power lost at operation " + std::to_string(k) + ", seed " +
                                std::to_string(seed) + ":\n" + joined(problems) +
                                "next run:\n" + next.console);
      }
    }
  }
  return result;
}

TEST(FetchPowerLoss, EveryOperationOfABatchRun) { expect_unbroken(sweep_power_loss(Shape{})); }

TEST(FetchPowerLoss, EveryOperationOfALocalSpoolRun) {
  Shape shape;
  shape.local_spool = true;
  expect_unbroken(sweep_power_loss(shape));
}

// The disk is full at every point of the run: the quota leaves room for
// the first n bytes the run writes. Then space is freed.
TEST(FetchFullDisk, EveryFillingPointThenSpaceIsFreed) {
  int64_t used = 0;
  int64_t written = 0;
  {
    FetchWorld w(Shape{});
    for (const auto& [name, contents] : w.disk.files()) used += contents.size();
    run_fetcher_with_faults(w.disk, w.server, {});
    for (const auto& [name, contents] : w.disk.files()) written += contents.size();
    written -= used;
  }
  ASSERT_GT(written, 1000);
  SweepResult result;
  for (int64_t room = 0; room <= written + 200; room += 17) {
    ++result.points;
    FetchWorld w(Shape{});
    w.disk.set_quota(used + room);
    const RunRecord full = run_fetcher_with_faults(w.disk, w.server, {});
    std::vector<std::string> problems = check_consistent(w);
    const bool filled = full.console.find("No space left on device") != std::string::npos;
    if (filled) {
      // The message names the file; the old subscription file stays when
      // its copy could not be written, and the copy goes.
      if (full.console.find(": No space left on device") == std::string::npos) {
        problems.push_back("no file named in:\n" + full.console);
      }
      if (w.disk.files().count("news.$$$") != 0) problems.push_back("news.$$$ is left");
    }
    w.disk.set_quota(-1);
    const Stored before = stored_articles(w);
    check_remembered(w, before, false, &problems);
    const RunRecord next = run_fetcher_with_faults(w.disk, w.server, {});
    std::vector<std::string> later = check_complete(w);
    if (next.status != 0) later.push_back("ends with " + std::to_string(next.status));
    check_stored_once(w, &later);
    check_not_fetched_again(w, before, next, &later);
    check_remembered(w, stored_articles(w), true, &later);
    for (const std::string& p : later) problems.push_back("after the next run: " + p);
    if (!problems.empty()) {
      result.broken.push_back("room for " + std::to_string(room) + " bytes:\n" +
                              joined(problems) + full.console);
    }
  }
  expect_unbroken(result);
}

}  // namespace
}  // namespace fault
