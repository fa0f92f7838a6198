/*
 * Checks the settings code against exact results, mostly with tables whose rows run under
 * SCOPED_TRACE so that a failure shows its input. The string and number helpers are called
 * directly; the file readers get their text from MemoryFiles, which each test fills before it
 * reads. Results for missing keys come from two places, the values a new Settings holds and the
 * fallbacks in the readers.
 */
#include "fetcher/run/config.h"

#include <gtest/gtest.h>

#include "testing/memory_files.h"

namespace fetcher {
namespace {

TEST(ExpandEscapes, Table) {
  struct Case {
    const char* text;
    // A std::string rather than a C string, because the "{}" row expects one NUL byte, which would
    // end a C string.
    std::string expanded;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"a{13,10}b", "a\r\nb"},
      {"{35}x", "#x"},
      {"\"quoted\"", "quoted"},
      {"bell{7}", "bell\a"},
      {"{}", std::string(1, '\0')},
      {"end{65", "endA"},
      {"{65}{66}", "AB"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expanded, expand_escapes(c.text));
  }
  EXPECT_THROW(expand_escapes("{256}"), std::out_of_range);
  // This number is beyond 64 bits, so the limit has to be tested while the digits are read, not
  // after them.
  EXPECT_THROW(expand_escapes("{99999999999999999999}"), std::out_of_range);
}

class ConfigTest : public ::testing::Test {
 protected:
  std::string value(const std::string& key) { return config_value(files_, "wattcp.cfg", key); }
  testing::MemoryFiles files_;
};

// The first line starts with a blank and so is no match; of the two my_ip lines after it, the
// upper one wins despite its capitals.
TEST_F(ConfigTest, KeysAtTheStartOfALineOnly) {
  files_.set("wattcp.cfg",
             " my_ip=10.9.9.9\r\n"
             "MY_IP=10.0.0.2  # the PC\r\n"
             "my_ip=10.0.0.3\r\n"
             "popuser=\"joe{35}1\"\n"
             "$T_MAX: 600\r\n$T_MAX: 1200\r\n");
  EXPECT_EQ("10.0.0.2", value("my_ip="));
  EXPECT_EQ("joe#1", value("popuser="));
  EXPECT_EQ("600", value("$T_MAX:"));
  EXPECT_EQ("", value("popserver="));
}

TEST_F(ConfigTest, EscapeAboveByteNamesTheKey) {
  files_.set("wattcp.cfg", "popuser=a{999}\r\n");
  try {
    value("popuser=");
    FAIL();
  } catch (const SettingError& e) {
    EXPECT_NE(std::string(e.what()).find("'popuser='"), std::string::npos) << e.what();
  }
}

TEST_F(ConfigTest, NetworkSettings) {
  struct Case {
    const char* file;
    int com_int;
    Colors text, status;
    bool status_line;
  };
  // A colour line with two numbers leaves the status pair equal, so the third row expects {0, 7}.
  // The fourth row names four numbers, yet its status pair is {0, 0} because the status line is
  // off.
  const Case kCases[] = {
      {"", 0x14, {7, 0}, {0, 0}, false},
      {"statusline ON\r\n", 0x14, {7, 0}, {0, 7}, true},
      {"statusline on\r\ncolor 14,1\r\n", 0x14, {14, 1}, {0, 7}, true},
      {"color 14,1,15,4\r\n", 0x14, {14, 1}, {0, 0}, false},
      {"statusline on\r\ncolor 3,3,15,4\r\n", 0x14, {7, 0}, {15, 4}, true},
      {"$com_int=60\r\n", 0x60, {7, 0}, {0, 0}, false},
      {"$com_int=0\r\n", 0x14, {7, 0}, {0, 0}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    files_.set("wattcp.cfg", c.file);
    // A fresh object per row keeps com_int 0x60 from leaking into the last row, where a 0 leaves
    // the field alone.
    Settings s;
    read_network_settings(files_, "wattcp.cfg", &s);
    EXPECT_EQ(c.com_int, s.com_int);
    EXPECT_EQ(c.text.foreground, s.text_colors.foreground);
    EXPECT_EQ(c.text.background, s.text_colors.background);
    EXPECT_EQ(c.status.foreground, s.status_colors.foreground);
    EXPECT_EQ(c.status.background, s.status_colors.background);
    EXPECT_EQ(c.status_line, s.status_line_enabled);
  }
}

TEST(MailAddress, Table) {
  struct Case {
    const char* user;
    const char* server;
    const char* domain;
    const char* address;
  };
  const Case kCases[] = {
      {"joe", "pop", "example.org", "joe@pop.example.org"},
      {"", "pop", "example.org", "user@pop.example.org"},
      {"joe@mail.example.org", "pop", "other.net", "joe@mail.example.org"},
      {"joe@host", "pop", "example.org", "joe@host.example.org"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(c.address, build_mail_address(c.user, c.server, c.domain));
  }
}

TEST(Sockdelay, TicksAndLimits) {
  EXPECT_EQ(546, sockdelay_ticks(30));
  EXPECT_EQ(32760, sockdelay_ticks(1800));
  EXPECT_EQ(18, sockdelay_ticks(1));
  EXPECT_THROW(sockdelay_ticks(1801), SettingError);
  EXPECT_THROW(sockdelay_ticks(-5), SettingError);
}

TEST_F(ConfigTest, SubscriptionSettings) {
  files_.set("tavrin.rc",
             "$server: news.example.org:1119\r\n$T_MAX: 0\r\n$t_max: 99\r\n"
             "$user: alice\r\n$pass: s3{35}cret\r\n$xover: 1\r\n$cmd_stack: 4\r\n");
  Settings s;
  s.x_mailer = "from $version";
  read_subscription_settings(files_, "tavrin.rc", &s);
  EXPECT_EQ("news.example.org:1119", s.server);
  // The first $T_MAX: line counts, and its 0 turns into 3600; a result of 99 would mean the later
  // line had won.
  EXPECT_EQ(3600, s.t_max);
  EXPECT_EQ("alice", s.nntp_user);
  EXPECT_EQ("s3#cret", s.nntp_pass);
  EXPECT_EQ(1, s.xover);
  EXPECT_EQ(4, s.cmd_stack);
  EXPECT_EQ("from $version", s.x_mailer);  // no $X-MAILER: keeps it
}

}  // namespace
}  // namespace fetcher
