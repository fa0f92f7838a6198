#include "fetcher/run/group_share.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fetcher {
namespace {

// Stand-ins for the connections: only their addresses count.
const Session* connection(int i) { return reinterpret_cast<const Session*>(0x1000 + 0x10 * i); }

// Every connection of the file comes to ready() (rank, got in), the others
// waiting in threads of their own, as the run's do; whatever order they
// come in, the ranks decide.
void all_ready(GroupShare& share, std::mutex& lock, const std::vector<std::pair<int, bool>>& in) {
  std::vector<std::thread> waiting;
  for (size_t k = 0; k + 1 < in.size(); ++k) {
    waiting.emplace_back([&, k] {
      std::lock_guard<std::mutex> held(lock);
      share.ready(connection(in[k].first), in[k].first, in[k].second);
    });
  }
  {
    std::lock_guard<std::mutex> held(lock);
    share.ready(connection(in.back().first), in.back().first, in.back().second);
  }
  for (std::thread& t : waiting) t.join();
}

TEST(GroupShare, GroupsInTurnAmongThoseThatGotInTheFirstOfThemLeads) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, bool>> arrivals;  // rank, got in
    int leader;                                  // -1: none
    std::vector<int> owners;                     // of lines 3, 4, 6, 7, 9
  };
  const Case cases[] = {
      {"all three", {{2, true}, {0, true}, {1, true}}, 0, {0, 1, 2, 0, 1}},
      {"the first refused", {{1, true}, {0, false}, {2, true}}, 1, {1, 2, 1, 2, 1}},
      {"only the third", {{0, false}, {1, false}, {2, true}}, 2, {2, 2, 2, 2, 2}},
      {"none", {{0, false}, {1, false}, {2, false}}, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex lock;
    GroupShare share(lock, {3, 4, 6, 7, 9}, 3);
    all_ready(share, lock, c.arrivals);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i == c.leader, share.leader(connection(i))) << i;
    EXPECT_EQ(c.leader >= 0, share.fetching());
    const int lines[] = {3, 4, 6, 7, 9};
    for (size_t g = 0; g < c.owners.size(); ++g) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i != c.owners[g], share.elsewhere(connection(i), lines[g]))
            << "line " << lines[g] << ", connection " << i;
      }
    }
    // A line that is no group's is nobody else's.
    EXPECT_FALSE(share.elsewhere(connection(0), 5));
  }
}

TEST(GroupShare, TheLeaderGetsEachLineOnceItsConnectionIsDone) {
  std::mutex lock;
  GroupShare share(lock, {3, 4, 5}, 2);
  all_ready(share, lock, {{1, true}, {0, true}});
  std::unique_lock<std::mutex> held(lock);
  // In turn: line 3 the leader's, 4 the other's, 5 the leader's. Line 4,
  // handed back, is what goes in.
  share.record(4, "g.4 17 text");
  EXPECT_EQ("g.4 17 text", share.line_for(4, "g.4 3 text"));
  // One of the leader's own lines, or no group's: as it was.
  EXPECT_EQ("g.5 2", share.line_for(5, "g.5 2"));
  EXPECT_EQ("# remark", share.line_for(6, "# remark"));
  // Waited for while the other works; once it ends without handing the
  // line back, the line stays as it was.
  GroupShare waits(lock, {3, 4}, 2);
  held.unlock();
  all_ready(waits, lock, {{1, true}, {0, true}});
  held.lock();
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> inner(lock);
    waits.ended(connection(1));
  });
  EXPECT_EQ("g.4 3", waits.line_for(4, "g.4 3"));
  held.unlock();
  ends.join();
}

}  // namespace
}  // namespace fetcher
