#ifndef COMMON_NEWSGROUPS_H_
#define COMMON_NEWSGROUPS_H_

#include <string>
#include <vector>

namespace common {

// The group that articles fetched by Message-ID are filed under, so that
// a reader finds them: it exists on this system only, and no article
// that leaves it names the group.
constexpr const char* kLocalOnlyGroup = "local.vex_ppp";

// Takes every kLocalOnlyGroup out of a Newsgroups header value (the text
// after "Newsgroups:", folded lines joined by their line ends). Everything
// else stays byte for byte: the blanks after the colon, the other groups
// and the separators and folds between them; a group that goes takes its
// comma and the blanks or fold in front of it along (the first group: the
// comma and blanks after it). Returns true when a group was taken out.
bool remove_local_only_group(std::string* value);

// The groups a Newsgroups value names, in order, each without the blanks
// and line ends around it; empty elements are left out.
std::vector<std::string> newsgroup_names(const std::string& value);

// True when a Newsgroups value names no group at all: nothing but commas,
// blanks and line ends.
bool names_no_group(const std::string& value);

}  // namespace common

#endif  // COMMON_NEWSGROUPS_H_
