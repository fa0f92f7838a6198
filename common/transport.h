#ifndef COMMON_TRANSPORT_H_
#define COMMON_TRANSPORT_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace common {

// The byte stream to the news server. The real one is a TCP connection;
// tests put a scripted peer behind this seam, and a TLS or compressing
// layer wraps it.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends what it can of data, waiting at most timeout_ms for the link to
  // take bytes; also returns early when key_fd or the stop signal becomes
  // readable. Returns the bytes sent (> 0), 0 when it returned early or
  // the time ran out, -1 when the connection failed (see error()).
  virtual ssize_t send_some(const char* data, size_t n, int timeout_ms, int key_fd) = 0;
  // Receives what is there, up to cap bytes, waiting at most timeout_ms
  // (early return as for send_some). Returns the bytes received (> 0),
  // 0 when nothing came, -1 when the connection was closed or failed.
  virtual ssize_t receive(char* data, size_t cap, int timeout_ms, int key_fd) = 0;
  // Why the last call failed ("connection closed by the server", ...).
  virtual std::string error() = 0;
  // Waits at most timeout_ms until bytes can be received (to_receive) or
  // the link would take bytes (to_send), so that a sender held up by a
  // full link can take in what the server sends meanwhile; returns early
  // as for send_some. Returns 1 when one of them may make progress now, 0
  // when the time ran out or an early return came first, -1 when the
  // connection failed (see error()), kWaitUnsupported (the default) when
  // this transport cannot wait for both at once: its callers then wait in
  // send_some and receive, one direction at a time.
  virtual int wait_ready(bool to_send, bool to_receive, int timeout_ms, int key_fd);
};

constexpr int kWaitUnsupported = 2;

inline int Transport::wait_ready(bool, bool, int, int) { return kWaitUnsupported; }

// For a layer that wraps another transport (TLS, compression): deadlines
// on the monotonic clock, and what it has to send passed on.
using Steady = std::chrono::steady_clock;

inline Steady::time_point deadline_after(int timeout_ms) {
  return Steady::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

// Rounded up: time that is left is never a wait of 0.
inline int remaining_ms(Steady::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends out through inner, erasing what went (and counting it in *sent):
// 1 when all went, 0 when the time ran out or an early return came first,
// -1 when inner failed (*error says why).
inline int send_pending(Transport& inner, std::string& out, int timeout_ms, int key_fd,
                        std::string* error, uint64_t* sent = nullptr) {
  const Steady::time_point deadline = deadline_after(timeout_ms);
  while (!out.empty()) {
    ssize_t n = inner.send_some(out.data(), out.size(), remaining_ms(deadline), key_fd);
    if (n < 0) {
      *error = inner.error();
      return -1;
    }
    if (n == 0) return 0;
    if (sent != nullptr) *sent += static_cast<uint64_t>(n);
    out.erase(0, static_cast<size_t>(n));
  }
  return 1;
}

// For a layer whose own bytes (pending) wait to go out through inner:
// receives through fill until deadline while those bytes go as inner takes
// them (the server may need them before it answers), taking in what the
// server sends meanwhile, so that neither side waits for the other.
// fill(timeout_ms) and flush(timeout_ms) are the layer's own receive into
// its buffer and send_pending; results as fill's: > 0 received, 0 nothing
// in time, -1 failed (*error says why when inner failed here).
template <typename Fill, typename Flush>
ssize_t fill_while_sending(Transport& inner, const std::string& pending,
                           Steady::time_point deadline, int key_fd, std::string* error,
                           Fill fill, Flush flush) {
  for (;;) {
    if (pending.empty()) return fill(remaining_ms(deadline));
    ssize_t n = fill(0);
    if (n != 0) return n;
    int w = inner.wait_ready(true, true, remaining_ms(deadline), key_fd);
    if (w == kWaitUnsupported) {
      // One direction at a time: what waits to go out first.
      int f = flush(remaining_ms(deadline));
      if (f <= 0) return f;
      continue;
    }
    if (w < 0) {
      *error = inner.error();
      return -1;
    }
    if (w == 0) return 0;
    if (flush(0) < 0) return -1;
  }
}

// Opens the link's connection. The real one connects over TCP; tests hand
// out scripted peers.
class Connector {
 public:
  virtual ~Connector() = default;
  // Returns nullptr with *error = why (host, port and reason) on failure.
  virtual std::unique_ptr<Transport> connect(const std::string& server_text,
                                             int timeout_ms, std::string* error) = 0;
};

}  // namespace common

#endif  // COMMON_TRANSPORT_H_
