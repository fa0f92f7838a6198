#ifndef CONVERTER_SPLIT_H_
#define CONVERTER_SPLIT_H_

#include <string>

#include "converter/converter.h"

namespace converter {

// Splits one input (an rnews batch or a mail file under "AR", a
// length-prefixed packet under "BN" / "BM", an rnews-framed SOUP reply
// under "UN") into message files in vemnu\, then removes it. An input of
// any other option word is left in place.
void split_message_file(Converter& c, const std::string& path, const std::string& option);

// The name of the next message file of the kind ('n' or 'm') that does
// not exist in vemnu\ or is empty; advances that kind's counter. Ends the
// run with an error when all 10000 names are taken.
std::string next_message_name(Converter& c, char kind);

}  // namespace converter

#endif  // CONVERTER_SPLIT_H_
