#ifndef COMMON_TCP_TRANSPORT_H_
#define COMMON_TCP_TRANSPORT_H_

#include <memory>
#include <string>

#include "common/transport.h"

namespace common {

// Where the link connects: from a "$server:" value.
struct ServerAddress {
  std::string host;
  int port = 119;
  bool tls = false;  // nntps://
};

// Parses "host", "host:port", "[v6]:port", "[v6]",
// "nntps://host[:port]" (port 563 by default), and "news://" or "nntp://"
// in front of a plain address (a URL's trailing "/" allowed). Returns false with *error
// set for an empty host or a port that is not a number from 1 to 65535.
bool parse_server_address(const std::string& text, ServerAddress* address,
                          std::string* error);

// A TCP connection. connect_tcp resolves host with getaddrinfo (IPv4 and
// IPv6) and tries each address in turn, each bounded by timeout_ms;
// returns nullptr with *error = the system's reason for the last one.
class TcpTransport : public Transport {
 public:
  explicit TcpTransport(int fd);
  ~TcpTransport() override;
  ssize_t send_some(const char* data, size_t n, int timeout_ms, int key_fd) override;
  ssize_t receive(char* data, size_t cap, int timeout_ms, int key_fd) override;
  std::string error() override { return error_; }
  int wait_ready(bool to_send, bool to_receive, int timeout_ms, int key_fd) override;

 private:
  // Waits for events on the socket, key_fd or the stop signal.
  // Returns 1 when the socket is ready, 0 otherwise, -1 on failure.
  int wait(short events, int timeout_ms, int key_fd);
  int fd_;
  std::string error_;
};

// Parses the "$server:" text and connects over TCP; the error names the
// host, the port and the reason. For "nntps://" it hands out a
// TlsTransport whose handshake is done and whose certificate is still to
// be checked (TlsTransport::check_certificate): until then it sends nothing.
class TcpConnector : public Connector {
 public:
  std::unique_ptr<Transport> connect(const std::string& server_text, int timeout_ms,
                                     std::string* error) override;
};

std::unique_ptr<Transport> connect_tcp(const std::string& host, int port,
                                       int timeout_ms, std::string* error);

}  // namespace common

#endif  // COMMON_TCP_TRANSPORT_H_
