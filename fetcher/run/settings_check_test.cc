/*
 * Runs both checks over small files held in memory and compares the complete list of faults, so an
 * extra fault fails a test just as a missing one does. Two tests are tables with one line to a
 * case: the line is set among lines that must raise no fault, and the loop puts the file name and
 * line number in front of the expected text. The third test has several faults in one file, to pin
 * down their order and numbering.
 */
#include "fetcher/run/settings_check.h"

#include <gtest/gtest.h>

#include "testing/memory_files.h"

namespace fetcher {
namespace {

// 32 pairs of hexadecimal digits, 64 digits without the colons, which is the length of a SHA-256
// fingerprint.
const char kPin[] =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89";

TEST(SettingsCheck, SubscriptionFile) {
  // line is a std::string because the $pin: case is joined from two parts at run time.
  struct Case {
    std::string line;
    const char* fault;  // "" when the line is fine
  };
  // The passing cases include values that look odd but are taken, such as 2.5 or nothing at all,
  // and commands that begin with '$' without being settings. The failing ones go through number,
  // width, range, escape and spelling faults, then the address, file and fingerprint checks.
  const Case kCases[] = {
      {"$new_max: 20", ""},
      {"$max_len: 50000   # bigger ones stay", ""},
      {"$NEW_MAX: 2.5", ""},
      {"$max_len:", ""},
      {"$group_stack: -3", ""},  // taken as 0
      {"$t_max: 0", ""},         // 3600
      {"$LIST ACTIVE > active.txt", ""},
      {"$XHDR subject 1-10", ""},
      {"$pass: {35}s3cret", ""},
      {"$server: nntps://news.example.org:563", ""},
      {"$server: [::1]:119", ""},
      {"$cafile: ca.pem", ""},
      {std::string("$pin: ") + kPin, ""},
      {"$new_max: -5", "$NEW_MAX: -5 is out of range: articles, 0 or more"},
      {"$msg_max: ten", "$MSG_MAX: 'ten' is not a number"},
      {"$max_len: 12abc", "$MAX_LEN: '12abc' is not a number"},
      {"$xover: 3", "$XOVER: 3 is out of range: 0, 1 or 2"},
      {"$t_max: -1", "$T_MAX: -1 is out of range: seconds, 0 or more"},
      {"$debug: 40000", "$DEBUG: '40000' does not fit a 16-bit number"},
      {"$starttls: yes", "$starttls: 'yes' is not a number"},
      {"$x-mailer: {300}", "character code {300}... is above 255"},
      {"$pass s3cret", "a $PASS setting not written as $PASS: value"},
      {"$max_len 50000", "a $MAX_LEN setting not written as $MAX_LEN: value"},
      {"$newmax: 1", "'$newmax:' is not a setting"},
      {"$server: localhost:99999", "$server: port '99999' in server address 'localhost:99999' is not a number from "
                                  "1 to 65535"},
      {"$cafile: missing.pem", "$cafile: cannot read missing.pem: No such file or directory"},
      {"$cafile: certs", "$cafile: 'certs' is a directory, not a file of certificates"},
      {"$pin: AB:CD",
       "$pin: 'AB:CD' is not a SHA-256 fingerprint (64 hexadecimal digits, colons allowed)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    testing::MemoryFiles files;
    files.set("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    // A file inside certs makes certs a directory, which the "$cafile: certs" case needs.
    // missing.pem is left out on purpose, for the case that cannot read it.
    files.set("certs/a.pem", "");
    files.set("mine.rc", std::string("$server: news.test\r\nmisc.test 12\r\n  ") + c.line +
                             "  \r\ncomp.lang.c\r\n");
    std::vector<std::string> faults = check_subscription_file(files, "mine.rc");
    if (*c.fault == '\0') {
      EXPECT_EQ(std::vector<std::string>{}, faults);
    } else {
      EXPECT_EQ(std::vector<std::string>{std::string("mine.rc line 3: ") + c.fault}, faults);
    }
  }
}

TEST(SettingsCheck, EveryFaultOfTheFileInItsOrder) {
  testing::MemoryFiles files;
  files.set("tavrin.rc", "$pass s3cret\r\nnews.answers\r\n$max_len: -1\rmisc.test\n");
  EXPECT_EQ((std::vector<std::string>{
                "tavrin.rc line 1: a $PASS setting not written as $PASS: value",
                "tavrin.rc line 3: $MAX_LEN: -1 is out of range: bytes, 0 or more"}),
            check_subscription_file(files, "tavrin.rc"));
}

TEST(SettingsCheck, NetworkFile) {
  struct Case {
    const char* line;
    const char* fault;
  };
  // nameserver= has to pass because the file is shared with other programs. my_ipaddr= goes on
  // with a letter after my_ip, so it must not be taken for that name typed wrong. In the last
  // three cases the message gives the table's spelling, as with "Popuser = joe", which is reported
  // as popuser=.
  const Case kCases[] = {
      {"sockdelay=30", ""},
      {"sockdelay=", ""},
      {"SOCKDELAY=30 # remark", ""},
      {"statusline on", ""},
      {"statusline OFF", ""},
      {"color 7,0,0,7", ""},
      {"$com_int=1A", ""},
      {"idbuffer=64", ""},
      {"nameserver=192.168.1.1", ""},  // another program's key
      {"my_ipaddr=10.0.0.1", ""},
      {"sockdelay=0", "sockdelay= 0 is out of range: the receive time-out is 1 to 1800 seconds"},
      {"sockdelay=abc", "sockdelay= 'abc' is not a number"},
      {"sockdelay=-5", "sockdelay= -5 is out of range: the receive time-out is 1 to 1800 seconds"},
      {"idbuffer=5000",
       "idbuffer= 5000 is out of range: the message-ID buffer takes 1 to 4096 megabytes"},
      {"$tick=soon", "$tick= 'soon' is not a number"},
      {"$com_int=0xZZ", "$com_int= '0xZZ' is not a hexadecimal number"},
      {"statusline yes", "statusline 'yes' is neither on nor off"},
      {"color 7,0,0", "color '7,0,0' is not four colour numbers from 0 to 15 (text fg,bg and "
                      "status fg,bg)"},
      {"color 7,0,0,16", "color '7,0,0,16' is not four colour numbers from 0 to 15 (text fg,bg "
                         "and status fg,bg)"},
      {"sockdelay 30", "a sockdelay= setting not written as 'sockdelay=value'"},
      {"statusline=on", "a statusline setting not written as 'statusline value'"},
      {"Popuser = joe", "a popuser= setting not written as 'popuser=value'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    testing::MemoryFiles files;
    files.set("wattcp.cfg", std::string("my_ip=10.0.0.2\r\n") + c.line + "\r\n");
    std::vector<std::string> faults = check_network_file(files, "wattcp.cfg");
    if (*c.fault == '\0') {
      EXPECT_EQ(std::vector<std::string>{}, faults);
    } else {
      EXPECT_EQ(std::vector<std::string>{std::string("wattcp.cfg line 2: ") + c.fault}, faults);
    }
  }
}

}  // namespace
}  // namespace fetcher
