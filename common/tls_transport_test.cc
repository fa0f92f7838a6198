/*
 * Tests TlsTransport against OpenSSL servers living in the same process, connected by socket pairs
 * instead of the network. The fixture makes two CAs and one good server certificate for the whole
 * suite. In a test, a TlsPeer plays the server on its own thread while the test body drives the
 * client end that client() hands over. Handshake and certificate check are separate steps: start()
 * is expected to succeed even with a certificate that check_certificate() then refuses, and
 * sending must fail until that check has passed, though receiving already works.
 */
#include "common/tls_transport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/tcp_transport.h"

namespace common {
namespace {

// A key and a certificate made for the test.
struct Credential {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Frees both handles, so a Credential is passed on by pointer, never by value. Both calls accept
  // null.
  ~Credential() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Returns void because ASSERT_NE needs that; a failure leaves only this function, and make_cert
// carries on. X509_add_ext stores a copy, so the extension made here is still ours to free.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(nullptr, ext) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for names (subjectAltName syntax), signed by issuer, or
// self-signed when issuer is null; valid from from_s to until_s seconds
// from now.
std::unique_ptr<Credential> make_cert(const char* cn, const char* names, const Credential* issuer,
                                      long from_s = -3600, long until_s = 86400) {
  // Counts up over the whole process, so that no two certificates of one CA share a serial number.
  static long serial = 1;
  auto c = std::make_unique<Credential>();
  c->key = EVP_EC_gen("P-256");
  c->cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that may carry extensions.
  X509_set_version(c->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c->cert), serial++);
  // Both offsets count from now. With -7200 and -3600 the certificate was valid from two hours ago
  // until one hour ago, so it has expired; with 3600 and 7200 it is not valid yet.
  X509_gmtime_adj(X509_getm_notBefore(c->cert), from_s);
  X509_gmtime_adj(X509_getm_notAfter(c->cert), until_s);
  X509_set_pubkey(c->cert, c->key);
  X509_NAME* name = X509_get_subject_name(c->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own signer. Its subject name must be filled in by now,
  // because the next line copies it as the issuer name.
  X509* signer = issuer != nullptr ? issuer->cert : c->cert;
  X509_set_issuer_name(c->cert, X509_get_subject_name(signer));
  // No names makes a CA, which may sign certificates; names make a server certificate. A server
  // certificate can still be self-signed, as when names are given without an issuer.
  if (names == nullptr) {
    add_ext(c->cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c->cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c->cert, signer, NID_basic_constraints, "CA:FALSE");
    add_ext(c->cert, signer, NID_ext_key_usage, "serverAuth");
    add_ext(c->cert, signer, NID_subject_alt_name, names);
  }
  // Signing comes last: the signature covers the fields and extensions set above, and a later
  // change would invalidate it.
  X509_sign(c->cert, issuer != nullptr ? issuer->key : c->key, EVP_sha256());
  return c;
}

// Returns the path so that a call can stand right inside a table of cases.
std::string write_pem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  return path;
}

// The server's end: TLS over one end of a socket pair, in a thread of its
// own, with blocking I/O. serve() runs once the handshake is done.
class TlsPeer {
 public:
  using Serve = std::function<void(SSL*)>;
  TlsPeer(const Credential* credential, Serve serve, int max_version = 0) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client_fd_ = fds[0];
    server_fd_ = fds[1];
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Offering an old version needs more than a maximum: level 0 lifts OpenSSL's own limits on
    // weak protocols and ciphers, and a minimum of 0 stands for the lowest version the library
    // supports. Otherwise the server could refuse the handshake before the client has its say.
    if (max_version != 0) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "ALL:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx_, 0);
      SSL_CTX_set_max_proto_version(ctx_, max_version);
    }
    SSL_CTX_use_certificate(ctx_, credential->cert);
    SSL_CTX_use_PrivateKey(ctx_, credential->key);
    // Started last, since the thread uses ctx_ and server_fd_ at once. The serve function is
    // copied into the thread, but what it captured by reference must outlive this peer.
    thread_ = std::thread([this, serve] {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, server_fd_);
      if (SSL_accept(ssl) == 1) {
        handshake_done_ = true;
        if (serve) serve(ssl);
      }
      // SSL_free sends no close_notify; unless serve called SSL_shutdown, the client sees the
      // stream just end. The descriptor is only shut down here and closed in the destructor, after
      // the join.
      SSL_free(ssl);
      shutdown(server_fd_, SHUT_RDWR);
    });
  }
  // A peer that sends raw bytes instead of TLS (or nothing, then closes).
  explicit TlsPeer(std::string raw, int linger_ms = 0) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client_fd_ = fds[0];
    server_fd_ = fds[1];
    thread_ = std::thread([this, raw, linger_ms] {
      // The negation counts as using the result, which a bare cast to void does not for some
      // compilers' unused-result warnings.
      if (!raw.empty()) (void)!write(server_fd_, raw.data(), raw.size());
      // Stays until linger_ms passed or the client hung up.
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger_ms);
      char sink[4096];
      for (;;) {
        // Worked out anew in each round against a fixed end, so bytes from the client do not
        // prolong the stay. With linger_ms 0 the loop ends at once.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{server_fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if (read(server_fd_, sink, sizeof sink) <= 0) break;
      }
      shutdown(server_fd_, SHUT_RDWR);
    });
  }
  // Shutting down a client end still held here wakes a server thread blocked on it, so the join
  // can return. Once client() has given the end away, a server waiting for input is released only
  // when the transport hangs up. Tests therefore declare the peer before the transport, which is
  // then destroyed first.
  ~TlsPeer() {
    if (client_fd_ >= 0) shutdown(client_fd_, SHUT_RDWR);
    thread_.join();
    close(server_fd_);
    if (client_fd_ >= 0) close(client_fd_);
    SSL_CTX_free(ctx_);
  }
  // The client's end as the link's transport.
  std::unique_ptr<Transport> client() {
    int fd = client_fd_;
    // Ownership moves to the transport; -1 keeps the destructor from closing the descriptor a
    // second time. Call client() once per peer.
    client_fd_ = -1;
    return std::make_unique<TcpTransport>(fd);
  }
  bool handshake_done() const { return handshake_done_; }

 private:
  int client_fd_ = -1;
  int server_fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  bool handshake_done_ = false;
};

// Reads one line (up to LF) on the server side.
std::string server_line(SSL* ssl) {
  std::string line;
  char c;
  // Reads single bytes so that whatever follows the LF stays in the SSL object for the next
  // SSL_read. If the connection ends first, the partial line is returned without its LF.
  while (SSL_read(ssl, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

void server_send(SSL* ssl, const std::string& text) {
  // On a blocking socket SSL_write returns only when the whole text is written, so a text larger
  // than the socket buffers holds the server thread until the client reads.
  SSL_write(ssl, text.data(), static_cast<int>(text.size()));
}

// Everything the client receives until the connection ends or n bytes came.
std::string receive_all(Transport& t, size_t n, ssize_t* last = nullptr) {
  std::string out;
  char buffer[10000];
  // May return more than n bytes, as a receive takes up to a full buffer. A timeout (0) and a
  // closed connection (-1) both end the loop; *last tells them apart.
  while (out.size() < n) {
    ssize_t r = t.receive(buffer, sizeof buffer, 5000, -1);
    if (last != nullptr) *last = r;
    if (r <= 0) break;
    out.append(buffer, static_cast<size_t>(r));
  }
  return out;
}

void send_all(Transport& t, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = t.send_some(data.data() + done, data.size() - done, 5000, -1);
    // A result of 0 fails too: five seconds without progress counts as a stuck link. The assertion
    // leaves only this function, so the calling test goes on.
    ASSERT_GT(r, 0) << t.error();
    done += static_cast<size_t>(r);
  }
}

class TlsTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test's server writes to sockets the client may have closed.
    signal(SIGPIPE, SIG_IGN);
    ca_ = make_cert("Test CA", nullptr, nullptr).release();
    other_ca_ = make_cert("Other CA", nullptr, nullptr).release();
    good_ = make_cert("news.test", "DNS:localhost,IP:127.0.0.1", ca_).release();
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // string literal.
    char dir[] = "/tmp/tls-test-XXXXXX";
    dir_ = mkdtemp(dir);
    ca_file_ = write_pem(dir_ + "/ca.pem", ca_->cert);
  }
  static void TearDownTestSuite() {
    // rmdir removes only an empty directory, so a file newly written to dir_ must be listed here
    // as well. Removing one that was never written, because its test did not run, merely fails.
    for (const char* name : {"/ca.pem", "/self.pem", "/other.pem"})
      std::remove((dir_ + name).c_str());
    rmdir(dir_.c_str());
    delete good_;
    delete other_ca_;
    delete ca_;
  }
  // The handshake with the peer; fails the test when it does not work.
  std::unique_ptr<TlsTransport> connect(TlsPeer& peer, const std::string& host) {
    std::string error;
    auto t = TlsTransport::start(peer.client(), host, 5000, &error);
    // An ASSERT cannot be used in a function that returns a value, so null is handed back and
    // callers check for it.
    EXPECT_NE(nullptr, t) << error;
    return t;
  }

  static Credential* ca_;
  static Credential* other_ca_;
  static Credential* good_;
  static std::string dir_;
  static std::string ca_file_;
};

Credential* TlsTransportTest::ca_ = nullptr;
Credential* TlsTransportTest::other_ca_ = nullptr;
Credential* TlsTransportTest::good_ = nullptr;
std::string TlsTransportTest::dir_;
std::string TlsTransportTest::ca_file_;

TEST_F(TlsTransportTest, VerifiedConversationInBothDirections) {
  // A TLS record holds at most 16384 bytes of data, so this text needs at least 19 of them.
  const std::string big(300000, 'a');
  // Declared before peer, whose thread writes to it by reference until the destructor has joined
  // it.
  std::string got_by_server;
  TlsPeer peer(good_, [&](SSL* ssl) {
    server_send(ssl, "200 news.test ready\r\n");
    got_by_server = server_line(ssl);
    // A long answer, far more than one TLS record or socket buffer.
    server_send(ssl, big);
    std::string rest;
    char buffer[4096];
    int n;
    while (rest.size() < big.size() && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
      rest.append(buffer, static_cast<size_t>(n));
    }
    // The verdict travels back over the link: the client expects exactly the 4 bytes of "ok", CR
    // and LF, so a damaged echo fails the comparison there.
    server_send(ssl, rest == big ? "ok\r\n" : "bad\r\n");
  });
  auto t = connect(peer, "127.0.0.1");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ("200 news.test ready\r\n", receive_all(*t, 21));
  // Nothing goes out before the certificate passed its check.
  EXPECT_EQ(-1, t->send_some("GROUP x\r\n", 9, 1000, -1));
  std::string why;
  ASSERT_TRUE(t->check_certificate({ca_file_, ""}, &why)) << why;
  EXPECT_EQ("TLSv1.3", t->protocol());
  EXPECT_FALSE(t->cipher().empty());
  // 32 bytes of SHA-256 as two hex digits each make 64 characters, and the 31 colons between them
  // bring it to 95.
  EXPECT_EQ(95u, t->fingerprint().size());
  send_all(*t, "GROUP x\r\n");
  EXPECT_EQ(big, receive_all(*t, big.size()));
  send_all(*t, big);
  EXPECT_EQ("ok\r\n", receive_all(*t, 4));
  EXPECT_EQ("GROUP x\r\n", got_by_server);
}

TEST_F(TlsTransportTest, CertificateChecks) {
  auto expired = make_cert("old", "DNS:localhost,IP:127.0.0.1", ca_, -7200, -3600);
  auto future = make_cert("new", "DNS:localhost,IP:127.0.0.1", ca_, 3600, 7200);
  auto other_name = make_cert("other", "DNS:other.invalid,IP:192.0.2.1", ca_);
  auto unknown_ca = make_cert("stranger", "DNS:localhost,IP:127.0.0.1", other_ca_);
  auto self_signed = make_cert("self", "DNS:localhost,IP:127.0.0.1", nullptr);
  auto wildcard = make_cert("wild", "DNS:*.news.test", ca_);
  // Takes the pin from a real handshake with good_, in the form fingerprint() gives it; the loop
  // below rewrites it.
  std::string good_pin = [&] {
    TlsPeer peer(good_, nullptr);
    return connect(peer, "localhost")->fingerprint();
  }();
  struct Case {
    const char* name;
    const Credential* cert;
    std::string host;
    TlsTrust trust;
    // Otherwise a part of the expected reason; the full text also holds details such as times and
    // paths that vary between runs.
    const char* refusal;  // nullptr: accepted
  };
  // Two rows get their pin in the loop, which finds them by name. Rename such a row in both
  // places: otherwise "pin and CA file both" would still pass, but with the CA file alone.
  const Case kCases[] = {
      {"IP address", good_, "127.0.0.1", {ca_file_, ""}, nullptr},
      {"host name", good_, "localhost", {ca_file_, ""}, nullptr},
      {"wildcard", wildcard.get(), "reader.news.test", {ca_file_, ""}, nullptr},
      {"wildcard covers one label only",
       wildcard.get(),
       "a.reader.news.test",
       {ca_file_, ""},
       "hostname mismatch (it is for *.news.test)"},
      {"expired",
       expired.get(),
       "localhost",
       {ca_file_, ""},
       "certificate has expired (valid until"},
      {"not yet valid",
       future.get(),
       "localhost",
       {ca_file_, ""},
       "certificate is not yet valid (valid from"},
      {"other name",
       other_name.get(),
       "localhost",
       {ca_file_, ""},
       "hostname mismatch (it is for other.invalid, 192.0.2.1)"},
      {"other address", other_name.get(), "127.0.0.1", {ca_file_, ""}, "IP address mismatch"},
      {"unknown CA",
       unknown_ca.get(),
       "localhost",
       {ca_file_, ""},
       "unable to get local issuer certificate (issuer: CN = Other CA, not in"},
      {"self-signed", self_signed.get(), "localhost", {ca_file_, ""}, "self-signed certificate"},
      {"its own certificate as the CA file",
       self_signed.get(),
       "localhost",
       {write_pem(dir_ + "/self.pem", self_signed->cert), ""},
       nullptr},
      {"its own certificate, but for another name",
       other_name.get(),
       "localhost",
       {write_pem(dir_ + "/other.pem", other_name->cert), ""},
       "hostname mismatch"},
      {"not in the system's store",
       good_,
       "localhost",
       {"", ""},
       "not in the system's trust store"},
      {"pin alone trusts a self-signed one",
       self_signed.get(),
       "localhost",
       {"", ""},
       nullptr},  // pin filled in below
      {"pin mismatch",
       good_,
       "localhost",
       {"", std::string(64, '0')},
       "does not match the pinned fingerprint (its SHA-256 fingerprint is "},
      {"pin and CA file both", good_, "localhost", {ca_file_, ""}, nullptr},
      {"pin is not a fingerprint", good_, "localhost", {"", "abc"}, "is not a SHA-256 fingerprint"},
      {"missing CA file", good_, "localhost", {dir_ + "/none.pem", ""}, "cannot read the CA file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // With no serve function the server hangs up right after the handshake. That is enough, as the
    // check works on the certificate the handshake already delivered.
    TlsPeer peer(c.cert, nullptr);
    auto t = connect(peer, c.host);
    ASSERT_NE(nullptr, t);
    TlsTrust trust = c.trust;
    if (std::string(c.name) == "pin alone trusts a self-signed one")
      trust.pin_sha256 = t->fingerprint();
    if (std::string(c.name) == "pin and CA file both") {
      // Lower case and without colons is the same fingerprint.
      for (char ch : good_pin) {
        // Turns the 95 characters with colons into 64 plain hex digits.
        if (ch != ':') trust.pin_sha256 += static_cast<char>(std::tolower(ch));
      }
    }
    std::string why;
    bool ok = t->check_certificate(trust, &why);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(ok) << why;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(std::string::npos, why.find(c.refusal)) << why;
      // A refused certificate must keep the link closed for sending, so that no login line reaches
      // that server.
      EXPECT_EQ(-1, t->send_some("AUTHINFO USER x\r\n", 17, 1000, -1));
    }
  }
}

TEST_F(TlsTransportTest, SystemTrustStoreFollowsSslCertFile) {
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  std::string saved_value = saved != nullptr ? saved : "";
  // OpenSSL's default trust store reads its CA file from this variable. ca_file_ holds the CA that
  // signed good_, so the check passes with neither a CA file nor a pin given.
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  TlsPeer peer(good_, nullptr);
  auto t = connect(peer, "localhost");
  std::string why;
  EXPECT_TRUE(t->check_certificate({"", ""}, &why)) << why;
  // Tells an unset variable from one set to nothing. Leaving it changed would upset the case in
  // CertificateChecks that expects the test CA to be absent from the system's store.
  if (saved != nullptr) {
    setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

TEST_F(TlsTransportTest, HandshakeFailures) {
  struct Case {
    const char* name;
    // Held by pointer because a TlsPeer cannot be moved: its thread keeps using this.
    std::unique_ptr<TlsPeer> peer;
    const char* reason;
  };
  // All three peers start while the table is built, so their 200 ms run from then. The plain
  // greeting puts "2" where a TLS record has its type and "00" where it has its version, hence the
  // reason expected. For TLS 1.1 just the common prefix is compared.
  Case cases[] = {
      {"a plain greeting instead of TLS",
       std::make_unique<TlsPeer>("200 news.test ready (posting ok)\r\n", 200),
       "TLS handshake failed: wrong version number"},
      {"closed without a word", std::make_unique<TlsPeer>("", 200),
       "TLS handshake failed: connection closed by the server"},
      {"TLS 1.1 only", std::make_unique<TlsPeer>(good_, nullptr, TLS1_1_VERSION),
       "TLS handshake failed: "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto t = TlsTransport::start(c.peer->client(), "localhost", 5000, &error);
    EXPECT_EQ(nullptr, t);
    EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
  }
}

TEST_F(TlsTransportTest, SilentServerTimesOut) {
  // The server stays silent for 3000 ms and the client gives up after 300. The limit of 2000 below
  // lies between them, so a client that merely waited for the server to close would fail.
  TlsPeer peer("", 3000);
  std::string error;
  auto start = std::chrono::steady_clock::now();
  auto t = TlsTransport::start(peer.client(), "localhost", 300, &error);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(nullptr, t);
  EXPECT_NE(std::string::npos, error.find("TLS handshake failed: no answer within")) << error;
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

TEST_F(TlsTransportTest, ClosingServer) {
  // With close_notify, and without it in the middle of an answer.
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify" : "cut off");
    TlsPeer peer(good_, [notify](SSL* ssl) {
      server_send(ssl, "220 0 <a@b> article\r\nPath: x\r\n");
      if (notify) SSL_shutdown(ssl);
    });
    auto t = connect(peer, "localhost");
    ASSERT_NE(nullptr, t);
    ssize_t last = 0;
    // Asks for more than the server sends, so that the loop runs on into the end of the connection
    // and last holds its result. Both ways of closing must give the same error.
    EXPECT_EQ("220 0 <a@b> article\r\nPath: x\r\n", receive_all(*t, 1000, &last));
    EXPECT_EQ(-1, last);
    EXPECT_EQ("connection closed by the server", t->error());
  }
}

TEST_F(TlsTransportTest, OneReceiveTakesEveryRecordAlreadyThere) {
  TlsPeer peer(good_, [](SSL* ssl) {
    server_line(ssl);
    // Each server_send is one SSL_write and so makes a record of its own.
    for (const char* reply : {"220 1\r\n", "220 2\r\n", "220 3\r\n"}) server_send(ssl, reply);
    SSL_shutdown(ssl);
  });
  auto t = connect(peer, "localhost");
  ASSERT_NE(nullptr, t);
  std::string why;
  ASSERT_TRUE(t->check_certificate({ca_file_, ""}, &why)) << why;
  send_all(*t, "ARTICLE 1\r\n");
  // Gives all three records time to arrive; without the pause a receive could rightly return just
  // the first. Together they are 21 bytes, well within the buffer.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  char buffer[1000];
  ssize_t n = t->receive(buffer, sizeof buffer, 5000, -1);
  ASSERT_GT(n, 0) << t->error();
  EXPECT_EQ("220 1\r\n220 2\r\n220 3\r\n", std::string(buffer, static_cast<size_t>(n)));
  // The close_notify behind them is the next receive's answer.
  EXPECT_EQ(-1, t->receive(buffer, sizeof buffer, 5000, -1));
  EXPECT_EQ("connection closed by the server", t->error());
}

// A server that answers the first line with 2 MB, written whole before it
// reads on: a client that sends a long burst meanwhile must take the
// records in while its own wait to go out, or both sides block writing.
TEST_F(TlsTransportTest, ReceivingIsNotHeldUpByRecordsWaitingToGoOut) {
  const std::string reply(2 * 1024 * 1024, 'r');
  const std::string burst(1024 * 1024, 'c');
  size_t got_by_server = 0;
  TlsPeer peer(good_, [&](SSL* ssl) {
    server_line(ssl);
    server_send(ssl, reply);
    char buffer[16384];
    while (got_by_server < burst.size()) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      got_by_server += static_cast<size_t>(n);
    }
    server_send(ssl, "done");
  });
  auto t = connect(peer, "localhost");
  ASSERT_NE(nullptr, t);
  std::string why;
  ASSERT_TRUE(t->check_certificate({ca_file_, ""}, &why)) << why;
  send_all(*t, "ARTICLE 1\r\n");
  // The link's way of sending: no wait in send_some, what came in taken,
  // then a wait for either direction.
  size_t sent = 0;
  size_t received = 0;
  char buffer[65536];
  // The 4 extra bytes are "done", sent once the server has the whole burst, so reaching the total
  // proves that both directions finished. The loop stops there and does not run into the closing
  // connection.
  while (sent < burst.size() || received < reply.size() + 4) {
    ssize_t n = sent < burst.size() ? t->send_some(burst.data() + sent, burst.size() - sent, 0, -1)
                                    : 0;
    ASSERT_GE(n, 0) << t->error();
    sent += static_cast<size_t>(n);
    ssize_t r = t->receive(buffer, sizeof buffer, 0, -1);
    ASSERT_GE(r, 0) << t->error();
    received += static_cast<size_t>(r);
    if (n == 0 && r == 0) {
      // Asks about sending only while some of the burst is left; an idle link would otherwise
      // report room at once and the loop would spin. A timeout (0) and kWaitUnsupported both fail
      // here.
      ASSERT_EQ(1, t->wait_ready(sent < burst.size(), true, 5000, -1))
          << "neither direction moves: " << sent << " sent, " << received << " received";
    }
  }
  EXPECT_EQ(reply.size() + 4, received);
}

TEST_F(TlsTransportTest, KeyPressEndsTheWaitEarly) {
  // The server waits for a line that never comes, so no answer can end the client's wait.
  TlsPeer peer(good_, [](SSL* ssl) { server_line(ssl); });
  auto t = connect(peer, "localhost");
  ASSERT_NE(nullptr, t);
  int keys[2];
  ASSERT_EQ(0, pipe(keys));
  // Written before the wait starts, so the pipe is readable from the outset. receive must then
  // return 0, an early return and not a failure, long before its 5000 ms are up.
  ASSERT_EQ(1, write(keys[1], "x", 1));
  char buffer[100];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, t->receive(buffer, sizeof buffer, 5000, keys[0]));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  close(keys[0]);
  close(keys[1]);
}

}  // namespace
}  // namespace common
