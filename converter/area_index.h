#ifndef CONVERTER_AREA_INDEX_H_
#define CONVERTER_AREA_INDEX_H_

#include <string>

#include "converter/converter.h"

namespace converter {

// The fetcher's area index, spool/active: one AREAS line per batch it
// wrote, "prefix TAB group TAB encoding LF"; the batch is spool/prefix.msg.

// After an input was split and removed: when it was a batch in spool/, its
// lines leave the area index (rewritten in one step; removed when no line
// is left), so that the next SOUP packet does not list a file that is gone.
void drop_area_lines(Converter& c, const std::string& input_path);

// The AREAS lines of text (the mail packet's line and the area index) that
// /ms puts into the packet: each area once, and only those whose file
// spool/prefix.msg exists; one line says what was left out and why.
// source names the file the lines came from in those lines.
std::string listed_areas(Converter& c, const std::string& text,
                         const std::string& source = "spool/active");

}  // namespace converter

#endif  // CONVERTER_AREA_INDEX_H_
