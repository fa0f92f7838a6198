#ifndef COMMON_TLS_TRANSPORT_H_
#define COMMON_TLS_TRANSPORT_H_

#include <memory>
#include <string>

#include "common/transport.h"

namespace common {

// What the server's certificate is checked against.
struct TlsTrust {
  // A PEM file of trusted certificates; empty: the system's trust store
  // (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply).
  std::string ca_file;
  // The SHA-256 fingerprint of the server's certificate, 64 hex digits
  // (colons allowed). When set, a certificate that matches it is trusted
  // even if no CA vouches for it; with ca_file as well, both must hold.
  std::string pin_sha256;
};

// A pin as 64 upper-case hex digits (colons and blanks dropped), or ""
// when it is not one.
std::string normalized_pin(const std::string& pin);

// A TLS client session over another transport (the TCP connection), with
// the same contract: time-outs, early return on key_fd or a stop signal,
// -1 with error() on failure. The handshake settles the keys; the
// certificate is checked by check_certificate(), and until that passed
// nothing can be sent, so no command (let alone a password) reaches a
// server that was not verified.
class TlsTransport : public Transport {
 public:
  // Runs the handshake over inner: TLS 1.2 or newer, with SNI when host is
  // a name. Returns nullptr with *error = why when it fails or takes longer
  // than timeout_ms.
  static std::unique_ptr<TlsTransport> start(std::unique_ptr<Transport> inner,
                                             const std::string& host, int timeout_ms,
                                             std::string* error);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Checks the certificate the server showed: its chain against the trust
  // store (or trust.ca_file), its validity dates, and its names against
  // the host (an IP address literal against its IP entries); or, with a
  // pin, its fingerprint. Returns false with *why (one line) when refused.
  bool check_certificate(const TlsTrust& trust, std::string* why);
  bool checked() const { return checked_; }

  std::string host() const { return host_; }
  std::string protocol() const;     // "TLSv1.3"
  std::string cipher() const;       // "TLS_AES_256_GCM_SHA384"
  std::string fingerprint() const;  // SHA-256 of the certificate, "AB:CD:..."

  ssize_t send_some(const char* data, size_t n, int timeout_ms, int key_fd) override;
  ssize_t receive(char* data, size_t cap, int timeout_ms, int key_fd) override;
  std::string error() override { return error_; }
  int wait_ready(bool to_send, bool to_receive, int timeout_ms, int key_fd) override;

 private:
  struct State;
  TlsTransport(std::unique_ptr<Transport> inner, std::unique_ptr<State> state,
               const std::string& host);
  bool handshake(int timeout_ms, std::string* error);
  // Sends the TLS records waiting to go out. 1 when all went, 0 when the
  // time ran out or an early return came first, -1 on failure.
  int flush(int timeout_ms, int key_fd);
  // Reads what the inner transport has into the TLS engine: > 0 bytes,
  // 0 nothing in time, -1 failure.
  ssize_t fill(int timeout_ms, int key_fd);
  // fill() until deadline while records wait to go out: they go as the
  // link takes them (the server may need them before it answers), and
  // what the server sends meanwhile is taken in, so that neither side
  // waits for the other. Results as fill().
  ssize_t fill_while_sending(Steady::time_point deadline, int key_fd);
  // The error text for SSL_read's failure err.
  std::string read_failure(int err);

  std::unique_ptr<Transport> inner_;
  std::unique_ptr<State> state_;
  std::string host_;
  std::string error_;
  // A failure met behind data already returned: the next receive's result.
  std::string failure_;
  std::string out_;  // encrypted bytes not yet taken by inner_
  bool checked_ = false;
};

// True when text is an IPv4 or IPv6 address literal.
bool is_ip_literal(const std::string& text);

}  // namespace common

#endif  // COMMON_TLS_TRANSPORT_H_
