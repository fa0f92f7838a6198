#include "fetcher/retrieval/remembered_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fetcher_harness.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

std::string overview(int n, const std::string& id) {
  return std::to_string(n) + "\tsubject\tme\tdate\t" + id + "\t\t100\t5\tXref: x";
}

std::string article(int n, const std::string& id) {
  return "220 " + std::to_string(n) + " " + id + "\r\nMessage-ID: " + id +
         "\r\nNewsgroups: g\r\nSubject: s\r\n\r\nbody\r\n.\r\n";
}

// One group of the given Message-IDs, numbered from 1.
std::vector<std::string> group_replies(const std::string& group, const Lines& ids) {
  const std::string n = std::to_string(ids.size());
  std::vector<std::string> replies = {"211 " + n + " 1 " + n + " " + group + "\r\n"};
  std::string list = "224 ov\r\n";
  for (size_t i = 0; i < ids.size(); ++i) list += overview(static_cast<int>(i) + 1, ids[i]) + "\r\n";
  replies.push_back(list + ".\r\n");
  return replies;
}

// Runs of tavrin over one working directory, on days the test chooses.
struct Runs : testing::FetcherHarness {
  Runs() { files_.make_directory("spool"); }

  // One run with the subscription file rc on day (days after the
  // harness's date); the server answers with replies after its greeting
  // and the new-groups query (before it: requests, the replies to the .id
  // file's). The ARTICLE commands sent.
  Lines run_on(int day, const std::string& rc, std::vector<std::string> replies,
               const std::vector<std::string>& requests = {}) {
    clock_.local_ = common::add_minutes(testing::FakeClock().local_, int64_t{day} * 24 * 60);
    peer_ = std::make_unique<testing::ScriptedTransport>(clock_);
    connector_.transport_ = peer_.get();
    console_.clear();
    files_.set("tavrin.rc", "$server: news.test\r\n$group_stack: 0\r\n" + rc);
    replies.insert(replies.begin(), "231 none\r\n.\r\n");
    replies.insert(replies.begin(), requests.begin(), requests.end());
    replies.insert(replies.begin(), "200 ready\r\n");
    replies.push_back("205 bye\r\n");
    serve_in_turn(replies);
    EXPECT_EQ(fetcher::kExitOk, run()) << console_.bytes();
    Lines sent;
    for (const std::string& line : peer_->lines()) {
      if (line.starts_with("ARTICLE")) sent.push_back(line);
    }
    return sent;
  }

  // What converting the spool leaves: no batches, no area index.
  void convert_spool() {
    for (const auto& [name, contents] : files_.files()) {
      if (name.starts_with("spool/")) files_.remove(name);
    }
  }

  bool shown(const std::string& text) { return console_.bytes().find(text) != std::string::npos; }
};

// An article stored one day is passed over when another group offers it
// later, until the keep days are over; the memory can be turned off.
TEST(RememberedIds, AnArticleStoredEarlierIsNotFetchedAgainUntilItIsForgotten) {
  struct Case {
    const char* what;
    std::string setting;
    int days_later;
    bool fetched_again;
  };
  const Case cases[] = {
      {"the next day", "", 1, false},
      {"the 30th day", "", 30, false},
      {"the 31st day", "", 31, true},
      {"$remember_days: 5, the 6th day", "$remember_days: 5\r\n", 6, true},
      {"$remember_days: 0, the next day", "$remember_days: 0\r\n", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Runs r;
    std::vector<std::string> first = group_replies("group.a", {"<x@y>"});
    first.push_back(article(1, "<x@y>"));
    EXPECT_EQ(Lines{"ARTICLE 1"}, r.run_on(0, "$xover: 1\r\n" + c.setting + "group.a 0\r\n", first));
    r.convert_spool();

    std::vector<std::string> later = group_replies("group.b", {"<x@y>", "<new@y>"});
    if (c.fetched_again) later.push_back(article(1, "<x@y>"));
    later.push_back(article(2, "<new@y>"));
    const Lines sent = r.run_on(c.days_later, "$xover: 1\r\n" + c.setting + "group.b 0\r\n", later);
    if (c.fetched_again) {
      EXPECT_EQ((Lines{"ARTICLE 1", "ARTICLE 2"}), sent);
    } else {
      EXPECT_EQ(Lines{"ARTICLE 2"}, sent);
      EXPECT_TRUE(r.shown("1 article is in the spool already (stored by an earlier run)"))
          << r.console_.bytes();
      EXPECT_NE(std::string::npos, r.file("tavrin.rc").find("group.b  2"));
    }
    EXPECT_EQ(c.setting.find(": 0") == std::string::npos, r.files_.file_size("tavrin.ids") > 0);
  }
}

// Lookup mode and the requests of the .id file pass over a remembered
// article too; the request leaves the file.
TEST(RememberedIds, LookupModeAndRequestsByMessageIdPassOverIt) {
  Runs r;
  std::vector<std::string> first = group_replies("group.a", {"<x@y>"});
  first.push_back(article(1, "<x@y>"));
  r.run_on(0, "$xover: 1\r\ngroup.a 0\r\n", first);
  r.convert_spool();

  r.files_.set("tavrin.id", "<x@y> <new@y>\r\n");
  EXPECT_EQ(Lines{"ARTICLE <new@y>"}, r.run_on(1, "", {}, {article(0, "<new@y>")}));
  EXPECT_TRUE(r.shown("<x@y>: stored by an earlier run, not fetched again")) << r.console_.bytes();
  EXPECT_EQ("", r.file("tavrin.id"));

  // Lookup mode: STAT finds the remembered article and goes past it.
  r.convert_spool();
  EXPECT_EQ(Lines{"ARTICLE"},  // the article STAT selected
            r.run_on(2, "$xover: 0\r\ngroup.c 0\r\n",
                     {"211 3 1 3 group.c\r\n", "223 1 <x@y>\r\n", "223 2 <new@y>\r\n",
                      "223 3 <z@y>\r\n", article(3, "<z@y>")}));
  EXPECT_NE(std::string::npos, r.file("tavrin.rc").find("group.c  3")) << r.console_.bytes();
}

// At the end of a run the file is compacted when that is due: the IDs past
// their days go, and what the run stored stays.
TEST(RememberedIds, TheRunsEndCompactsAFileFullOfForgottenIds) {
  Runs r;
  const int32_t today = static_cast<int32_t>(common::days_from_civil(2026, 12, 23));
  {
    SeenIds old(r.files_, kRememberedIdsFile);
    old.load();
    for (int n = 0; n < 20000; ++n) old.add("<old" + std::to_string(n) + "@y>", today - 40);
    old.compact(today - 40);
  }
  std::vector<std::string> replies = group_replies("group.a", {"<x@y>"});
  replies.push_back(article(1, "<x@y>"));
  r.run_on(0, "$xover: 1\r\ngroup.a 0\r\n", replies);
  EXPECT_EQ(32u + 12, r.file(kRememberedIdsFile).size());  // one base of one ID
  SeenIds seen(r.files_, kRememberedIdsFile);
  ASSERT_EQ(SeenIds::Loaded::kLoaded, seen.load());
  EXPECT_TRUE(seen.remembers("<x@y>", today));
}

// A run that stores many articles saves their IDs as it goes and, once
// the IDs added since the base are many, compacts the file then: the
// table of added IDs stays within a share of the base, whatever the run
// stores, and the file holds every ID.
TEST(RememberedIds, ManyIdsAreSavedAndCompactedDuringTheRun) {
  testing::SessionHarness h;
  Session& s = h.session;
  s.settings.remember_days = 30;
  load_remembered_ids(s);
  ASSERT_NE(nullptr, s.remembered);
  const int n = static_cast<int>(kRememberedIdsHeldBack) + 10;
  for (int i = 0; i < n; ++i) remember_stored(s, "<many" + std::to_string(i) + "@y>");
  save_remembered_ids_if_many(s);
  // One base of every ID, no tail: compacted, nothing waiting.
  EXPECT_EQ(32u + 12u * n, h.files.get(kRememberedIdsFile).size());
  EXPECT_FALSE(s.remembered->ids.has_pending());
  EXPECT_FALSE(s.remembered->ids.tail_grown());
  // Still this run's own: not taken for an earlier run's.
  EXPECT_FALSE(remembered(s, "<many7@y>"));
  SeenIds seen(h.files, kRememberedIdsFile);
  ASSERT_EQ(SeenIds::Loaded::kLoaded, seen.load());
  EXPECT_EQ(n, seen.size());
  EXPECT_TRUE(seen.contains("<many0@y>"));
  EXPECT_TRUE(seen.contains("<many" + std::to_string(n - 1) + "@y>"));
}

// In a run of several connections each connection's IDs wait apart: one
// with many waiting saves them after a batch, and a compaction then, while
// another's few stay out of the file, waiting and remembered, until its
// own save (at the run's end: its walk's end leaves them).
TEST(RememberedIds, EachConnectionSavesItsOwnIdsOnly) {
  testing::SessionHarness h;
  Session& s = h.session;
  Session other(h.platform, &s.run);
  s.settings.remember_days = 30;
  load_remembered_ids(s);
  ASSERT_NE(nullptr, s.remembered);
  s.remembered->saved_at_run_end = true;
  remember_stored(other, "<other@y>");
  const int n = static_cast<int>(kRememberedIdsHeldBack) + 10;
  for (int i = 0; i < n; ++i) remember_stored(s, "<many" + std::to_string(i) + "@y>");
  save_remembered_ids_at_walk_end(other);
  save_remembered_ids_if_many(s);
  auto on_disk = [&] {
    SeenIds seen(h.files, kRememberedIdsFile);
    EXPECT_EQ(SeenIds::Loaded::kLoaded, seen.load());
    return seen;
  };
  // One base of the first connection's IDs: compacted, without the other's.
  EXPECT_EQ(32u + 12u * n, h.files.get(kRememberedIdsFile).size());
  EXPECT_FALSE(on_disk().contains("<other@y>"));
  EXPECT_TRUE(s.remembered->ids.has_pending());
  EXPECT_FALSE(remembered(s, "<other@y>"));  // this run's, not an earlier one's
  EXPECT_TRUE(s.remembered->ids.contains("<other@y>"));
  save_remembered_ids(other, "spool");
  EXPECT_FALSE(s.remembered->ids.has_pending());
  EXPECT_TRUE(on_disk().contains("<other@y>"));
  EXPECT_EQ(n + 1, on_disk().size());
}

// The file as a newer version writes it: version 2, its header's check
// made to fit.
std::string newer_version_file() {
  std::string bytes = "NKSEEN\r\n";
  bytes += std::string("\x02\0\0\0", 4) + std::string(16, '\0');
  uint32_t crc = 0xffffffffu;
  for (int i = 0; i < 28; ++i) {
    crc ^= static_cast<uint8_t>(bytes[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  crc ^= 0xffffffffu;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(crc >> (8 * i));
  return bytes;
}

// A damaged file is written anew from the batches in the spool; a newer
// one is left alone and not used. One line says which, and the run goes on.
TEST(RememberedIds, ADamagedFileIsRebuiltFromTheBatchesANewerOneLeftAlone) {
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "newer");
    Runs r;
    std::vector<std::string> first = group_replies("group.a", {"<x@y>"});
    first.push_back(article(1, "<x@y>"));
    r.run_on(0, "$xover: 1\r\ngroup.a 0\r\n", first);
    const std::string file = damaged ? std::string("NKSEEN\r\n garbage") : newer_version_file();
    r.files_.set("tavrin.ids", file);

    // The batch of the first run is still in the spool.
    std::vector<std::string> later = group_replies("group.b", {"<x@y>", "<new@y>"});
    later.push_back(article(2, "<new@y>"));
    EXPECT_EQ(Lines{"ARTICLE 2"}, r.run_on(1, "$xover: 1\r\ngroup.b 0\r\n", later));
    if (damaged) {
      EXPECT_TRUE(r.shown("tavrin.ids is damaged: it is written anew from the batches in the "
                          "spool (1 Message-ID)"))
          << r.console_.bytes();
      SeenIds seen(r.files_, "tavrin.ids");
      ASSERT_EQ(SeenIds::Loaded::kLoaded, seen.load());
      EXPECT_TRUE(seen.contains("<x@y>"));
      EXPECT_TRUE(seen.contains("<new@y>"));
      EXPECT_EQ(2, seen.size());
    } else {
      EXPECT_TRUE(r.shown("tavrin.ids was written by a newer version: the Message-IDs stored by "
                          "earlier runs are not used, and the file is left as it is"))
          << r.console_.bytes();
      EXPECT_EQ(file, r.file("tavrin.ids"));
    }
    EXPECT_NE(std::string::npos, r.file("tavrin.log").find("tavrin.ids "));
  }
}

}  // namespace
}  // namespace fetcher
