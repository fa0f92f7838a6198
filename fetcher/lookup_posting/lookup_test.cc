#include "fetcher/lookup_posting/lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/keyboard.h"
#include "common/text.h"
#include "fetcher/link/exchange.h"
#include "fetcher/retrieval/group_fetch.h"
#include "testing/fakes.h"
#include "testing/fetcher_harness.h"
#include "testing/memory_files.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

// The article as the server sends it, and as the batch stores it.
std::string wire_article(int n) {
  return "Newsgroups: group.a\r\nSubject: s " + std::to_string(n) + "\r\n\r\n..body\r\n.\r\n";
}
std::string stored_article(int n) {
  std::string text = "Newsgroups: group.a\nSubject: s " + std::to_string(n) + "\n\n.body\n";
  std::string header = "#! rnews " + std::to_string(text.size());
  header.resize(31, ' ');
  return header + "\n" + text;
}
std::string batch_of(const std::vector<int>& numbers) {
  std::string batch;
  for (int n : numbers) batch += stored_article(n);
  return batch;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) out.push_back(n);
  return out;
}

// A news server holding one group, group.a, with a current article that
// STAT sets and NEXT moves, as RFC 3977 has it. It answers one command
// each time the client waits for a reply, so the transcript shows exactly
// what the client had sent before each reply it read.
class GroupServer {
 public:
  GroupServer(testing::ScriptedTransport& peer, int first, int last, std::vector<int> articles)
      : peer_(peer), first_(first), last_(last), articles_(articles.begin(), articles.end()) {
    peer_.idle_step_ms = 1;
    peer_.on_idle = [this] { answer_one(); };
  }

  // "> command" for each line the client sent, "< reply" for the first
  // line of each reply.
  Lines transcript;
  // Replies to ARTICLE given instead of the article, by current article.
  std::map<int, std::string> article_replies;
  // Replies to STAT n given instead of the server's own, by n.
  std::map<int, std::string> stat_replies;
  // Replies to NEXT given instead of moving on, by current article.
  std::map<int, std::string> next_replies;
  // Called with the first line of each reply as it is served.
  std::function<void(const std::string&)> on_reply;

  size_t unanswered() const { return peer_.lines().size() - answered_; }

 private:
  void answer_one() {
    const Lines lines = peer_.lines();
    for (; recorded_ < lines.size(); ++recorded_) transcript.push_back("> " + lines[recorded_]);
    if (answered_ == lines.size()) return;
    const std::string reply = answer(lines[answered_++]);
    const std::string first_line = reply.substr(0, reply.find("\r\n"));
    transcript.push_back("< " + first_line);
    peer_.serve(reply, 0);
    if (on_reply) on_reply(first_line);
  }

  std::string id(int n) { return std::to_string(n) + " <" + std::to_string(n) + "@x>"; }

  std::string answer(const std::string& command) {
    if (command == "GROUP group.a") {
      current_ = articles_.empty() ? 0 : *articles_.begin();
      // The count is the server's estimate, as INN gives it: the range's size.
      const int count = last_ >= first_ ? last_ - first_ + 1 : 0;
      return "211 " + std::to_string(count) + " " + std::to_string(first_) + " " +
             std::to_string(last_) + " group.a\r\n";
    }
    if (command.rfind("GROUP ", 0) == 0) return "411 No such group\r\n";
    if (command.rfind("STAT ", 0) == 0) {
      int n = std::stoi(command.substr(5));
      auto forced = stat_replies.find(n);
      if (forced != stat_replies.end()) return forced->second;
      if (!articles_.count(n)) return "423 No article with that number\r\n";
      current_ = n;
      return "223 " + id(n) + "\r\n";
    }
    if (command == "NEXT") {
      auto forced = next_replies.find(current_);
      if (forced != next_replies.end()) return forced->second;
      auto next = articles_.upper_bound(current_);
      if (next == articles_.end()) return "421 No next article\r\n";
      current_ = *next;
      return "223 " + id(current_) + " retrieved\r\n";
    }
    if (command == "ARTICLE") {
      auto forced = article_replies.find(current_);
      if (forced != article_replies.end()) return forced->second;
      return "220 " + id(current_) + " article\r\n" + wire_article(current_);
    }
    return "500 What?\r\n";
  }

  testing::ScriptedTransport& peer_;
  int first_, last_;
  std::set<int> articles_;
  int current_ = 0;
  size_t recorded_ = 0;
  size_t answered_ = 0;
};

// A Session over fakes with the group server behind its link.
struct Rig {
  Rig(int first, int last, std::vector<int> articles, bool terminal = false)
      : console_(terminal),
        keyboard_(clock_),
        platform_{console_, keyboard_, clock_, files_, connector_},
        peer_(clock_),
        server_(peer_, first, last, std::move(articles)),
        s_(platform_) {
    files_.make_directory("spool");
    connector_.transport_ = &peer_;
    std::string error;
    s_.link.attach(connector_.connect("", 0, &error));
  }
  std::string file(const std::string& name) { return common::read_whole_file(files_, name); }
  // Every reply the server sent has been read: none is still to come and
  // none lies half-read in the link.
  void expect_nothing_unread() {
    EXPECT_EQ(0u, server_.unanswered());
    EXPECT_EQ(-1, s_.link.link_poll_byte());
  }
  void expect_batch(const std::vector<int>& stored) {
    if (stored.empty()) {
      EXPECT_EQ(-1, files_.file_size("spool/n0001.msg"));
      EXPECT_EQ(-1, files_.file_size("spool/active"));
    } else {
      EXPECT_EQ(batch_of(stored), file("spool/n0001.msg"));
      EXPECT_EQ("n0001\tgroup.a\tun\n", file("spool/active"));
    }
  }

  testing::FakeClock clock_;
  testing::FakeConsole console_;
  testing::FakeKeyboard keyboard_;
  testing::MemoryFiles files_;
  testing::FakeConnector connector_;
  Platform platform_;
  testing::ScriptedTransport peer_;
  GroupServer server_;
  Session s_;
};

// The commands that fetch count articles in a row after a STAT found the
// first: ARTICLE and NEXT alternate on the wire whatever the depth.
Lines fetch_commands(int count) {
  Lines out;
  for (int i = 1; i < count; ++i) {
    out.push_back("ARTICLE");
    out.push_back("NEXT");
  }
  out.push_back("ARTICLE");
  return out;
}
Lines stats(int from, int to) {
  Lines out;
  for (int n = from; n <= to; ++n) out.push_back("STAT " + std::to_string(n));
  return out;
}
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FetchGroupLookup, Conversations) {
  struct Case {
    const char* name;
    int cmd_stack, max_article;
    std::string line;
    int first, last;
    std::vector<int> articles;
    Lines sent;  // after GROUP
    std::string line_after;
    std::vector<int> stored;
  };
  const Case kCases[] = {
      {"a new group starts new_max before the end", 4, 0, "group.a", 100, 500, range(100, 500),
       concat({"STAT 491"}, fetch_commands(10)), "group.a  500", range(491, 500)},
      {"a negative pointer counts back from last", 4, 0, "group.a -3", 100, 500,
       range(100, 500), concat({"STAT 498"}, fetch_commands(3)), "group.a  500",
       range(498, 500)},
      {"pointer at last: no STAT", 4, 0, "group.a 500", 100, 500, range(100, 500), {},
       "group.a 500", {}},
      {"pointer above last is cut to last", 4, 0, "group.a 600 keep", 100, 500,
       range(100, 500), {}, "group.a 600 keep", {}},
      {"pointer far below first starts at first", 4, 0, "group.a 20", 100, 102,
       range(100, 102), concat({"STAT 100"}, fetch_commands(3)), "group.a  102",
       range(100, 102)},
      {"missing articles at the start are skipped by STAT", 4, 0, "group.a 99", 100, 106,
       range(103, 106), concat(stats(100, 103), fetch_commands(4)), "group.a  106",
       range(103, 106)},
      {"nothing left after the search", 4, 0, "  group.a 99  ", 100, 103, {}, stats(100, 103),
       "  group.a 99  ", {}},
      {"max_article 50 of 901", 4, 50, "group.a 99", 100, 1000, range(100, 1000),
       concat({"STAT 100"}, fetch_commands(50)), "group.a  149", range(100, 149)},
      {"NEXT steps over a gap", 1, 0, "group.a 99", 100, 104,
       {100, 101, 103, 104}, concat({"STAT 100"}, fetch_commands(4)), "group.a  104",
       {100, 101, 103, 104}},
      {"an empty group reported as 0 0 0", 4, 0, "group.a", 0, 0, {}, {}, "group.a", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.first, c.last, c.articles);
    rig.s_.settings.cmd_stack = c.cmd_stack;
    rig.s_.settings.max_article = c.max_article;
    std::string line = c.line;
    fetch_group_lookup(rig.s_, line);
    EXPECT_EQ(concat({"GROUP group.a"}, c.sent), rig.peer_.lines());
    EXPECT_EQ(c.line_after, line);
    EXPECT_EQ("", rig.s_.group_state);
    rig.expect_batch(c.stored);
    rig.expect_nothing_unread();
  }
}

TEST(FetchGroupLookup, ScreenAndLogLines) {
  {
    SCOPED_TRACE("pointer at last");
    Rig rig(100, 500, range(100, 500));
    std::string line = "group.a 500";
    fetch_group_lookup(rig.s_, line);
    EXPECT_EQ("Lookup: \n", rig.console_.bytes());
  }
  {
    SCOPED_TRACE("max_article");
    Rig rig(100, 103, range(100, 103));
    rig.s_.settings.max_article = 2;
    std::string line = "group.a 99";
    fetch_group_lookup(rig.s_, line);
    EXPECT_EQ(
        "Lookup: \n"
        "Warning: Too many articles! Loading 2 articles\n"
        "              100 <100@x>\n"
        "              101 <101@x>\n"
        "FIN: group.a  101  Written to: n0001.msg ***\n",
        rig.console_.bytes());
    EXPECT_EQ("Warning: Too many articles! Loading 2 articles\r\n", rig.file("tavrin.log"));
  }
  {
    SCOPED_TRACE("group refused");
    Rig rig(100, 500, range(100, 500));
    std::string line = "other.group 7";
    fetch_group_lookup(rig.s_, line);
    EXPECT_EQ((Lines{"GROUP other.group"}), rig.peer_.lines());
    EXPECT_EQ("other.group 7", line);
    EXPECT_EQ("No such group\n", rig.console_.bytes());
  }
}

// The pipeline as the server sees it: how many pairs go ahead, and that a
// NEXT goes out only while more than cmd_stack articles lie ahead.
TEST(FetchGroupLookup, PipelineDepth) {
  struct Case {
    const char* name;
    int cmd_stack;
    int last;
    Lines transcript;  // after the STAT
  };
  const Case kCases[] = {
      {"cmd_stack 4 with 3 articles: the filling stops at last", 4, 102,
       {"> ARTICLE", "> NEXT", "> ARTICLE", "> NEXT", "> ARTICLE",
        "< 220 100 <100@x> article", "< 223 101 <101@x> retrieved", "< 220 101 <101@x> article",
        "< 223 102 <102@x> retrieved", "< 220 102 <102@x> article"}},
      {"cmd_stack 2 with 5 articles: one pair more for each article while more than 2 lie "
       "ahead",
       2, 104,
       {"> ARTICLE", "> NEXT", "> ARTICLE", "> NEXT", "> ARTICLE",
        "< 220 100 <100@x> article", "> NEXT", "< 223 101 <101@x> retrieved", "> ARTICLE",
        "< 220 101 <101@x> article", "> NEXT", "< 223 102 <102@x> retrieved", "> ARTICLE",
        "< 220 102 <102@x> article", "< 223 103 <103@x> retrieved", "< 220 103 <103@x> article",
        "< 223 104 <104@x> retrieved", "< 220 104 <104@x> article"}},
      {"cmd_stack 0 keeps one pair ahead all the same", 0, 101,
       {"> ARTICLE", "> NEXT", "> ARTICLE", "< 220 100 <100@x> article",
        "< 223 101 <101@x> retrieved", "< 220 101 <101@x> article"}},
      {"so does a negative cmd_stack", -3, 101,
       {"> ARTICLE", "> NEXT", "> ARTICLE", "< 220 100 <100@x> article",
        "< 223 101 <101@x> retrieved", "< 220 101 <101@x> article"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(100, c.last, range(100, c.last));
    rig.s_.settings.cmd_stack = c.cmd_stack;
    std::string line = "group.a 99";
    fetch_group_lookup(rig.s_, line);
    Lines expected = {"> GROUP group.a", "< 211 " + std::to_string(c.last - 99) + " 100 " +
                                             std::to_string(c.last) + " group.a",
                      "> STAT 100", "< 223 100 <100@x>"};
    EXPECT_EQ(concat(expected, c.transcript), rig.server_.transcript);
    EXPECT_EQ(group_line("group.a", c.last), line);
    rig.expect_batch(range(100, c.last));
    rig.expect_nothing_unread();
  }
}

std::string discarding_rows(int count) {
  std::string rows;
  for (int i = 1; i <= count; ++i) {
    rows += "          Discarding Articles... " + std::to_string(i) + " \n";
  }
  return rows;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every way the fetch loop ends early: the replies still on their way are
// read (article texts to their "." line) before the function returns.
TEST(FetchGroupLookup, HeldCommandsLeaveTogetherWhileRepliesKeepComing) {
  // A server that answers each command as soon as it has it. On a
  // batching link (TLS, say) at cmd_stack 4, the NEXT and ARTICLE owed
  // after an article wait while replies are there, and leave together once
  // the replies on their way run out. A plain link sends each pair as it
  // comes due.
  const std::string kPipeline =
      "ARTICLE\r\nNEXT\r\nARTICLE\r\nNEXT\r\nARTICLE\r\nNEXT\r\nARTICLE\r\nNEXT\r\nARTICLE\r\n";
  for (bool batching : {true, false}) {
    SCOPED_TRACE(batching ? "batching" : "plain");
    testing::SessionHarness h;
    Session& s = h.session;
    testing::ScriptedTransport& peer = h.peer;
    s.link.set_batching(batching);
    s.settings.cmd_stack = 4;
    auto id = [](int n) { return std::to_string(n) + " <" + std::to_string(n) + "@x>"; };
    int lines = 0;
    peer.serve("211 6 1 6 group.a\r\n", ++lines);  // GROUP
    peer.serve("223 " + id(1) + "\r\n", ++lines);   // STAT 1
    for (int n = 1; n <= 6; ++n) {
      peer.serve("220 " + id(n) + " article\r\n" + wire_article(n), ++lines);
      if (n < 6) peer.serve("223 " + id(n + 1) + " retrieved\r\n", ++lines);
    }
    std::string line = "group.a 0";
    fetch_group_lookup(s, line);
    EXPECT_EQ(group_line("group.a", 6), line);
    const Lines expected =
        batching ? Lines{"GROUP group.a\r\n", "STAT 1\r\n", kPipeline, "NEXT\r\nARTICLE\r\n"}
                 : Lines{"GROUP group.a\r\n", "STAT 1\r\n", kPipeline, "NEXT\r\n", "ARTICLE\r\n"};
    EXPECT_EQ(expected, peer.writes());
    EXPECT_EQ(batch_of(range(1, 6)), common::read_whole_file(h.files, "spool/n0001.msg"));
  }
}

TEST(FetchGroupLookup, DrainAfterAnEarlyEnd) {
  struct Case {
    const char* name;
    int last;
    std::vector<int> articles;
    std::map<int, std::string> article_replies;
    std::string keys_at;  // the reply during which ESC S is pressed
    Lines sent;           // after GROUP and STAT 100
    std::string line_after;
    std::string state;
    std::vector<int> stored;
    int discarded;
  };
  const Case kCases[] = {
      {"S during the fetch", 109, range(100, 109), {}, "220 100 <100@x> article",
       concat(fetch_commands(5), {"NEXT"}), "group.a  100", kStateSkip, {100}, 4},
      {"a failed NEXT: the pipelined ARTICLEs bring the current article again", 107,
       {100, 101, 105}, {}, "", fetch_commands(7), "group.a  105", "", {100, 101, 105}, 4},
      {"ARTICLE refused in the middle: the group stops before it", 104, range(100, 104),
       {{101, "503 Internal fault\r\n"}}, "", fetch_commands(5), "group.a  100", "", {100}, 3},
      {"ARTICLE refused at once: the pointer passes only the missing ones", 104,
       range(100, 104), {{100, "503 Internal fault\r\n"}}, "", fetch_commands(5),
       "group.a  99", "", {}, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(100, c.last, c.articles);
    rig.s_.settings.cmd_stack = 4;
    rig.server_.article_replies = c.article_replies;
    rig.server_.on_reply = [&](const std::string& reply) {
      if (reply == c.keys_at) {
        rig.keyboard_.press(common::kEsc);
        rig.keyboard_.press('S');
      }
    };
    std::string line = "group.a 99";
    fetch_group_lookup(rig.s_, line);
    EXPECT_EQ(concat({"GROUP group.a", "STAT 100"}, c.sent), rig.peer_.lines());
    EXPECT_EQ(c.line_after, line);
    EXPECT_EQ(c.state, rig.s_.group_state);
    rig.expect_batch(c.stored);
    EXPECT_TRUE(ends_with(rig.console_.bytes(), discarding_rows(c.discarded) + "FIN: " +
                                                    c.line_after +
                                                    "  Written to: n0001.msg ***\n"))
        << rig.console_.bytes();
    EXPECT_EQ(static_cast<int32_t>(c.stored.size()), rig.s_.counters.articles_total);
    rig.expect_nothing_unread();
    if (!c.article_replies.empty()) {
      const std::string stop = "ARTICLE" + common::format_number(c.article_replies.begin()->first) +
                               " not fetched: 503 Internal fault; the group stops here and the "
                               "next run asks again";
      EXPECT_NE(std::string::npos, rig.console_.bytes().find("\n" + stop + "\n"))
          << rig.console_.bytes();
      EXPECT_EQ(stop + "\r\n", rig.file("tavrin.log"));
    }
  }
}

// A reply that is neither the article nor "no such article" is a fault of
// the moment (a time-out, a server going down): the group stops before the
// article, whatever command it answers, the replies still due are read,
// and the pointer stays at the last article stored, so the next run asks
// for the article again. 423 and 430 pass the article as missing.
TEST(FetchGroupLookup, AFaultOfTheMomentStopsTheGroupBeforeTheArticle) {
  struct Case {
    const char* name;
    std::vector<int> articles;
    std::map<int, std::string> stat_replies, next_replies, article_replies;
    Lines sent;  // after GROUP
    std::string line_after;
    std::vector<int> stored;
    std::string stop;  // the line on the screen and in the log ("": none)
  };
  const std::string kTail = "; the group stops here and the next run asks again";
  const Case kCases[] = {
      {"STAT 503: not the next number", range(100, 104), {{100, "503 timeout\r\n"}}, {}, {},
       {"STAT 100"}, "group.a 99", {}, "STAT 100 failed: 503 timeout" + kTail},
      {"STAT 400 after a missing one", range(101, 104),
       {{101, "400 service discontinued\r\n"}}, {}, {}, {"STAT 100", "STAT 101"}, "group.a 99",
       {}, "STAT 101 failed: 400 service discontinued" + kTail},
      {"NEXT 503 stops the group behind the stored article", range(100, 104), {},
       {{101, "503 timeout\r\n"}}, {}, fetch_commands(5), "group.a  101", {100, 101},
       "NEXT after article 101 failed: 503 timeout" + kTail},
      {"ARTICLE 400 in the middle", range(100, 104), {}, {},
       {{102, "400 going down\r\n"}}, fetch_commands(5),
       "group.a  101", {100, 101}, "ARTICLE 102 not fetched: 400 going down" + kTail},
      {"ARTICLE 430: the article is passed as missing", range(100, 104), {}, {},
       {{102, "430 No such article\r\n"}}, fetch_commands(5), "group.a  104",
       {100, 101, 103, 104}, ""},
      {"ARTICLE 423 for the last one", range(100, 104), {}, {},
       {{104, "423 No such article\r\n"}}, fetch_commands(5), "group.a  104",
       {100, 101, 102, 103}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(100, 104, c.articles);
    rig.s_.settings.cmd_stack = 4;
    rig.server_.stat_replies = c.stat_replies;
    rig.server_.next_replies = c.next_replies;
    rig.server_.article_replies = c.article_replies;
    std::string line = "group.a 99";
    fetch_group_lookup(rig.s_, line);
    Lines sent = {"GROUP group.a"};
    if (c.stat_replies.empty()) sent.push_back("STAT 100");
    EXPECT_EQ(concat(sent, c.sent), rig.peer_.lines());
    EXPECT_EQ(c.line_after, line);
    EXPECT_EQ("", rig.s_.group_state);  // the walk goes on with the next group
    rig.expect_batch(c.stored);
    rig.expect_nothing_unread();
    if (c.stop.empty()) {
      EXPECT_EQ(-1, rig.files_.file_size("tavrin.log"));
    } else {
      EXPECT_EQ(c.stop + "\r\n", rig.file("tavrin.log"));
      EXPECT_NE(std::string::npos, rig.console_.bytes().find("\n" + c.stop + "\n"))
          << rig.console_.bytes();
    }
  }
}

// A 480 ends the walk as at GROUP, once the replies due are read; a run
// that ends there keeps the group at the last article stored.
TEST(FetchGroupLookup, A480EndsTheWalkAfterTheDrain) {
  struct Case {
    const char* name;
    std::map<int, std::string> stat_replies, article_replies;
    std::string kept_line;  // the current group line for the end of the run
  };
  const Case kCases[] = {
      {"at STAT", {{100, "480 Authentication required\r\n"}}, {}, ""},
      {"at ARTICLE", {}, {{102, "480 Authentication required\r\n"}}, "group.a  101"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig(100, 104, range(100, 104));
    rig.s_.settings.cmd_stack = 4;
    rig.s_.config_file = "tavrin.rc";
    rig.server_.stat_replies = c.stat_replies;
    rig.server_.article_replies = c.article_replies;
    std::string line = "group.a 99";
    try {
      fetch_group_lookup(rig.s_, line);
      ADD_FAILURE() << "the walk went on";
    } catch (const RunExit& e) {
      EXPECT_EQ(Reason::kLoginRequired, e.reason);
      EXPECT_EQ("The server asks for a login: set $user: and $pass: in tavrin.rc", e.detail);
    }
    EXPECT_EQ("group.a 99", line);
    EXPECT_EQ(c.kept_line, rig.s_.current_group_line);
    EXPECT_NE(std::string::npos, rig.console_.bytes().find("480 Authentication required\n"));
    EXPECT_EQ(0u, rig.server_.unanswered());
  }
}

TEST(FetchGroupLookup, KeysDuringTheSearch) {
  struct Case {
    int key;  // the menu key after ESC
    std::string state;
    std::string line_after;
  };
  const Case kCases[] = {
      {'Q', kStateEsc, "group.a 99"},
      {common::kEsc, kStateEsc, "group.a 99"},
      {'S', kStateSkip, "group.a 99"},
      {'L', kStateNext, "group.a  110"},  // the user's choice holds
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    Rig rig(100, 110, range(105, 110));
    rig.keyboard_.press(common::kEsc);
    rig.keyboard_.press(c.key);
    std::string line = "group.a 99";
    fetch_group_lookup(rig.s_, line);
    EXPECT_EQ((Lines{"GROUP group.a", "STAT 100"}), rig.peer_.lines());
    EXPECT_EQ(c.state, rig.s_.group_state);
    EXPECT_EQ(c.line_after, line);
    rig.expect_batch({});
    rig.expect_nothing_unread();
  }
}

// On a terminal the running article number of the search is redrawn a
// few times a second at most, and always shows where the search ended.
TEST(FetchGroupLookup, SearchCounterIsThrottled) {
  const char* old_term = std::getenv("TERM");
  std::string saved = old_term ? old_term : "";
  setenv("TERM", "xterm", 1);
  {
    Rig rig(100, 400, {400}, /*terminal=*/true);
    std::string line = "group.a 99";
    fetch_group_lookup(rig.s_, line);
    EXPECT_EQ("group.a  400", line);
    const std::string& out = rig.console_.bytes();
    size_t redraws = 0;
    for (size_t at = out.find("\x1b[9G"); at != std::string::npos;
         at = out.find("\x1b[9G", at + 1)) {
      ++redraws;
    }
    // 301 STATs in about 300 ms on the fake clock.
    EXPECT_LE(redraws, 6u);
    EXPECT_NE(std::string::npos, out.find("\x1b[9G 400 \n")) << out;
  }
  if (old_term) {
    setenv("TERM", saved.c_str(), 1);
  } else {
    unsetenv("TERM");
  }
}

}  // namespace
}  // namespace fetcher
