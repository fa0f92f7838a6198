#include "converter/operations.h"
namespace converter {
void send_soup_replies(Converter&, const std::string&) {}
}  // namespace converter
