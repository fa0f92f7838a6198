#include "common/deflate_transport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <string>

#include "testing/fakes.h"
#include "testing/zlib_pass.h"

namespace common {
namespace {

// The server's half of a raw deflate link, as a peer would run it.
class ZlibPeer {
 public:
  ZlibPeer() {
    deflateInit2(&out_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&in_, -15);
  }
  ~ZlibPeer() {
    deflateEnd(&out_);
    inflateEnd(&in_);
  }
  std::string compress(const std::string& plain, int flush = Z_SYNC_FLUSH) {
    std::string out;
    testing::zlib_pass(out_, deflate, plain.data(), plain.size(), out, flush);
    return out;
  }
  // Inflates what the client sent; "<error>" when it does not inflate.
  std::string inflate_all(const std::string& data) {
    std::string out;
    int r = testing::zlib_pass(in_, inflate, data.data(), data.size(), out);
    return r == Z_OK || r == Z_BUF_ERROR ? out : "<error>";
  }

 private:
  z_stream out_{};
  z_stream in_{};
};

// Takes at most step bytes per send and every second send nothing, like
// a congested socket.
class SlowLink : public Transport {
 public:
  explicit SlowLink(size_t step) : step_(step) {}
  ssize_t send_some(const char* data, size_t n, int, int) override {
    if ((calls_++ & 1) == 0) return 0;
    size_t k = n < step_ ? n : step_;
    taken_.append(data, k);
    return static_cast<ssize_t>(k);
  }
  ssize_t receive(char*, size_t, int, int) override { return 0; }
  std::string error() override { return "none"; }
  std::string taken_;

 private:
  size_t step_;
  int calls_ = 0;
};

// A news article's worth of text that compresses like real ones do.
std::string article_text(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "Line " + std::to_string(i) + " of a synthetic article about " +
            (i % 3 ? "compression and links" : "the offline reader") + ".\r\n";
  }
  return text;
}

class DeflateTransportTest : public ::testing::Test {
 protected:
  DeflateTransportTest() {
    auto inner = std::make_unique<testing::ScriptedTransport>(clock_);
    wire_ = inner.get();
    link_ = std::make_unique<DeflateTransport>(std::move(inner));
  }
  // Everything the link gives until nothing more is due, cap bytes a call.
  std::string drain(size_t cap, ssize_t* last = nullptr) {
    std::string out;
    std::string buffer(cap, '\0');
    for (;;) {
      ssize_t n = link_->receive(buffer.data(), cap, 100, -1);
      if (last != nullptr) *last = n;
      if (n <= 0) return out;
      out.append(buffer.data(), static_cast<size_t>(n));
    }
  }
  testing::FakeClock clock_;
  testing::ScriptedTransport* wire_;
  std::unique_ptr<DeflateTransport> link_;
  ZlibPeer peer_;
};

TEST_F(DeflateTransportTest, RoundTripInBothDirections) {
  // Each command can be inflated on its own once it was sent: the server
  // never waits for bytes the client holds back.
  std::string inflated;
  for (const char* command : {"GROUP news.test\r\n", "XOVER 1-100\r\n", "ARTICLE 5\r\n"}) {
    size_t before = wire_->sent().size();
    std::string line = command;
    ASSERT_EQ(static_cast<ssize_t>(line.size()),
              link_->send_some(line.data(), line.size(), 100, -1));
    EXPECT_EQ(line, peer_.inflate_all(wire_->sent().substr(before)));
  }
  EXPECT_EQ(41u, link_->plain_bytes_sent());
  EXPECT_EQ(wire_->sent().size(), link_->wire_bytes_sent());

  // A long answer, cut into small wire chunks, read through small and
  // large buffers (a small one leaves output waiting inside the inflater).
  std::string text = article_text(4000);
  std::string compressed = peer_.compress(text);
  ASSERT_LT(compressed.size() * 5, text.size());
  for (size_t i = 0; i < compressed.size(); i += 1000) wire_->serve(compressed.substr(i, 1000));
  EXPECT_EQ(text, drain(7));
  wire_->serve(peer_.compress(text));
  EXPECT_EQ(text, drain(64 * 1024));
  EXPECT_EQ(2 * text.size(), link_->plain_bytes_received());
}

TEST_F(DeflateTransportTest, SlowLinkGetsEveryByteInOrder) {
  auto slow = std::make_unique<SlowLink>(5);
  SlowLink* wire = slow.get();
  DeflateTransport link(std::move(slow));
  std::string all;
  for (int i = 0; i < 40; ++i) {
    std::string line = "STAT " + std::to_string(i) + "\r\n";
    all += line;
    ssize_t n = 0;
    for (int tries = 0; tries < 100 && n == 0; ++tries)
      n = link.send_some(line.data(), line.size(), 0, -1);
    ASSERT_EQ(static_cast<ssize_t>(line.size()), n);
  }
  // What is still held back goes out with the next calls.
  for (int i = 0; i < 1000; ++i) {
    link.send_some("", 0, 0, -1);
  }
  EXPECT_EQ(all, peer_.inflate_all(wire->taken_));
}

TEST_F(DeflateTransportTest, DataThatDoesNotInflateEndsTheLink) {
  struct Case {
    const char* name;
    std::string wire;
  };
  ZlibPeer good;
  // After a flush the next block starts on a byte; 0xFF is a reserved block type.
  std::string corrupt = good.compress("211 3 1 3 news.test\r\n" + article_text(50)) + "\xff\xff";
  const Case kCases[] = {
      // A server that answered 206 and went on in plain text.
      {"group reply in clear", "211 3 1 3 news.test\r\n"},
      {"article reply in clear", "220 1 <a@b> article\r\nPath: x\r\n"},
      {"capabilities in clear", "101 Capability list:\r\nVERSION 2\r\n"},
      {"error reply in clear", "480 Authentication required\r\n"},
      {"a good start, then an invalid block", corrupt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_unique<testing::ScriptedTransport>(clock_);
    inner->serve(c.wire);
    DeflateTransport link(std::move(inner));
    char buffer[4096];
    ssize_t n;
    while ((n = link.receive(buffer, sizeof buffer, 100, -1)) > 0) {
    }
    EXPECT_EQ(-1, n);
    EXPECT_NE(std::string::npos,
              link.error().find("the compressed data from the server is corrupt"))
        << link.error();
    // It stays failed: nothing more is taken or sent.
    EXPECT_EQ(-1, link.receive(buffer, sizeof buffer, 100, -1));
    EXPECT_EQ(-1, link.send_some("QUIT\r\n", 6, 100, -1));
  }
}

TEST_F(DeflateTransportTest, EndOfStreamAndClosedConnection) {
  wire_->serve(peer_.compress("205 Bye!\r\n", Z_FINISH));
  ssize_t last = 0;
  EXPECT_EQ("205 Bye!\r\n", drain(100, &last));
  EXPECT_EQ(-1, last);
  EXPECT_EQ("the server ended its compressed stream", link_->error());

  auto inner = std::make_unique<testing::ScriptedTransport>(clock_);
  ZlibPeer fresh;
  inner->serve(fresh.compress("partial"));
  inner->close_after(0);
  DeflateTransport closed(std::move(inner));
  char buffer[100];
  EXPECT_GT(closed.receive(buffer, sizeof buffer, 100, -1), 0);
  EXPECT_EQ(-1, closed.receive(buffer, sizeof buffer, 100, -1));
  EXPECT_EQ("connection closed by the server", closed.error());
}

TEST_F(DeflateTransportTest, NothingDueIsATimeOutNotAFailure) {
  char buffer[100];
  EXPECT_EQ(0, link_->receive(buffer, sizeof buffer, 50, -1));
  wire_->serve(peer_.compress("200 ok\r\n"));
  EXPECT_EQ(8, link_->receive(buffer, sizeof buffer, 50, -1));
}

}  // namespace
}  // namespace common
