// The link broken after every byte of a whole conversation: login, two
// postings, the fetch by Message-ID, NEWGROUPS, an XOVER group, a command
// directive and two groups in lookup mode.
//
// The model server's connection is closed, or stalls, once the client has
// read k bytes of the replies (for every k up to their length; see
// break_points for the one long line), or once the link has taken k bytes
// from the client (for every k up to what it sends). The run must end
// through error_exit with the link's reason and "Data Link Error!" (exit
// 3), unless only the farewell after QUIT was lost; what it leaves must be
// consistent, an outgoing file may go only after the client read that the
// server has its article, and the next run must complete. The same again
// over a link compressed from the login on, where the byte counts are
// those of the deflate streams.

#include <gtest/gtest.h>

#include <set>

#include "fetcher/run/session.h"
#include "tests/fault/fetch_sweep.h"

namespace fault {
namespace {

using Cut = testing::NewsConnection::Cut;

// Once QUIT has gone out, or every reply before the farewell was read, a
// broken link loses nothing: the run ends as it would have. Before, the
// run ends with the link's reason and "Data Link Error!".
void expect_link_error(bool after_quit, Cut how, const RunRecord& r,
                       std::vector<std::string>* problems) {
  if (after_quit) {
    if (r.status != fetcher::kExitOk) {
      problems->push_back("exit status " + std::to_string(r.status) + " after QUIT:\n" + r.console);
    }
    return;
  }
  const bool reason_shown =
      how == Cut::kClose ? r.console.find("connection reset by peer\n") != std::string::npos
                         : r.console.find("no complete line from the server within 90 seconds\n") !=
                                   std::string::npos ||
                               r.console.find("the server took no data for") != std::string::npos;
  if (r.status != fetcher::kExitLinkError || !reason_shown ||
      r.console.find("Data Link Error!") == std::string::npos) {
    problems->push_back("exit status " + std::to_string(r.status) + ":\n" + r.console);
  }
}

enum class Side { kReplies, kSends };

// The byte counts to break the link after: every one, except inside a
// line longer than 200 bytes (the article line that is longer than the
// receive buffer), where its first and last 16 bytes, the bytes around the
// receive buffer's size, and every 50th byte are taken. Those 3000 bytes
// all lead down the same path, and would double the sweep's time.
std::vector<int64_t> break_points(const std::string& stream) {
  std::vector<int64_t> points;
  size_t line_start = 0;
  while (line_start < stream.size()) {
    size_t end = stream.find('\n', line_start);
    end = end == std::string::npos ? stream.size() : end + 1;
    for (size_t k = line_start; k < end; ++k) {
      const size_t in_line = k - line_start;
      const bool take = end - line_start <= 200 || in_line < 16 || end - k <= 16 ||
                        in_line % 50 == 0 || (in_line >= 2040 && in_line <= 2056);
      if (take) points.push_back(static_cast<int64_t>(k));
    }
    line_start = end;
  }
  return points;
}

// lost_acknowledgements counts the points where the server took an
// article whose 240 the client never read: the file must stay.
SweepResult sweep_link(const Shape& shape, Side side, Cut how,
                       int* lost_acknowledgements = nullptr) {
  const RunRecord clean = clean_run(shape);
  // Where the farewell begins (replies) or QUIT goes out (sends).
  const std::string& stream = side == Side::kReplies ? clean.replies : clean.sent;
  const int64_t quit = side == Side::kReplies ? clean.quit_reply_at : clean.quit_sent_at;
  EXPECT_GE(quit, 0);
  SweepResult result;
  std::set<size_t> completed;
  for (int64_t k : break_points(stream)) {
    FaultPlan plan;
    plan.how = how;
    (side == Side::kReplies ? plan.reply_cut : plan.send_cut) = k;
    const bool quit_sent = k >= quit;
    run_point(
        shape, plan,
        std::string(how == Cut::kClose ? "closed" : "stalled") + " after " + std::to_string(k) +
            (side == Side::kReplies ? " reply bytes ('" : " sent bytes ('") +
            common::visible(stream.substr(k > 20 ? k - 20 : 0, k > 20 ? 20 : k)) + "' | '" +
            common::visible(stream.substr(k, 20)) + "')",
        [&, quit_sent](const FetchWorld& w, const RunRecord& r, std::vector<std::string>* p) {
          // Over deflate a cut in the sync marker behind the last command
          // still lets the server answer it, and the client reads the
          // answer while the marker waits: only QUIT is lost then.
          const bool every_reply_read = r.replies_read >= clean.quit_reply_at;
          expect_link_error(quit_sent || every_reply_read, how, r, p);
          for (const auto& [name, id] : w.outgoing) {
            if (lost_acknowledgements != nullptr && w.server.knows(id) && !r.acknowledged(id)) {
              ++*lost_acknowledgements;
            }
          }
        },
        completed, result);
  }
  return result;
}

TEST(FetchLinkFaults, ClosedAfterEveryReplyByte) {
  int lost_acknowledgements = 0;
  const SweepResult result =
      sweep_link(Shape{}, Side::kReplies, Cut::kClose, &lost_acknowledgements);
  EXPECT_GT(result.points, 2800);
  EXPECT_GT(lost_acknowledgements, 0);
  expect_unbroken(result);
}

TEST(FetchLinkFaults, StalledAfterEveryReplyByte) {
  const SweepResult result = sweep_link(Shape{}, Side::kReplies, Cut::kStall);
  expect_unbroken(result);
}

TEST(FetchLinkFaults, ClosedAfterEverySentByte) {
  const SweepResult result = sweep_link(Shape{}, Side::kSends, Cut::kClose);
  EXPECT_GT(result.points, 600);
  expect_unbroken(result);
}

TEST(FetchLinkFaults, StalledAfterEverySentByte) {
  const SweepResult result = sweep_link(Shape{}, Side::kSends, Cut::kStall);
  expect_unbroken(result);
}

// Over deflate streams the cut falls inside compressed blocks: the client
// must never take what it could not inflate whole for an article.
TEST(FetchLinkFaults, CompressedLinkClosedOrStalledAfterEveryByte) {
  Shape shape;
  shape.compress = true;
  const RunRecord clean = clean_run(shape);
  EXPECT_NE(std::string::npos, clean.console.find("COMPRESS DEFLATE: 206"));
  for (Side side : {Side::kReplies, Side::kSends}) {
    for (Cut how : {Cut::kClose, Cut::kStall}) {
      SCOPED_TRACE(std::string(side == Side::kReplies ? "replies" : "sends") +
                   (how == Cut::kClose ? ", closed" : ", stalled"));
      const SweepResult result = sweep_link(shape, side, how);
      EXPECT_GT(result.points, 700);
      expect_unbroken(result);
    }
  }
}

// Several groups' GROUP, XOVER and ARTICLE commands on the wire at once.
TEST(FetchLinkFaults, WalkWithCommandsAheadClosedOrStalledAfterEveryByte) {
  Shape shape;
  shape.more_groups = true;
  const RunRecord clean = clean_run(shape);
  // The later groups' commands went out before group.a's articles.
  const size_t group_f = clean.sent.find("GROUP group.f\r\n");
  ASSERT_NE(std::string::npos, group_f);
  EXPECT_LT(group_f, clean.sent.find("ARTICLE 101"));
  for (const auto& [side, how] : {std::pair{Side::kReplies, Cut::kClose},
                                  std::pair{Side::kReplies, Cut::kStall},
                                  std::pair{Side::kSends, Cut::kClose}}) {
    SCOPED_TRACE(std::string(side == Side::kReplies ? "replies" : "sends") +
                 (how == Cut::kClose ? ", closed" : ", stalled"));
    expect_unbroken(sweep_link(shape, side, how));
  }
}

TEST(FetchLinkFaults, ClosedAfterEveryReplyByteWithTheLocalSpool) {
  Shape shape;
  shape.local_spool = true;
  expect_unbroken(sweep_link(shape, Side::kReplies, Cut::kClose));
}

}  // namespace
}  // namespace fault
