#include "fetcher/retrieval/batch_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "fetcher/retrieval/seen_ids.h"
#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

// The wire form of an article: its lines with CR LF, then the "." line.
std::string wire(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text + ".\r\n";
}

// The stored form of an article: the header line, then lines with LF.
std::string stored(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  std::string header = "#! rnews " + std::to_string(text.size());
  header.resize(kBatchHeaderSize - 1, ' ');
  return header + "\n" + text;
}

// A session that receives from a scripted server and writes to files in
// memory (or to the Files a test hands it).
class BatchWriterTest : public ::testing::Test {
 protected:
  explicit BatchWriterTest(bool terminal = false)
      : console_(terminal),
        keyboard_(clock_, /*terminal=*/false),
        platform_{console_, keyboard_, clock_, files_, connector_} {
    files_.make_directory("spool");
    start_session(platform_);
  }

  void start_session(Platform& platform) {
    s_ = std::make_unique<Session>(platform);
    auto t = std::make_unique<testing::ScriptedTransport>(clock_);
    peer_ = t.get();
    s_->link.attach(std::move(t));
    s_->run_start_ticks = common::monotonic_ticks(clock_);
  }

  // Writes one article to n0001.msg; returns how it ended.
  std::string write(const std::string& override_group = "") {
    std::string destination = "n0001.msg";
    try {
      write_article(*s_, destination, override_group);
      EXPECT_EQ("n0001.msg", destination);
      return "stored";
    } catch (const RunExit& e) {
      return std::string(reason_message(e.reason)) + " " + e.detail;
    } catch (const common::IoError& e) {
      return e.what();
    }
  }
  std::string batch() { return files_.get("spool/n0001.msg"); }

  testing::FakeClock clock_;
  testing::FakeConsole console_;
  testing::FakeKeyboard keyboard_;
  testing::MemoryFiles files_;
  testing::FakeConnector connector_;
  Platform platform_;
  std::unique_ptr<Session> s_;
  testing::ScriptedTransport* peer_;
};

TEST_F(BatchWriterTest, ArticlesAreAppendedBehindTheirHeaderLines) {
  // Lines of 10, 0 and 5 characters: 18 bytes with their line ends.
  peer_->serve("Subject: x\r\n\r\nhello\r\n.\r\n");
  EXPECT_EQ("stored", write());
  const std::string kFirst =
      "#! rnews 18                    \n"
      "Subject: x\n\nhello\n";
  ASSERT_EQ(32u + 18u, kFirst.size());
  EXPECT_EQ(kFirst, batch());

  peer_->serve(wire({"Subject: two", "", "body"}));
  s_->counters.remaining_count = 5;
  EXPECT_EQ("stored", write());
  EXPECT_EQ(kFirst + stored({"Subject: two", "", "body"}), batch());
  EXPECT_EQ(2, s_->counters.articles_total);
  EXPECT_EQ(18 + 19, s_->counters.bytes_total);
  EXPECT_EQ(4, s_->counters.remaining_count);
}

TEST_F(BatchWriterTest, DotsAtTheStartOfALine) {
  struct Case {
    const char* received;
    const char* kept;
  };
  const Case kCases[] = {
      {"..", "."}, {"..x", ".x"}, {"...", ".."}, {".x", ".x"}, {"a..", "a.."}, {" .", " ."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.received);
    files_.set("spool/n0001.msg", "");
    peer_->serve(wire({"Subject: dots", "", c.received, "end"}));
    EXPECT_EQ("stored", write());
    EXPECT_EQ(stored({"Subject: dots", "", c.kept, "end"}), batch());
  }
}

TEST_F(BatchWriterTest, OverrideGoesInFrontOfTheFirstNewsgroupsLine) {
  struct Case {
    const char* name;
    const char* override_group;
    Lines received;
    Lines kept;
  };
  const Case kCases[] = {
      {"two groups", "local.news",
       {"Newsgroups: a.b,c.d", "Subject: s", "", "x"},
       {"Newsgroups: local.news,a.b,c.d", "Subject: s", "", "x"}},
      {"blanks before the groups", "local.news",
       {"Newsgroups:    a.b", "", "x"},
       {"Newsgroups: local.news,a.b", "", "x"}},
      {"first line only", "local.news",
       {"Newsgroups: a.b", "Newsgroups: c.d", "", "x"},
       {"Newsgroups: local.news,a.b", "Newsgroups: c.d", "", "x"}},
      {"body line untouched", "local.news",
       {"Subject: s", "", "Newsgroups: a.b"},
       {"Subject: s", "", "Newsgroups: a.b"}},
      {"other case untouched", "local.news",
       {"newsgroups: a.b", "NEWSGROUPS: a.b", "Newsgroups:a.b", "", "x"},
       {"newsgroups: a.b", "NEWSGROUPS: a.b", "Newsgroups:a.b", "", "x"}},
      {"no override", "",
       {"Newsgroups: a.b", "", "x"},
       {"Newsgroups: a.b", "", "x"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    files_.set("spool/n0001.msg", "");
    peer_->serve(wire(c.received));
    EXPECT_EQ("stored", write(c.override_group));
    EXPECT_EQ(stored(c.kept), batch());
  }
}

// Lines beyond the 2048-byte receive buffer arrive in pieces; they are
// stored whole, and a piece that starts with dots is no line start.
TEST_F(BatchWriterTest, LongLinesAreStoredWhole) {
  const std::string x2048(kReceiveBufferSize, 'x');
  const Lines kReceived = {
      "Newsgroups: a.b",
      "X-Long: " + std::string(kReceiveBufferSize - 8, 'h'),  // exactly 2048
      "Newsgroups: c.d",
      "",
      std::string(5000, 'b'),
      x2048,
      x2048 + ".",
      x2048 + "..",
      ".." + std::string(3000, 'd'),
      std::string(2 * kReceiveBufferSize, 'e'),
      x2048,
  };
  Lines kept = kReceived;
  kept[8] = "." + std::string(3000, 'd');
  peer_->serve(wire(kReceived));
  EXPECT_EQ("stored", write());
  EXPECT_EQ(stored(kept), batch());

  // The empty rest of the 2048-byte header line does not end the header.
  files_.set("spool/n0001.msg", "");
  peer_->serve(wire({kReceived[1], "Newsgroups: " + std::string(3000, ' ') + "a.b", "", "x"}));
  EXPECT_EQ("stored", write("local.news"));
  EXPECT_EQ(stored({kReceived[1], "Newsgroups: local.news,a.b", "", "x"}), batch());
}

TEST_F(BatchWriterTest, ArticleBrokenOffLeavesTheWholeArticlesBefore) {
  const std::string kFirst = stored({"Subject: one", "", "body"});
  struct Case {
    const char* name;
    bool closes;
    const char* outcome;
  };
  const Case kCases[] = {
      {"connection closed", true, "Data Link Error! connection closed by the server"},
      {"time-out", false, "Data Link Error! no complete line from the server within 90 seconds"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    files_.set("spool/n0001.msg", "");
    start_session(platform_);
    peer_->serve(wire({"Subject: one", "", "body"}));
    peer_->serve("Subject: two\r\n\r\nhalf a bo");
    if (c.closes) peer_->close_after(0);
    EXPECT_EQ("stored", write());
    RunCounters before = s_->counters;
    EXPECT_EQ(c.outcome, write());
    EXPECT_EQ(kFirst, batch());
    EXPECT_EQ(before.articles_total, s_->counters.articles_total);
    EXPECT_EQ(before.bytes_total, s_->counters.bytes_total);
    EXPECT_EQ(before.remaining_count, s_->counters.remaining_count);
  }
}

TEST_F(BatchWriterTest, WriteFailureLeavesTheBatchWhole) {
  const Lines kArticle = {"Subject: two", "", "line 1", "line 2"};
  const std::string kFirst = stored({"Subject: one", "", "body"});
  // Learn how many file operations an article takes, then fail each.
  testing::FaultyFiles faulty(files_);
  Platform platform{console_, keyboard_, clock_, faulty, connector_};
  files_.set("spool/n0001.msg", kFirst);
  start_session(platform);
  peer_->serve(wire(kArticle));
  ASSERT_EQ("stored", write());
  const int operations = faulty.operations();
  ASSERT_GE(operations, 4);
  for (int k = 1; k <= operations; ++k) {
    SCOPED_TRACE(k);
    testing::FaultyFiles failing(files_);
    failing.fail_at(k, ENOSPC);
    Platform p{console_, keyboard_, clock_, failing, connector_};
    files_.set("spool/n0001.msg", kFirst);
    start_session(p);
    peer_->serve(wire(kArticle));
    EXPECT_EQ("spool/n0001.msg: No space left on device", write());
    EXPECT_EQ(kFirst, batch());
    EXPECT_EQ(0, s_->counters.articles_total);
    EXPECT_EQ(0, s_->counters.bytes_total);
  }
  s_.reset();  // before the Files it uses
}

// Runs the test in a fresh directory of the real file system.
class InTempDir {
 public:
  InTempDir() {
    char name[] = "/tmp/batch_writer_test.XXXXXX";
    if (mkdtemp(name) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = name;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
    std::filesystem::create_directory("spool");
  }
  ~InTempDir() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(path_);
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path old_;
};

// On disk the file is buffered: an article larger than the buffer has
// been partly written out and partly held back when the link fails.
TEST_F(BatchWriterTest, BrokenOffArticleIsCutBackOnDisk) {
  InTempDir dir;
  common::PosixFiles disk;
  Platform platform{console_, keyboard_, clock_, disk, connector_};
  start_session(platform);
  const Lines kFirst = {"Subject: one", "", "body"};
  peer_->serve(wire(kFirst));
  peer_->serve("Subject: two\r\n\r\n");
  for (int i = 0; i < 3000; ++i) peer_->serve(std::string(99, 'a') + "\r\n");
  peer_->close_after(0);
  EXPECT_EQ("stored", write());
  EXPECT_EQ("Data Link Error! connection closed by the server", write());
  EXPECT_EQ(stored(kFirst), common::read_whole_file(disk, "spool/n0001.msg"));
  s_.reset();  // before the Files it uses
}

TEST_F(BatchWriterTest, LargeArticleStreamsThrough) {
  // 10 MB in lines of 100 bytes, handed over chunk by chunk as the
  // writer asks for more, so the test does not hold the article either.
  constexpr int kLines = 100 * 1024;
  constexpr int kLinesPerChunk = 500;
  int served = 0;
  auto line = [](int i) {
    std::string text = "line " + std::to_string(i) + " ";
    return text + std::string(99 - text.size(), 'z');
  };
  peer_->idle_step_ms = 1;
  peer_->on_idle = [&] {
    if (served > kLines) return;
    std::string chunk;
    if (served == 0) chunk = "Subject: big\r\n\r\n";
    for (int i = 0; i < kLinesPerChunk && served < kLines; ++i) chunk += line(served++) + "\r\n";
    if (served == kLines) {
      chunk += ".\r\n";
      ++served;
    }
    peer_->serve(chunk);
  };
  EXPECT_EQ("stored", write());
  const std::string out = batch();
  const int64_t count = 14 + int64_t{kLines} * 100;
  EXPECT_EQ(count, s_->counters.bytes_total);
  ASSERT_EQ(kBatchHeaderSize + count, static_cast<int64_t>(out.size()));
  EXPECT_EQ("#! rnews " + std::to_string(count) + " ", out.substr(0, 18));
  EXPECT_EQ("Subject: big\n\n" + line(0) + "\n", out.substr(32, 14 + 100));
  EXPECT_EQ(line(kLines - 1) + "\n", out.substr(out.size() - 100));
}

TEST_F(BatchWriterTest, ElapsedTimeAndNoStatusLineOnAPlainScreen) {
  struct Case {
    const char* name;
    int64_t ms_since_start;
    int32_t elapsed;
  };
  const Case kCases[] = {
      {"under a tick", 40, 7},  // unchanged from before
      {"ten seconds", 10000, 10},
      {"rounded", 1600, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_session(platform_);
    s_->settings.status_line_enabled = true;
    s_->counters.elapsed_seconds = 7;
    clock_.advance(c.ms_since_start);
    peer_->serve(wire({"Subject: s", "", "b"}));
    console_.clear();
    EXPECT_EQ("stored", write());
    EXPECT_EQ(c.elapsed, s_->counters.elapsed_seconds);
    EXPECT_EQ("", console_.bytes());
  }
}

TEST_F(BatchWriterTest, AreaIndexLines) {
  append_area_index(*s_, "n0001.msg", "misc.test");
  append_area_index(*s_, "n0002", "comp.lang.c++");
  append_area_index(*s_, "b0003.x.y", "alt.test");
  EXPECT_EQ("n0001\tmisc.test\tun\nn0002\tcomp.lang.c++\tun\nb0003\talt.test\tun\n",
            files_.get("spool/active"));
}

TEST_F(BatchWriterTest, CutToWholeArticles) {
  const std::string kWhole = stored({"a", "", "b"}) + stored({"c"});
  struct Case {
    const char* name;
    std::string batch;
    int64_t cut;
  };
  const Case kCases[] = {
      {"sound", kWhole, 0},
      {"empty", "", 0},
      {"header never filled in", kWhole + std::string(31, ' ') + "\nSubject: x\n", 43},
      // The 32 blanks write_article reserves, as a killed run leaves them.
      {"reserved blanks never filled in", kWhole + std::string(32, ' ') + "Subject: x\n", 43},
      {"header line cut short", kWhole + std::string(20, ' '), 20},
      {"article shorter than its count", kWhole + stored({"Subject: x", "", "body"}).substr(0, 40),
       40},
      {"not a batch tail", kWhole + "garbage that is not a header line\n", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    files_.set("spool/n0002.msg", c.batch);
    auto file = files_.open("spool/n0002.msg", common::Files::Mode::kUpdate);
    EXPECT_EQ(c.cut, cut_to_whole_articles(*file));
    file->close();
    EXPECT_EQ(c.batch.substr(0, c.batch.size() - c.cut), files_.get("spool/n0002.msg"));
  }
}

// The start-up read of what earlier runs left in the batches: the
// Message-ID of every whole article of a listed batch, found by its header
// line however far down the header it stands, and nothing else.
TEST_F(BatchWriterTest, StartUpReadsTheMessageIdsOfTheListedBatches) {
  const std::string long_header(6000, 'x');
  files_.set("spool/n0001.msg",
             stored({"Subject: a", "Message-ID: <a@x>", "", "b"}) +
                 // Far down a long header, spelled in another case.
                 stored({"X-Long: " + long_header, "message-id:   <b@x>  ", "", "b"}) +
                 // None in the header; one in the body does not count.
                 stored({"Subject: c", "", "Message-ID: <body@x>"}) +
                 // The tail a killed run left: cut off, its ID not read.
                 stored({"Message-ID: <cut@x>", "", "text"}).substr(0, 50));
  files_.set("spool/n0002.msg", stored({"Message-ID: <unlisted@x>", "", "b"}));
  // A batch whose only article was broken off goes, with its index line.
  files_.set("spool/n0003.msg", std::string(32, ' ') + "Message-ID: <gone@x>\n");
  files_.set("spool/active", "n0001\tmisc.a\tun\nn0003\tmisc.c\tun\nn0004\tmisc.d\tun\n");
  repair_spool_batches(*s_);
  EXPECT_EQ((std::unordered_set<uint64_t>{SeenIds::hash("<a@x>"), SeenIds::hash("<b@x>")}),
            s_->stored_ids);
  EXPECT_EQ(-1, files_.file_size("spool/n0003.msg"));
  // n0004 never got its first article: its line goes too.
  EXPECT_EQ("n0001\tmisc.a\tun\n", files_.get("spool/active"));
}

class BatchWriterSmartScreenTest : public BatchWriterTest {
 protected:
  BatchWriterSmartScreenTest() : BatchWriterTest(/*terminal=*/true) {}
};

TEST_F(BatchWriterSmartScreenTest, StatusLineAndRunningCount) {
  Settings& settings = s_->settings;
  settings.status_line_enabled = true;
  settings.my_ip = "10.0.0.2";
  s_->screen.setup_status_line(true, settings.text_colors, settings.status_colors, "");
  // Online for 3725 seconds; the run started 10 seconds ago.
  settings.online_since_ticks = common::ticks_since_midnight(clock_) - 67795;
  s_->run_start_ticks = common::monotonic_ticks(clock_) - 182;
  s_->counters = {4, 0, 1000, 10, 0};
  console_.clear();
  peer_->serve("Subject: x\r\n\r\nhello\r\n.\r\n");
  EXPECT_EQ("stored", write());

  std::string status = "Onl:01:02:05 (10.0.0.2) Art.:5/9 Bytes:1018 Time:10 (101/sec)";
  status.resize(80, ' ');
  const std::string& out = console_.bytes();
  EXPECT_NE(std::string::npos, out.find("\x1b[25;1H\x1b[0;30;47m\x1b[2K" + status + "\x1b[0m"))
      << out;
  // The byte count after each line at column 1, then the next print zone.
  const std::string kZone(14 - 2, ' ');
  // The running count is drawn at most every 100 ms, and once at the end.
  EXPECT_EQ(0u, out.find("\x1b[1G11" + kZone + "\x1b[1G18" + kZone +
                         "\x1b" "7"))
      << out;

  // Switched off: the counters move on, the bottom row stays as it was.
  settings.status_line_enabled = false;
  clock_.advance(1000);
  console_.clear();
  peer_->serve(wire({"Subject: y", "", "b"}));
  EXPECT_EQ("stored", write());
  EXPECT_EQ(11, s_->counters.elapsed_seconds);
  EXPECT_EQ(std::string::npos, console_.bytes().find("\x1b[25;1H"));
}

TEST_F(BatchWriterTest, OnlineClockAcrossMidnight) {
  struct Case {
    common::LocalTime now;
    common::LocalTime since;
    const char* shown;
  };
  const Case kCases[] = {
      {{2026, 1, 5, 10, 20, 30, 0}, {2026, 1, 5, 10, 20, 30, 0}, "00:00:00"},
      {{2026, 1, 5, 12, 0, 0, 0}, {2026, 1, 5, 9, 15, 59, 0}, "02:44:01"},
      {{2026, 1, 6, 0, 1, 0, 0}, {2026, 1, 5, 23, 59, 0, 0}, "00:02:00"},
  };
  for (const Case& c : kCases) {
    clock_.local_ = c.since;
    s_->settings.online_since_ticks = common::ticks_since_midnight(clock_);
    clock_.local_ = c.now;
    EXPECT_EQ(c.shown, online_clock(*s_));
  }
}

}  // namespace
}  // namespace fetcher
