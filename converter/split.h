#ifndef CONVERTER_SPLIT_H_
#define CONVERTER_SPLIT_H_

#include <string>
#include <vector>

#include "converter/converter.h"
#include "converter/job.h"

namespace converter {

// Where split_message_file puts the messages of an input.
struct SplitTarget {
  // Each message as the next free spool/n????.out (news, queued for the
  // fetcher to post) or spool/m????.out (queued mail), in text form: LF
  // line ends and a line end after the last line. Otherwise each message
  // byte for byte as vemnu/n????.mes or vemnu/m????.mes.
  bool queue = false;
  // Walk the framing only: write and remove nothing, and say only what
  // would keep the input (a message cut short).
  bool check_only = false;
  // The input's name in messages; its path when empty.
  std::string label;
  // When set, the messages written stay under their staging names and
  // their renames are added here instead of being carried out, for the
  // caller's one job record (converter/job.h) with steps of its own. The
  // input is not removed.
  std::vector<JobStep>* deferred = nullptr;
};

// Splits one input (an rnews batch or a mail file under "AR", a
// length-prefixed packet under "BN" / "BM", an rnews-framed SOUP reply
// under "UN") into message files, then removes it. Returns true when the
// input was split to its end. A message whose count runs past the end of
// the input is not written: the messages before it are, the input stays,
// one line says how many bytes are missing, c.failed is set and false
// returned. An input of any other option word is left in place (false).
bool split_message_file(Converter& c, const std::string& path, const std::string& option,
                        const SplitTarget& target = {});

// Creates dir (vemnu/ for the message files, spool/ for the queue) when it
// is missing, with a line that says so.
void make_output_directory(Converter& c, const std::string& dir);

// The name of the next message file of the kind ('n' or 'm') that does
// not exist in vemnu\ or is empty; advances that kind's counter. Ends the
// run with an error when all 10000 names are taken.
std::string next_message_name(Converter& c, char kind);

}  // namespace converter

#endif  // CONVERTER_SPLIT_H_
