// Two servers fetched at once into one spool (one thread each), broken off
// at every point: the power goes, the process is killed, a file operation
// fails, the disk fills.
//
// The threads meet the disk in an order the scheduler picks, so operation
// k of one run need not be operation k of the next: every check below
// holds whatever the interleaving, and each k is one more point in the
// run, not a reproducible one. After each fault a run without faults must
// leave every article stored once across the batches, nothing fetched
// again that lay whole in the spool, both subscription files whole (old
// or new), the remembered IDs (tavrin.ids) agreeing with the batches, and
// the request file without the ID found on the other server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fetcher/retrieval/batch_writer.h"
#include "fetcher/retrieval/seen_ids.h"
#include "testing/server_connector.h"
#include "tests/fault/fetch_world.h"

namespace fault {
namespace {

using testing::FakeClock;
using testing::FakeConsole;
using testing::FakeKeyboard;
using testing::FaultyFiles;
using testing::MemoryFiles;
using testing::NewsConnection;
using testing::ObservedFiles;
using testing::ServerConnector;

struct FileGroup {
  std::string file;
  std::string name;
  int32_t pointer;
};

// one.rc fetches one.a and one.b from one.test, two.rc two.a and two.b
// from two.test. <shared@far.test> is in one.a and two.a; one.id asks for
// <wanted@far.test>, which one.test answers 430 and two.test has, and for
// <nowhere@far.test>, which neither has.
struct TwoServerWorld {
  TwoServerWorld() {
    disk.make_directory("spool");
    disk.set("wattcp.cfg", "my_ip=10.0.0.2\r\n");
    groups = {{"one.rc", "one.a", 100}, {"one.rc", "one.b", 200},
              {"two.rc", "two.a", 300}, {"two.rc", "two.b", 400}};
    for (const std::string name : {"one", "two"}) {
      Lines rc = {"$server: " + name + ".test", "$xover: 1", "$msg_id: 1", "$cmd_stack: 2"};
      for (const FileGroup& g : groups) {
        if (g.file == name + ".rc") rc.push_back(g.name + " " + std::to_string(g.pointer));
      }
      subscriptions[name + ".rc"] = crlf(rc);
      disk.set(name + ".rc", crlf(rc));
      disk.set(name + ".gr", "!new_groups:261222 101500\r\n");
    }
    disk.set("one.id", "<wanted@far.test>\r\n<nowhere@far.test>\r\n");

    const NewsArticle shared = article("one.a,two.a", 102, "<shared@far.test>");
    NewsServerModel::Group a{"one.a", 101, 103, {}, true};
    a.articles = {article("one.a", 101, "<a101@far.test>"), shared,
                  article("one.a", 103, "<a103@far.test>", {std::string(3000, 'x'), "end"})};
    NewsServerModel::Group b{"one.b", 201, 202, {}, true};
    b.articles = {article("one.b", 201, "<b201@far.test>"), article("one.b", 202, "<b202@far.test>")};
    one.groups = {a, b};
    NewsArticle shared_there = shared;
    shared_there.number = 302;
    NewsServerModel::Group c{"two.a", 301, 303, {}, true};
    c.articles = {article("two.a", 301, "<c301@far.test>"), shared_there,
                  article("two.a", 303, "<c303@far.test>")};
    NewsServerModel::Group d{"two.b", 401, 402, {}, false};  // fetched without XOVER
    d.articles = {article("two.b", 401, "<d401@far.test>"), article("two.b", 402, "<d402@far.test>")};
    two.groups = {c, d};
    two.by_id.push_back(article("misc.misc", 0, "<wanted@far.test>"));
    for (NewsServerModel* server : {&one, &two}) server->active = {};
  }

  const NewsServerModel& server_of(const FileGroup& g) const {
    return g.file == "one.rc" ? one : two;
  }

  // The article texts a batch may hold, with their Message-IDs: a group's
  // as the server sends it, the one asked for by ID under the local group
  // as well.
  std::map<std::string, std::string> known() const {
    std::map<std::string, std::string> ids;
    for (const NewsServerModel* server : {&one, &two}) {
      for (const auto& g : server->groups) {
        for (const NewsArticle& a : g.articles) ids[stored_text(a.lines)] = a.id;
      }
    }
    Lines wanted = article("misc.misc", 0, "<wanted@far.test>").lines;
    for (std::string& line : wanted) {
      if (line.starts_with("Newsgroups: ")) line = "Newsgroups: local.vex_ppp," + line.substr(12);
    }
    ids[stored_text(wanted)] = "<wanted@far.test>";
    return ids;
  }

  std::set<std::string> known_ids() const {
    std::set<std::string> ids;
    for (const auto& [text, id] : known()) ids.insert(id);
    return ids;
  }

  static std::string stored_text(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  MemoryFiles disk;
  NewsServerModel one;
  NewsServerModel two;
  std::vector<FileGroup> groups;
  std::map<std::string, std::string> subscriptions;  // file -> as it starts
};

// Whether the server was sent the line so far.
bool sent(const ServerConnector& connector, const std::string& server, const std::string& line) {
  const auto commands = connector.commands(server);
  return std::find(commands.begin(), commands.end(), line) != commands.end();
}

// How long two.test waits for a one.test that has not got its request
// file's answers yet.
enum class Patience {
  // one.test gets there: as long as a loaded machine may need, but not
  // for ever.
  kRunEnds,
  // The run is broken at some point: one.test may never connect, or end
  // up waiting for two.test's answers to the IDs it lacks. A while.
  kRunMayBreak,
};

// two.test is quick to be done, and a connection that is done asks for
// the IDs other servers did not have only when they are known by then:
// its replies wait until one.test has got its request file's answers
// (NEWGROUPS follows them) or its connection has ended, or for as long
// as patience allows.
void hold_two_until_one_asked(ServerConnector& connector,
                              Patience patience = Patience::kRunEnds) {
  auto since = std::make_shared<std::chrono::steady_clock::time_point>();
  connector.hold_replies("two.test", [since, patience](const ServerConnector& c) {
    const auto now = std::chrono::steady_clock::now();
    if (*since == std::chrono::steady_clock::time_point{}) *since = now;
    const auto commands = c.commands("one.test");
    if (c.closed("one.test") ||
        std::any_of(commands.begin(), commands.end(),
                    [](const std::string& line) { return line.starts_with("newgroups "); })) {
      return false;
    }
    return now - *since <
           std::chrono::milliseconds(patience == Patience::kRunEnds ? 10000 : 200);
  });
}

struct TwoServerRun {
  int status = -1;
  std::string console;
  std::string failure;
  int file_operations = 0;
  std::string replies;
  std::vector<std::string> one_commands;
  std::vector<std::string> two_commands;
};

// One run of "tavrin one.rc two.rc"; file_operation fails with
// error_number when not 0. A power loss comes out as MemoryFiles::PowerLoss.
TwoServerRun run_two(TwoServerWorld& w, Patience patience, int file_operation = 0,
                     int error_number = EIO) {
  FakeClock clock;
  FakeConsole console;
  FakeKeyboard keyboard(clock, /*terminal=*/false);
  FaultyFiles faulty(w.disk);
  faulty.fail_at(file_operation, error_number);
  ObservedFiles files(faulty, error_number);
  ServerConnector connector({{"one.test", &w.one}, {"two.test", &w.two}}, clock);
  hold_two_until_one_asked(connector, patience);
  fetcher::Platform platform{console, keyboard, clock, files, connector};
  TwoServerRun r;
  r.status = fetcher::run_fetcher(platform, std::vector<std::string>{"one.rc", "two.rc"});
  r.console = console.bytes() + console.errors();
  r.failure = files.failure();
  r.file_operations = faulty.operations();
  r.replies = connector.replies();
  r.one_commands = connector.commands("one.test");
  r.two_commands = connector.commands("two.test");
  return r;
}

// A run of "tavrin one.rc two.rc" over the world's disk with nothing
// failing, whose servers' replies a race test holds back or cuts through
// connector to force an interleaving.
struct RaceRun {
  explicit RaceRun(TwoServerWorld& world) : w(world) {}
  int run() {
    fetcher::Platform platform{console, keyboard, clock, w.disk, connector};
    return fetcher::run_fetcher(platform, std::vector<std::string>{"one.rc", "two.rc"});
  }
  TwoServerWorld& w;
  FakeClock clock;
  FakeConsole console;
  FakeKeyboard keyboard{clock, /*terminal=*/false};
  ServerConnector connector{{{"one.test", &w.one}, {"two.test", &w.two}}, clock};
};

// The articles of every batch by Message-ID: how many copies in all, and
// those in the batches the area index lists (where a reader finds them).
struct Spool {
  std::map<std::string, int> copies;
  std::set<std::string> reachable;
  std::vector<std::string> problems;
};

Spool read_spool(const TwoServerWorld& w) {
  Spool out;
  const auto known = w.known();
  const auto files = w.disk.files();
  const std::string index = files.count("spool/active") ? files.at("spool/active") : "";
  for (const auto& [name, contents] : files) {
    if (!name.starts_with("spool/n") || !name.ends_with(".msg")) continue;
    std::vector<std::string> found;
    std::string why;
    if (!parse_batch(contents, &found, &why)) out.problems.push_back(name + ": " + why);
    const std::string batch = name.substr(6, 5);
    const bool listed = index.starts_with(batch + "\t") ||
                        index.find("\n" + batch + "\t") != std::string::npos;
    for (const std::string& text : found) {
      const auto is_known = known.find(text);
      const std::string id = is_known == known.end() ? "" : is_known->second;
      if (id.empty()) {
        out.problems.push_back(name + " holds an article never sent whole: " +
                               common::visible(text.substr(0, 100)));
        continue;
      }
      ++out.copies[id];
      if (listed) out.reachable.insert(id);
    }
  }
  return out;
}

// A run broken off keeps a consistent disk: each subscription file whole,
// old or new; no article twice; no ID remembered that is not stored; a
// pointer counts only articles stored where a reader finds them, but for
// the article both servers carry: one connection passes it as a duplicate
// while the other fetches it, and the other's pointer, which does not
// count it yet, has it fetched again.
std::vector<std::string> check_consistent(const TwoServerWorld& w, const Spool& spool) {
  std::vector<std::string> problems = spool.problems;
  for (const auto& [id, n] : spool.copies) {
    if (n > 1) problems.push_back(id + " is stored " + std::to_string(n) + " times");
  }
  // Each group's pointer as the files keep it.
  std::map<std::string, int32_t> pointers;
  for (const FileGroup& g : w.groups) {
    pointers[g.name] = g.pointer;
    const std::string text = w.disk.get(g.file);
    const size_t at = text.find("\n" + g.name + "  ");
    if (at != std::string::npos) {
      pointers[g.name] = std::atoi(text.c_str() + at + 1 + g.name.size() + 2);
    }
  }
  // True when a group whose pointer does not count id still offers it.
  auto fetched_elsewhere = [&](const std::string& group, const std::string& id) {
    for (const FileGroup& g : w.groups) {
      if (g.name == group) continue;
      for (const NewsArticle& a : w.server_of(g).group(g.name)->articles) {
        if (a.id == id && a.number > pointers[g.name]) return true;
      }
    }
    return false;
  };
  for (const auto& [file, original] : w.subscriptions) {
    const std::string now = w.disk.get(file);
    const Lines was = split_lines(original, "\r\n");
    const Lines is = split_lines(now, "\r\n");
    if (!now.ends_with("\r\n") || was.size() != is.size()) {
      problems.push_back(file + " is not whole:\n" + common::visible(now));
      continue;
    }
    for (size_t i = 0; i < is.size(); ++i) {
      if (is[i] == was[i]) continue;
      bool fits = false;
      for (const FileGroup& g : w.groups) {
        if (g.file != file || !was[i].starts_with(g.name + " ") ||
            !is[i].starts_with(g.name + "  ")) {
          continue;
        }
        const std::string digits = is[i].substr(g.name.size() + 2);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) break;
        const int32_t pointer = std::stoi(digits);
        const NewsServerModel::Group* sg = w.server_of(g).group(g.name);
        if (pointer < g.pointer || pointer > sg->last) break;
        fits = true;
        for (const NewsArticle& a : sg->articles) {
          if (a.number <= pointer && spool.reachable.count(a.id) == 0 &&
              !fetched_elsewhere(g.name, a.id)) {
            problems.push_back(file + ": '" + is[i] + "' counts " + a.id + ", not stored");
          }
        }
      }
      if (!fits) problems.push_back(file + " line " + std::to_string(i + 1) + " is '" + is[i] + "'");
    }
  }
  fetcher::SeenIds seen(const_cast<MemoryFiles&>(w.disk), "tavrin.ids");
  if (seen.load() == fetcher::SeenIds::Loaded::kDamaged) problems.push_back("tavrin.ids is damaged");
  for (const std::string& id : w.known_ids()) {
    if (seen.contains(id) && spool.reachable.count(id) == 0) {
      problems.push_back(id + " is remembered and not stored");
    }
  }
  return problems;
}

// Once a run has completed: everything stored where a reader finds it and
// remembered, every pointer at its group's end, the ID found on the other
// server out of the request file, the one found nowhere still in it, no
// temporary file left.
std::vector<std::string> check_complete(const TwoServerWorld& w, const Spool& spool) {
  std::vector<std::string> problems = check_consistent(w, spool);
  fetcher::SeenIds seen(const_cast<MemoryFiles&>(w.disk), "tavrin.ids");
  seen.load();
  for (const std::string& id : w.known_ids()) {
    if (spool.reachable.count(id) == 0) problems.push_back(id + " was never stored");
    if (spool.reachable.count(id) != 0 && !seen.contains(id)) {
      problems.push_back(id + " is stored and not remembered");
    }
  }
  for (const FileGroup& g : w.groups) {
    const std::string last = std::to_string(w.server_of(g).group(g.name)->last);
    if (w.disk.get(g.file).find(g.name + "  " + last + "\r\n") == std::string::npos) {
      problems.push_back(g.file + " does not end " + g.name + " at " + last);
    }
  }
  const std::string requests = w.disk.get("one.id");
  if (requests != "<nowhere@far.test>\r\n") {
    problems.push_back("one.id holds '" + common::visible(requests) + "'");
  }
  for (const auto& [name, contents] : w.disk.files()) {
    if (name.ends_with(".$$$")) problems.push_back("a temporary file is left: " + name);
  }
  return problems;
}

// The spool holds <wanted@far.test> once, and nothing that is wrong.
void expect_wanted_once(const TwoServerWorld& w, const FakeConsole& console) {
  Spool spool = read_spool(w);
  EXPECT_EQ("", joined(spool.problems));
  EXPECT_EQ(1, spool.copies["<wanted@far.test>"]) << console.bytes();
}

// What the next start-up does to a broken batch tail.
void cut_batch_tails(TwoServerWorld& w) {
  for (const auto& [name, contents] : w.disk.files()) {
    if (!name.starts_with("spool/n") || !name.ends_with(".msg")) continue;
    auto file = w.disk.open(name, common::Files::Mode::kUpdate);
    fetcher::cut_to_whole_articles(*file);
    file->close();
  }
}

// The run after a broken one completes, and fetches nothing it found
// whole in the spool (every reply that brings an article names its ID).
std::vector<std::string> check_next_run(TwoServerWorld& w) {
  const Spool before = read_spool(w);
  const TwoServerRun next = run_two(w, Patience::kRunEnds);
  const Spool after = read_spool(w);
  std::vector<std::string> problems = check_complete(w, after);
  if (next.status != 0) problems.push_back("ends with " + std::to_string(next.status));
  for (const std::string& line : split_lines(next.replies, "\r\n")) {
    if (!line.starts_with("220 ")) continue;
    for (const std::string& id : before.reachable) {
      if (line.find(" " + id) != std::string::npos) {
        problems.push_back(id + " was stored whole, and fetched again");
      }
    }
  }
  for (std::string& p : problems) p = "after the next run: " + p;
  if (!problems.empty()) problems.push_back("next run:\n" + next.console);
  return problems;
}

struct Sweep {
  int points = 0;
  int missed = 0;  // points past the end of that run's operations
  std::vector<std::string> broken;
};

void expect_unbroken(const Sweep& sweep) {
  std::string text;
  for (size_t i = 0; i < sweep.broken.size() && i < 8; ++i) text += sweep.broken[i];
  EXPECT_TRUE(sweep.broken.empty()) << sweep.broken.size() << " of " << sweep.points
                                    << " points broke an invariant:\n"
                                    << text;
  // The operation counts of two runs differ by little.
  EXPECT_LT(sweep.missed * 10, sweep.points);
}

// A clean run: its counts of disk changes and of file operations.
std::pair<int, int> clean_counts() {
  TwoServerWorld w;
  w.disk.power_loss_at(0);
  const TwoServerRun r = run_two(w, Patience::kRunEnds);
  EXPECT_EQ(0, r.status) << r.console;
  EXPECT_EQ("", joined(check_complete(w, read_spool(w)))) << r.console;
  // Each server was asked for the request file's IDs once: one.test by
  // its own file, two.test for one.test.
  for (const auto* commands : {&r.one_commands, &r.two_commands}) {
    for (const char* id : {"<wanted@far.test>", "<nowhere@far.test>"}) {
      EXPECT_EQ(1, std::count(commands->begin(), commands->end(), std::string("ARTICLE ") + id))
          << id << "\n"
          << r.console;
    }
  }
  return {w.disk.operations(), r.file_operations};
}

TEST(TwoServerPowerLoss, EveryOperationOfARun) {
  const int operations = clean_counts().first;
  ASSERT_GT(operations, 40);
  Sweep sweep;
  for (int k = 1; k <= operations; ++k) {
    for (uint32_t seed : {0u, 1u, 7u, MemoryFiles::kKilled}) {
      ++sweep.points;
      TwoServerWorld w;
      w.disk.power_loss_at(k, seed);
      bool lost = false;
      try {
        run_two(w, Patience::kRunMayBreak);
      } catch (const MemoryFiles::PowerLoss&) {
        lost = true;
      }
      if (!lost) {
        ++sweep.missed;
        continue;
      }
      w.disk.power_loss_at(0);  // the machine starts again
      cut_batch_tails(w);
      std::vector<std::string> problems;
      for (const std::string& p : check_consistent(w, read_spool(w))) problems.push_back(p);
      for (const std::string& p : check_next_run(w)) problems.push_back(p);
      if (!problems.empty()) {
        sweep.broken.push_back("power lost at operation " + std::to_string(k) + ", seed " +
                               std::to_string(seed) + ":\n" + joined(problems));
      }
    }
  }
  expect_unbroken(sweep);
}

// A file operation fails: the connection it belongs to ends with "Error
// in program!" and says which file, the other finishes.
TEST(TwoServerFileFaults, EveryOperationOfARun) {
  const int operations = clean_counts().second;
  Sweep sweep;
  for (int error : {EIO, ENOSPC}) {
    for (int k = 1; k <= operations; ++k) {
      ++sweep.points;
      TwoServerWorld w;
      const TwoServerRun r = run_two(w, Patience::kRunMayBreak, k, error);
      if (r.file_operations < k) {
        ++sweep.missed;
        continue;
      }
      std::vector<std::string> problems = check_consistent(w, read_spool(w));
      if (r.failure.empty()) {
        problems.push_back("no failure came back through the file seam");
      } else if (r.console.find(r.failure) == std::string::npos) {
        problems.push_back("the screen does not say '" + r.failure + "'");
      }
      for (const std::string& p : check_next_run(w)) problems.push_back(p);
      if (!problems.empty()) {
        sweep.broken.push_back("operation " + std::to_string(k) + " failing with " +
                               std::strerror(error) + " (" + r.failure + "):\n" +
                               joined(problems) + r.console);
      }
    }
  }
  expect_unbroken(sweep);
}

// The disk fills at every point of the run; then space is freed.
TEST(TwoServerFullDisk, EveryFillingPointThenSpaceIsFreed) {
  int64_t used = 0;
  int64_t written = 0;
  {
    TwoServerWorld w;
    for (const auto& [name, contents] : w.disk.files()) used += contents.size();
    run_two(w, Patience::kRunEnds);
    for (const auto& [name, contents] : w.disk.files()) written += contents.size();
    written -= used;
  }
  ASSERT_GT(written, 1000);
  Sweep sweep;
  for (int64_t room = 0; room <= written + 200; room += 13) {
    ++sweep.points;
    TwoServerWorld w;
    w.disk.set_quota(used + room);
    const TwoServerRun full = run_two(w, Patience::kRunMayBreak);
    std::vector<std::string> problems = check_consistent(w, read_spool(w));
    w.disk.set_quota(-1);
    for (const std::string& p : check_next_run(w)) problems.push_back(p);
    if (!problems.empty()) {
      sweep.broken.push_back("room for " + std::to_string(room) + " bytes:\n" + joined(problems) +
                             full.console);
    }
  }
  expect_unbroken(sweep);
}

// The article one.id asks for is in one.a too, and one.test answers 430
// by ID: while two.test is asked for it (its reply on the way), one.a's
// overview lists it. one.a waits for the answer: when two.test has the
// article it is fetched once, by ID, and one.a takes it for a duplicate;
// when two.test answers 430 too, one.a fetches it (and one.id loses the
// ID all the same). Without the claim both would fetch it.
TEST(TwoServerRequests, AnIdAskedOfTheOtherServerIsNotFetchedByAGroupMeanwhile) {
  const std::vector<std::string> kOneBefore = {
      "MODE READER", "ARTICLE <wanted@far.test>", "ARTICLE <nowhere@far.test>",
      "newgroups 261222 101500 GMT", "GROUP one.a", "GROUP one.b", "GROUP one.a", "XOVER 101-104",
      "GROUP one.b", "XOVER 201-202", "GROUP one.a", "ARTICLE 101", "ARTICLE 103", "GROUP one.b",
      "ARTICLE 201", "ARTICLE 202"};
  const std::vector<std::string> kTwo = {
      "MODE READER", "newgroups 261222 101500 GMT", "GROUP two.a", "GROUP two.b", "GROUP two.a",
      "XOVER 301-303", "GROUP two.b", "XOVER 401-402", "GROUP two.a", "ARTICLE 301",
      "ARTICLE 302", "ARTICLE 303", "GROUP two.b", "STAT 401", "ARTICLE", "NEXT", "ARTICLE",
      "ARTICLE <wanted@far.test>", "ARTICLE <nowhere@far.test>", "QUIT"};
  struct Case {
    bool two_has_it;
    std::vector<std::string> one_after;  // one.test's commands after kOneBefore
    std::string request_file;            // one.id after the run
  };
  const Case kCases[] = {
      {true, {"QUIT"}, "<nowhere@far.test>\r\n"},
      {false, {"GROUP one.a", "ARTICLE 104", "QUIT"}, "<nowhere@far.test>\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.two_has_it ? "two.test has it" : "two.test has it not");
    TwoServerWorld w;
    w.one.groups[0].last = 104;
    w.one.groups[0].articles.push_back(article("one.a", 104, "<wanted@far.test>"));
    w.one.override_reply = [](const std::string& line, int) {
      return line == "ARTICLE <wanted@far.test>" ? "430 no such article" : "";
    };
    if (!c.two_has_it) w.two.by_id.clear();
    RaceRun race(w);
    ServerConnector& connector = race.connector;
    FakeConsole& console = race.console;
    // two.test starts once one.test answered one.id; one.a's overview
    // comes once two.test was asked; two.test's answer once one.test was
    // asked for one.a's copy or, at the latest, after a while.
    connector.hold_replies("one.test", [&](const ServerConnector& cn) {
      return sent(cn, "one.test", "GROUP one.a") &&
             !sent(cn, "two.test", "ARTICLE <wanted@far.test>");
    });
    std::chrono::steady_clock::time_point asked{};
    connector.hold_replies("two.test", [&](const ServerConnector& cn) {
      if (!sent(cn, "two.test", "ARTICLE <wanted@far.test>")) {
        return !sent(cn, "one.test", "newgroups 261222 101500 GMT");
      }
      if (asked == std::chrono::steady_clock::time_point{}) {
        asked = std::chrono::steady_clock::now();
      }
      return !sent(cn, "one.test", "ARTICLE 104") &&
             std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(1000);
    });
    EXPECT_EQ(0, race.run()) << console.bytes();
    std::vector<std::string> one = kOneBefore;
    one.insert(one.end(), c.one_after.begin(), c.one_after.end());
    EXPECT_EQ(one, connector.commands("one.test"));
    EXPECT_EQ(kTwo, connector.commands("two.test"));
    expect_wanted_once(w, console);
    EXPECT_EQ(c.request_file, w.disk.get("one.id"));
  }
}

// one.id's own request for <wanted@far.test>, which one.test has, and
// two.a's copy of it (304) meet on the two connections. The one that
// comes second leaves it to the first: one ARTICLE for it across both
// servers, one copy, and one.id without it. Without a claim on the own
// requests both would fetch it.
TEST(TwoServerRequests, AnOwnRequestAndAGroupFetchOfOneArticleFetchItOnce) {
  struct Case {
    const char* name;
    bool request_first;
    bool two_fetches;  // two.test is asked for ARTICLE 304
  };
  for (const Case& c : {Case{"the request first", true, false},
                        Case{"the group fetch first", false, true}}) {
    SCOPED_TRACE(c.name);
    TwoServerWorld w;
    w.one.by_id.push_back(article("misc.misc", 0, "<wanted@far.test>"));
    w.two.by_id.clear();
    w.two.groups[0].last = 304;
    w.two.groups[0].articles.push_back(article("two.a", 304, "<wanted@far.test>"));
    RaceRun race(w);
    ServerConnector& connector = race.connector;
    FakeConsole& console = race.console;
    auto since = std::make_shared<std::chrono::steady_clock::time_point>();
    // A while after it happened, or at once when it has not. A while is
    // long enough for the other connection to reach its wait on a loaded
    // machine (the sanitizer build on two cores).
    auto a_while_after = [since](bool happened) {
      if (!happened) return false;
      const auto now = std::chrono::steady_clock::now();
      if (*since == std::chrono::steady_clock::time_point{}) *since = now;
      return now - *since >= std::chrono::milliseconds(400);
    };
    // Taken before the holds are set: they are asked long after this
    // block's end, from the connections' threads.
    const auto start = std::chrono::steady_clock::now();
    if (c.request_first) {
      // two.a's overview comes while one.test's answer is on its way, and
      // the answer a while after the overview. one.a's overview waits
      // until two.test's group fetch has begun, with the article both
      // carry (302) in hand: on a loaded machine one.test could come to it
      // first (at the latest after a few seconds, so that nothing hangs).
      // Nor does two.test get through two.b before one.test is through
      // one.id, so that the ID one.test lacks is known to it by its end.
      connector.hold_replies("two.test", [&](const ServerConnector& cn) {
        if (!sent(cn, "one.test", "ARTICLE <wanted@far.test>")) return true;
        return sent(cn, "two.test", "STAT 401") &&
               !sent(cn, "one.test", "newgroups 261222 101500 GMT") &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
      });
      connector.hold_replies("one.test", [&](const ServerConnector& cn) {
        if (sent(cn, "one.test", "XOVER 101-103")) {
          return !sent(cn, "two.test", "ARTICLE 301") &&
                 std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
        }
        return sent(cn, "one.test", "ARTICLE <wanted@far.test>") &&
               !a_while_after(sent(cn, "two.test", "XOVER 301-304"));
      });
    } else {
      // one.test answers once two.a's articles are asked for, and two.test
      // brings 304 once one.test is past one.id: the request is left to
      // the group fetch, and one.id loses it at the end.
      connector.hold_replies("one.test", [&](const ServerConnector& cn) {
        return !sent(cn, "two.test", "ARTICLE 304");
      });
      connector.hold_replies("two.test", [&](const ServerConnector& cn) {
        return sent(cn, "two.test", "ARTICLE 304") &&
               !sent(cn, "one.test", "newgroups 261222 101500 GMT");
      });
    }
    EXPECT_EQ(0, race.run()) << console.bytes();
    std::vector<std::string> one = {"MODE READER"};
    if (c.request_first) one.push_back("ARTICLE <wanted@far.test>");
    for (const char* line :
         {"ARTICLE <nowhere@far.test>", "newgroups 261222 101500 GMT", "GROUP one.a",
          "GROUP one.b", "GROUP one.a", "XOVER 101-103", "GROUP one.b", "XOVER 201-202",
          "GROUP one.a", "ARTICLE 101", "ARTICLE 103", "GROUP one.b", "ARTICLE 201",
          "ARTICLE 202", "QUIT"}) {
      one.push_back(line);
    }
    std::vector<std::string> two = {"MODE READER", "newgroups 261222 101500 GMT", "GROUP two.a",
                                    "GROUP two.b", "GROUP two.a", "XOVER 301-304", "GROUP two.b",
                                    "XOVER 401-402", "GROUP two.a", "ARTICLE 301", "ARTICLE 302",
                                    "ARTICLE 303"};
    if (c.two_fetches) two.push_back("ARTICLE 304");
    for (const char* line : {"GROUP two.b", "STAT 401", "ARTICLE", "NEXT", "ARTICLE",
                             "ARTICLE <nowhere@far.test>", "QUIT"}) {
      two.push_back(line);
    }
    EXPECT_EQ(one, connector.commands("one.test")) << console.bytes();
    EXPECT_EQ(two, connector.commands("two.test")) << console.bytes();
    expect_wanted_once(w, console);
    EXPECT_EQ("<nowhere@far.test>\r\n", w.disk.get("one.id"));
  }
}

// one.id and two.id both ask for <wanted@far.test>, which only one.test
// has; two.test is asked first. one.test passes over it while two.test's
// answer is on its way, and once that is 430 asks for it itself, after the
// rest of one.id: each server is asked once, and both files lose the ID.
TEST(TwoServerRequests, AnOwnRequestPassedOverIsAskedOnceTheOtherHasNotGotIt) {
  TwoServerWorld w;
  w.one.by_id.push_back(article("misc.misc", 0, "<wanted@far.test>"));
  w.two.by_id.clear();
  w.disk.set("two.id", "<wanted@far.test>\r\n");
  RaceRun race(w);
  ServerConnector& connector = race.connector;
  FakeConsole& console = race.console;
  std::chrono::steady_clock::time_point passed{};
  connector.hold_replies("one.test", [&](const ServerConnector& cn) {
    return !sent(cn, "two.test", "ARTICLE <wanted@far.test>");
  });
  connector.hold_replies("two.test", [&](const ServerConnector& cn) {
    if (!sent(cn, "two.test", "ARTICLE <wanted@far.test>")) return false;
    if (!sent(cn, "one.test", "ARTICLE <nowhere@far.test>")) return true;
    const auto now = std::chrono::steady_clock::now();
    if (passed == std::chrono::steady_clock::time_point{}) passed = now;
    return now - passed < std::chrono::milliseconds(400);
  });
  EXPECT_EQ(0, race.run()) << console.bytes();
  const auto one = connector.commands("one.test");
  ASSERT_GE(one.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{"MODE READER", "ARTICLE <nowhere@far.test>",
                                      "ARTICLE <wanted@far.test>", "newgroups 261222 101500 GMT"}),
            std::vector<std::string>(one.begin(), one.begin() + 4))
      << console.bytes();
  const auto two = connector.commands("two.test");
  for (const auto* commands : {&one, &two}) {
    EXPECT_EQ(1, std::count(commands->begin(), commands->end(), "ARTICLE <wanted@far.test>"));
  }
  expect_wanted_once(w, console);
  EXPECT_EQ("<nowhere@far.test>\r\n", w.disk.get("one.id"));
  EXPECT_EQ("", w.disk.get("two.id"));
}

// An ID listed twice is asked once: the second request waits for the
// first's answer, and is not asked again whether that brought the article
// or not.
TEST(TwoServerRequests, AnIdListedTwiceIsAskedOnce) {
  TwoServerWorld w;
  w.one.by_id.push_back(article("misc.misc", 0, "<wanted@far.test>"));
  w.two.by_id.clear();
  w.disk.set("one.id",
             "<wanted@far.test>\r\n<wanted@far.test>\r\n<nowhere@far.test> <nowhere@far.test>\r\n");
  RaceRun race(w);
  ServerConnector& connector = race.connector;
  FakeConsole& console = race.console;
  hold_two_until_one_asked(connector);
  EXPECT_EQ(0, race.run()) << console.bytes();
  const auto one = connector.commands("one.test");
  const auto two = connector.commands("two.test");
  EXPECT_EQ(1, std::count(one.begin(), one.end(), "ARTICLE <wanted@far.test>")) << console.bytes();
  EXPECT_EQ(1, std::count(one.begin(), one.end(), "ARTICLE <nowhere@far.test>")) << console.bytes();
  EXPECT_EQ(0, std::count(two.begin(), two.end(), "ARTICLE <wanted@far.test>")) << console.bytes();
  EXPECT_EQ(1, std::count(two.begin(), two.end(), "ARTICLE <nowhere@far.test>")) << console.bytes();
  EXPECT_EQ(1, read_spool(w).copies["<wanted@far.test>"]) << console.bytes();
  EXPECT_EQ("<nowhere@far.test> <nowhere@far.test>\r\n", w.disk.get("one.id"));
}

// one.test's link breaks while its answer to one.id's request is on its
// way and two.a's overview, which lists the article, waits for that
// answer: the claim goes with the link, and two.test's group fetch gets
// the article.
TEST(TwoServerRequests, AClaimGoesWithItsBrokenLink) {
  TwoServerWorld w;
  w.one.by_id.push_back(article("misc.misc", 0, "<wanted@far.test>"));
  w.two.by_id.clear();
  w.two.groups[0].last = 304;
  w.two.groups[0].articles.push_back(article("two.a", 304, "<wanted@far.test>"));
  RaceRun race(w);
  ServerConnector& connector = race.connector;
  FakeConsole& console = race.console;
  std::chrono::steady_clock::time_point overview{};
  connector.hold_replies("two.test", [&](const ServerConnector& cn) {
    return !sent(cn, "one.test", "ARTICLE <wanted@far.test>");
  });
  auto a_while_after_the_overview = [&](const ServerConnector& cn) {
    if (!sent(cn, "two.test", "XOVER 301-304")) return false;
    const auto now = std::chrono::steady_clock::now();
    if (overview == std::chrono::steady_clock::time_point{}) overview = now;
    return now - overview >= std::chrono::milliseconds(400);
  };
  connector.hold_replies("one.test", [&](const ServerConnector& cn) {
    return sent(cn, "one.test", "ARTICLE <wanted@far.test>");
  });
  connector.cut_links("one.test", [&](const ServerConnector& cn) {
    return sent(cn, "one.test", "ARTICLE <wanted@far.test>") && a_while_after_the_overview(cn);
  });
  EXPECT_EQ(fetcher::kExitServerFailed, race.run()) << console.bytes();
  EXPECT_EQ((std::vector<std::string>{"MODE READER", "ARTICLE <wanted@far.test>",
                                      "ARTICLE <nowhere@far.test>"}),
            connector.commands("one.test"));
  const auto two = connector.commands("two.test");
  EXPECT_EQ(1, std::count(two.begin(), two.end(), "ARTICLE 304")) << console.bytes();
  expect_wanted_once(w, console);
  EXPECT_EQ("<wanted@far.test>\r\n<nowhere@far.test>\r\n", w.disk.get("one.id"));
}

// A connection done with its groups does not wait for the other ones to
// get through their request files: two.test quits while one.test has not
// answered one.id yet (its replies wait until two.test is gone). The IDs
// one.test lacks are then asked of no other server and stay in one.id for
// the next run, which asks two.test for them.
TEST(TwoServerRequests, AConnectionDoneQuitsWithoutWaitingForLaterRequests) {
  TwoServerWorld w;
  RaceRun race(w);
  ServerConnector& connector = race.connector;
  FakeConsole& console = race.console;
  // A connection that waited for one.test would be let go after a while.
  const auto start = std::chrono::steady_clock::now();
  connector.hold_replies("one.test", [&](const ServerConnector& c) {
    return !c.closed("two.test") &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(2);
  });
  EXPECT_EQ(0, race.run()) << console.bytes();
  const auto two = connector.commands("two.test");
  EXPECT_EQ("QUIT", two.back());
  EXPECT_EQ(0, std::count_if(two.begin(), two.end(),
                             [](const std::string& line) { return line.starts_with("ARTICLE <"); }))
      << console.bytes();
  EXPECT_EQ("<wanted@far.test>\r\n<nowhere@far.test>\r\n", w.disk.get("one.id"));
  EXPECT_EQ("", joined(check_next_run(w)));
}

}  // namespace
}  // namespace fault
