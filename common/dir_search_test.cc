/*
 * Checks 8.3 name matching, the directory search, the choice of the next free number and directory
 * creation, using in-memory files instead of the disk. Matching and numbering run through tables,
 * and a trace names the row that fails. The search tests share a fixture with one file system and
 * one search over it. Call order matters there: a find_first replaces the results that later
 * find_next calls draw from.
 */
#include "common/dir_search.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/memory_files.h"

namespace common {
namespace {

TEST(Matches83, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case kCases[] = {
      {"m????.msg", "m0001.msg", true},
      {"m????.msg", "m1.msg", true},  // "?" matches nothing at the end
      {"m????.msg", "m.msg", true},
      {"m????.msg", "M0001.MSG", true},
      {"M????.MSG", "m0001.msg", true},
      {"m????.msg", "m00001.msg", false},
      {"m????.msg", "n0001.msg", false},
      {"m????.msg", "m0001.ms", false},
      {"m????.msg", "m0001", false},
      {"m?x.msg", "m1x.msg", true},
      {"m?x.msg", "mx.msg", false},  // nothing only at the end of the part
      {"m????.ms?", "m0001.ms", true},
      {"n*.out", "n0001.out", true},
      {"n*.out", "a0001.out", false},
      {"*.msg", "n0001.msg", true},
      {"*.*", "news.rc", true},
      {"*.*", "readme", true},
      {"*.???", "readme", true},
      {"*", "readme", true},
      {"*", "news.rc", false},  // no dot in the pattern: no extension
      {"news.rc", "NEWS.RC", true},
      {"????????.???", "12345678.123", true},
      {"???????.???", "12345678.123", false},
      // Names the 8.3 rule cannot describe match nothing, "*.*" included.
      {"*.msg", "longername.msg", false},
      {"*.*", "n0001.msg.orig", false},
      {"*.*", "n0001.mesg", false},
      {"m????.msg", "m0001.msg~", false},
      {"*.*", "trailing.", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
    EXPECT_EQ(c.matches, matches_83(c.pattern, c.name));
  }
}

class DirSearchTest : public ::testing::Test {
 protected:
  // Every (name, size) of the search that pattern starts.
  std::vector<std::pair<std::string, int64_t>> all(const std::string& pattern) {
    std::vector<std::pair<std::string, int64_t>> found;
    std::string name;
    // Only a negative size ends the loop, because 0 is the size of an empty file. The empty
    // pattern continues the search; passed to all() itself, it would resume an earlier search
    // instead of starting one.
    for (int64_t size = search_.find_file(pattern, &name); size >= 0;
         size = search_.find_file("", &name)) {
      found.emplace_back(name, size);
    }
    return found;
  }

  ::testing::MemoryFiles files_;
  // Holds a reference to files_, so it is declared after it: members are destroyed in reverse
  // order.
  DirSearch search_{files_};
};

TEST_F(DirSearchTest, FindsMatchingRegularFilesInDirectoryOrder) {
  files_.set("spool\\n0002.msg", "ab");
  files_.set("spool\\n0001.msg", "");  // 0 bytes is a file, not -1
  files_.set("spool\\n0003.out", "x");
  files_.make_directory("spool\\n0004.msg");
  // Left out of the listing for its leading dot; its empty name part would fail the 8.3 rule as
  // well.
  files_.set("spool\\.n0005.msg", "hidden");
  files_.set("n0006.msg", "elsewhere");
  using Found = std::vector<std::pair<std::string, int64_t>>;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Found{{"n0002.msg", 2}, {"n0001.msg", 0}}), all("spool\\n????.msg"));
  EXPECT_EQ((Found{{"n0002.msg", 2}, {"n0001.msg", 0}}), all("SPOOL/N????.MSG"));
  // Without a separator the directory part is empty, which means the working directory; 9 is the
  // length of "elsewhere".
  EXPECT_EQ((Found{{"n0006.msg", 9}}), all("n????.msg"));
  EXPECT_EQ(Found{}, all("spool\\n0004.msg"));  // only a directory
  EXPECT_EQ(Found{}, all("missing\\*.*"));
}

TEST_F(DirSearchTest, EndOfSearchAndNewSearch) {
  files_.set("spool\\a.msg", "1");
  files_.set("spool\\b.msg", "22");
  files_.set("spool\\c.out", "333");
  std::string name;
  EXPECT_EQ(1, search_.find_first("spool\\*.msg", &name));
  EXPECT_EQ("a.msg", name);
  // A new search ends the one before: b.msg is not found any more.
  EXPECT_EQ(3, search_.find_first("spool\\*.out", &name));
  EXPECT_EQ("c.out", name);
  EXPECT_EQ(-1, search_.find_next(&name));
  // The position stays at the end of the matches, so asking again is harmless.
  EXPECT_EQ(-1, search_.find_next(&name));
  EXPECT_EQ(-1, search_.find_first("spool\\*.txt", &name));
  // A search without a match has still cleared the earlier results.
  EXPECT_EQ(-1, search_.find_next(&name));
}

TEST_F(DirSearchTest, MissingDirectoryHoldsNothingButAnUnreadableOneIsAFailure) {
  std::string name;
  EXPECT_EQ(-1, search_.find_first("nowhere\\*.msg", &name));
  files_.set("spool\\a.msg", "1");
  testing::FaultyFiles faulty(files_);
  // find_first makes a single call on its Files, the listing, so that is the call that fails.
  // EACCES is neither ENOENT nor ENOTDIR and is therefore rethrown.
  faulty.fail_at(1, EACCES);  // listing spool
  DirSearch search(faulty);
  try {
    search.find_first("spool\\*.msg", &name);
    ADD_FAILURE() << "no IoError";
  } catch (const IoError& e) {
    // The path keeps its trailing separator because find_first cuts the directory part just after
    // it.
    EXPECT_EQ("spool\\: Permission denied", std::string(e.what()));
    EXPECT_EQ(EACCES, e.error_number());
  }
}

TEST_F(DirSearchTest, NextFreeName) {
  struct Case {
    std::vector<std::string> files;
    const char* pattern;
    const char* result;  // nullptr: throws error
    const char* error;
  };
  // With m0003 and m0017 the highest number is 17, and "18" is padded to the run's four places:
  // m0018.msg. The limit of 32767 applies to numbers found, not to the one returned: m32767 still
  // yields m32768, but once that file exists the next call throws.
  const Case kCases[] = {
      {{"spool\\m0003.msg", "spool\\m0017.msg"}, "m????.msg", "m0018.msg", ""},
      {{"spool\\m0009.msg", "spool\\m0010.msg"}, "m????.msg", "m0011.msg", ""},
      {{}, "m????.msg", "m0001.msg", ""},
      {{"spool\\m12.msg"}, "m????.msg", "m0013.msg", ""},
      {{"spool\\M0041.MSG"}, "m????.msg", "m0042.msg", ""},
      {{"spool\\mabc.msg", "spool\\m.msg"}, "m????.msg", "m0001.msg", ""},
      // Only matching names of the spool directory count.
      {{"m0050.msg", "spool\\m0060.out", "spool\\n0070.msg", "spool\\m00080.msg"},
       "m????.msg",
       "m0001.msg",
       ""},
      {{"spool\\n0005.out"}, "n????.out", "n0006.out", ""},
      {{"spool\\m32767.msg"}, "m?????.msg", "m32768.msg", ""},
      {{"spool\\n9999.msg"},
       "n????.msg",
       nullptr,
       "spool/n????.msg: next number 10000 does not fit in 4 digits"},
      {{"spool\\m40000.msg"},
       "m?????.msg",
       nullptr,
       "spool/m?????.msg: number 40000 in m40000.msg is too large"},
      {{"spool\\m32768.msg"},
       "m?????.msg",
       nullptr,
       "spool/m?????.msg: number 32768 in m32768.msg is too large"},
  };
  for (const Case& c : kCases) {
    // back() on an empty vector is undefined, hence the check for the row without files.
    SCOPED_TRACE(c.pattern + (c.files.empty() ? std::string() : " with " + c.files.back()));
    ::testing::MemoryFiles files;
    files.make_directory("spool");
    for (const std::string& f : c.files) files.set(f, "");
    DirSearch search(files);
    if (c.result != nullptr) {
      EXPECT_EQ(c.result, next_free_name(search, c.pattern));
    } else {
      try {
        next_free_name(search, c.pattern);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        // IoError is a runtime_error too, so the text is what shows that the expected check threw.
        EXPECT_STREQ(c.error, e.what());
      }
    }
  }
}

TEST(MakeDirectory, IgnoresTheOutcome) {
  ::testing::MemoryFiles files;
  make_directory(files, "news");
  make_directory(files, "NEWS");     // exists: no error
  // Whether Files returns false or throws IoError, the helper hides it; only is_directory tells
  // the outcome.
  make_directory(files, "a\\b\\c");  // parent missing: no error
  EXPECT_TRUE(files.is_directory("news"));
  EXPECT_FALSE(files.is_directory("a"));
}

}  // namespace
}  // namespace common
