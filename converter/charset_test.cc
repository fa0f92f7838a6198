/*
 * Runs add_charset_headers on files held in memory and compares the results byte for byte. The
 * table cases go through converted(), which builds a fresh file set on each call, so its output
 * can be fed straight back in for a second run. The other tests set up their own files, because
 * they look at permission bits, the spelling of names, error texts and the state after a failed
 * operation.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "converter/operations.h"
#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace converter {
namespace {

using FileMap = std::map<std::string, std::string>;

// Spelled out here instead of shared with the converter, so a byte changed there fails the table.
// The "\r\n" after it in the expected outputs is the empty line.
const std::string kAdded = "X-CHARSET: ISO-8859-1\r\n";

// Runs xc on vemnu/m0001.mes holding input; returns what it holds then and
// checks that nothing else is left behind.
std::string converted(const std::string& input) {
  testing::MemoryFiles files;
  files.set("vemnu/m0001.mes", input);
  files.set("other.txt", "x");
  testing::FakeConsole console;
  Converter c(files, console);
  add_charset_headers(c, "vemnu\\m0001.mes");
  EXPECT_EQ("", console.bytes());
  FileMap after = files.files();
  // A pomlisk.$$$ left beside the source would make this 3. A lost source would make it 1, where
  // the operator[] below would just give an empty string.
  EXPECT_EQ(2u, after.size());
  EXPECT_EQ("x", after["other.txt"]);
  return after["vemnu/m0001.mes"];
}

TEST(Charset, Table) {
  const std::string long_subject = "Subject: " + std::string(300, 's');
  // Longer than the part of a line held in memory, and one whose CR is
  // the last byte held.
  const std::string huge_line = "X-Note: " + std::string(70000, 'n');
  // The name part is 8 bytes, so the line has 8 + 65527 = 65535 and its CR is byte 65536, the last
  // that fits in the held head. read_header_line has to take it off the head as well as off the
  // length, or the line would be written with CR CR LF.
  const std::string edge_line = "X-Edge: " + std::string(65536 - 9, 'e');
  struct Case {
    const char* what;
    std::string input;
    std::string output;
  };
  // In the TYP: BINARY case only "LEN: 1" counts, so the body is "a" and the "b" behind it starts
  // a new header block, which gets its CR LF and a closing empty line. The 27 in the two-message
  // case is the size of the whole literal: without it the string would end at the NUL.
  const Case kCases[] = {
      {"a text message gets the line before its empty line", "A: 1\nLEN: 5\n\nabcde",
       "A: 1\r\nLEN: 5\r\n" + kAdded + "\r\nabcde"},
      {"a charset line in any case; a LEN line after it still counts",
       "x-Charset: koi8-r\nLEN: 3\n\nabc", "x-Charset: koi8-r\r\nLEN: 3\r\n\r\nabc"},
      {"TYP: BIN in other cases and with more blanks", "LEN: 2\ntyp:  bin \n\nab",
       "LEN: 2\r\ntyp:  bin \r\n\r\nab"},
      {"TYP: BINARY, TYP:BIN and LEN:5 are no such lines",
       "TYP: BINARY\nTYP:BIN\nLEN:5\nLEN: 1\n\nab",
       "TYP: BINARY\r\nTYP:BIN\r\nLEN:5\r\nLEN: 1\r\n" + kAdded + "\r\na" + "b\r\n\r\n"},
      {"LEN: 0 and no LEN line: no body, no added line", "LEN: 0\n\nA: 1\n\n",
       "LEN: 0\r\n\r\nA: 1\r\n\r\n"},
      {"a later LEN line replaces an earlier one", "LEN: 99\nLEN: 2\n\nab",
       "LEN: 99\r\nLEN: 2\r\n" + kAdded + "\r\nab"},
      {"CR LF and a charset line already: unchanged",
       "LEN: 4\r\nX-CHARSET: ISO-8859-1\r\n\r\nab\r\n",
       "LEN: 4\r\nX-CHARSET: ISO-8859-1\r\n\r\nab\r\n"},
      {"two messages; a body of line ends and NULs is copied as it is",
       std::string("LEN: 5\n\n\n\r\0\n\rLEN: 1\nX: y\n\nz", 27),
       "LEN: 5\r\n" + kAdded + "\r\n" + std::string("\n\r\0\n\r", 5) + "LEN: 1\r\nX: y\r\n" +
           kAdded + "\r\nz"},
      {"an empty file", "", ""},
      {"a body longer than the data: zero bytes up to its length", "LEN: 6\n\nabc",
       "LEN: 6\r\n" + kAdded + "\r\nabc" + std::string(3, '\0')},
      {"a block cut off by the end of the data keeps its last line", "A: 1\nB: 2",
       "A: 1\r\nB: 2\r\n\r\n"},
      {"bytes after the last body without a line feed are kept", "LEN: 1\n\naxyz",
       "LEN: 1\r\n" + kAdded + "\r\naxyz\r\n\r\n"},
      {"long header lines are read whole",
       long_subject + "\n" + huge_line + "\r\n" + edge_line + "\r\nLEN: 2\n\nab",
       long_subject + "\r\n" + huge_line + "\r\n" + edge_line + "\r\nLEN: 2\r\n" + kAdded +
           "\r\nab"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    const std::string once = converted(k.input);
    EXPECT_EQ(k.output, once);
    // The output is in the form xc makes: a second run leaves it alone.
    EXPECT_EQ(once, converted(once));
  }
}

// The new contents are built in a separate file, so the mode and the stored upper-case name
// survive only if the replacing step keeps them.
TEST(Charset, KeepsPermissionBitsAndNames) {
  testing::MemoryFiles files;
  files.set("Vemnu/M0001.MES", "LEN: 1\n\na");
  files.set_mode("Vemnu/M0001.MES", 0600);
  testing::FakeConsole console;
  Converter c(files, console);
  add_charset_headers(c, "vemnu/m0001.mes");
  EXPECT_EQ((FileMap{{"Vemnu/M0001.MES", "LEN: 1\r\n" + kAdded + "\r\na"}}), files.files());
  EXPECT_EQ(0600, files.mode("Vemnu/M0001.MES"));
}

TEST(Charset, RefusesWhatItCannotRewrite) {
  struct Case {
    const char* source;
    const char* error;  // of the IoError, or the ConverterExit message
  };
  // The first four are refused before the temporary file is opened. big.mes fails in header_pass
  // with that file already there, so it tests the clean-up too; its length is one above the 32-bit
  // signed maximum.
  const Case kCases[] = {
      {"missing.mes", "missing.mes: No such file or directory"},
      {"", ": No such file or directory"},
      {"vemnu", "vemnu: Is a directory"},
      {"vemnu/pomlisk.$$$", "vemnu/pomlisk.$$$: the converter's own temporary file"},
      {"big.mes", "big.mes: the body length in \"2147483648\" is too large"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.source);
    testing::MemoryFiles files;
    files.set("vemnu/pomlisk.$$$", "A: 1\n\n");
    files.set("big.mes", "A: 1\nLEN: 2147483648\n\nab");
    const FileMap before = files.files();
    testing::FakeConsole console;
    Converter c(files, console);
    std::string error;
    try {
      add_charset_headers(c, k.source);
    } catch (const common::IoError& e) {
      error = e.what();
    } catch (const ConverterExit& e) {
      error = e.message;
      EXPECT_EQ(kExitFailure, e.status);
    }
    EXPECT_EQ(k.error, error);
    EXPECT_EQ(before, files.files());
  }
}

// A failure at any step leaves the source as it was and no temporary file.
TEST(Charset, EveryFailingOperationLeavesTheSource) {
  const std::string input = "A: 1\nLEN: 3000\n\n" + std::string(3000, 'b') + "LEN: 1\n\nc";
  int operations = 0;
  // Round 0 has to succeed and sets operations, which is 0 until then, hence the extra test in the
  // condition. Each later round makes one operation fail, counted from 1.
  for (int k = 0; k == 0 || k <= operations; ++k) {
    SCOPED_TRACE("operation " + std::to_string(k));
    testing::MemoryFiles base;
    base.set("in.mes", input);
    testing::FaultyFiles faulty(base);
    faulty.fail_at(k, ENOSPC);
    testing::FakeConsole console;
    Converter c(faulty, console);
    if (k == 0) {
      add_charset_headers(c, "in.mes");
      operations = faulty.operations();
      EXPECT_NE(input, base.get("in.mes"));
      continue;
    }
    EXPECT_THROW(add_charset_headers(c, "in.mes"), common::IoError);
    EXPECT_EQ((FileMap{{"in.mes", input}}), base.files());
  }
  EXPECT_GT(operations, 5);
}

}  // namespace
}  // namespace converter
