/*
 * Checks the removal of the local group and the reading of group names against fixed header
 * values. Each table row runs through remove_local_only_group() and its result then through
 * names_no_group(), so both are tested on the same text.
 */
#include "common/newsgroups.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(RemoveLocalOnlyGroup, Table) {
  struct Case {
    const char* value;  // after "Newsgroups:"
    const char* after;  // nullptr: unchanged
    bool empty;         // names no group once it went
  };
  const Case kCases[] = {
      {" alt.odd+plus", nullptr, false},
      {" local.vex_ppp,alt.odd+plus", " alt.odd+plus", false},
      {" alt.a,local.vex_ppp", " alt.a", false},
      {" alt.a, local.vex_ppp, alt.b", " alt.a, alt.b", false},
      {"  local.vex_ppp ,  alt.a ,alt.b  ", "  alt.a ,alt.b  ", false},
      {"local.vex_ppp,alt.a", "alt.a", false},
      // Folded lines: the fold in front of a group that goes goes too.
      {" alt.a,\r\n local.vex_ppp,\r\n\talt.b", " alt.a,\r\n\talt.b", false},
      {" local.vex_ppp,\r\n alt.b,\r\n alt.c", " alt.b,\r\n alt.c", false},
      {" alt.a,\r\n local.vex_ppp", " alt.a", false},
      {" local.vex_ppp,local.vex_ppp,alt.a,local.vex_ppp", " alt.a", false},
      // Only the whole name counts.
      {" local.vex_ppp.more,xlocal.vex_ppp,Local.Vex_ppp", nullptr, false},
      {" local.vex_ppp", "", true},
      {" local.vex_ppp,\r\n local.vex_ppp", "", true},
      {" local.vex_ppp, ", " ", true},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure message, as all rows share the same three checks.
    SCOPED_TRACE(c.value);
    std::string value = c.value;
    // The return value has to agree with the text: true exactly for the rows that give an expected
    // result.
    EXPECT_EQ(c.after != nullptr, remove_local_only_group(&value));
    EXPECT_EQ(c.after != nullptr ? c.after : c.value, value);
    // Looks at the value after the removal, so a row with only the local group expects true.
    EXPECT_EQ(c.empty, names_no_group(value));
  }
  EXPECT_TRUE(names_no_group(""));
  EXPECT_TRUE(names_no_group(" ,\r\n\t,"));
  EXPECT_FALSE(names_no_group(" ,a"));
}

TEST(NewsgroupNames, InOrderWithoutBlanksAndEmptyElements) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(Names({}), newsgroup_names(" ,\r\n\t,"));
  // Covers an empty element between two commas, a blank before a comma, a fold before a name, and
  // capitals, which stay as they are.
  EXPECT_EQ(Names({"a.b", "C.d", "e"}), newsgroup_names(" a.b,,C.d ,\r\n\te"));
}

}  // namespace
}  // namespace common
