/*
 * Checks the table's rows against what their readers assume, then runs sample values through them.
 * Directive values go straight to subscription_setting and directive_setting, while the start-up
 * rules and messages are tested through the config readers on files held in memory. The start-up
 * cases each begin with new files and a new Settings, so none depends on the one before.
 */
#include "fetcher/run/setting_table.h"

#include <gtest/gtest.h>

#include <set>

#include "common/text.h"
#include "fetcher/run/config.h"
#include "testing/memory_files.h"

namespace fetcher {
namespace {

// What the readers take for granted of every row: a member of the row's
// type, a key of its file's form, each key once, and the directive columns
// only on rows the walk applies.
TEST(SettingTable, EveryRowIsWellFormed) {
  std::set<std::string> keys;
  for (const SettingRow& row : setting_table()) {
    const std::string key = row.key;
    SCOPED_TRACE(key);
    // An assertion that stops the test, because the substr below subtracts 2 from the size and
    // would wrap on a shorter key.
    ASSERT_GE(key.size(), 2u);
    // Compared in lower case because the lookups ignore case: of two keys that differ only in
    // case, the second could never be found.
    EXPECT_TRUE(keys.insert(common::to_lower(key)).second) << "a key twice";
    if (row.source == SettingSource::kSubscription) {
      EXPECT_EQ('$', key.front());
      EXPECT_EQ(':', key.back());
      EXPECT_TRUE(is_setting_name(key.substr(1, key.size() - 2)));
      // Comparing addresses shows that no earlier row hides this one, since the lookup returns the
      // first match. The changed case, lower here and upper for wattcp.cfg, shows that case is
      // ignored.
      EXPECT_EQ(&row, subscription_setting(common::to_lower(key)));
    } else {
      EXPECT_TRUE(key.back() == '=' || key.back() == ' ');
      EXPECT_EQ(SettingWhen::kStartUp, row.when);
      EXPECT_EQ(&row, network_setting(common::to_upper(key)));
    }
    switch (row.type) {
      case SettingType::kText:
        // A text row lacks a member exactly when nothing reads it, as with "$KA9Q:".
        EXPECT_EQ(row.when == SettingWhen::kNever, row.text == nullptr);
        EXPECT_FALSE(read_as_directive(row)) << "a directive takes a number";
        break;
      case SettingType::kNumber16:
      case SettingType::kNumber32:
      case SettingType::kHex:
        EXPECT_NE(nullptr, row.number);
        break;
      case SettingType::kColors:
        break;
      case SettingType::kOn:
        EXPECT_NE(nullptr, row.flag);
        break;
    }
    if (row.echo != nullptr ||
        (row.rules & (kWrittenBackAsZero | kOnlyWithXover | kShapesGroupCommands))) {
      EXPECT_TRUE(read_as_directive(row));
    }
    EXPECT_LE(row.low, row.high);
    // A row that narrows the range needs its text, or the message from directive_setting would end
    // after "out of range: ".
    if (row.low != std::numeric_limits<int32_t>::min() ||
        row.high != std::numeric_limits<int32_t>::max()) {
      EXPECT_NE(nullptr, row.range_text) << "a range the message cannot explain";
    }
  }
  // The names of the check for settings typed wrong come from the rows.
  EXPECT_TRUE(is_setting_name("max_len"));
  EXPECT_TRUE(is_setting_name("X-Mailer"));
  EXPECT_FALSE(is_setting_name("newmax"));
  // "sockdelay" is in the table, but as a wattcp.cfg key, so it is no setting name for the
  // subscription file. The two lookups after it show the same separation in both directions.
  EXPECT_FALSE(is_setting_name("sockdelay"));
  EXPECT_EQ(nullptr, subscription_setting("sockdelay="));
  EXPECT_EQ(nullptr, network_setting("$server:"));
}

TEST(SettingTable, DirectiveValues) {
  struct Case {
    const char* keyword;
    const char* value;
    std::optional<int32_t> taken;
    const char* fault;
  };
  // The "$debug:" cases sit on the edges: 32767 is the largest number 16 bits hold, 32768 and
  // -32769 are one too far, and -1 fits but lies below the row's low of 0. An empty
  // "$group_stack:" gives 0 and not the row's if_empty, which setting_number uses only under
  // kZeroIsMissing.
  const Case kCases[] = {
      {"$max_len:", " 30000", 30000, ""},
      {"$NEW_MAX:", " 2.5", 2, ""},  // halves to even
      {"$msg_max:", " -9", std::nullopt, "the value is out of range: articles, 0 or more"},
      {"$msg_max:", " 9 # a remark", 9, ""},
      {"$max_len:", " 9k", std::nullopt, "the value is not a number"},
      {"$max_len:", " 99999999999", std::nullopt, "the value does not fit 32 bits"},
      {"$debug:", " 32767", 32767, ""},
      {"$debug:", " -32769", std::nullopt, "the value does not fit 16 bits"},
      {"$debug:", " -1", std::nullopt, "the value is out of range: 0 or more"},
      {"$Debug:", " 32768", std::nullopt, "the value does not fit 16 bits"},
      {"$rescan:", " 99999999999", std::nullopt, "the value does not fit 32 bits"},
      {"$group_stack:", " -4", 0, ""},
      {"$group_stack:", "", 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.keyword) + c.value);
    const SettingRow* row = subscription_setting(c.keyword);
    ASSERT_NE(nullptr, row);
    ASSERT_TRUE(read_as_directive(*row));
    std::string fault;
    EXPECT_EQ(c.taken, directive_setting(*row, c.value, &fault));
    // For accepted values the expected fault is "", which also shows that the string was left
    // alone.
    EXPECT_EQ(c.fault, fault);
  }
}

TEST(SettingTable, GetHdrPicksTheBatchPattern) {
  const SettingRow& row = *subscription_setting("$get_hdr:");
  Settings s;
  set_number(row, 3, &s);
  EXPECT_EQ(3, s.get_hdr);
  EXPECT_EQ("n????.hdr", s.batch_pattern);
  set_number(row, 0, &s);
  EXPECT_EQ("n????.msg", s.batch_pattern);
}

// The rules of the start-up rows, read from a file.
TEST(SettingTable, StartUpRules) {
  struct Case {
    const char* rc;
    int32_t cmd_stack;
    bool cmd_stack_set;
    int32_t group_stack;
    int32_t t_max;
    const char* x_mailer;
  };
  // The first two cases expect the same results, as a missing line and an empty value both give
  // the default and leave cmd_stack_set false. In the third, "$cmd_stack: 0" is a real value and
  // sets the flag, "$t_max: 0" falls back to 3600, and -3 for "$group_stack:" becomes 0.
  const Case kCases[] = {
      {"", kDefaultCmdStack, false, kDefaultGroupStack, 3600, "from $version"},
      {"$cmd_stack:\r\n$group_stack:\r\n$t_max:\r\n$x-mailer:\r\n", kDefaultCmdStack, false,
       kDefaultGroupStack, 3600, "from $version"},
      {"$cmd_stack: 0\r\n$group_stack: -3\r\n$t_max: 0\r\n$X-Mailer: mine\r\n", 0, true, 0, 3600,
       "mine"},
      {"$CMD_STACK: 16\r\n$GROUP_STACK: 7\r\n$T_MAX: 5\r\n", 16, true, 7, 5, "from $version"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rc);
    testing::MemoryFiles files;
    files.set("tavrin.rc", c.rc);
    Settings s;
    // Set before reading, so that an empty "$x-mailer:" can be seen to keep the earlier text.
    s.x_mailer = "from $version";
    read_subscription_settings(files, "tavrin.rc", &s);
    EXPECT_EQ(c.cmd_stack, s.cmd_stack);
    EXPECT_EQ(c.cmd_stack_set, s.cmd_stack_set);
    EXPECT_EQ(c.group_stack, s.group_stack);
    EXPECT_EQ(c.t_max, s.t_max);
    EXPECT_EQ(c.x_mailer, s.x_mailer);
  }
}

TEST(SettingTable, StartUpMessages) {
  struct Case {
    const char* file;
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"wattcp.cfg", "sockdelay=5000\r\n",
       "'sockdelay=' 5000 is out of range: the receive time-out is 1 to 1800 seconds"},
      {"wattcp.cfg", "sockdelay=99999999999\r\n",
       "'sockdelay=' in wattcp.cfg: '99999999999' does not fit a 32-bit number"},
      {"wattcp.cfg", "color 1,99999999999\r\n",
       "'color ' in wattcp.cfg holds a number that does not fit"},
      {"wattcp.cfg", "idbuffer=0\r\n",
       "'idbuffer=' 0 in wattcp.cfg is out of range: the message-ID buffer takes 1 to 4096 "
       "megabytes"},
      {"tavrin.rc", "$no_posting: 99999999999\r\n",
       "'$No_Posting:' in tavrin.rc: '99999999999' does not fit a 32-bit number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    testing::MemoryFiles files;
    files.set(c.file, c.text);
    Settings s;
    try {
      if (std::string(c.file) == "wattcp.cfg") {
        // Both wattcp.cfg steps are run because a case may belong to either: "sockdelay=" is a
        // kNetwork row, "idbuffer=" a kMail row.
        read_network_settings(files, c.file, &s);
        read_mail_settings(files, c.file, &s);
      } else {
        read_subscription_settings(files, c.file, &s);
      }
      // Reached only when no reader threw; without it, a bad value that was accepted would pass
      // the test unnoticed.
      ADD_FAILURE() << "taken";
    } catch (const SettingError& e) {
      EXPECT_EQ(c.message, std::string(e.what()));
    }
  }
}

}  // namespace
}  // namespace fetcher
