#include "converter/split.h"
namespace converter {
void split_message_file(Converter&, const std::string&, const std::string&) {}
std::string next_message_name(Converter&, char) { return ""; }
}  // namespace converter
