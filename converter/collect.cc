#include "converter/operations.h"
namespace converter {
void make_soup_packet(Converter&) {}
void add_to_rnews_file(Converter&) {}
}  // namespace converter
