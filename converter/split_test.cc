/*
 * Runs the splitter on in-memory files and compares what is left behind, and what is printed, with
 * exact expectations. The table cases call split_message_file directly on one input per option
 * word, while the later tests go through run_converter, which also handles several inputs, the
 * output directory, the area index and the exit status. The message counters live in the
 * Converter, so a test that hands one Converter several inputs sees the numbering go on, and a new
 * one starts again. The last test fails the file operations one at a time and checks that the job
 * record lets the next run finish or repeat the work.
 */
#include "converter/split.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "converter/job.h"
#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace converter {
namespace {

using Files = std::map<std::string, std::string>;

const char kInput[] = "spool/in.msg";

// Packs a count as the four-byte prefix of a packet, highest byte first: be(5000) gives the bytes
// 00 00 13 88. Each cast keeps the low eight bits of the shifted value, and the braces would
// reject the narrowing without it.
std::string be(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Takes a length because a literal of NUL bytes converted to std::string would stop at the first
// one and come out empty.
std::string zeros(size_t n) { return std::string(n, '\0'); }

// One row of the tables below: an option word and an input, with the files around it before and
// after the split.
struct SplitCase {
  // Becomes the last part of the gtest name, so it may hold only letters and digits and must be
  // unique within its table.
  const char* name;
  std::string option;
  std::string input;
  Files before;  // in vemnu/ besides the input
  // Compared as a whole map, so an unexpected leftover fails the case just as a missing message
  // does.
  Files after;   // every file left behind; the input only when it stays
  // Independent of whether the input stays: a negative prefix warns and the input still goes,
  // while an unknown option word keeps the input without a line.
  bool warns;    // a line about the input's framing
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, WritesEachMessageAndRemovesTheInput) {
  const SplitCase& t = GetParam();
  testing::MemoryFiles files;
  files.make_directory("vemnu");
  for (const auto& [name, contents] : t.before) files.set(name, contents);
  files.set(kInput, t.input);
  testing::FakeConsole console;
  Converter c(files, console);

  // The returned bool is not checked here; whether the input was kept shows in the file map.
  split_message_file(c, kInput, t.option);

  EXPECT_EQ(t.after, files.files());
  if (t.warns) {
    // Position 0 means that the output opens with the program name and the input's path; the
    // wording after that is left open.
    EXPECT_EQ(0u, console.bytes().find("pomlisk: spool/in.msg: ")) << console.bytes();
  } else {
    EXPECT_EQ("", console.bytes());
  }
}

// No line end separates "abcde" from the next "#!", so only the count 5 tells where the first
// message stops. The second boundary line ends in CR LF, and neither byte may land in "xyz".
const std::string kBatch = "#! rnews 5\nabcde#! rnews 3\r\nxyz";
const std::string kMail = "From joe@example.org\nSubject: x\n\nbody\n";
const std::string kPacket = be(3) + "abc" + be(1) + "d";

// The text framings. A boundary line of 256 characters with its LF (10 + 245 + 1) is still
// accepted, while one of 301 makes the whole input mail. The count 4294967298 is 2^32 + 2, so
// cutting it to 32 bits would give 2 and wrongly write "ab"; the expected news file is empty
// instead.
INSTANTIATE_TEST_SUITE_P(
    SplitRnews, SplitTest,
    ::testing::Values(
        SplitCase{"LfAndCrLfBoundaryLines", "AR", kBatch, {},
                  {{"vemnu/n0000.mes", "abcde"}, {"vemnu/n0001.mes", "xyz"}}, false},
        // The fetcher's fixed-length line; only "#!" and the ninth
        // character on are looked at.
        SplitCase{"BlanksAroundTheCount", "AR", "#! rnews      5      \r\nabcde#!batch 2\nfg", {},
                  {{"vemnu/n0000.mes", "abcde"}, {"vemnu/n0001.mes", "fg"}}, false},
        SplitCase{"LongestBoundaryLine", "AR", "#! rnews 3" + std::string(245, ' ') + "\nabc", {},
                  {{"vemnu/n0000.mes", "abc"}}, false},
        SplitCase{"MailWrittenWhole", "AR", kMail, {}, {{"vemnu/m0000.mes", kMail}}, false},
        SplitCase{"ShortMailWithoutLineFeed", "AR", "From x", {}, {{"vemnu/m0000.mes", "From x"}},
                  false},
        SplitCase{"BinaryInputIsMail", "AR", std::string("\x00\x01\xff\n\x80\r\n", 7), {},
                  {{"vemnu/m0000.mes", std::string("\x00\x01\xff\n\x80\r\n", 7)}}, false},
        SplitCase{"EmptyInput", "AR", "", {}, {}, false},
        // A message cut off is not written; the input stays whole.
        SplitCase{"CountBeyondTheEndKeepsTheInput", "AR", "#! rnews 1\na#! rnews 10\nabcd", {},
                  {{"vemnu/n0000.mes", "a"}, {kInput, "#! rnews 1\na#! rnews 10\nabcd"}}, true},
        SplitCase{"ZeroCount", "AR", "#! rnews 0\n#! rnews 2\nab", {},
                  {{"vemnu/n0000.mes", ""}, {"vemnu/n0001.mes", "ab"}}, false},
        // A count that is no length writes an empty message file; the
        // article's first line is then no boundary line, and the whole
        // input goes to a mail message: nothing is lost.
        SplitCase{"NegativeCount", "AR", "#! rnews -3\nline\n", {},
                  {{"vemnu/n0000.mes", ""}, {"vemnu/m0000.mes", "#! rnews -3\nline\n"}}, true},
        SplitCase{"FractionCount", "AR", "#! rnews 2.5\nab\n", {},
                  {{"vemnu/n0000.mes", ""}, {"vemnu/m0000.mes", "#! rnews 2.5\nab\n"}}, true},
        SplitCase{"CountBeyond32Bits", "AR", "#! rnews 4294967298\nab\n", {},
                  {{"vemnu/n0000.mes", ""}, {"vemnu/m0000.mes", "#! rnews 4294967298\nab\n"}},
                  true},
        SplitCase{"TextAfterTheCount", "AR", "#! rnews 2x\nab\n", {},
                  {{"vemnu/n0000.mes", ""}, {"vemnu/m0000.mes", "#! rnews 2x\nab\n"}}, true},
        SplitCase{"NoCount", "AR", "#!\nab\n", {},
                  {{"vemnu/n0000.mes", ""}, {"vemnu/m0000.mes", "#!\nab\n"}}, true},
        // A count too small: the next boundary line is none, so the whole
        // batch is written once more as mail; the messages before stay.
        SplitCase{"CountTooSmall", "AR", "#! rnews 2\nabcd\n#! rnews 1\nx", {},
                  {{"vemnu/n0000.mes", "ab"}, {"vemnu/m0000.mes", "#! rnews 2\nabcd\n#! rnews 1\nx"}},
                  true},
        SplitCase{"BytesLeftWithoutLineFeed", "AR", "#! rnews 2\nabXY", {},
                  {{"vemnu/n0000.mes", "ab"}, {"vemnu/m0000.mes", "#! rnews 2\nabXY"}}, true},
        SplitCase{"BoundaryLineOf300Characters", "AR", "#! rnews 3" + std::string(290, ' ') + "\nabc",
                  {}, {{"vemnu/m0000.mes", "#! rnews 3" + std::string(290, ' ') + "\nabc"}}, true},
        SplitCase{"ShortBatchLineWithoutLineFeed", "AR", "#! rnews 5", {},
                  {{"vemnu/m0000.mes", "#! rnews 5"}}, true},
        // SOUP replies in rnews form.
        SplitCase{"RepliesInRnewsForm", "UN", kBatch, {},
                  {{"vemnu/n0000.mes", "abcde"}, {"vemnu/n0001.mes", "xyz"}}, false}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// The length-prefixed packets. A prefix with the top bit set yields an empty message and the walk
// goes on with the next prefix, so "d" still becomes n0001.mes and the input is removed. A prefix
// cut short or a count past the end keeps the input, with the complete messages before it already
// written. The 5000-byte message needs two full blocks and a last one of 904 bytes, and "e" after
// it shows that the walk resumes at the right byte.
INSTANTIATE_TEST_SUITE_P(
    SplitPackets, SplitTest,
    ::testing::Values(
        SplitCase{"News", "BN", kPacket, {},
                  {{"vemnu/n0000.mes", "abc"}, {"vemnu/n0001.mes", "d"}}, false},
        SplitCase{"Mail", "BM", kPacket, {},
                  {{"vemnu/m0000.mes", "abc"}, {"vemnu/m0001.mes", "d"}}, false},
        SplitCase{"EndsInsideAPrefix", "BN", kPacket + zeros(3), {},
                  {{"vemnu/n0000.mes", "abc"}, {"vemnu/n0001.mes", "d"},
                   {kInput, kPacket + zeros(3)}},
                  true},
        SplitCase{"OnlyAPartOfAPrefix", "BM", "\x01", {}, {{kInput, "\x01"}}, true},
        SplitCase{"NegativePrefix", "BN", be(0x80000000u) + be(1) + "d", {},
                  {{"vemnu/n0000.mes", ""}, {"vemnu/n0001.mes", "d"}}, true},
        SplitCase{"PrefixBeyondTheEndKeepsTheInput", "BM", be(5) + "ab", {},
                  {{kInput, be(5) + "ab"}}, true},
        SplitCase{"EmptyPacket", "BN", "", {}, {}, false},
        // The 2048-byte blocks of a message larger than one block.
        SplitCase{"LargeMessage", "BN", be(5000) + std::string(5000, 'L') + be(1) + "e", {},
                  {{"vemnu/n0000.mes", std::string(5000, 'L')}, {"vemnu/n0001.mes", "e"}},
                  false}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// Choice of names and of option words. In the first case n0000 holds data and is passed over, the
// empty n0001 takes "abcde", N0002.MES blocks number 2 despite its upper case, and "xyz" goes to
// n0003.
INSTANTIATE_TEST_SUITE_P(
    SplitExistingFiles, SplitTest,
    ::testing::Values(
        // Names whose files hold data are skipped, in any letter case;
        // empty ones are written over.
        SplitCase{"SkipsNonEmptyNames", "AR", kBatch,
                  {{"vemnu/n0000.mes", "old"}, {"vemnu/n0001.mes", ""}, {"vemnu/N0002.MES", "OLD"}},
                  {{"vemnu/n0000.mes", "old"},
                   {"vemnu/n0001.mes", "abcde"},
                   {"vemnu/N0002.MES", "OLD"},
                   {"vemnu/n0003.mes", "xyz"}},
                  false},
        SplitCase{"KindsNumberedApart", "AR", kMail, {{"vemnu/n0000.mes", "x"}},
                  {{"vemnu/n0000.mes", "x"}, {"vemnu/m0000.mes", kMail}}, false},
        // Other encodings are not converted and the input stays.
        SplitCase{"OtherOptionWordLeavesInput", "", kBatch, {},
                  {{"spool/in.msg", kBatch}}, false},
        SplitCase{"LowerCaseWordIsNoOption", "ar", kBatch, {},
                  {{"spool/in.msg", kBatch}}, false}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// Splits three inputs with one Converter, where the mail input in the middle must not move the
// news numbering.
TEST(SplitCountersTest, RunOnOverEveryInputOfTheRun) {
  testing::MemoryFiles files;
  files.make_directory("vemnu");
  files.set("a", "#! rnews 1\nA");
  files.set("b", kMail);
  files.set("c", "#! rnews 1\nC");
  testing::FakeConsole console;
  Converter c(files, console);
  split_message_file(c, "a", "AR");
  split_message_file(c, "b", "AR");
  // A name skipped is not tried again, even once its file is empty.
  files.set("vemnu/n0001.mes", "");
  // The news counter stands at 1 after "a", and "b" moved only the mail counter, so "C" goes into
  // the empty n0001.mes.
  split_message_file(c, "c", "AR");
  EXPECT_EQ((Files{{"vemnu/n0000.mes", "A"}, {"vemnu/m0000.mes", kMail},
                   {"vemnu/n0001.mes", "C"}}),
            files.files());
}

// Calls next_message_name on its own. No message is written between the calls, so it is the
// counter and not a new file that keeps a name from being given out twice.
TEST(SplitNameTest, CountsFromTheCounterAndSkipsNamesHoldingData) {
  testing::MemoryFiles files;
  files.set("vemnu/n0008.mes", "x");
  files.set("vemnu/m0007.mes", "");
  testing::FakeConsole console;
  Converter c(files, console);
  c.news_counter = 7;
  c.mail_counter = 7;
  EXPECT_EQ("n0007.mes", next_message_name(c, 'n'));
  // The counter stands at 8, n0008.mes holds data, so 9 is returned and the counter ends one past
  // it, at 10.
  EXPECT_EQ("n0009.mes", next_message_name(c, 'n'));
  EXPECT_EQ(10, c.news_counter);
  EXPECT_EQ("m0007.mes", next_message_name(c, 'm'));  // empty: free
  c.news_counter = 9999;
  EXPECT_EQ("n9999.mes", next_message_name(c, 'n'));
  // The last valid number is 9999. At 10000 the call throws and leaves the counter where it is, so
  // the numbering does not wrap round to n0000.
  EXPECT_THROW(next_message_name(c, 'n'), ConverterExit);
  EXPECT_EQ(10000, c.news_counter);
  EXPECT_EQ("m0008.mes", next_message_name(c, 'm'));  // the other kind goes on
}

// Only n9999.mes really exists; starting the counter at 9999 stands for the other names being used
// up.
TEST(SplitNameTest, NoNameLeftStopsBeforeTheInputIsTouched) {
  testing::MemoryFiles files;
  files.set("vemnu/n9999.mes", "taken");
  files.set("spool/n0001.msg", kBatch);
  testing::FakeConsole console;
  Converter c(files, console);
  c.news_counter = 9999;
  const Files before = files.files();
  EXPECT_EQ(kExitFailure, run_converter(c, {"spool/n0001.msg", "/ar"}));
  EXPECT_EQ("pomlisk: vemnu/n0000.mes to n9999.mes are all taken: no name is left for a "
            "message file\n",
            console.bytes());
  // The whole map is compared, so the input must still be there and no message file or job record
  // may remain.
  EXPECT_EQ(before, files.files());
}

// Counts the directory listings and look-ups that reach the file system.
class CountingFiles : public common::Files {
 public:
  // Keeps a reference, so the wrapped file system must outlive this object. Calls are passed on
  // unchanged; only listings and the two look-ups are counted, not opens.
  explicit CountingFiles(common::Files& base) : base_(base) {}
  int listings = 0;
  int lookups = 0;
  std::unique_ptr<common::File> open(const std::string& n, Mode m) override {
    return base_.open(n, m);
  }
  int64_t file_size(const std::string& n) override {
    ++lookups;
    return base_.file_size(n);
  }
  bool is_directory(const std::string& n) override {
    ++lookups;
    return base_.is_directory(n);
  }
  void replace(const std::string& f, const std::string& t) override { base_.replace(f, t); }
  void remove(const std::string& n) override { base_.remove(n); }
  bool make_directory(const std::string& n) override { return base_.make_directory(n); }
  std::unique_ptr<common::File> open_replacement(const std::string& n, const std::string& t,
                                                 int m) override {
    return base_.open_replacement(n, t, m);
  }
  std::string rewrite_path(const std::string& n) override { return base_.rewrite_path(n); }
  std::vector<common::DirEntry> list_directory(const std::string& d) override {
    ++listings;
    return base_.list_directory(d);
  }
  void sync_directory(const std::string& d) override { base_.sync_directory(d); }

 private:
  common::Files& base_;
};

// Guards the cost of finding free names: one listing must serve both inputs, with no look-up per
// candidate name.
TEST(SplitNameTest, ListsTheOutputDirectoryOncePerRunNotPerName) {
  testing::MemoryFiles memory;
  std::string batch;
  for (int i = 0; i < 40; ++i) batch += "#! rnews 1\n" + std::string(1, 'a' + i % 26);
  // Takes the 25 even numbers n0010 to n0058. The number added is always two digits long, which
  // keeps the names at four digits.
  for (int i = 0; i < 50; i += 2) memory.set("vemnu/n00" + std::to_string(10 + i) + ".mes", "x");
  memory.set("a", batch);
  memory.set("b", batch);
  CountingFiles files(memory);
  testing::FakeConsole console;
  Converter c(files, console);
  split_message_file(c, "a", "AR");
  split_message_file(c, "b", "AR");
  EXPECT_EQ(1, files.listings);
  EXPECT_EQ(0, files.lookups);
  // 80 messages and the 25 files that were there before; the inputs "a" and "b" are gone.
  EXPECT_EQ(80u + 25u, memory.files().size());
  // Numbers 0 to 104 are 105 names, less 25 taken, which leaves 80, so the last message gets
  // n0104. It is message 39 of its batch, and 39 % 26 = 13 gives the letter "n".
  EXPECT_EQ("n", memory.get("vemnu/n0104.mes"));  // 80 messages around 25 taken names
}

// Unlike the table cases, this one makes no vemnu/ first, so run_converter has to create it and
// say so in one line.
TEST(SplitRunTest, MissingOutputDirectoryIsCreated) {
  testing::MemoryFiles files;
  files.set("spool/n0001.msg", kBatch);
  testing::FakeConsole console;
  Converter c(files, console);
  EXPECT_EQ(kExitOk, run_converter(c, {"spool/n0001.msg", "/ar"}));
  EXPECT_EQ("pomlisk: vemnu/ created\n", console.bytes());
  EXPECT_EQ((Files{{"vemnu/n0000.mes", "abcde"}, {"vemnu/n0001.mes", "xyz"}}), files.files());
}

// A damaged input stays and makes the status 1; the inputs after it are
// split all the same, and each batch split leaves the area index.
TEST(SplitRunTest, DamagedInputStaysAndTheAreaIndexLosesOnlyTheSplitBatches) {
  testing::MemoryFiles files;
  files.make_directory("vemnu");
  files.set("spool/n0001.msg", "#! rnews 9\nabc");
  files.set("spool/n0002.msg", kBatch);
  // The last two lines differ only in letter case and both belong to n0002.msg, so splitting that
  // one file must drop both.
  files.set("spool/active", "n0001\tmisc.a\tun\nn0002\tmisc.b\tun\nN0002\tmisc.c\tun\n");
  testing::FakeConsole console;
  Converter c(files, console);
  EXPECT_EQ(kExitFailure, run_converter(c, {"spool/n????.msg", "/ar"}));
  // The count says 9 and 3 bytes follow, hence 6 short. Byte 1 is the start of the boundary line,
  // counted from 1.
  EXPECT_EQ("pomlisk: spool/n0001.msg: the message at byte 1 is 6 bytes short; the file stays\n",
            console.bytes());
  // The damaged message used up no number: the first message of the second input still gets
  // n0000.mes.
  EXPECT_EQ((Files{{"spool/n0001.msg", "#! rnews 9\nabc"},
                   {"spool/active", "n0001\tmisc.a\tun\n"},
                   {"vemnu/n0000.mes", "abcde"},
                   {"vemnu/n0001.mes", "xyz"}}),
            files.files());
  // The last line goes with the last batch, and the index with it; an
  // input outside spool/ leaves the index alone.
  files.set("spool/n0001.msg", kBatch);
  files.set("other/n0001.msg", kBatch);
  files.set("spool/active", "n0001\tmisc.a\tun\n");
  // A new Converter does not carry the failed flag that the damaged input set, so status 0 can be
  // expected again.
  Converter again(files, console);
  EXPECT_EQ(kExitOk, run_converter(again, {"other/n0001.msg", "/ar"}));
  EXPECT_EQ("n0001\tmisc.a\tun\n", files.get("spool/active"));
  EXPECT_EQ(kExitOk, run_converter(again, {"spool/n0001.msg", "/ar"}));
  // A size of -1 means that the file does not exist; an index left behind empty would give 0.
  EXPECT_EQ(-1, files.file_size("spool/active"));
}

// Whatever file operation fails, the run ends with status 1 and one line;
// once the next run has finished what the failed one recorded, each input
// is either still there with none of its messages in vemnu\, or gone with
// all of them, whole; and a run after that ends with every message once.
TEST(SplitFailureTest, AnyFailingOperationLeavesEachInputSplitOnceOrNotAtAll) {
  // The second message is longer than one 2048-byte block, so a failure can also strike in the
  // middle of writing a message.
  const std::string batch = "#! rnews 3\nabc#! rnews 2500\n" + std::string(2500, 'B');
  // Does one run with its own fault counter and Converter, so only the files in memory carry over
  // to the next run. Operations are numbered from 1; a fail_at of 0 lets the run go through
  // undisturbed.
  auto run = [&](testing::MemoryFiles& memory, int fail_at, int* operations) {
    testing::FaultyFiles files(memory);
    files.fail_at(fail_at, ENOSPC);
    testing::FakeConsole console;
    Converter c(files, console);
    const int status = run_converter(c, {"spool/n????.msg", "/ar"});
    *operations = files.operations();
    return std::make_pair(status, console.bytes());
  };
  auto world = [&](testing::MemoryFiles& memory) {
    memory.make_directory("vemnu");
    memory.set("spool/n0001.msg", batch);
    memory.set("spool/n0002.msg", batch);
  };
  // Collects contents without names, since a repeated run may number differently. It is a multiset
  // because both inputs hold the same two messages, and a set would hide a lost or doubled one. A
  // partial file left in vemnu/ under any name is counted too.
  auto messages = [](testing::MemoryFiles& memory) {
    std::multiset<std::string> found;
    for (const auto& [name, contents] : memory.files()) {
      if (name.starts_with("vemnu/")) found.insert(contents);
    }
    return found;
  };
  // The undisturbed run gives the number of operations to go through and the four messages that
  // each later round must end with.
  testing::MemoryFiles clean;
  world(clean);
  int total = 0;
  ASSERT_EQ(kExitOk, run(clean, 0, &total).first);
  const std::multiset<std::string> all = messages(clean);
  ASSERT_EQ(4u, all.size());

  // Each round starts from the same files, so it follows the undisturbed run up to operation k,
  // and each position from first to last is hit once.
  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE("failing operation " + std::to_string(k));
    testing::MemoryFiles memory;
    world(memory);
    int operations = 0;
    const auto [status, text] = run(memory, k, &operations);
    EXPECT_EQ(kExitFailure, status);
    // The only line feed must be the last character, which proves that a single line was printed;
    // its end is the system's text for ENOSPC.
    EXPECT_TRUE(text.starts_with("pomlisk: ") && text.ends_with(": No space left on device\n") &&
                text.find('\n') == text.size() - 1)
        << text;

    // Plays the start of the next run, now without faults: finish_job carries out what a job
    // record left by the failed run still asks for. The checks below hold only after this step, as
    // a failure between renames may leave a half-done state.
    testing::FakeConsole console;
    Converter next(memory, console);
    finish_job(next);
    size_t inputs_left = 0;
    for (const char* input : {"spool/n0001.msg", "spool/n0002.msg"}) {
      if (memory.file_size(input) >= 0) {
        // An input that is still there must be whole, since it will be split again from its first
        // byte.
        EXPECT_EQ(batch, memory.get(input));
        ++inputs_left;
      }
    }
    const std::multiset<std::string> found = messages(memory);
    // Each input gone accounts for two messages: with one input left, two are expected, and with
    // both left, none.
    EXPECT_EQ(2 * (2 - inputs_left), found.size());
    // A record that outlived its job would be carried out again by a later run.
    EXPECT_EQ(0u, memory.files().count("pomlisk.job"));

    // Splits whatever inputs remain. Comparing with the undisturbed result then shows both a
    // message lost and one written by both runs.
    EXPECT_EQ(kExitOk, run(memory, 0, &operations).first);
    EXPECT_EQ(all, messages(memory));
  }
}

}  // namespace
}  // namespace converter
