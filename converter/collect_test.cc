/*
 * Runs make_soup_packet and add_to_rnews_file on files held in memory and compares the complete
 * set of files afterwards, so a leftover record or half-made file shows up as well as a wrong
 * packet. The table tests go through run(), which turns a ConverterExit into console text and a
 * status. The failure tests first count the file operations of a good run, then repeat it with
 * each of them failing in turn and look at the underlying files directly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "converter/job.h"
#include "converter/operations.h"
#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace converter {
namespace {

using FileMap = std::map<std::string, std::string>;
// Files in the order they are made, which is the order a search finds them.
using FileList = std::vector<std::pair<std::string, std::string>>;

// Gives exactly length bytes that begin with "From", which is what makes the collector take the
// file; a length below 4 would lose that. A short length cuts into the header lines: mail("two",
// 7) is "From al". The filler letter depends on its position, so bytes copied from a wrong offset
// are likely to differ.
std::string mail(const std::string& subject, size_t length) {
  std::string text = "From alice@example.org\nSubject: " + subject + "\n\n";
  while (text.size() < length) text += static_cast<char>('a' + text.size() % 26);
  text.resize(length);
  return text;
}

// The expected SOUP frame, worked out apart from frame_for: 5000 is 0x1388 and gives the bytes 00
// 00 13 88. The braced list keeps the zero bytes, which a C string would stop at.
std::string prefix(uint32_t l) {
  return std::string{static_cast<char>(l >> 24), static_cast<char>(l >> 16),
                     static_cast<char>(l >> 8), static_cast<char>(l)};
}

const char kMailLine[] = "inmail\tEmail\tbn\n";
// Each line reaches AREAS only when its batch file, such as spool/news0001.msg, is there; cases
// that expect the lines have to create those files.
const char kIndex[] = "news0001\tcomp.lang.c\tun\nnews0002\tmisc.test\tun\n";

struct Outcome {
  FileMap files;
  std::string console;
  int status = -1;  // of a ConverterExit; -1 when the operation returned
};

// The files are set one by one in list order, since that order decides the order of the packet's
// entries. An IoError is not caught here and fails the test that called it.
template <typename Operation>
Outcome run(const FileList& before, Operation operation) {
  testing::MemoryFiles files;
  for (const auto& [name, contents] : before) files.set(name, contents);
  testing::FakeConsole console;
  Converter c(files, console);
  Outcome out;
  try {
    operation(c);
  } catch (const ConverterExit& e) {
    c.say(e.message);
    out.status = e.status;
  }
  out.files = files.files();
  out.console = console.bytes();
  return out;
}

TEST(CollectSoup, Table) {
  const std::string a = mail("one", 120), b = mail("two", 70);
  struct Case {
    const char* what;
    FileList before;
    FileMap after;
    std::string console;
    int status;
  };
  // The search ignores letter case in names, but the "From" test does not ignore it in contents.
  // spool/M0001.MSG stands last in its list and so comes last in the packet, although its name
  // would sort first. When a packet already holds an entry, AREAS still gets a single inmail line,
  // as that line stands for the packet and not for an entry.
  const Case kCases[] = {
      {"one mail file: 4-byte length, the 16-byte inmail line",
       {{"spool/m0001.msg", a}},
       {{"spool/inmail.msg", std::string("\0\0\0\x78", 4) + a}, {"spool/areas", kMailLine}},
       "",
       -1},
      {"two in search order; other letter cases and short files stay",
       {{"spool/m0002.msg", b},
        {"spool/m0003.msg", "from x\n"},
        {"spool/m0004.msg", "FROM x\n"},
        {"spool/m0005.msg", "Fro"},
        {"spool/M0001.MSG", a}},
       {{"spool/m0003.msg", "from x\n"},
        {"spool/m0004.msg", "FROM x\n"},
        {"spool/m0005.msg", "Fro"},
        {"spool/inmail.msg", prefix(70) + b + prefix(120) + a},
        {"spool/areas", kMailLine}},
       "",
       -1},
      {"nothing to gather, no area index: nothing is created",
       {{"spool/m0001.msg", "Subject: no From line\n"}, {"spool/n0001.msg", "x"}},
       {{"spool/m0001.msg", "Subject: no From line\n"}, {"spool/n0001.msg", "x"}},
       "",
       -1},
      {"only the area index: AREAS becomes its copy",
       {{"spool/active", kIndex}, {"spool/news0001.msg", "1"}, {"spool/news0002.msg", "2"}},
       {{"spool/areas", kIndex}, {"spool/news0001.msg", "1"}, {"spool/news0002.msg", "2"}},
       "",
       -1},
      {"mail and area index; an empty AREAS does not stop the run",
       {{"spool/areas", ""}, {"spool/m0001.msg", a}, {"spool/active", kIndex},
        {"spool/news0001.msg", "1"}, {"spool/news0002.msg", "2"}},
       {{"spool/areas", std::string(kMailLine) + kIndex}, {"spool/inmail.msg", prefix(120) + a},
        {"spool/news0001.msg", "1"}, {"spool/news0002.msg", "2"}},
       "",
       -1},
      {"an area listed twice is listed once; one whose file is gone is left out",
       {{"spool/active", std::string(kIndex) + "NEWS0001\tcomp.lang.c\tun\nnews0003\tx\tun"},
        {"spool/news0001.msg", "1"}},
       {{"spool/areas", "news0001\tcomp.lang.c\tun\n"}, {"spool/news0001.msg", "1"}},
       "pomlisk: spool/active: spool/news0002.msg is missing: news0002 left out\n"
       "pomlisk: spool/active: NEWS0001 is listed more than once: listed once\n"
       "pomlisk: spool/active: spool/news0003.msg is missing: news0003 left out\n",
       -1},
      {"no listed area is there: no AREAS",
       {{"spool/active", kIndex}},
       {},
       "pomlisk: spool/active: spool/news0001.msg is missing: news0001 left out\n"
       "pomlisk: spool/active: spool/news0002.msg is missing: news0002 left out\n",
       -1},
      {"the mail packet is appended to",
       {{"spool/inmail.msg", prefix(70) + b}, {"spool/m0001.msg", a}},
       {{"spool/inmail.msg", prefix(70) + b + prefix(120) + a}, {"spool/areas", kMailLine}},
       "",
       -1},
      {"an AREAS file with data stops the run",
       {{"spool/areas", kIndex}, {"spool/m0001.msg", a}, {"spool/active", kIndex}},
       {{"spool/areas", kIndex}, {"spool/m0001.msg", a}, {"spool/active", kIndex}},
       "AREAS exists already!\n",
       kExitFailure},
      {"message files are looked for in spool only",
       {{"vemnu/m0001.msg", a}, {"m0002.msg", b}, {"spool/n0001.msg", "x"}},
       {{"vemnu/m0001.msg", a}, {"m0002.msg", b}, {"spool/n0001.msg", "x"}},
       "",
       -1},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    Outcome out = run(k.before, make_soup_packet);
    EXPECT_EQ(k.after, out.files);
    EXPECT_EQ(k.console, out.console);
    EXPECT_EQ(k.status, out.status);
  }
}

TEST(CollectRnews, Table) {
  const std::string a = mail("one", 300), b = mail("two", 7);
  struct Case {
    const char* what;
    FileList before;
    FileMap after;
  };
  // The length is plain decimal and counts the message alone, not its frame line. In the last case
  // the packet is empty and nothing qualifies, so the file goes even though it was there before
  // the run.
  const Case kCases[] = {
      {"one file: an unpadded #! rnews line",
       {{"spool/$0001.msg", a}},
       {{"infile.rn", "#! rnews 300\n" + a}}},
      {"appended behind the entries there; m files and non-mail stay",
       {{"infile.rn", "#! rnews 7\n" + b},
        {"spool/$0003.msg", b},
        {"spool/$0004.msg", "Path: x\n"},
        {"spool/m0001.msg", a}},
       {{"infile.rn", "#! rnews 7\n" + b + "#! rnews 7\n" + b},
        {"spool/$0004.msg", "Path: x\n"},
        {"spool/m0001.msg", a}}},
      {"nothing to gather: an empty rnews file is removed",
       {{"infile.rn", ""}, {"spool/$0004.msg", ""}},
       {{"spool/$0004.msg", ""}}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    Outcome out = run(k.before, add_to_rnews_file);
    EXPECT_EQ(k.after, out.files);
    EXPECT_EQ("", out.console);
    EXPECT_EQ(-1, out.status);
  }
}

// Whatever operation fails, no mail is lost and none is gathered twice:
// once the next run has finished what the failed one recorded, either the
// state before the run is back, or the packet is finished and every file
// it took is gone.
TEST(CollectFailure, EveryFailingOperationLeavesWholeEntries) {
  const std::string a = mail("one", 3000), b = mail("two", 50);
  const std::string old_entry = "#! rnews 50\n" + b;
  // The old entry is 12 + 50 = 62 bytes, the length a broken-off run has to be cut back to. Two
  // message files make room for failures between one append or removal and the next.
  const std::string finished = old_entry + "#! rnews 3000\n" + a + "#! rnews 50\n" + b;
  const FileMap before = {{"infile.rn", old_entry}, {"spool/$0001.msg", a}, {"spool/$0002.msg", b}};

  testing::MemoryFiles counting_base;
  for (const auto& [name, contents] : before) counting_base.set(name, contents);
  testing::FaultyFiles counting(counting_base);
  testing::FakeConsole console;
  {
    Converter c(counting, console);
    add_to_rnews_file(c);
  }
  // A count near 0 would let the loop below pass with little or nothing tested.
  ASSERT_GT(counting.operations(), 5);

  for (int k = 1; k <= counting.operations(); ++k) {
    SCOPED_TRACE("operation " + std::to_string(k));
    testing::MemoryFiles base;
    for (const auto& [name, contents] : before) base.set(name, contents);
    testing::FaultyFiles faulty(base);
    faulty.fail_at(k, ENOSPC);
    Converter c(faulty, console);
    EXPECT_THROW(add_to_rnews_file(c), common::IoError);
    // Works on the underlying files, without the fault, as a following run would. If the failure
    // came after the removals were recorded, finish_job removes the message files still there; if
    // an append could not be undone, it cuts the packet back.
    Converter next(base, console);
    finish_job(next);
    FileMap after = base.files();
    const std::string packet = after["infile.rn"];
    after.erase("infile.rn");
    // These are the two permitted ends. A mixture, such as the old packet with a message file
    // gone, fails in either branch, and so does a job record that is still there. A missing packet
    // reads as an empty string and fails in the second.
    if (packet == old_entry) {
      EXPECT_EQ((FileMap{{"spool/$0001.msg", a}, {"spool/$0002.msg", b}}), after);
    } else {
      EXPECT_EQ(finished, packet);
      EXPECT_EQ(FileMap{}, after);
    }
  }
}

// ms after a failure: the mail is in spool or in a whole packet, and the
// area index is still there or already copied behind the mail line.
TEST(CollectFailure, SoupPacketAfterEveryFailingOperation) {
  const std::string a = mail("one", 5000), b = mail("two", 10);
  const std::string packet = prefix(5000) + a + prefix(10) + b;
  const FileMap batches = {{"spool/news0001.msg", "1"}, {"spool/news0002.msg", "2"}};
  // A map hands the files over sorted by name, so m0001 is found before m0002, the order that
  // packet expects.
  FileMap before = {{"spool/m0001.msg", a}, {"spool/m0002.msg", b}, {"spool/active", kIndex}};
  before.insert(batches.begin(), batches.end());
  int operations = 0;
  for (int k = 0; k == 0 || k <= operations; ++k) {
    SCOPED_TRACE("operation " + std::to_string(k));
    testing::MemoryFiles base;
    for (const auto& [name, contents] : before) base.set(name, contents);
    testing::FaultyFiles faulty(base);
    faulty.fail_at(k, ENOSPC);
    testing::FakeConsole console;
    Converter c(faulty, console);
    if (k == 0) {
      make_soup_packet(c);
      operations = faulty.operations();
      FileMap expected = batches;
      expected["spool/inmail.msg"] = packet;
      expected["spool/areas"] = std::string(kMailLine) + kIndex;
      EXPECT_EQ(expected, base.files());
      continue;
    }
    EXPECT_THROW(make_soup_packet(c), common::IoError);
    FileMap after = base.files();
    // The packet is new in this test, so rolling back means removing it. Everything else must then
    // be untouched, with no record and no areas.new left.
    if (after.count("spool/inmail.msg") == 0) {
      EXPECT_EQ(before, after);
      continue;
    }
    EXPECT_EQ(packet, after["spool/inmail.msg"]);
    // finish_job is not run here, so a failure among the removals can leave some of these files
    // and not others. Those still there must be unchanged.
    for (const char* name : {"spool/m0001.msg", "spool/m0002.msg", "spool/active"}) {
      if (after.count(name)) {
        EXPECT_EQ(before.at(name), after[name]) << name;
      }
    }
    // The rename of areas.new comes before the removal of the index in the recorded steps, so a
    // missing index means that AREAS is already in place and complete.
    if (after.count("spool/active") == 0) {  // it was moved
      EXPECT_EQ(std::string(kMailLine) + kIndex, after["spool/areas"]);
    }
  }
}

}  // namespace
}  // namespace converter
