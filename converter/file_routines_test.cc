/*
 * Checks the edges of byte access on in-memory files: the 256-byte line window, the 2048-byte copy
 * block, zero filling and the end-of-data flag. The line cases are a table run by one
 * parameterized test, while the copy cases share a helper that returns the target and the source's
 * state.
 */
#include "converter/file_routines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/memory_files.h"

namespace converter {
namespace {

using common::Files;

// What one read_line call must return, along with the state it leaves in the file.
struct Line {
  std::string text;
  int k;
  bool end_of_data;
  int64_t position;  // after the call
};

struct ReadLineCase {
  // Becomes part of the test's name, so it must be unique and hold only letters and digits.
  const char* name;
  std::string input;
  std::vector<Line> lines;  // the results of successive calls
};

class ReadLineTest : public ::testing::TestWithParam<ReadLineCase> {};

TEST_P(ReadLineTest, ReturnsEachLineAndItsLineFeedIndex) {
  const ReadLineCase& t = GetParam();
  testing::MemoryFiles files;
  files.set("in", t.input);
  ByteFile file(files, "in");
  for (size_t i = 0; i < t.lines.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    // Starts at a value read_line does not give, so a call that fails to set k is noticed.
    int k = -1;
    EXPECT_EQ(t.lines[i].text, read_line(file, &k));
    EXPECT_EQ(t.lines[i].k, k);
    EXPECT_EQ(t.lines[i].end_of_data, file.end_of_data());
    EXPECT_EQ(t.lines[i].position, file.position());
  }
  EXPECT_EQ(t.input, files.get("in"));  // reading never writes
}

// With its line feed this fills the window exactly, so it is the longest line that can be
// returned; k256 pushes the line feed just outside.
const std::string k255(255, 'x');
const std::string k256(256, 'y');

// The flag stays false whenever a line feed was found, even if the window ran past the end,
// because stepping back to the next line clears it. In TooLong the first call uses up the 256
// characters, the second finds the line feed left over and returns an empty line with index 1, and
// the third returns "r".
INSTANTIATE_TEST_SUITE_P(
    ReadLineWindows, ReadLineTest,
    ::testing::Values(
        ReadLineCase{"CrLfThenLf",
                     "ab\r\ncd\n",
                     {{"ab", 4, false, 4}, {"cd", 3, false, 7}, {"", 0, true, 7}}},
        // Only a CR right before the LF goes; one inside the line stays.
        ReadLineCase{"InnerCrKept", "a\rb\n", {{"a\rb", 4, false, 4}}},
        ReadLineCase{"EmptyLines", "\n\r\nz", {{"", 1, false, 1}, {"", 2, false, 3}}},
        ReadLineCase{"ZeroBytesKept", std::string("a\0b\n", 4), {{std::string("a\0b", 3), 4, false, 4}}},
        ReadLineCase{"LongestLine", k255 + "\nq\n", {{k255, 256, false, 256}, {"q", 2, false, 258}}},
        ReadLineCase{"LongestLineWithCr", std::string(254, 'x') + "\r\n",
                     {{std::string(254, 'x'), 256, false, 256}}},
        // A line of 256 characters or more: nothing found, 256 bytes on.
        ReadLineCase{"TooLong", k256 + "\nr\n", {{"", 0, false, 256}, {"", 1, false, 257}, {"r", 2, false, 259}}},
        ReadLineCase{"LastLineWithoutLf", "ab\ncd", {{"ab", 3, false, 3}, {"", 0, true, 5}}},
        // Exactly a window without a line feed: the read got every byte.
        ReadLineCase{"WindowWithoutLfAtEnd", k256, {{"", 0, false, 256}, {"", 0, true, 256}}},
        ReadLineCase{"Empty", "", {{"", 0, true, 0}}}),
    [](const ::testing::TestParamInfo<ReadLineCase>& info) { return info.param.name; });

// Copies count bytes from the source (at source_at) over the target (at
// target_at), returning the target's contents.
struct CopyResult {
  std::string target;
  bool end_of_data;
  int64_t source_position;
};

// Opens both files without truncating them, so target is what the copy writes over.
CopyResult copy(const std::string& source, int64_t source_at, const std::string& target,
                int64_t target_at, int32_t count) {
  testing::MemoryFiles files;
  files.set("s", source);
  files.set("t", target);
  ByteFile s(files, "s");
  ByteFile t(files, "t");
  s.set_position(source_at);
  t.set_position(target_at);
  copy_bytes(s, t, count);
  // Writes out the buffered bytes before the contents are fetched below.
  t.close();
  EXPECT_EQ(source, files.get("s"));
  return {files.get("t"), s.end_of_data(), s.position()};
}

TEST(CopyBytesTest, CopiesExactlyCountBytesAcrossBlocks) {
  std::string source;
  // The repeating alphabet makes a lost or shifted byte show up in the comparison.
  for (int i = 0; i < 5000; ++i) source += static_cast<char>('a' + i % 26);
  // The counts lie on and around one and two blocks; 4097 takes blocks of 2048, 2048 and 1.
  for (int32_t count : {1, 2047, 2048, 2049, 4096, 4097}) {
    SCOPED_TRACE(count);
    CopyResult r = copy(source, 3, "", 0, count);
    EXPECT_EQ(source.substr(3, count), r.target);
    EXPECT_FALSE(r.end_of_data);
    EXPECT_EQ(3 + count, r.source_position);
  }
}

TEST(CopyBytesTest, FillsWithZeroBytesPastTheEndOfTheSource) {
  CopyResult r = copy("xxxxabcd", 4, "", 0, 10);
  EXPECT_EQ(std::string("abcd\0\0\0\0\0\0", 10), r.target);
  EXPECT_TRUE(r.end_of_data);

  // A short last block of a longer copy, too.
  const std::string source(3000, 'q');
  // The blocks are 2048, 2048 and 4 bytes. The second gets only 952 bytes and 1096 zeros, the
  // third nothing but 4 zeros, which makes the 1100 expected below.
  r = copy(source, 0, "", 0, 4100);
  EXPECT_EQ(source + std::string(1100, '\0'), r.target);
  EXPECT_TRUE(r.end_of_data);
}

TEST(CopyBytesTest, WritesNothingForZeroOrNegativeCounts) {
  // INT32_MIN shows that a negative count is not turned into a huge unsigned size.
  for (int32_t count : {0, -1, -2048, INT32_MIN}) {
    SCOPED_TRACE(count);
    CopyResult r = copy("abc", 1, "keep", 2, count);
    EXPECT_EQ("keep", r.target);
    EXPECT_FALSE(r.end_of_data);
    EXPECT_EQ(1, r.source_position);
  }
}

TEST(CopyBytesTest, WritesOverTheTargetFromItsPositionWithoutTruncating) {
  EXPECT_EQ("0abc456789", copy("abc", 0, "0123456789", 1, 3).target);
}

TEST(ConverterByteFileTest, OpeningCreatesAMissingFileAndNeverTruncates) {
  testing::MemoryFiles files;
  files.set("old", "content");
  {
    ByteFile created(files, "new");
    EXPECT_EQ(0, created.length());
    ByteFile existing(files, "old");
    EXPECT_EQ(0, existing.position());
    // The position is 0, so the write replaces the first letter and leaves the other six.
    existing.write("C");
    existing.close();
  }
  EXPECT_EQ("", files.get("new"));
  EXPECT_EQ("Content", files.get("old"));
}

TEST(ConverterByteFileTest, ReadOnlyOpeningNeitherCreatesNorNeedsWriteAccess) {
  testing::MemoryFiles files;
  // The constructor itself throws, and the size of -1 below shows that no empty file was made.
  EXPECT_THROW(ByteFile(files, "missing", Files::Mode::kRead), common::IoError);
  EXPECT_EQ(-1, files.file_size("missing"));
}

TEST(ConverterByteFileTest, EndOfDataFlagFollowsShortReadsAndPositioning) {
  testing::MemoryFiles files;
  files.set("f", "abcdef");
  ByteFile f(files, "f");
  char buffer[8];
  EXPECT_EQ(4u, f.read(buffer, 4));
  EXPECT_FALSE(f.end_of_data());
  // Four bytes are asked for and two are left: the count tells what the file held, and the rest of
  // the four are zeros.
  EXPECT_EQ(2u, f.read(buffer, 4));
  EXPECT_TRUE(f.end_of_data());
  EXPECT_EQ(std::string("ef\0\0", 4), std::string(buffer, 4));
  f.set_position(5);
  EXPECT_FALSE(f.end_of_data());  // cleared by positioning
  // This takes the last byte exactly. Standing at the end does not set the flag; only the next
  // read, which comes up short, does.
  EXPECT_EQ(1u, f.read(buffer, 1));
  EXPECT_FALSE(f.end_of_data());  // got all it asked for
  EXPECT_EQ(0u, f.read(buffer, 1));
  EXPECT_TRUE(f.end_of_data());
}

}  // namespace
}  // namespace converter
