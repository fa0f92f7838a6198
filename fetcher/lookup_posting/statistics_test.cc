/*
 * Checks the exact bytes of the statistics trailer and the status message, using a settable clock
 * and in-memory files. Each test sets the session or clock, calls the writers and compares what
 * the files then hold. Since the writers append, the table-driven cases reset their file first
 * wherever an earlier case's text would spoil the comparison.
 */
#include "fetcher/lookup_posting/statistics.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace fetcher {
namespace {

class StatisticsTest : public ::testing::Test {
 protected:
  StatisticsTest()
      : keyboard_(clock_, /*terminal=*/false),
        platform_{console_, keyboard_, clock_, files_, connector_},
        s_(platform_) {
    files_.make_directory("spool");
    clock_.local_ = {2026, 1, 5, 10, 20, 30, 0};
  }

  // Members are built in this order whatever the initializer list says: keyboard_ takes clock_,
  // platform_ takes the fakes, and s_ takes platform_, so each must come after what it uses.
  testing::FakeClock clock_;
  testing::FakeConsole console_;
  testing::FakeKeyboard keyboard_;
  testing::MemoryFiles files_;
  testing::FakeConnector connector_;
  Platform platform_;
  Session s_;
};

TEST_F(StatisticsTest, TrailerIsOneLogEntry) {
  struct Case {
    const char* name;
    RunCounters counters;
    const char* entry;
  };
  // The last counter is the elapsed seconds: 3725 is 3600 + 2 * 60 + 5, hence 01:02:05. At 100
  // hours two_digits keeps only "00" of the hours, leaving 00:00:59.
  const Case kCases[] = {
      {"nothing fetched", {},
       "TOTAL: 0 Articles     0 Dupes     0 Bytes\r\n"
       "TIME: 00:00:00\r\n"
       "END: 01-05-2026 10:20:30\r\n"},
      {"an hour and a bit", {12, 3, 45678, 0, 3725},
       "TOTAL: 12 Articles     3 Dupes     45678 Bytes\r\n"
       "TIME: 01:02:05\r\n"
       "END: 01-05-2026 10:20:30\r\n"},
      {"hours wrap after 99", {1, 0, 1, 0, 100 * 3600 + 59},
       "TOTAL: 1 Articles     0 Dupes     1 Bytes\r\n"
       "TIME: 00:00:59\r\n"
       "END: 01-05-2026 10:20:30\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Earlier text in the log shows that the trailer is added behind it, and the full comparison
    // below that nothing else is.
    files_.set("tavrin.log", "before\r\n");
    s_.counters = c.counters;
    write_statistics(s_);
    EXPECT_EQ(std::string("before\r\n") + c.entry, files_.get("tavrin.log"));
  }
  EXPECT_EQ("", console_.bytes());
}

TEST_F(StatisticsTest, StatusMessageHeader) {
  struct Case {
    int hour, minute, second, millis;
    const char* clock;
  };
  // Milliseconds are cut to hundredths, not rounded: 59 gives 5 and prints ".05". 10:20:30 is 10 *
  // 3600 + 20 * 60 + 30 = 37230. Zero seconds vanish before a fraction but print as "0" alone.
  const Case kCases[] = {
      {10, 20, 30, 0, "37230"},
      {10, 20, 30, 500, "37230.5"},
      {10, 20, 30, 59, "37230.05"},
      {0, 0, 0, 250, ".25"},
      {0, 0, 0, 0, "0"},
  };
  s_.settings.mail_address = "user@home.test";
  s_.config_file = "tavrin.rc";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.clock);
    files_.set("spool/m0000.msg", "");
    clock_.local_ = {2026, 1, 5, c.hour, c.minute, c.second, c.millis};
    start_status_message(s_);
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", c.hour, c.minute, c.second);
    EXPECT_EQ(std::string("From tavrin@localhost\n"
                          "From: tavrin@localhost\n"
                          "To: user@home.test\n"
                          "Subject: tavrin.rc, Statusmessage\n"
                          "Message-ID: <") +
                  c.clock + "_01-05-2026@home.test>\n" + "Date: Mon, 5 Jan 2026 " + time +
                  " +0000\n\n",
              files_.get("spool/m0000.msg"));
  }
  // The session holds the bare name; the "spool/" directory is added only when the file is opened.
  EXPECT_EQ("m0000.msg", s_.status_message_file);

  // An RFC 5322 date with the local zone, whichever side of UTC it is.
  struct Zone {
    common::LocalTime local;
    int offset;  // minutes ahead of UTC
    const char* date;
  };
  // Offsets cover both signs and half hours: -570 minutes is 9 h 30 min behind UTC, written -0930.
  const Zone kZones[] = {
      {{1999, 12, 31, 23, 59, 59, 0}, 540, "Fri, 31 Dec 1999 23:59:59 +0900"},
      {{2000, 1, 1, 0, 30, 0, 0}, -300, "Sat, 1 Jan 2000 00:30:00 -0500"},
      {{2024, 2, 29, 8, 0, 0, 0}, 330, "Thu, 29 Feb 2024 08:00:00 +0530"},
      {{2026, 6, 15, 12, 0, 0, 0}, -570, "Mon, 15 Jun 2026 12:00:00 -0930"},
  };
  for (const Zone& z : kZones) {
    SCOPED_TRACE(z.date);
    files_.set("spool/m0000.msg", "");
    clock_.local_ = z.local;
    clock_.utc_offset_minutes_ = z.offset;
    start_status_message(s_);
    // The LF in front and the two behind pin Date as a whole line and the last one of the header.
    EXPECT_NE(std::string::npos,
              files_.get("spool/m0000.msg").find(std::string("\nDate: ") + z.date + "\n\n"))
        << files_.get("spool/m0000.msg");
  }
  // Without a domain in the mail address the Message-ID still has one.
  s_.settings.mail_address = "user";
  // The file still holds the last zone's message, but that one used home.test, so a match can only
  // come from this call.
  start_status_message(s_);
  EXPECT_NE(std::string::npos, files_.get("spool/m0000.msg").find("@tavrin.invalid>\n"));
}

TEST_F(StatisticsTest, MessagesAreAppendedOneBehindTheOther) {
  files_.set("spool/m0000.msg", "earlier mail\n");
  auto message = [&](const char* groups) {
    start_status_message(s_);
    append_status_line(s_, "NEWGROUPS: 1 new groups added to tavrin.gr");
    append_status_line(s_, groups);
  };
  message("alt.one 5 1 y");
  const std::string first = files_.get("spool/m0000.msg");
  // 1500 ms move 10:20:30 to 10:20:31.5, so the second Message-ID starts with 37231.5 and differs
  // from the first.
  clock_.advance(1500);
  message("alt.two 7 1 y");
  const std::string both = files_.get("spool/m0000.msg");
  // The first message must still be there byte for byte, so whatever follows its length is the
  // second message alone.
  ASSERT_EQ(0u, both.find(first));
  const std::string second = both.substr(first.size());
  EXPECT_EQ(0u, second.find("From tavrin@localhost\nFrom: tavrin@localhost\n")) << second;
  EXPECT_NE(std::string::npos, second.find("\nMessage-ID: <37231.5_01-05-2026@tavrin.invalid>\n")) << second;
  // The searched text is 15 characters long, so finding it at size - 15 proves that the group line
  // ends the file.
  EXPECT_EQ(second.size() - 15, second.find("\nalt.two 7 1 y\n"));
  EXPECT_EQ(0u, first.find("earlier mail\nFrom tavrin@localhost\n"));
}

}  // namespace
}  // namespace fetcher
