/*
 * Checks sr and qr end to end on an in-memory file system: a packet is laid out as a
 * name-to-contents map, the converter runs over it, and the files and console text left behind are
 * compared with what is expected. The sr tests call send_soup_replies through run_sr, which turns
 * a ConverterExit into a status and a console line. The qr tests go through run_converter with its
 * command-line words and look at its exit status. Every run gets its own file system and
 * Converter, so file numbering starts afresh.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "converter/operations.h"
#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace converter {
namespace {

using FileMap = std::map<std::string, std::string>;
using FileList = std::vector<std::pair<std::string, std::string>>;

// A reply file in SOUP's binary form: each message behind its length as
// 4 bytes, most significant first.
std::string packet(const std::vector<std::string>& messages) {
  std::string out;
  for (const std::string& m : messages) {
    // The length goes out byte by byte from the top: the 41 bytes of kNews1 become 00 00 00 29
    // hex, so its framed form is 45 bytes long.
    const uint32_t l = static_cast<uint32_t>(m.size());
    out += std::string{static_cast<char>(l >> 24), static_cast<char>(l >> 16),
                       static_cast<char>(l >> 8), static_cast<char>(l)};
    out += m;
  }
  return out;
}

// kNews1 and kMail end without an LF and kNews2 ends with one. sr has to keep that difference,
// while qr adds the LF where it is not there.
const std::string kNews1 = "Newsgroups: misc.test\nSubject: one\n\nfirst";
const std::string kNews2 = "Newsgroups: misc.test\nSubject: two\n\nsecond\n";
const std::string kMail = "To: bob@example.org\nSubject: re\n\nhello";

struct Outcome {
  FileMap files;
  std::string console;
  int status = -1;  // of a ConverterExit; -1 when sr returned
};

Outcome run_sr(const FileList& before, const std::string& source) {
  testing::MemoryFiles files;
  // With vemnu in place, make_output_directory returns early; otherwise its "created" line would
  // turn up in the console text of the runs.
  files.make_directory("vemnu");
  for (const auto& [name, contents] : before) files.set(name, contents);
  testing::FakeConsole console;
  Converter c(files, console);
  Outcome out;
  // The exit message is put on the same console as the lines said before it, so a test sees both
  // in the order they came. Other exceptions are not caught and fail the test.
  try {
    send_soup_replies(c, source);
  } catch (const ConverterExit& e) {
    c.say(e.message);
    out.status = e.status;
  }
  out.files = files.files();
  out.console = console.bytes();
  return out;
}

TEST(Replies, Table) {
  const std::string two = packet({kNews1, kNews2});
  // The after map is the whole file system, not just the new files: a staging file left over or a
  // reply file not removed makes a case fail as surely as a wrong message does.
  struct Case {
    const char* what;
    FileList before;
    std::string source;
    FileMap after;
    std::string console;
  };
  // In the case of the reply cut short, the first framed message takes 4 + 41 = 45 bytes, so the
  // second starts at byte 46, counted from 1. Its 9 bytes are the 4-byte length and 5 of the 43
  // bytes of kNews2, which leaves it 38 short.
  const Case kCases[] = {
      {"B: news message files; the reply file and REPLIES go",
       {{"replies", "R0001\tnews\tB\n"}, {"R0001.msg", two}},
       "",
       {{"vemnu/n0000.mes", kNews1}, {"vemnu/n0001.mes", kNews2}},
       ""},
      {"b: mail message files, whatever the kind says",
       {{"replies", "R0001\tnews\tb\n"}, {"R0001.msg", two}},
       "",
       {{"vemnu/m0000.mes", kNews1}, {"vemnu/m0001.mes", kNews2}},
       ""},
      {"upper-case names, CR LF, counters running over two reply files",
       {{"soup/REPLIES", "R0000000\tnews\tBn\r\nR0000001\tmail\tbn\r\nR0000002\tnews\tBN\r\n"},
        {"soup/R0000000.MSG", packet({kNews1})},
        {"soup/R0000001.MSG", packet({kMail})},
        {"soup/R0000002.MSG", packet({kNews2})},
        {"vemnu/n0000.mes", "taken"}},
       "soup",
       {{"vemnu/n0000.mes", "taken"},
        {"vemnu/n0001.mes", kNews1},
        {"vemnu/m0000.mes", kMail},
        {"vemnu/n0002.mes", kNews2}},
       ""},
      {"u: rnews framing gives news message files",
       {{"soup/replies", "R0001\tnews\tun\n"},
        {"soup/R0001.msg", "#! rnews " + std::to_string(kNews1.size()) + "\n" + kNews1 +
                               "#! rnews " + std::to_string(kNews2.size()) + "\n" + kNews2}},
       "soup/",
       {{"vemnu/n0000.mes", kNews1}, {"vemnu/n0001.mes", kNews2}},
       ""},
      {"entries after an empty line, on a long line and on a last line without LF",
       {{"replies", "R0001\tnews\tB\n\nR0002\t" + std::string(300, 'k') + "\tbN\nR0003\tx\tB"},
        {"R0001.msg", packet({kNews1})},
        {"R0002.msg", packet({kMail})},
        {"R0003.msg", packet({kNews2})}},
       "",
       {{"vemnu/n0000.mes", kNews1}, {"vemnu/m0000.mes", kMail}, {"vemnu/n0001.mes", kNews2}},
       ""},
      {"missing reply files and other encodings are named; the rest goes on",
       {{"soup/replies", "R0001\tnews\tbn \nR0002\tmail\tbn\nR0003\tnews\tm\nR0004\tmail\tb\n"},
        {"soup/R0001.msg", two},
        {"soup/R0003.msg", "From x\n"},
        {"soup/R0004.msg", packet({kMail})}},
       "soup",
       // REPLIES keeps the lines of the files not handled; one that is not
       // there was split by an earlier run.
       {{"soup/replies", "R0001\tnews\tbn \nR0003\tnews\tm\n"},
        {"soup/R0001.msg", two},
        {"soup/R0003.msg", "From x\n"},
        {"vemnu/m0000.mes", kMail}},
       "soup/R0001.msg left as it is: encoding \"bn \" not converted\n"
       "soup/R0002.msg not found!\n"
       "soup/R0003.msg left as it is: encoding \"m\" not converted\n"},
      {"a reply cut short stays with its REPLIES line; the others are split",
       {{"replies", "R0001\tnews\tB\nR0002\tmail\tb\n"},
        {"R0001.msg", packet({kNews1}) + packet({kNews2}).substr(0, 9)},
        {"R0002.msg", packet({kMail})}},
       "",
       {{"replies", "R0001\tnews\tB\n"},
        {"R0001.msg", packet({kNews1}) + packet({kNews2}).substr(0, 9)},
        {"vemnu/n0000.mes", kNews1},
        {"vemnu/m0000.mes", kMail}},
       "pomlisk: R0001.msg: the message at byte 46 is 38 bytes short; the file stays\n"},
      {"nothing handled: REPLIES stays as it was",
       {{"replies", "R0001\tnews\tx\n"}, {"R0001.msg", "?"}},
       "",
       {{"replies", "R0001\tnews\tx\n"}, {"R0001.msg", "?"}},
       "R0001.msg left as it is: encoding \"x\" not converted\n"},
      {"an empty REPLIES file is removed", {{"replies", ""}}, "", {}, ""},
      {"no REPLIES file: nothing changes",
       {{"R0001.msg", two}},
       "",
       {{"R0001.msg", two}},
       "REPLIES missing!\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    Outcome out = run_sr(k.before, k.source);
    EXPECT_EQ(k.after, out.files);
    EXPECT_EQ(k.console, out.console);
    // Unconverted, missing and cut-off reply files do not throw, so the walk reaches the end of
    // REPLIES in each of these cases. A cut-off one sets the converter's failed flag instead,
    // which run_sr does not report.
    EXPECT_EQ(-1, out.status);
  }
}

// A corrupt line stops the run there: the lines before it are done, the
// REPLIES file and the reply files from that line on stay.
TEST(Replies, CorruptLineStopsTheRun) {
  // Each line fails one of the checks of walk_replies: no TAB, a prefix that is_plain_prefix turns
  // down, or a CR inside the line. read_entry takes off only a CR right before the LF, so the one
  // in the last entry is still there to be found.
  const char* const kBadLines[] = {
      "R0002 news B",       // no TAB
      "R\tnews\tB",         // a prefix of one character
      "\tnews\tB",          // none at all
      "../R0002\tnews\tB",  // outside the packet directory
      "sub/R0002\tnews\tB",
      "sub\\R0002\tnews\tB",
      "/tmp/R0002\tnews\tB",
      "C:R0002\tnews\tB",
      "..\tnews\tB",
      "R0002\tnews\tB\rR0003\tnews\tB",  // CR-only line ends
  };
  for (const char* bad : kBadLines) {
    SCOPED_TRACE(bad);
    // The bad line stands between two good ones, to show both that the work before it is kept and
    // that nothing after it is touched.
    const std::string replies = "R0001\tnews\tB\n" + std::string(bad) + "\nR0003\tnews\tB\n";
    Outcome out = run_sr({{"replies", replies},
                          {"R0001.msg", packet({kNews1})},
                          {"R0002.msg", packet({kNews2})},
                          {"R0003.msg", packet({kMail})}},
                         "");
    // R0001.msg is gone because split_message_file removes an input as soon as it is split.
    // REPLIES still lists it, since the throw leaves handle_soup_replies before the rewrite.
    EXPECT_EQ((FileMap{{"replies", replies},
                       {"R0002.msg", packet({kNews2})},
                       {"R0003.msg", packet({kMail})},
                       {"vemnu/n0000.mes", kNews1}}),
              out.files);
    EXPECT_EQ("REPLIES is corrupt!\n", out.console);
    EXPECT_EQ(kExitFailure, out.status);
  }
}

// qr: news to the next free spool/n????.out, mail to spool/m????.out, as
// text with LF line ends and a last line end; names already used (also
// by a kept posted file) are skipped.
TEST(Replies, QueueWritesTheNextFreeNamesAsText) {
  testing::MemoryFiles files;
  // Number 1 is taken by an .out file and number 2 by an .snt file in upper case, so news starts
  // at n0003. The empty m0001.out counts as taken too: the queue listing ignores sizes, unlike the
  // one for vemnu, where an empty file's name may be used again.
  files.set("spool/n0001.out", "queued before");
  files.set("spool/N0002.SNT", "posted and kept");
  files.set("spool/m0001.out", "");
  files.set("soup/REPLIES", "R0000000\tnews\tBn\nR0000001\tmail\tbn\n");
  // The first message ends in a CR with no LF behind it. copy_as_text holds that CR back, writes
  // it once the count runs out, and then adds the final LF, so "body\r" is queued as "body\r\n".
  files.set("soup/R0000000.MSG", packet({"Newsgroups: a\r\nSubject: x\r\n\r\nbody\r", kNews2}));
  files.set("soup/R0000001.MSG", packet({kMail}));
  testing::FakeConsole console;
  Converter c(files, console);
  EXPECT_EQ(kExitOk, run_converter(c, {"soup", "/qr"}));
  EXPECT_EQ("", console.bytes());
  EXPECT_EQ((FileMap{{"spool/n0001.out", "queued before"},
                     {"spool/N0002.SNT", "posted and kept"},
                     {"spool/m0001.out", ""},
                     {"spool/n0003.out", "Newsgroups: a\nSubject: x\n\nbody\r\n"},
                     {"spool/n0004.out", kNews2},
                     {"spool/m0002.out", kMail + "\n"}}),
            files.files());
}

// A queued news reply never names the local group: it goes from the
// Newsgroups field, folds and the rest byte for byte as they were; a
// field that would name nothing stays, with a line, and mail and bodies
// are not looked at.
TEST(Replies, QueueTakesTheLocalGroupOutOfNewsgroups) {
  // At 3009 bytes this line passes the filter's limit of 1000 for a kept line, so it is passed
  // through unexamined. The filter has to go back to reading lines at its LF, or the Newsgroups
  // field behind it would be missed.
  const std::string long_line = "X-Long: " + std::string(3000, 'l') + "\n";
  // Pairs of a message as it stands in the packet and as it should be queued. In the fourth the
  // text ends inside the folded field, so no later header line closes it and finish() has to write
  // it out. The last names the local group alone and is the one that draws the console line.
  const std::vector<std::pair<std::string, std::string>> kNews = {
      {"Newsgroups: local.vex_ppp,alt.odd+plus\r\nSubject: x\r\n\r\n"
       "Newsgroups: local.vex_ppp\r\n",
       "Newsgroups: alt.odd+plus\nSubject: x\n\nNewsgroups: local.vex_ppp\n"},
      {"Subject: y\nnewsgroups:  alt.a,\n local.vex_ppp,\n\talt.b\nX: z\n\nb\n",
       "Subject: y\nnewsgroups:  alt.a,\n\talt.b\nX: z\n\nb\n"},
      {long_line + "Newsgroups: alt.a, local.vex_ppp\n\nb\n",
       long_line + "Newsgroups: alt.a\n\nb\n"},
      {"Subject: z\nNewsgroups: local.vex_ppp,\n c.d", "Subject: z\nNewsgroups: c.d\n"},
      {"Newsgroups: local.vex_ppp\n\nb\n", "Newsgroups: local.vex_ppp\n\nb\n"},
  };
  // The local group stays in this one because queue_message sets up a NewsgroupsFilter for news
  // only.
  const std::string kLocalMail = "To: bob@example.org\nNewsgroups: local.vex_ppp,a\n\nhi\n";
  std::vector<std::string> messages;
  for (const auto& [in, out] : kNews) messages.push_back(in);
  testing::MemoryFiles files;
  files.make_directory("spool");
  files.set("soup/REPLIES", "R0000000\tnews\tBn\nR0000001\tmail\tbn\n");
  files.set("soup/R0000000.MSG", packet(messages));
  files.set("soup/R0000001.MSG", packet({kLocalMail}));
  testing::FakeConsole console;
  Converter c(files, console);
  // Queuing a message that names only the local group is reported but is not a failure, so the
  // status is still kExitOk.
  EXPECT_EQ(kExitOk, run_converter(c, {"soup", "/qr"}));
  EXPECT_EQ("pomlisk: spool/n0005.out: its Newsgroups names no group but local.vex_ppp: "
            "queued as written, tavrin will not post it\n",
            console.bytes());
  // Queue numbers start at 0001, so message i lands in file i + 1; the single digit after "n000"
  // is enough for five messages.
  for (size_t i = 0; i < kNews.size(); ++i) {
    EXPECT_EQ(kNews[i].second, files.get("spool/n000" + std::to_string(i + 1) + ".out")) << i;
  }
  EXPECT_EQ(kLocalMail, files.get("spool/m0001.out"));
}

TEST(Replies, NulInPrefixIsCorrupt) {
  // The explicit length of 16 keeps the NUL and what follows it in the string; built from the
  // literal alone it would end after "R0002".
  const std::string replies("R0002\0/x\tnews\tB\n", 16);
  // The file named plain R0002 is what the prefix would reach if the name were cut at the NUL,
  // losing "/x" and ".msg". It must survive with its contents, and REPLIES must stay as it was.
  Outcome out = run_sr({{"replies", replies}, {"R0002", "keep"}}, "");
  EXPECT_EQ((FileMap{{"replies", replies}, {"R0002", "keep"}}), out.files);
  EXPECT_EQ(kExitFailure, out.status);
}

}  // namespace
}  // namespace converter
