#ifndef CONVERTER_ZIP_ARCHIVE_H_
#define CONVERTER_ZIP_ARCHIVE_H_

#include <cstdint>
#include <string>

#include "converter/converter.h"

namespace converter {

// All members of a reply archive together unpack to at most this many
// bytes; a larger one (a zip bomb, or no reply packet) is refused before
// anything is written.
constexpr int64_t kMaxUnpacked = int64_t{64} << 20;

// ms with an archive name: makes the SOUP packet in spool/ as /ms does (or
// takes the one waiting there), puts spool/areas and every file it lists
// into the new zip archive, and removes them from spool/ once the archive
// is complete, closed and durable. An archive of that name is never
// written over.
void pack_soup_packet(Converter& c, const std::string& archive);

// sr and qr on a reply archive: unpacks it into a private temporary
// directory, checks that every reply it lists is there whole and can be
// converted, converts them and then removes the archive. When the check
// fails nothing is written and the archive stays.
void handle_reply_archive(Converter& c, const std::string& archive, bool queue);

}  // namespace converter

#endif  // CONVERTER_ZIP_ARCHIVE_H_
