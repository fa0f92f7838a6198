#include "converter/operations.h"
namespace converter {
void add_charset_headers(Converter&, const std::string&) {}
}  // namespace converter
