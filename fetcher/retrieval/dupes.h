#ifndef FETCHER_RETRIEVAL_DUPES_H_
#define FETCHER_RETRIEVAL_DUPES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace fetcher {

struct Session;

// The default capacity of the message-ID buffer in bytes, and the key of
// wattcp.cfg that sets it.
constexpr int64_t kDefaultIdBufferBytes = 64LL * 1024 * 1024;
constexpr const char* kIdBufferKey = "idbuffer=";

// The message-ID buffer: every Message-ID selected from an overview in
// this run, so that a crossposted article is fetched once.
// FIXME(implementer): see the header comment of dupes.cc for the layout.
class MessageIdBuffer;

// Creates the buffer at the first XOVER group of the run while xover is 1
// (too small a capacity switches xover to 2 with a message).
void create_id_buffer(Session& s);
// 0: a duplicate (skip); > 0: new and stored; -1: not checked (xover is
// not 1); other negative: new, but the buffer is full (xover becomes 2).
int is_new_article(Session& s, std::string_view overview_line);
// Releases the buffer (end of the run).
void release_id_buffer(Session& s);

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_DUPES_H_
