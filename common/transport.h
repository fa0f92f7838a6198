#ifndef COMMON_TRANSPORT_H_
#define COMMON_TRANSPORT_H_

#include <sys/types.h>

#include <cstddef>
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
};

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
