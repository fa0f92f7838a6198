#ifndef FETCHER_LOOKUP_POSTING_POSTING_H_
#define FETCHER_LOOKUP_POSTING_POSTING_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/files.h"
#include "fetcher/run/session.h"

namespace fetcher {

// Reads a file in pieces of at most 256 bytes, one line or part of a line
// each. read_raw_line stores the piece's bytes without the line end in
// *text and returns its count: > 0 when the piece ends a line (the bytes
// consumed, LF or CR LF included), < 0 when no LF was among the 256 bytes
// (minus the bytes consumed; the line goes on in the next piece, or the
// file ended without a line end), 0 at the end of the file.
// The reader buffers the file itself: no system call per piece. The File's
// own position runs ahead of position() while the reader is in use.
class RawLineReader {
 public:
  explicit RawLineReader(common::File& file);
  int read_raw_line(std::string* text);
  // The 0-based file position of the next piece.
  int64_t position() const;

 private:
  static constexpr size_t kWindow = 256;  // the most bytes one piece looks at
  static constexpr size_t kBufferSize = 16 * 1024;

  // Moves the unread bytes to the front and reads on until a whole window
  // is buffered or the file has ended.
  void fill();

  common::File& file_;
  int64_t base_;    // file position of buffer_[0]
  size_t pos_ = 0;  // the next unread byte in buffer_
  size_t end_ = 0;  // bytes valid in buffer_
  bool eof_ = false;
  char buffer_[kBufferSize];
};

// The value of the first Newsgroups field of the header block read from
// file (its lines folded in joined by CR LF); false when there is none.
bool newsgroups_value(common::File& file, std::string* value);

// Posts one outgoing article file ("spool\" + name) with POST, rewriting
// Path, From, Message-ID, Date and X-Mailer as the settings say, and
// taking the local group (common/newsgroups.h) out of Newsgroups. Returns
// 0 when the server accepted it (the caller may delete it), -1 otherwise.
int post_article(Session& s, const std::string& path);

// Posts every spool/n????.out in name order, when posting is allowed and
// $No_Posting: is 0; deletes each accepted file, or with $KEEP_BUF: set
// renames it to n????.snt, so that no run posts it again. A 0-byte file
// gets one line, stays queued, and the queue goes on. With $MSG_ID: set,
// a file whose Message-ID the server has already (STAT) counts as accepted
// without being posted again. A file that cannot be opened or read before
// its POST is reported on its row and stays queued. A file whose
// Newsgroups names no group but the local one is not posted: one line,
// and it stays queued as refused.
// What stays queued is told in one line, on the screen and in the log:
// the files the server refused (counted in posts_refused), and those
// that were not offered because the server allows no posting
// (posts_not_allowed) or $No_Posting: is set (the user's choice, not
// counted).
void post_queue(Session& s);

}  // namespace fetcher

#endif  // FETCHER_LOOKUP_POSTING_POSTING_H_
