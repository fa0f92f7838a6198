#ifndef CONVERTER_REPLIES_H_
#define CONVERTER_REPLIES_H_

#include <string>

#include "converter/converter.h"
#include "converter/split.h"

namespace converter {

// What one walk over a REPLIES file did.
struct ReplyWalk {
  int handled = 0;   // reply files split to their end (or not there)
  int missing = 0;   // reply files not there
  std::string kept;  // the REPLIES lines of the others, each with its LF
};

// Walks the REPLIES file of directory (empty or ending in "/") and splits
// each reply file it names into target; label stands for directory in
// messages. Throws ConverterExit at a corrupt line.
ReplyWalk walk_replies(Converter& c, const std::string& directory, const std::string& label,
                       const SplitTarget& target);

// sr and qr: the source is a packet directory ("" is the working
// directory) or a reply archive; queue chooses qr's output.
void handle_soup_replies(Converter& c, const std::string& source, bool queue);

}  // namespace converter

#endif  // CONVERTER_REPLIES_H_
