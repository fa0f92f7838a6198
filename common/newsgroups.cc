/*
 * Reads and edits the comma-separated group list of a Newsgroups value. Elements are compared by
 * their trimmed names, but removal puts the raw elements back together, so that folds and blanks
 * survive.
 */
#include "common/newsgroups.h"

#include <utility>
#include <vector>

#include "common/text.h"

namespace common {

namespace {

constexpr const char* kFoldingSpace = " \t\r\n";

// The group an element between commas names: the element without the
// blanks and line ends around it.
std::string element_name(const std::string& element) {
  const size_t first = element.find_first_not_of(kFoldingSpace);
  if (first == std::string::npos) return "";
  return element.substr(first, element.find_last_not_of(kFoldingSpace) - first + 1);
}

}  // namespace

std::vector<std::string> newsgroup_names(const std::string& value) {
  std::vector<std::string> names;
  for (const std::string& element : split(value, ',')) {
    std::string name = element_name(element);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

bool remove_local_only_group(std::string* value) {
  const std::vector<std::string> elements = split(*value, ',');
  // Indexes are kept rather than names, because the first element kept needs to know whether
  // anything stood before it.
  std::vector<size_t> kept;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (element_name(elements[i]) != kLocalOnlyGroup) kept.push_back(i);
  }
  if (kept.size() == elements.size()) return false;
  std::string out;
  if (!kept.empty()) {
    const std::string& first = elements[kept.front()];
    if (kept.front() == 0) {
      out = first;
    } else {
      // The blanks after the colon stay; the first kept group's own go.
      const std::string& lead = elements.front();
      // From " local.vex_ppp,\r\n alt.b" the lead gives " " and the kept element "alt.b", which
      // makes " alt.b". The lead was removed, so it holds a name and the search finds its end.
      out = lead.substr(0, lead.find_first_not_of(kFoldingSpace));
      const size_t start = first.find_first_not_of(kFoldingSpace);
      // A kept element of blanks alone adds nothing here, so " local.vex_ppp, " becomes " ".
      if (start != std::string::npos) out += first.substr(start);
    }
    for (size_t k = 1; k < kept.size(); ++k) out += "," + elements[kept[k]];
  }
  *value = out;
  return true;
}

bool names_no_group(const std::string& value) {
  return value.find_first_not_of(std::string(kFoldingSpace) + ",") == std::string::npos;
}

}  // namespace common
