#ifndef COMMON_WILDMAT_H_
#define COMMON_WILDMAT_H_

// Group patterns: the wildmat of RFC 3977 section 4 with '*' and '?' as its
// only wild characters, ',' between patterns and '!' in front of one to
// negate it; the last pattern that matches decides. Used by the kill
// file's section headers and by the converter's expiry settings.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// '*' and '?' against text, ASCII case ignored.
bool glob_match(std::string_view pattern, std::string_view text);

// Splits a wildmat into its patterns (negated, pattern); "" when it is
// usable, else the fault.
std::string split_wildmat(std::string_view wildmat,
                          std::vector<std::pair<bool, std::string>>* patterns);

// True when group matches the wildmat, ASCII case ignored. An empty or
// unusable wildmat matches nothing.
bool wildmat_match(std::string_view wildmat, std::string_view group);
// The same for a wildmat split_wildmat split already.
bool wildmat_match(const std::vector<std::pair<bool, std::string>>& patterns,
                   std::string_view group);

}  // namespace common

#endif  // COMMON_WILDMAT_H_
