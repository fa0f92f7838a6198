#ifndef CONVERTER_OPERATIONS_H_
#define CONVERTER_OPERATIONS_H_

#include <string>

#include "converter/converter.h"

namespace converter {

// ms: gathers spool/m????.msg into the SOUP mail packet spool/inmail.msg
// and makes spool/areas, taking over the fetcher's area index.
void make_soup_packet(Converter& c);
// mr: gathers spool/$????.msg into the rnews file infile.rn.
void add_to_rnews_file(Converter& c);
// sr: splits the reply files that the REPLIES file of the packet
// directory (or reply archive) lists into vemnu/.
void send_soup_replies(Converter& c, const std::string& source);
// qr: the same into the queue: news to spool/n????.out for the fetcher to
// post, mail to spool/m????.out for the system's mailer.
void queue_soup_replies(Converter& c, const std::string& source);
// xc: adds charset headers to the messages of one header-framed file.
void add_charset_headers(Converter& c, const std::string& source);

}  // namespace converter

#endif  // CONVERTER_OPERATIONS_H_
