#ifndef FETCHER_RETRIEVAL_DUPES_H_
#define FETCHER_RETRIEVAL_DUPES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fetcher {

struct Session;

// The default capacity of the message-ID buffer in bytes, and the key of
// wattcp.cfg that sets it.
constexpr int64_t kDefaultIdBufferBytes = 64LL * 1024 * 1024;
constexpr const char* kIdBufferKey = "idbuffer=";

// The message-ID buffer: every Message-ID selected from an overview in
// this run, so that a crossposted article is fetched once.
//
// The IDs are packed in one zero-filled block of (rows + 1) * 16 bytes, one
// entry after the other from the start: a 16-bit word count n (0 marks the
// end), then the first 2n bytes of the ID as the overview has it. An ID of
// odd length loses its last byte, for storage and for comparison alike.
// The block is taken with calloc, so its pages cost memory only once
// entries reach them.
//
// The accounting decides when the buffer is full: bytes used is the sum of
// 2n + 2 over the entries, and an ID of stored length L is refused once
// (bytes used + L) / 16 + 1 >= rows.
//
// Look-ups go through a hash index beside the block: an open-addressing
// table (linear probing) of 64-bit slots, each holding the upper 32 bits
// of the ID's hash and the entry's position in the block. The table's
// position bits are taken from that stored hash, so growing the table
// never reads the block. The index is not part of the capacity.
class MessageIdBuffer {
 public:
  // The smallest number of rows worth a buffer.
  static constexpr int32_t kMinRows = 128;
  // The longest ID the 16-bit word count can hold.
  static constexpr size_t kMaxStoredLength = 2 * 65535;

  // Rows for a capacity in bytes: capacity / 16, clamped to 32 bits.
  static int32_t rows_for_capacity(int64_t capacity_bytes);

  // A buffer of (rows + 1) * 16 bytes. Throws std::bad_alloc when the
  // memory cannot be had.
  explicit MessageIdBuffer(int32_t rows);
  ~MessageIdBuffer();
  MessageIdBuffer(const MessageIdBuffer&) = delete;
  MessageIdBuffer& operator=(const MessageIdBuffer&) = delete;

  int32_t rows() const { return rows_; }
  int64_t bytes_used() const { return bytes_used_; }
  // Number of IDs stored.
  int64_t count() const { return count_; }
  // Bytes of the hash index as allocated now.
  size_t index_bytes() const { return slots_.capacity() * sizeof(uint64_t); }

  // True when an ID of stored length L no longer fits (the full test).
  bool full_for(size_t stored_length) const;

  // Looks up id (already cut to its even stored length, 2 .. 
  // kMaxStoredLength bytes). 0: found; n + 1 (n = id.size() / 2): not found
  // and appended; less than -1: not found and not appended, because
  // no_add is set or the index could not grow.
  int find_or_add(std::string_view id, bool no_add);

 private:
  std::string_view entry_text(uint32_t word_offset) const;
  bool grow_index();
  void insert_slot(uint64_t slot);

  int32_t rows_;
  int64_t bytes_used_ = 0;
  int64_t count_ = 0;
  uint8_t* block_;
  size_t block_bytes_;
  std::vector<uint64_t> slots_;  // 0 = empty; else hash32 << 32 | (word offset + 1)
  int index_bits_ = 0;           // slots_.size() == 1 << index_bits_
};

// Creates the buffer at the first XOVER group of the run while xover is 1
// (too small a capacity switches xover to 2 with a message).
void create_id_buffer(Session& s);
// 0: a duplicate (skip); > 0: new and stored, or an empty Message-ID that
// is selected without being stored; -1: not checked (xover is not 1);
// other negative: new, but the buffer is full (xover becomes 2).
int is_new_article(Session& s, std::string_view overview_line);
// is_new_article in two steps: the look-up alone (the buffer changes, the
// counters and the screen do not), and what the result shows and
// changes. An overview pass made ahead of the walk looks up at once and
// reports when the walk comes to the group (PassOutput).
int look_up_article(Session& s, std::string_view overview_line);
void report_article(Session& s, int result);
// Releases the buffer (end of the run).
void release_id_buffer(Session& s);

// An article asked for by its Message-ID (RunShared::ids_asked) is
// claimed under the run's lock as a group fetch claims one in the buffer,
// so that no two connections fetch it at once. A group fetch that meets a
// claimed ID in an overview waits for its answer: stored, it is a
// duplicate; not found (430), or the claimer's link broke, the group
// fetches it.
//
// claim_request (an ID of another connection's request file that its
// server did not have, or one of the connection's own that it passed
// over) waits while another connection has the same ID asked, then
// claims it: kClaimed (ask it; release_request once its reply is dealt
// with, whatever way), kStored (stored in this run or an earlier one), or
// kSelected (a group fetch of this run took it from an overview, and
// fetches it). claim_own_request, for the requests a connection sends
// ahead of their replies, never waits: kAsked when another connection has
// the ID asked right now.
//
// Who waits on whom. The threads that wait for a claim to go are a group
// fetch in its overview pass, and claim_request's callers; none of them
// holds a claim then: a group fetch never claims, and ask_list and a
// connection asking the requests it passed over (ask_deferred, once its
// pipeline has given up all of its own) hold one claim at a time and give
// it up before they claim the next. A thread that holds claims waits for
// no other thread until it gives them up: it sends, reads its own link
// and writes its own batch (claim_own_request does not wait, and the
// pipeline's claims go as their replies are read); the run's lock it
// takes back after each wait, and every holder of that lock gives it up
// at its next wait or condition. So a wait for a claim is always on a
// thread that waits on its link alone, which ends in an answer, a
// time-out or a broken link, and there is no cycle. A link that breaks
// gives its claims up as the stack unwinds: to the waiters it is a 430.
enum class RequestClaim { kClaimed, kStored, kSelected, kAsked };
RequestClaim claim_request(Session& s, const std::string& id);
RequestClaim claim_own_request(Session& s, const std::string& id);
void release_request(Session& s, const std::string& id);

// In a run of several connections: the article whose Message-ID is this
// was stored (RunShared::stored_in_run); nothing otherwise, and nothing
// while the remembered IDs are on: their set of this run's IDs answers.
void note_stored(Session& s, std::string_view message_id);
// True when a connection of this run stored the article of id.
bool stored_in_run(const Session& s, std::string_view id);

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_DUPES_H_
