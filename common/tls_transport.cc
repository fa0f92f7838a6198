/*
 * Runs a TLS client over an inner Transport by giving OpenSSL two memory BIOs, so waiting,
 * time-outs and early returns stay with the inner transport. Bytes from the server pass through
 * fill into the in BIO and come out of SSL_read as plain text; what the engine writes lands in the
 * out BIO, moves to out_ and leaves through flush. The order of calls is start, then
 * check_certificate, then sending, since send_some refuses until checked_ is set. error_ holds the
 * latest failure text, while failure_ keeps one for the next receive.
 */
#include "common/tls_transport.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/signals.h"

namespace common {

namespace {

// The first reason OpenSSL queued, or fallback; empties the queue.
std::string openssl_reason(const std::string& fallback) {
  std::string reason;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    // Draining goes on after the first reason, because the queue belongs to the thread and a
    // left-over entry would mislead a later SSL_get_error.
    if (!reason.empty()) continue;
    const char* text = ERR_reason_error_string(e);
    if (text != nullptr) {
      reason = text;
    } else {
      char buffer[256];
      ERR_error_string_n(e, buffer, sizeof buffer);
      reason = buffer;
    }
  }
  return reason.empty() ? fallback : reason;
}

std::string hex_colons(const unsigned char* bytes, unsigned int n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    // The high half of the byte comes first: 0x4F picks index 4, then 15, and gives "4F".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string asn1_time_text(const ASN1_TIME* t) {
  if (t == nullptr) return "?";
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, t);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the copy has to be made before BIO_free.
  std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

std::string name_text(const X509_NAME* name) {
  if (name == nullptr) return "?";
  BIO* bio = BIO_new(BIO_s_mem());
  // With the ESC_MSB flag taken out, bytes above 127 appear as they are instead of as escapes.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

// The DNS and IP entries of the certificate's subjectAltName, else its CN.
std::string cert_names(X509* cert) {
  std::string out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    std::string entry;
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      entry.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                   static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "?";
      int len = ASN1_STRING_length(s);
      // A subjectAltName holds an address as raw bytes, 4 for IPv4 and 16 for IPv6; for any other
      // length the text stays "?".
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
      }
      entry = text;
    } else {
      continue;
    }
    if (!out.empty()) out += ", ";
    out += entry;
  }
  GENERAL_NAMES_free(names);
  // Reached with nothing collected when the extension is absent or has neither DNS nor IP entries;
  // the whole subject name is returned then, not just its CN.
  if (!out.empty()) return out;
  return name_text(X509_get_subject_name(cert));
}

}  // namespace

std::string normalized_pin(const std::string& pin) {
  std::string digits;
  for (char c : pin) {
    if (c == ':' || c == ' ' || c == '\t') continue;
    // One foreign character rejects the whole pin instead of being dropped, so a mistyped pin
    // cannot shrink into another one.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // SHA-256 has 32 bytes, hence 64 digits. The empty string is the sign for "not a pin" that
  // check_certificate tests for.
  return digits.size() == 64 ? digits : "";
}

bool is_ip_literal(const std::string& text) {
  // Sized for the larger IPv6 form, as both attempts write here; the parsed address itself is not
  // used.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Owns the OpenSSL objects. in and out are plain pointers into ssl once SSL_set_bio has run;
// before that, start has to free them itself.
struct TlsTransport::State {
  ~State() {
    if (ssl != nullptr) SSL_free(ssl);  // frees both BIOs
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // what came from the server, for the engine to read
  BIO* out = nullptr;  // what the engine wrote, for the server
  // Set when the handshake is complete; the destructor sends a close_notify only in that case.
  bool established = false;
  static constexpr size_t kBlockSize = 64 * 1024;
  std::unique_ptr<char[]> block = std::make_unique<char[]>(kBlockSize);
};

TlsTransport::TlsTransport(std::unique_ptr<Transport> inner, std::unique_ptr<State> state,
                           const std::string& host)
    : inner_(std::move(inner)), state_(std::move(state)), host_(host) {}

TlsTransport::~TlsTransport() {
  if (state_ != nullptr && state_->established) {
    // close_notify, as far as the connection takes it at once.
    ERR_clear_error();
    // This just writes the alert into the out BIO. The flush with time-out 0 then offers it to the
    // link behind any older records, and the server's own close_notify is not awaited.
    SSL_shutdown(state_->ssl);
    flush(0, -1);
    ERR_clear_error();
  }
}

std::unique_ptr<TlsTransport> TlsTransport::start(std::unique_ptr<Transport> inner,
                                                  const std::string& host, int timeout_ms,
                                                  std::string* error) {
  auto state = std::make_unique<State>();
  ERR_clear_error();
  state->ctx = SSL_CTX_new(TLS_client_method());
  if (state->ctx == nullptr) {
    *error = "TLS cannot be set up: " + openssl_reason("out of memory");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(state->ctx, TLS1_2_VERSION);
  // Without renegotiation no later handshake can replace the certificate that was checked.
  SSL_CTX_set_options(state->ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // The certificate is checked by check_certificate() once the handshake
  // is done (the trust settings may come later than the connection), and
  // nothing is sent before it passed.
  SSL_CTX_set_verify(state->ctx, SSL_VERIFY_NONE, nullptr);
  state->ssl = SSL_new(state->ctx);
  state->in = BIO_new(BIO_s_mem());
  state->out = BIO_new(BIO_s_mem());
  if (state->ssl == nullptr || state->in == nullptr || state->out == nullptr) {
    // ssl does not own the BIOs yet, so they are freed by hand; BIO_free accepts null. ssl and ctx
    // go with state.
    BIO_free(state->in);
    BIO_free(state->out);
    *error = "TLS cannot be set up: " + openssl_reason("out of memory");
    return nullptr;
  }
  // An empty in BIO now means "try again" rather than end of file, so the engine reports
  // SSL_ERROR_WANT_READ when it has used up its input. The loops in handshake and receive depend
  // on that.
  BIO_set_mem_eof_return(state->in, -1);
  SSL_set_bio(state->ssl, state->in, state->out);
  SSL_set_connect_state(state->ssl);
  // The server name extension carries host names and not address literals.
  if (!is_ip_literal(host)) SSL_set_tlsext_host_name(state->ssl, host.c_str());

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<TlsTransport> t(new TlsTransport(std::move(inner), std::move(state), host));
  if (!t->handshake(timeout_ms, error)) return nullptr;
  return t;
}

// Each round lets the engine take one step, sends what that step wrote, and reads more if the
// engine asks for it. One deadline covers all rounds, so a server that answers in small pieces
// cannot stretch the time-out.
bool TlsTransport::handshake(int timeout_ms, std::string* error) {
  Steady::time_point deadline = deadline_after(timeout_ms);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.0f", timeout_ms / 1000.0);
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so old entries must be gone before the
    // engine is called.
    ERR_clear_error();
    int r = SSL_do_handshake(state_->ssl);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(state_->ssl, r);
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      *error = "TLS handshake failed: " + openssl_reason("the server broke it off");
      flush(0, -1);  // the alert that says why, when it goes out at once
      return false;
    }
    // The output has to leave before any waiting, as the server cannot answer a message it has not
    // received. This holds for the last round too: the engine may report success while the
    // client's final message is still in the out BIO.
    for (;;) {
      int f = flush(remaining_ms(deadline), -1);
      if (f > 0) break;
      if (f < 0) {
        *error = "TLS handshake failed: " + error_;
        return false;
      }
      if (stop_requested()) {
        *error = "TLS handshake broken off: stopped by a signal";
        return false;
      }
      if (remaining_ms(deadline) == 0) {
        *error = std::string("TLS handshake failed: no answer within ") + seconds + " seconds";
        return false;
      }
    }
    if (err == SSL_ERROR_NONE) {
      state_->established = true;
      return true;
    }
    if (err == SSL_ERROR_WANT_READ) {
      ssize_t n = fill(remaining_ms(deadline), -1);
      if (n < 0) {
        *error = "TLS handshake failed: " + error_;
        return false;
      }
      // 0 can also come back before the deadline, so the loop ends only on a stop signal or when
      // the time is really up.
      if (n == 0) {
        if (stop_requested()) {
          *error = "TLS handshake broken off: stopped by a signal";
          return false;
        }
        if (remaining_ms(deadline) == 0) {
          *error = std::string("TLS handshake failed: no answer within ") + seconds + " seconds";
          return false;
        }
      }
    }
  }
}

int TlsTransport::flush(int timeout_ms, int key_fd) {
  char buffer[16 * 1024];
  int pending;
  // New records are appended behind those the link has not yet taken. Their order must hold,
  // because TLS numbers its records and the server rejects one that arrives out of turn.
  while ((pending = BIO_read(state_->out, buffer, sizeof buffer)) > 0) {
    out_.append(buffer, static_cast<size_t>(pending));
  }
  return send_pending(*inner_, out_, timeout_ms, key_fd, &error_);
}

ssize_t TlsTransport::fill(int timeout_ms, int key_fd) {
  ssize_t n = inner_->receive(state_->block.get(), State::kBlockSize, timeout_ms, key_fd);
  if (n < 0) {
    error_ = inner_->error();
    return -1;
  }
  // The bytes are still encrypted here, and may end in the middle of a record; the in BIO keeps
  // them until the engine reads them.
  if (n > 0) BIO_write(state_->in, state_->block.get(), static_cast<int>(n));
  return n;
}

ssize_t TlsTransport::fill_while_sending(Steady::time_point deadline, int key_fd) {
  // The qualifier is needed: inside the class the bare name would find this member instead of the
  // shared function.
  return common::fill_while_sending(
      *inner_, out_, deadline, key_fd, &error_,
      [&](int timeout_ms) { return fill(timeout_ms, key_fd); },
      [&](int timeout_ms) { return flush(timeout_ms, key_fd); });
}

// Bytes already inside the engine or the in BIO no longer show on the inner transport, so waiting
// there could sleep beside data that is ready. A stored failure counts as ready as well, since
// receive returns it at once.
int TlsTransport::wait_ready(bool to_send, bool to_receive, int timeout_ms, int key_fd) {
  // Data the engine holds already is there at once.
  if (to_receive && (!failure_.empty() || SSL_pending(state_->ssl) > 0 ||
                     BIO_ctrl_pending(state_->in) > 0)) {
    return 1;
  }
  // Records still waiting go before anything sent later.
  int w = inner_->wait_ready(to_send || !out_.empty(), to_receive, timeout_ms, key_fd);
  if (w < 0) error_ = inner_->error();
  return w;
}

ssize_t TlsTransport::send_some(const char* data, size_t n, int timeout_ms, int key_fd) {
  if (!checked_) {
    error_ = "the server's certificate was not checked, so nothing is sent";
    return -1;
  }
  Steady::time_point deadline = deadline_after(timeout_ms);
  // Records still waiting go first, so that the order holds.
  int f = flush(timeout_ms, key_fd);
  // SSL_write has not seen data at this point, so on 0 nothing of it was taken and the caller can
  // offer it again.
  if (f <= 0) return f;
  // SSL_write gives no positive result for an empty buffer, which the test below would report as a
  // failure.
  if (n == 0) return 0;
  // 16384 bytes is the most plain text one TLS record holds. A caller with 40000 bytes gets them
  // taken in calls of 16384, 16384 and 7232.
  int chunk = n > 16384 ? 16384 : static_cast<int>(n);
  ERR_clear_error();
  int r = SSL_write(state_->ssl, data, chunk);
  if (r <= 0) {
    error_ = "TLS: " + openssl_reason("sending failed");
    return -1;
  }
  // What does not go out now goes before the next send or receive.
  if (flush(remaining_ms(deadline), key_fd) < 0) return -1;
  // Counts plain bytes the engine took, even when their records still wait in out_; sending those
  // bytes again would duplicate them.
  return r;
}

ssize_t TlsTransport::receive(char* data, size_t cap, int timeout_ms, int key_fd) {
  Steady::time_point deadline = deadline_after(timeout_ms);
  // SSL_read takes an int, so a larger capacity is cut to 2^30.
  int chunk = cap > (1u << 30) ? (1 << 30) : static_cast<int>(cap);
  // failure_ is not cleared, so each later receive reports the same end again.
  if (!failure_.empty()) {
    error_ = failure_;
    return -1;
  }
  for (;;) {
    // Records waiting to go out never hold up what has come in.
    if (flush(0, key_fd) < 0) return -1;
    ERR_clear_error();
    int r = SSL_read(state_->ssl, data, chunk);
    if (r <= 0) {
      int err = SSL_get_error(state_->ssl, r);
      if (err == SSL_ERROR_WANT_READ) {
        // The engine may have written something (a key update's answer).
        if (flush(0, key_fd) < 0) return -1;
        ssize_t n = fill_while_sending(deadline, key_fd);
        // 0 for time-out or early return and -1 for failure go to the caller unchanged. After new
        // bytes the loop tries again, as they may be just part of a record; the deadline stays the
        // same.
        if (n <= 0) return n;
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) continue;
      error_ = read_failure(err);
      return -1;
    }
    // Take the further records already received too, without waiting: a
    // reader handed one record per call answers each on its own.
    int total = r;
    while (total < chunk && BIO_ctrl_pending(state_->in) > 0) {
      ERR_clear_error();
      r = SSL_read(state_->ssl, data + total, chunk - total);
      if (r <= 0) {
        int err = SSL_get_error(state_->ssl, r);
        // The end or a failure shows on the next call, after this data.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          // The text is built now because it comes from the error queue, which the next call
          // clears.
          failure_ = read_failure(err);
        }
        break;
      }
      total += r;
    }
    return total;
  }
}

std::string TlsTransport::read_failure(int err) {
  // This code means the server sent its close_notify, an orderly end that queues no error.
  if (err == SSL_ERROR_ZERO_RETURN) return "connection closed by the server";
  return "TLS: " + openssl_reason("the connection failed");
}

std::string TlsTransport::protocol() const { return SSL_get_version(state_->ssl); }

std::string TlsTransport::cipher() const {
  const char* name = SSL_get_cipher_name(state_->ssl);
  return name != nullptr ? name : "?";
}

std::string TlsTransport::fingerprint() const {
  // The get0 call lends the certificate without a new reference, so it must not be freed here.
  X509* cert = SSL_get0_peer_certificate(state_->ssl);
  if (cert == nullptr) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  return hex_colons(md, len);
}

bool TlsTransport::check_certificate(const TlsTrust& trust, std::string* why) {
  // Reset first, so a refused second check also withdraws the permission an earlier one gave; the
  // early returns below rely on it.
  checked_ = false;
  X509* cert = SSL_get0_peer_certificate(state_->ssl);
  if (cert == nullptr) {
    *why = "the server " + host_ + " showed no certificate";
    return false;
  }
  if (!trust.pin_sha256.empty()) {
    std::string pin = normalized_pin(trust.pin_sha256);
    if (pin.empty()) {
      *why = "the pinned fingerprint '" + trust.pin_sha256 +
             "' is not a SHA-256 fingerprint (64 hex digits)";
      return false;
    }
    std::string actual = fingerprint();
    // fingerprint returns colons, so it is normalized too and both sides are 64 upper-case digits.
    // If it failed and returned "", the comparison fails as well.
    if (normalized_pin(actual) != pin) {
      *why = "the certificate of " + host_ +
             " does not match the pinned fingerprint (its SHA-256 fingerprint is " + actual + ")";
      return false;
    }
    // A matching pin alone settles the matter, without a look at chain, dates or names. With a CA
    // file the full check below must pass too.
    if (trust.ca_file.empty()) {
      checked_ = true;
      return true;
    }
  }

  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // First says that the store is ready, then, after a reset, that the certificate was accepted.
  bool ok = false;
  ERR_clear_error();
  if (store == nullptr || ctx == nullptr) {
    *why = "the certificate cannot be checked: " + openssl_reason("out of memory");
  } else if (!trust.ca_file.empty()) {
    // Opening the file first separates one that cannot be read, explained by errno, from one that
    // holds no certificate.
    FILE* probe = std::fopen(trust.ca_file.c_str(), "r");
    if (probe == nullptr) {
      *why = "cannot read the CA file '" + trust.ca_file + "': " + std::strerror(errno);
    } else {
      std::fclose(probe);
      if (X509_STORE_load_file(store, trust.ca_file.c_str()) != 1) {
        *why = "the CA file '" + trust.ca_file +
               "' holds no usable PEM certificate: " + openssl_reason("no certificate found");
      } else {
        ok = true;
      }
    }
  } else if (X509_STORE_set_default_paths(store) != 1) {
    *why = "the system's trust store cannot be read: " + openssl_reason("unknown reason");
  } else {
    ok = true;
  }
  if (ok) {
    ok = false;
    // The chain the server sent is borrowed from ssl and serves to find a path; the anchors come
    // from store alone.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(state_->ssl);
    if (X509_STORE_CTX_init(ctx, store, cert, chain) != 1) {
      *why = "the certificate cannot be checked: " + openssl_reason("unknown reason");
    } else {
      // Selects OpenSSL's rules for server certificates, so one issued for another purpose is
      // refused.
      X509_STORE_CTX_set_default(ctx, "ssl_server");
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      // "*.example.org" can still match, but a pattern such as "www*.example.org" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Every certificate of a CA file the user named is an anchor of
      // trust: also a server's own certificate, or an intermediate one.
      if (!trust.ca_file.empty()) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
      if (is_ip_literal(host_)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
      } else {
        // Length 0 tells OpenSSL to measure the name itself. As the host is part of the
        // parameters, X509_verify_cert reports a wrong name like any other error.
        X509_VERIFY_PARAM_set1_host(param, host_.c_str(), 0);
      }
      if (X509_verify_cert(ctx) == 1) {
        ok = true;
      } else {
        int err = X509_STORE_CTX_get_error(ctx);
        // The failing certificate may be an intermediate, so dates and issuer in the message come
        // from it; the names for a mismatch come from the server's own certificate.
        X509* bad = X509_STORE_CTX_get_current_cert(ctx);
        if (bad == nullptr) bad = cert;
        std::string detail;
        switch (err) {
          case X509_V_ERR_CERT_HAS_EXPIRED:
            detail = " (valid until " + asn1_time_text(X509_get0_notAfter(bad)) + ")";
            break;
          case X509_V_ERR_CERT_NOT_YET_VALID:
            detail = " (valid from " + asn1_time_text(X509_get0_notBefore(bad)) + ")";
            break;
          case X509_V_ERR_HOSTNAME_MISMATCH:
          case X509_V_ERR_IP_ADDRESS_MISMATCH:
            detail = " (it is for " + cert_names(cert) + ")";
            break;
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
          case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
          case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            detail = " (issuer: " + name_text(X509_get_issuer_name(bad)) +
                     (trust.ca_file.empty() ? ", not in the system's trust store)"
                                            : ", not in " + trust.ca_file + ")");
            break;
          default:
            break;
        }
        *why = "the certificate of " + host_ +
               " is refused: " + X509_verify_cert_error_string(err) + detail;
      }
    }
  }
  // The context refers to the store, so it goes first. Both calls accept null, which covers a
  // failed allocation above; cert and chain still belong to ssl.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  // The one place after the full check that opens the way for send_some.
  checked_ = ok;
  return ok;
}

}  // namespace common
