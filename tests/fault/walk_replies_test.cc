// The replies of a walk that sends its commands ahead, checked against
// the commands they answer: a GROUP refused when the walk's group is
// selected again, a temporary error for one article, an article that is
// not the one asked for, a Ctrl-B at every byte of the replies, and the
// memory the queue holds for a subscription far bigger than it may hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/keyboard.h"
#include "fetcher/link/reply_queue.h"
#include "tests/fault/fetch_world.h"

namespace fault {
namespace {

using testing::FakeClock;
using testing::FakeConnector;
using testing::FakeConsole;
using testing::FakeKeyboard;
using testing::MemoryFiles;
using testing::NewsConnection;

struct WalkRun {
  int status = -1;
  std::string console;
  std::vector<std::string> commands;
  std::string replies;
};

struct Walk {
  // groups: name, then the articles 2..last it holds; every line of the
  // subscription file starts at article 1.
  Walk(const std::string& settings, const std::vector<std::pair<std::string, int>>& groups,
       int subject_bytes = 0) {
    disk.set("wattcp.cfg", "my_ip=10.0.0.2\r\n");
    disk.set("tavrin.gr", "!new_groups:261222 101500\r\n");
    disk.make_directory("spool");
    std::string rc = "$server: news.test\r\n$xover: 1\r\n" + settings;
    for (const auto& [name, last] : groups) {
      NewsServerModel::Group g;
      g.name = name;
      g.first = 1;
      g.last = last;
      for (int n = 1; n <= last; ++n) {
        NewsArticle a = article(name, n, "<" + std::to_string(n) + "." + name + "@far.test>");
        if (subject_bytes > 0) a.subject = std::string(subject_bytes, 's');
        g.articles.push_back(a);
      }
      server.groups.push_back(g);
      rc += name + " 1\r\n";
    }
    disk.set("tavrin.rc", rc);
  }

  WalkRun run(int64_t press_at = -1, int next_key = 'R') {
    FakeClock clock;
    FakeConsole console;
    FakeKeyboard keyboard(clock, /*terminal=*/false);
    NewsConnection link(server, clock);
    if (press_at >= 0) link.press_after(press_at, &keyboard, common::kCtrlB, next_key);
    FakeConnector connector;
    connector.transport_ = &link;
    fetcher::Platform platform{console, keyboard, clock, disk, connector};
    WalkRun r;
    r.status = fetcher::run_fetcher(platform, "");
    r.console = console.bytes();
    r.commands = link.commands();
    r.replies = link.replies();
    return r;
  }

  // The files a run leaves that must not differ between walks: the
  // subscription file, the batches and the area index.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, text] : disk.files()) {
      if (name == "tavrin.rc" || name.starts_with("spool/")) out[name] = text;
    }
    return out;
  }

  MemoryFiles disk;
  NewsServerModel server;
};

const std::vector<std::pair<std::string, int>> kThreeGroups = {
    {"group.a", 6}, {"group.b", 4}, {"group.c", 3}};

std::string rc_with(const std::string& settings, const std::vector<std::string>& lines) {
  std::string rc = "$server: news.test\r\n$xover: 1\r\n" + settings;
  for (const std::string& line : lines) rc += line + "\r\n";
  return rc;
}

// When the walk selects its group again (other groups' commands went out
// after its GROUP) and the server refuses that GROUP, nothing that came
// after it is taken for the group: its line stays, and the other groups
// come out as they always do.
TEST(WalkReplies, ARefusedReselectingGroupEndsTheGroupAndStoresNothingOfIt) {
  Walk w("", kThreeGroups);
  w.server.override_reply = [](const std::string& line, int n) {
    return line == "GROUP group.a" && n == 2 ? std::string("411 no such group") : "";
  };
  const WalkRun r = w.run();
  ASSERT_EQ(0, r.status) << r.console;
  int group_a = 0;
  for (const std::string& c : r.commands) group_a += c == "GROUP group.a";
  EXPECT_EQ(2, group_a);
  EXPECT_EQ(rc_with("", {"group.a 1", "group.b  4", "group.c  3"}), w.disk.get("tavrin.rc"));
  const std::string index = w.disk.get("spool/active");
  EXPECT_EQ(std::string::npos, index.find("group.a")) << index;
  for (const auto& [name, text] : w.files()) {
    EXPECT_EQ(std::string::npos, text.find("Newsgroups: group.a")) << name;
  }
}

// The lookup mode's commands go through the queue too: when XOVER is
// refused (and the rest of the run goes without it), the GROUP that
// selects a later group again for its first STAT can be refused; the
// group then ends as on that reply, with nothing of another group stored
// in it.
TEST(WalkReplies, ARefusedReselectingGroupEndsALookupGroup) {
  Walk w("", kThreeGroups);
  w.server.groups[0].xover = false;
  w.server.override_reply = [](const std::string& line, int n) {
    return line == "GROUP group.b" && n == 3 ? std::string("411 no such group") : "";
  };
  const WalkRun r = w.run();
  ASSERT_EQ(0, r.status) << r.console;
  EXPECT_EQ(rc_with("", {"group.a  6", "group.b 1", "group.c  3"}), w.disk.get("tavrin.rc"));
  const std::string index = w.disk.get("spool/active");
  EXPECT_EQ(std::string::npos, index.find("group.b")) << index;
  EXPECT_NE(std::string::npos, r.console.find("no such group")) << r.console;
  // Without XOVER nothing is selected ahead of the walk: no ARTICLE by
  // number goes out.
  for (const std::string& c : r.commands) EXPECT_FALSE(c.starts_with("ARTICLE ")) << c;
}

// A group whose overview pass is made ahead of the walk shows, logs and
// counts what the walk shows, logs and counts when it reads the overview
// itself: crossposts, articles too long, the kill file, an overview line
// without a number, "$max_article:" (followed ahead from its line), and
// with "$debug: 6" every line read and every article killed.
TEST(WalkReplies, AnOverviewPassMadeAheadComesOutAsTheWalksOwn) {
  const std::vector<std::pair<std::string, int>> groups = {
      {"group.a", 6}, {"group.b", 4}, {"group.c", 5}, {"group.d", 3}};
  auto run = [&](const std::string& stack, Walk* w) {
    NewsServerModel::Group* g = w->server.groups.data();
    g[1].articles[2].id = g[0].articles[3].id;  // group.b 3 is group.a 4
    g[2].articles[1].id = g[0].articles[4].id;  // group.c 2 is group.a 5
    g[2].articles[2].lines.insert(g[2].articles[2].lines.end(), 30, std::string(60, 'x'));
    // group.d's overview has a line without a number.
    const std::string d3 = "3\tsubject 3\tann@far.test\t23 Dec 2026\t" + g[3].articles[2].id +
                           "\t\t200\t7";
    const std::string d2 = "2\tsubject 2\tann@far.test\t23 Dec 2026\t" + g[3].articles[1].id +
                           "\t\t200\t7";
    w->server.override_reply = [=](const std::string& line, int) {
      return line == "XOVER 2-3" ? "224 overview\r\n" + d2 + "\r\nno number\r\n" + d3 + "\r\n."
                                 : std::string();
    };
    w->disk.set("tavrin.kil", "[group.d]\r\nSubject: ^subject 3$\r\n");
    w->disk.set("tavrin.rc", rc_with("$cmd_stack: 1\r\n$max_len: 1000\r\n$debug: 6\r\n" + stack,
                                     {"group.a 1", "group.b 1", "$max_article: 1", "group.c 1",
                                      "group.d 1"}));
    return w->run();
  };
  Walk one("", groups);
  const WalkRun plain = run("$group_stack: 0\r\n", &one);
  ASSERT_EQ(0, plain.status) << plain.console;
  for (const char* shown : {"Crossposting nbr.:", "Warning: Article too long!",
                            "WARNING: Too many articles!", "Ignored overview line: no number",
                            "KILLED: 1 Articles in group.d"}) {
    EXPECT_NE(std::string::npos, plain.console.find(shown)) << shown << "\n" << plain.console;
  }
  EXPECT_NE(std::string::npos, one.disk.get("tavrin.log").find("KILL: 3 <3.group.d@far.test>"));
  Walk ahead("", groups);
  const WalkRun r = run("", &ahead);
  ASSERT_EQ(0, r.status) << r.console;
  EXPECT_EQ(plain.console, r.console);
  EXPECT_EQ(one.disk.get("tavrin.log"), ahead.disk.get("tavrin.log"));
  auto a = ahead.files();
  auto b = one.files();
  a.erase("tavrin.rc");
  b.erase("tavrin.rc");
  EXPECT_EQ(b, a);
  // group.b's pass was made ahead: its first ARTICLE went out before
  // group.a's second.
  const auto second_of_a = std::find(r.commands.begin(), r.commands.end(), "ARTICLE 3");
  const auto group_b = std::find(r.commands.begin(), second_of_a, "GROUP group.b");
  const auto ahead_b = std::find(group_b, second_of_a, "ARTICLE 2");
  EXPECT_NE(second_of_a, ahead_b) << ::testing::PrintToString(r.commands);
}

// A reply to ARTICLE that is neither the article nor "no such article"
// ends the group's retrieval and keeps the article for the next run, in
// both walks; a 480 stops the walk as at GROUP.
TEST(WalkReplies, ATemporaryErrorKeepsTheArticleForTheNextRun) {
  struct Case {
    std::string reply;
    int status;
  };
  for (const Case& c : {Case{"503 timeout", 0}, Case{"400 server going down", 0},
                        Case{"480 login first", fetcher::kExitLoginRefused}}) {
    for (const std::string settings : {"", "$group_stack: 0\r\n", "$cmd_stack: 2\r\n"}) {
      SCOPED_TRACE(c.reply + " / " + settings);
      Walk w(settings, kThreeGroups);
      w.server.override_reply = [&](const std::string& line, int n) {
        return line == "ARTICLE 4" && n == 1 ? c.reply : std::string();
      };
      const WalkRun first = w.run();
      EXPECT_EQ(c.status, first.status) << first.console;
      const std::string log = w.disk.get("tavrin.log");
      if (c.status == 0) {
        EXPECT_EQ(rc_with(settings, {"group.a  3", "group.b  4", "group.c  3"}),
                  w.disk.get("tavrin.rc"));
        EXPECT_NE(std::string::npos, log.find("ARTICLE 4 group.a not fetched: " + c.reply))
            << log;
      } else {
        EXPECT_EQ(rc_with(settings, {"group.a  3", "group.b 1", "group.c 1"}),
                  w.disk.get("tavrin.rc"));
      }
      // The next run asks for it again.
      const WalkRun second = w.run();
      EXPECT_EQ(0, second.status) << second.console;
      EXPECT_EQ(rc_with(settings, {"group.a  6", "group.b  4", "group.c  3"}),
                w.disk.get("tavrin.rc"));
      std::string batches;
      for (const auto& [name, text] : w.files()) batches += text;
      EXPECT_NE(std::string::npos, batches.find("<4.group.a@far.test>"));
    }
  }
}

// A 220 for another article than the one asked for is a link fault:
// nothing of it is stored, the group keeps its line.
TEST(WalkReplies, AnArticleThatIsNotTheOneAskedForIsALinkFault) {
  for (const std::string settings : {"", "$group_stack: 0\r\n"}) {
    SCOPED_TRACE(settings);
    Walk w(settings, kThreeGroups);
    w.server.override_reply = [](const std::string& line, int) {
      return line == "ARTICLE 4"
                 ? std::string("220 5 <5.group.a@far.test> article\r\nSubject: x\r\n\r\nfive\r\n.")
                 : "";
    };
    const WalkRun r = w.run();
    EXPECT_EQ(fetcher::kExitLinkError, r.status) << r.console;
    EXPECT_EQ(rc_with(settings, {"group.a  3", "group.b 1", "group.c 1"}),
              w.disk.get("tavrin.rc"));
    EXPECT_EQ(std::string::npos, w.disk.get("spool/n0001.msg").find("five"));
    EXPECT_NE(std::string::npos, w.disk.get("tavrin.log").find("out of step"));
  }
}

// Ctrl-B at any byte of the replies, R or another key at the prompt: the
// replies stay with their commands, and the files come out as without it.
TEST(WalkReplies, CtrlBAtEveryByteOfTheReplies) {
  Walk clean("", kThreeGroups);
  const WalkRun r = clean.run();
  ASSERT_EQ(0, r.status) << r.console;
  const auto expected = clean.files();
  // From the reply to NEWGROUPS on, the replies go through the queue;
  // before it (greeting, MODE READER) a resend is the lone command's own.
  const size_t start = r.replies.find("231 ");
  ASSERT_NE(std::string::npos, start);
  int checked = 0;
  for (int key : {'R', 'X'}) {
    for (int64_t k = static_cast<int64_t>(start); k < static_cast<int64_t>(r.replies.size());
         ++k) {
      Walk w("", kThreeGroups);
      const WalkRun broken = w.run(k, key);
      ++checked;
      ASSERT_EQ(0, broken.status) << "Ctrl-B after byte " << k << "\n" << broken.console;
      ASSERT_EQ(expected, w.files()) << "Ctrl-B after byte " << k << "\n" << broken.console;
    }
  }
  EXPECT_GT(checked, 1000);
}

// Far more overview than may be held: the queue never holds more than its
// limit (an overview that outgrows it is dropped and read by the walk
// itself), and the files are those of the walk without commands ahead.
TEST(WalkReplies, HeldRepliesStayWithinTheLimit) {
  std::vector<std::pair<std::string, int>> groups;
  for (int g = 0; g < 12; ++g) groups.push_back({"big.g" + std::to_string(g), 1500});
  Walk ahead("$max_article: 3\r\n", groups, 1500);
  const WalkRun r = ahead.run();
  ASSERT_EQ(0, r.status) << r.console;
  EXPECT_LE(fetcher::ReplyQueue::largest_held_bytes(),
            fetcher::kAheadHoldLimit + fetcher::kReceiveBufferSize);
  EXPECT_GT(fetcher::ReplyQueue::largest_held_bytes(), fetcher::kAheadHoldLimit / 4);
  Walk one("$max_article: 3\r\n$group_stack: 0\r\n", groups, 1500);
  ASSERT_EQ(0, one.run().status);
  auto a = ahead.files();
  auto b = one.files();
  a.erase("tavrin.rc");
  b.erase("tavrin.rc");
  EXPECT_EQ(b, a);
}

}  // namespace
}  // namespace fault
