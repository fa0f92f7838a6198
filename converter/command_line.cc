#include "converter/operations.h"
namespace converter {
int run_converter(Converter&, const std::vector<std::string>&) { return 0; }
}  // namespace converter
