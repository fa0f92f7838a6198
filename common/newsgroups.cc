#include "common/newsgroups.h"

#include <vector>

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

bool remove_local_only_group(std::string* value) {
  std::vector<std::string> elements;
  size_t from = 0;
  for (;;) {
    const size_t comma = value->find(',', from);
    elements.push_back(value->substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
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
      out = lead.substr(0, lead.find_first_not_of(kFoldingSpace));
      const size_t start = first.find_first_not_of(kFoldingSpace);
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
