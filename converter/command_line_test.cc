/*
 * Runs whole command lines through run_converter on an in-memory file system and a fake console,
 * then compares exit status, console text and files with what is expected. WorkDir ties these
 * together: it is filled from a map of names to contents and called with an argument list. Most
 * tests walk a table of argument lists and build a new WorkDir for each row, because a successful
 * split removes its input. Comparing the complete file map also catches files that were left
 * behind or made by mistake.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "converter/converter.h"
#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace converter {
namespace {

using Files = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// Spelled out again instead of taken from the converter's own table, so that a change to the usage
// text has to be made in both places. Each line ends in LF, as it reaches the console.
const char kUsage[] =
    "Usage:   pomlisk <source> /option\n"
    "option=  ar = rnews batches and mail files    ---> vemnu/n????.mes, m????.mes\n"
    "         bn = news packets (4-byte lengths)   ---> vemnu/n????.mes\n"
    "         bm = mail packets (4-byte lengths)   ---> vemnu/m????.mes\n"
    "         ms = spool/m????.msg, spool/active   ---> SOUP packet in spool/, or\n"
    "                                                   in the new zip file <source>\n"
    "         sr = SOUP replies (<source>: a directory or a zip file)\n"
    "                                              ---> vemnu/n????.mes, m????.mes\n"
    "         qr = SOUP replies (<source>: a directory or a zip file)\n"
    "                                              ---> spool/n????.out (to post),\n"
    "                                                   spool/m????.out (to mail)\n"
    "         mr = spool/$????.msg                 ---> rnews file infile.rn\n"
    "         xc = the message file <source>       ---> charset headers, in place\n"
    "         ns = out.going/, spool/active, tavrin.grn\n"
    "                                              ---> spool/n????.out (to post), the\n"
    "                                                   news spool news/ and data/\n"
    "         ex = pomlisk.exp                     ---> old articles out of news/\n"
    "         ar, bn, bm: <source> names files; ? and * are wildcards\n"
    "Exit status: 0 done, 1 a failure (a message says which), 2 this text,\n"
    "             3 another run holds the working directory\n";

// A working directory with an empty vemnu/ and the given files.
struct WorkDir {
  // Without output_directory the name vemnu stays free, so that a test can put a plain file there.
  explicit WorkDir(const Files& given, bool output_directory = true) {
    if (output_directory) files.make_directory("vemnu");
    for (const auto& [name, contents] : given) files.set(name, contents);
  }
  // Each call makes a new Converter, so its failed flag does not carry over to a second run. The
  // files and the console do: a second run sees what the first one left, and its messages are
  // appended.
  int operator()(const Args& args) {
    Converter c(files, console);
    return run_converter(c, args);
  }
  testing::MemoryFiles files;
  testing::FakeConsole console;
};

// One rnews batch with a single article, whose length is counted in bytes: batch("one") is "#!
// rnews 3", a line feed and "one".
std::string batch(const std::string& article) {
  return "#! rnews " + std::to_string(article.size()) + "\n" + article;
}

const Files kSpool = {{"spool/n0001.msg", batch("one")}, {"spool/n0002.msg", batch("two")}};

TEST(CommandLineTest, UsageTextForEveryLineWithoutAUsableOption) {
  // An option word that is there but unknown is named first, as given.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{}, ""},
      {{"spool/n0001.msg"}, "pomlisk: unknown option /n0001.msg\n"},  // the first "/" cuts
      {{"spool\\n0001.msg"}, ""},                                     // no "/" at all
      {{"spool\\n0001.msg/"}, ""},                                    // empty option word
      {{"/"}, ""},
      {{"  /  "}, ""},
      {{"spool\\n0001.msg", "/ar", "x"}, "pomlisk: unknown option /ar x\n"},
      {{"spool\\n0001.msg/ar x"}, "pomlisk: unknown option /ar x\n"},
      {{"x", "/zz"}, "pomlisk: unknown option /zz\n"},
      {{"/Zz"}, "pomlisk: unknown option /Zz\n"},
      {{"x", "/un"}, "pomlisk: unknown option /un\n"},  // a word of the reply splitter
      {{"/ar"}, ""},                                     // ar, bn and bm need a source
      {{"  ", "/bn"}, ""},
      {{"/BM"}, ""},
  };
  // In the row with "/ar" before "x", the last argument does not begin with "/", so the cut falls
  // inside "/ar" and the words after it join the option: "ar x", which is unknown. In the row with
  // "  " and "/bn" the option is known, but the blank source is trimmed away, so the usage text
  // comes without a line naming the option.
  for (const auto& [args, named] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    WorkDir run(kSpool);
    const Files before = run.files.files();
    EXPECT_EQ(kExitUsage, run(args));
    EXPECT_EQ(named + kUsage, run.console.bytes());
    // The usage exit comes before any splitting, so both batches must still be there.
    EXPECT_EQ(before, run.files.files());
  }
}

TEST(CommandLineTest, OptionWordInAnyCaseAndEitherForm) {
  const std::vector<Args> cases = {
      {"spool/n????.msg", "/ar"},      // the shell's form: the option is the last argument
      {"spool/n????.msg", "/Ar"},
      {"spool/n????.msg", "  /aR  "},
      {"spool\\n????.msg/ar"},         // the DOS form: cut at the first "/"
      {"spool\\n????.msg", "/  AR"},
      {" spool\\n????.msg  /  ar  "},
      {"SPOOL/N????.MSG", "/ar"},      // names found without regard to case
  };
  // Blanks may stand before the slash, between it and the word, and after the word: "/  AR" is cut
  // to "  AR", then trimmed and put in upper case.
  for (const Args& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    WorkDir run(kSpool);
    EXPECT_EQ(kExitOk, run(args));
    EXPECT_EQ("", run.console.bytes());
    // Output numbers start at 0 whatever the input is called. The map names no file in spool/, so
    // this also checks that both batches were removed after the split.
    EXPECT_EQ((Files{{"vemnu/n0000.mes", "one"}, {"vemnu/n0001.mes", "two"}}), run.files.files());
  }
}

TEST(CommandLineTest, EachSourceWordIsExpandedInTurn) {
  // A pattern's matches go in name order; names the shell expanded go in
  // the order given, each file once.
  const Files spool = {{"spool/n0002.msg", batch("two")},
                       {"spool/n0003.msg", batch("three")},
                       {"spool/n0001.msg", batch("one")}};
  // order holds the article texts in the order they are to be split, which shows in the numbers of
  // the output files.
  struct Case {
    Args args;
    std::vector<std::string> order;
  };
  // With n0002.msg named before n*.msg, the pattern finds all three but adds only n0001 and n0003,
  // giving two, one, three. The row with three names in one argument matches nothing as a whole
  // and is then split at its blanks. In the last row the name without a match is passed over
  // silently, because another word found a file.
  const std::vector<Case> cases = {
      {{"spool/n????.msg", "/ar"}, {"one", "two", "three"}},
      {{"spool/n*.msg", "/ar"}, {"one", "two", "three"}},
      {{"spool/n0003.msg", "spool/n0001.msg", "spool/n0002.msg", "/ar"}, {"three", "one", "two"}},
      {{"spool/n0002.msg", "spool/n*.msg", "/ar"}, {"two", "one", "three"}},
      {{"spool\\n0003.msg spool\\n0001.msg spool\\n0002.msg/ar"}, {"three", "one", "two"}},
      {{"spool/none.msg", "spool/n0002.msg", "/ar"}, {"two"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::PrintToString(t.args));
    WorkDir run(spool);
    EXPECT_EQ(kExitOk, run(t.args));
    Files expected;
    for (size_t i = 0; i < t.order.size(); ++i) {
      // The position in order is the output number; a single digit is enough for fewer than ten
      // articles.
      expected["vemnu/n000" + std::to_string(i) + ".mes"] = t.order[i];
    }
    // A batch whose article is not in order was not selected and must stay: in the last row these
    // are n0001.msg and n0003.msg.
    for (const auto& [name, contents] : spool) {
      bool split = false;
      for (const std::string& article : t.order) split |= contents == batch(article);
      if (!split) expected[name] = contents;
    }
    EXPECT_EQ(expected, run.files.files());
  }
}

TEST(CommandLineTest, SourceKeepsItsDirectoryPartAndItsBlanks) {
  WorkDir run(Files{{"in box/my mail.txt", "From a\n"}, {"in box/other.txt", "From b\n"}});
  // The name is searched for whole before any split at blanks, so "my mail.txt" is found as one
  // file. Its text begins with "From", so it comes out as an m file, not an n file.
  EXPECT_EQ(kExitOk, run({"in box\\my mail.txt", "/ar"}));
  EXPECT_EQ((Files{{"in box/other.txt", "From b\n"}, {"vemnu/m0000.mes", "From a\n"}}),
            run.files.files());
}

TEST(CommandLineTest, InputfileNotFoundTouchesNothing) {
  const std::vector<Args> cases = {
      {"spool/x????.msg", "/ar"},
      {"nodir/n????.msg", "/bn"},
      {"spool", "/ar"},              // a directory is no input
      {"spool/sub.msg", "/bm"},      // nor is one that matches the pattern
      {"spool/n0001.msg.orig", "/ar"},  // nor a name the 8.3 rule cannot describe
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    WorkDir run(Files{{"spool/n0001.msg.orig", "x"}});
    run.files.make_directory("spool/sub.msg");
    const Files before = run.files.files();
    // Finding no input counts as success: only the message tells it apart from a run that split
    // something.
    EXPECT_EQ(kExitOk, run(args));
    EXPECT_EQ("Inputfile not found!\n", run.console.bytes());
    EXPECT_EQ(before, run.files.files());
    // The file map does not list directories, so the comparison above would not notice that this
    // one had gone.
    EXPECT_TRUE(run.files.is_directory("spool/sub.msg"));
  }
}

TEST(CommandLineTest, FileSystemFailureGivesOneLineAndStatusOne) {
  WorkDir run(Files{{"spool/n0002.msg", batch("two")}, {"vemnu", "a file, not a directory"}}, false);
  // The output directory is made after the sources are found but before the first one is split, so
  // this failure must leave the batch where it was.
  EXPECT_EQ(kExitFailure, run({"spool/n0002.msg", "/ar"}));
  EXPECT_EQ("pomlisk: cannot create vemnu/\n", run.console.bytes());
  EXPECT_EQ(batch("two"), run.files.get("spool/n0002.msg"));
}

// The other operations are reached with or without a source; their own
// tests are with them.
TEST(CommandLineTest, DispatchesTheOtherOperations) {
  {
    WorkDir run(Files{{"spool/$0001.msg", "From x\n"}});
    EXPECT_EQ(kExitOk, run({"/mr"}));
    // "From x" and its line feed are 7 bytes, and the message follows the frame without padding.
    EXPECT_EQ("#! rnews 7\nFrom x\n", run.files.get("infile.rn"));
  }
  {
    WorkDir run(Files{{"spool/$0001.msg", "From x\n"}});
    // mr has a fixed pattern and packet name, so a source word changes nothing.
    EXPECT_EQ(kExitOk, run({"ignored", "/MR"}));
    EXPECT_EQ("#! rnews 7\nFrom x\n", run.files.get("infile.rn"));
  }
  for (const Args& args : {Args{"/ms"}, Args{"/Ms"}}) {
    WorkDir run(Files{{"spool/m0001.msg", "From x\n"}});
    EXPECT_EQ(kExitOk, run(args));
    // The length 11 is given because the text starts with zero bytes, at which a plain C string
    // would end: 4 bytes of frame holding 7, most significant byte first, and 7 bytes of message.
    EXPECT_EQ(std::string("\0\0\0\7From x\n", 11), run.files.get("spool/inmail.msg"));
  }
  {
    // Nothing to pack: without spool/ as with an empty one, and nothing
    // is made.
    WorkDir run(Files{});
    EXPECT_EQ(kExitOk, run({"/ms"}));
    EXPECT_EQ("pomlisk: nothing for a SOUP packet in spool/\n", run.console.bytes());
    EXPECT_EQ(Files{}, run.files.files());
    // The same WorkDir runs again, so the first message has to go before the second is compared.
    run.console.clear();
    run.files.make_directory("spool");
    EXPECT_EQ(kExitOk, run({"/ms"}));
    EXPECT_EQ("pomlisk: nothing for a SOUP packet in spool/\n", run.console.bytes());
    EXPECT_EQ(Files{}, run.files.files());
  }
  for (const Args& args : {Args{"/sr"}, Args{"/qr"}}) {
    WorkDir run(Files{});
    // Without a source, missing replies are reported but are no failure; a named source that does
    // not exist, as in the next loop, is one.
    EXPECT_EQ(kExitOk, run(args));
    EXPECT_EQ("REPLIES missing!\n", run.console.bytes());
  }
  for (const Args& args : {Args{"soup", "/sr"}, Args{"soup", "/qr"}}) {
    WorkDir run(Files{});
    EXPECT_EQ(kExitFailure, run(args));
    EXPECT_EQ("pomlisk: soup: no such directory or reply archive\n", run.console.bytes());
  }
  {
    // xc takes its source as one name, blanks and all.
    WorkDir run(Files{});
    EXPECT_EQ(kExitFailure, run({"no", "such.txt", "/xc"}));
    // Both words were joined with one blank. Only the name is looked for, so the test does not
    // depend on the wording of the error.
    EXPECT_NE(std::string::npos, run.console.bytes().find("no such.txt")) << run.console.bytes();
    // A size of -1 means no such file: the failed run must not have created its source.
    EXPECT_EQ(-1, run.files.file_size("no such.txt"));
  }
}

}  // namespace
}  // namespace converter
