#ifndef FETCHER_LINK_LINK_H_
#define FETCHER_LINK_LINK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/keyboard.h"
#include "common/transport.h"

namespace fetcher {

// Results of link_read_line besides a byte count.
constexpr int kLinkTimeout = -16384;  // no whole line within the time-out
constexpr int kLinkClosed = -16385;   // the connection closed or failed
constexpr int kLinkStopped = -16386;  // a stop signal arrived while waiting
// Anything at or below this is a failure, not a Ctrl-B count.
constexpr int kLinkFailure = -8192;

constexpr int kReceiveBufferSize = 2048;
constexpr int kSendBufferSize = 512;
// Queued outgoing bytes that are sent without waiting for a read: one
// full TLS record.
constexpr size_t kSendQueueLimit = 16 * 1024;
constexpr uint16_t kDefaultReceiveTimeout = 1638;  // ticks: 90 seconds
// Received bytes the link holds at most while it waits to send: what the
// server sends while it does not read is taken in up to here.
constexpr size_t kReceiveHoldLimit = 16 * 1024 * 1024;
// The bytes of commands sent ahead and not yet answered are kept below
// this: together with their replies they fit in the socket buffers of any
// kernel, so neither side blocks the other writing.
constexpr size_t kUnansweredCommandBytes = 32 * 1024;

// The character link: bytes to and from the news server over a Transport.
// Received data is read in large blocks into a buffer of its own, from
// which lines and single bytes are taken. While a send waits for the link
// to take bytes, what the server sends is read into that buffer too (up
// to kReceiveHoldLimit), so that a server blocked writing its replies
// never blocks the client writing its commands.
class Link {
 public:
  Link(common::Clock& clock, common::Keyboard& keyboard)
      : clock_(clock), keyboard_(keyboard) {}

  // Hands the link its connection (opened just before the greeting).
  void attach(std::unique_ptr<common::Transport> transport);
  bool attached() const { return transport_ != nullptr; }
  void detach() {
    transport_.reset();
    out_.clear();
  }
  // The connection, for a layer (TLS, compression) to be put on top of it.
  common::Transport* transport() const { return transport_.get(); }
  // Takes the connection out of the link, after sending what is queued;
  // attach() hands a wrapped one back. Bytes still buffered (see
  // buffered()) are not carried over.
  std::unique_ptr<common::Transport> release();
  // Received bytes not yet taken as lines or bytes.
  size_t buffered() const { return end_ - pos_; }
  std::string_view buffered_bytes() const { return {block_.get() + pos_, end_ - pos_}; }
  // True when the last link_read_line stopped because the buffer was full:
  // the line goes on in the next call (which may give its empty rest).
  bool line_cut() const { return line_cut_; }
  // True once the connection was found closed or failed.
  bool closed() const { return closed_; }
  // Whether the fetch pipelines send their requests in batches (see
  // pipeline_batch): on a TLS or compressed link, where the server pays
  // per record or per flush. On a plain link a busy server reads whatever
  // has queued up in one go anyway, and a request held back would only
  // come later. attach() turns it off.
  void set_batching(bool on) { batching_ = on; }
  bool batching() const { return batching_; }

  // Queues length bytes for the server. They go out when the link next
  // waits for data, on flush(), or once kSendQueueLimit bytes are queued:
  // commands sent one after another leave in one write (over TLS one
  // record, which the server reads in one go). 0 when queued or sent;
  // otherwise as flush().
  int link_send(const char* data, int length);
  // Sends every queued byte, receiving into the buffer while the link
  // takes none. 0 when all went out; -1 when the user pressed Ctrl-B while
  // the link would not take bytes; -2 when the connection failed or
  // closed, or nothing moved for a whole receive time-out (see error()).
  int flush();
  // Queued bytes not yet sent.
  size_t queued() const { return out_.size(); }
  // True when received data is waiting or arrives within wait_ms, without
  // sending what is queued (a key press or a stop signal ends the wait
  // early). A failed connection counts as data: the next read reports it.
  bool data_within(int wait_ms);
  // A received byte (0..255), or -1 when none is waiting.
  int link_poll_byte();
  // Receives one line into buffer, without its LF and without any CR.
  // Returns the bytes stored (capacity when the line was cut there; the
  // rest comes with the next call), kLinkTimeout when the whole line did
  // not arrive within the receive time-out, kLinkClosed, kLinkStopped, or
  // -(n + 1) when a Ctrl-B is waiting after n bytes (the key stays queued).
  int link_read_line(char* buffer, int capacity);
  void set_receive_timeout(uint16_t ticks) { timeout_ticks_ = ticks; }
  uint16_t receive_timeout() const { return timeout_ticks_; }
  // Why the link failed, for the message before "Data Link Error!".
  const std::string& error() const { return error_; }

 private:
  // Waits for data until deadline (monotonic ticks); false when nothing
  // more will come in time (result set to the link_read_line code).
  bool refill(int64_t deadline, int stored, int* result);
  // flush() before a wait for data; false with *result = kLinkClosed when
  // the queued bytes could not be sent (error() says why).
  bool flush_before_wait(int* result);
  int remaining_ms(int64_t deadline);
  // Makes room behind the unread bytes: moves them to the front or grows
  // the buffer. False when it holds kReceiveHoldLimit unread bytes.
  bool make_room();
  // Empties the buffer, giving back what it grew beyond one block.
  void restart_buffer();

  common::Clock& clock_;
  common::Keyboard& keyboard_;
  std::unique_ptr<common::Transport> transport_;
  uint16_t timeout_ticks_ = kDefaultReceiveTimeout;
  std::string error_;
  bool closed_ = false;
  bool line_cut_ = false;
  bool receive_failed_ = false;  // data_within met the end; refill reports it
  bool batching_ = false;
  static constexpr size_t kBlockSize = 64 * 1024;
  std::unique_ptr<char[]> block_ = std::make_unique<char[]>(kBlockSize);
  size_t capacity_ = kBlockSize;  // the size of block_
  size_t pos_ = 0;                // the next unread byte
  size_t end_ = 0;                // behind the last byte received
  std::string out_;
};

}  // namespace fetcher

#endif  // FETCHER_LINK_LINK_H_
