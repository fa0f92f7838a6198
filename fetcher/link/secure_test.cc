/*
 * Checks how a run turns on STARTTLS and COMPRESS DEFLATE, and what happens when the server cannot
 * or will not provide them. The first two tests drive whole runs through the harness and judge
 * them by exit code, console, log and the lines the scripted peer received. The others call
 * start_compression_if_asked on a session of their own, then send a GROUP command as a probe: its
 * reply shows whether both ends still agree on the encoding of the link. Replies are matched to
 * the number of lines the client has sent, so the order of commands is part of what each test
 * checks.
 */
#include "fetcher/link/secure.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "fetcher/link/exchange.h"
#include "testing/fakes.h"
#include "testing/fetcher_harness.h"
#include "testing/memory_files.h"
#include "testing/zlib_pass.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

// Left without its closing dot, so that a test can add capabilities before it appends kEnd. On its
// own this is an unfinished multi-line reply.
const char kCapabilities[] = "101 Capability list:\r\nVERSION 2\r\nREADER\r\n";
const char kEnd[] = ".\r\n";

// The runs end before the login whenever TLS was asked for and cannot be
// had: the password never leaves in clear.
TEST(SecureRunTest, StartTlsThatCannotBeHadStopsBeforeTheLogin) {
  struct Case {
    const char* name;
    const char* server;
    std::vector<std::string> replies;  // greeting first, then one per line sent
    // Searched for as a substring of the console, so a case may quote just the beginning of a
    // message.
    const char* detail;
  };
  const std::string caps = kCapabilities;
  const std::string with_starttls = caps + "STARTTLS\r\n" + kEnd;
  // The cases follow the exchange from step to step: STARTTLS missing from the list, no list, a
  // refusal, extra bytes in the same piece as the 382 line, and an answer that is not TLS. The
  // last case asks for TLS by the server's scheme, and there the run has to stop on the greeting
  // alone.
  const Case kCases[] = {
      {"not offered",
       "news.test",
       {"200 ready\r\n", caps + "COMPRESS DEFLATE\r\n" + kEnd},
       "the server does not offer STARTTLS: stopped before the login, so that nothing goes "
       "out in clear"},
      {"no capability list",
       "news.test",
       {"200 ready\r\n", "500 What?\r\n"},
       "the server does not offer STARTTLS: stopped"},
      {"refused",
       "news.test",
       {"200 ready\r\n", with_starttls, "580 Error initializing TLS\r\n"},
       "the server refused STARTTLS (580 Error initializing TLS): stopped before the login"},
      {"clear text behind 382",
       "news.test",
       {"200 ready\r\n", with_starttls, "382 Begin TLS negotiation now\r\n211 injected\r\n"},
       "the server sent data between its 382 answer and the TLS handshake"},
      {"garbage instead of a handshake",
       "news.test",
       {"200 ready\r\n", with_starttls, "382 Begin TLS negotiation now\r\n",
        "HTTP/1.1 400 Bad Request\r\n\r\n"},
       "STARTTLS: TLS handshake failed: wrong version number: stopped before the login"},
      {"nntps:// over a plain link",
       "nntps://news.test",
       {"200 ready\r\n"},
       "TLS: the link to news.test is not encrypted"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FetcherHarness h;
    // A user and password are configured in every case, so their absence from the sent bytes below
    // means the run stopped early and not that it had no login to send.
    h.files_.set("tavrin.rc", std::string("$server: ") + c.server +
                                  "\r\n$starttls: 1\r\n$user: alice\r\n$pass: s3cret\r\n");
    h.serve_in_turn(c.replies);
    EXPECT_EQ(kExitLinkError, h.run("/POST"));
    EXPECT_NE(std::string::npos, h.console_.bytes().find(std::string(c.detail)))
        << h.console_.bytes();
    EXPECT_NE(std::string::npos, h.console_.bytes().find("Data Link Error!"));
    EXPECT_EQ(std::string::npos, h.peer_->sent().find("AUTHINFO"));
    EXPECT_EQ(std::string::npos, h.peer_->sent().find("s3cret"));
  }
}

TEST(SecureRunTest, NothingAskedChangesNothing) {
  testing::FetcherHarness h;
  h.files_.set("tavrin.rc", "$server: news.test\r\n$user: alice\r\n$pass: s3cret\r\n");
  h.serve_in_turn({"200 ready\r\n", "381 Enter password\r\n", "281 ok\r\n", "205 Bye!\r\n"});
  EXPECT_EQ(kExitOk, h.run("/POST"));
  // The whole list is compared: a stray CAPABILITIES or STARTTLS would fail here, even if the run
  // still ended well.
  EXPECT_EQ((Lines{"MODE READER", "AUTHINFO USER alice", "AUTHINFO PASS s3cret", "QUIT"}),
            h.peer_->lines());
  EXPECT_EQ(std::string::npos, h.file("tavrin.log").find("TLS"));
  EXPECT_EQ(std::string::npos, h.file("tavrin.log").find("Compression"));
}

// The server's side of COMPRESS DEFLATE in front of the scripted peer:
// once the client sent `after` lines, what it sends is inflated before the
// script sees it, and what the script serves to later lines is deflated.
class CompressingPeer : public common::Transport {
 public:
  // The window bits of -15 select raw deflate, without zlib header or checksum, and both
  // directions must use it. out_ packs what the script serves, in_ unpacks what the client sends.
  CompressingPeer(testing::ScriptedTransport& plain, size_t after) : plain_(plain), after_(after) {
    deflateInit2(&out_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&in_, -15);
  }
  ~CompressingPeer() override {
    deflateEnd(&out_);
    inflateEnd(&in_);
  }
  ssize_t send_some(const char* data, size_t n, int t, int k) override {
    // Recorded before any inflating, so a test can look at the bytes as they crossed the wire.
    wire_sent_.append(data, n);
    // The two directions switch at different moments. With after_ = 2, COMPRESS DEFLATE is sent
    // while one line is counted and passes in clear; GROUP finds two counted and is inflated. The
    // 206 reply is read at two lines, so receive() needs "<=" to leave it in clear; the GROUP
    // reply, at three, is deflated.
    if (plain_.lines().size() < after_) return plain_.send_some(data, n, t, k);
    std::string plain = run(in_, inflate, std::string(data, n));
    plain_.send_some(plain.data(), plain.size(), t, k);
    // The count is of compressed bytes taken, not of the inflated ones passed on: the inflater has
    // consumed the whole piece.
    return static_cast<ssize_t>(n);
  }
  ssize_t receive(char* data, size_t cap, int t, int k) override {
    if (plain_.lines().size() <= after_) return plain_.receive(data, cap, t, k);
    // Deflated bytes that did not fit the caller's buffer wait here and go out first, since a
    // deflate stream cannot lose or reorder a byte.
    if (pending_.empty()) {
      char buffer[4096];
      ssize_t n = plain_.receive(buffer, sizeof buffer, t, k);
      if (n <= 0) return n;
      pending_ = run(out_, deflate, std::string(buffer, static_cast<size_t>(n)));
    }
    size_t n = pending_.size() < cap ? pending_.size() : cap;
    pending_.copy(data, n);
    pending_.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  std::string error() override { return plain_.error(); }
  const std::string& wire_sent() const { return wire_sent_; }

 private:
  // The z_stream is passed by reference and lives as long as the peer: later pieces may refer back
  // to earlier ones, so a fresh stream for each call would break the decoding.
  static std::string run(z_stream& z, int (*step)(z_stream*, int), const std::string& input) {
    std::string out;
    testing::zlib_pass(z, step, input.data(), input.size(), out);
    return out;
  }
  testing::ScriptedTransport& plain_;
  size_t after_;
  // Zeroed because zlib reads the allocator fields at initialisation; null ones select its own
  // allocator.
  z_stream out_{};
  z_stream in_{};
  std::string pending_;
  std::string wire_sent_;
};

class CompressTest : public ::testing::Test {
 protected:
  CompressTest()
      : keyboard_(clock_),
        platform_{console_, keyboard_, clock_, files_, connector_},
        s_(platform_),
        peer_(clock_) {
    s_.settings.compress = 1;
  }
  void attach_plain() { s_.link.attach(std::make_unique<Borrowed>(peer_)); }
  // Turns a RunExit into its reason and detail as one string, so a test can compare the full
  // message. Other exceptions pass through and fail the test.
  template <typename F>
  std::string outcome(F f) {
    try {
      f();
      return "returned";
    } catch (const RunExit& e) {
      return std::string(reason_message(e.reason)) + " " + e.detail;
    }
  }
  std::string group_reply() {
    send_command(s_, "GROUP news.test");
    std::string line;
    read_reply(s_, line);
    return line;
  }
  // Lends the scripted peer (or the compressing one) to the link.
  class Borrowed : public common::Transport {
   public:
    explicit Borrowed(common::Transport& t) : t_(t) {}
    ssize_t send_some(const char* d, size_t n, int t, int k) override {
      return t_.send_some(d, n, t, k);
    }
    ssize_t receive(char* d, size_t c, int t, int k) override { return t_.receive(d, c, t, k); }
    std::string error() override { return t_.error(); }

   private:
    // The link owns the Borrowed, not the transport behind it, so a test can still inspect the
    // peer. The transport must outlive its use through the link.
    common::Transport& t_;
  };

  // Declaration order is construction order: the keyboard needs the clock, the platform needs the
  // five fakes, and the session needs the platform.
  testing::FakeClock clock_;
  testing::FakeConsole console_;
  testing::FakeKeyboard keyboard_;
  testing::MemoryFiles files_;
  testing::FakeConnector connector_;
  Platform platform_;
  Session s_;
  testing::ScriptedTransport peer_;
};

TEST_F(CompressTest, BothDirectionsCompressedAfter206) {
  CompressingPeer wire(peer_, 2);
  s_.link.attach(std::make_unique<Borrowed>(wire));
  peer_.serve(std::string(kCapabilities) + "COMPRESS DEFLATE\r\n" + kEnd, 0);
  peer_.serve("206 Compression now active; enjoy the speed!\r\n", 2);
  peer_.serve("211 3 1 3 news.test\r\n", 3);
  EXPECT_FALSE(s_.link.batching());
  start_compression_if_asked(s_);
  EXPECT_TRUE(s_.link.batching());  // the pipelines send in batches now
  EXPECT_EQ("211 3 1 3 news.test", group_reply());
  EXPECT_EQ((Lines{"CAPABILITIES", "COMPRESS DEFLATE", "GROUP news.test"}), peer_.lines());
  // The command went out deflated, not in clear.
  EXPECT_EQ(std::string::npos, wire.wire_sent().find("GROUP"));
  EXPECT_NE(std::string::npos,
            console_.bytes().find("COMPRESS DEFLATE: 206 Compression now active"));
  EXPECT_EQ("Compression: DEFLATE\r\n", common::read_whole_file(files_, "tavrin.log"));
}

TEST_F(CompressTest, NotOfferedOrRefusedLeavesTheLinkAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // to CAPABILITIES, then to COMPRESS
    Lines sent;
    const char* line;
  };
  const std::string caps = kCapabilities;
  // Another algorithm, GZIP, does not count as an offer, while the lower-case "compress deflate"
  // does: in that case the command is sent and only the 403 stops it.
  const Case kCases[] = {
      {"not listed",
       {caps + "STARTTLS\r\nCOMPRESS GZIP\r\n" + kEnd},
       {"CAPABILITIES"},
       "COMPRESS DEFLATE is not offered by the server: the link stays uncompressed\n"},
      {"no capability list",
       {"500 What?\r\n"},
       {"CAPABILITIES"},
       "COMPRESS DEFLATE is not offered by the server: the link stays uncompressed\n"},
      {"refused",
       {caps + "compress deflate\r\n" + kEnd, "403 Unable to activate compression\r\n"},
       {"CAPABILITIES", "COMPRESS DEFLATE"},
       "COMPRESS DEFLATE refused (403 Unable to activate compression): the link stays "
       "uncompressed\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedTransport peer(clock_);
    s_.link.attach(std::make_unique<Borrowed>(peer));
    // The console is compared as a whole, so the message of the previous case must be gone.
    console_.clear();
    for (size_t i = 0; i < c.replies.size(); ++i) peer.serve(c.replies[i], static_cast<int>(i));
    peer.serve("211 3 1 3 news.test\r\n", static_cast<int>(c.sent.size()));
    start_compression_if_asked(s_);
    EXPECT_EQ(c.line, console_.bytes());
    EXPECT_FALSE(s_.link.batching());
    EXPECT_EQ("211 3 1 3 news.test", group_reply());
    Lines sent = c.sent;
    sent.push_back("GROUP news.test");
    EXPECT_EQ(sent, peer.lines());
    // The peer is local to this round of the loop; without the detach the link would keep a
    // reference to a destroyed object.
    s_.link.detach();
  }
  // Accepts a missing log as well as an empty one.
  EXPECT_LE(files_.file_size("tavrin.log"), 0);
}

TEST_F(CompressTest, ClearTextAfter206IsALinkError) {
  attach_plain();
  peer_.serve(std::string(kCapabilities) + "COMPRESS DEFLATE\r\n" + kEnd, 0);
  peer_.serve("206 Compression now active\r\n", 2);
  // Served apart from the 206 line, so it is read as deflate data. It even starts like a block:
  // '2' is 0x32, whose lowest bit 0 means "not the last" and whose next two give 1, fixed codes.
  // Three literals later comes a match at a distance of at least 257, far behind the start of the
  // output, hence the error text.
  peer_.serve("211 3 1 3 news.test\r\n", 2);
  start_compression_if_asked(s_);
  EXPECT_EQ(
      "Data Link Error! the compressed data from the server is corrupt (invalid distance too "
      "far back)",
      outcome([&] { group_reply(); }));

  // Bytes that came with the 206 line were never part of the stream.
  s_.link.detach();
  testing::ScriptedTransport peer(clock_);
  s_.link.attach(std::make_unique<Borrowed>(peer));
  peer.serve(std::string(kCapabilities) + "COMPRESS DEFLATE\r\n" + kEnd, 0);
  // Here both lines come in one piece, so the clear bytes are already at hand when the 206 is
  // read. The error then comes from start_compression_if_asked itself, before anything is
  // inflated.
  peer.serve("206 Compression now active\r\n211 3 1 3 news.test\r\n", 2);
  EXPECT_EQ(
      "Data Link Error! the server sent data between its 206 answer and the compressed stream",
      outcome([&] { start_compression_if_asked(s_); }));
}

TEST_F(CompressTest, NotAskedSendsNothing) {
  s_.settings.compress = 0;
  s_.settings.server = "news.test";
  attach_plain();
  start_compression_if_asked(s_);
  start_tls_if_asked(s_);
  EXPECT_EQ("", peer_.sent());
  EXPECT_EQ("", console_.bytes());
}

}  // namespace
}  // namespace fetcher
