#include "fetcher/link/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "testing/fakes.h"

namespace fetcher {
namespace {

class LinkTest : public ::testing::Test {
 protected:
  LinkTest() : keyboard_(clock_), link_(clock_, keyboard_) {
    auto t = std::make_unique<testing::ScriptedTransport>(clock_);
    peer_ = t.get();
    link_.attach(std::move(t));
  }
  // One line as a string, or the result code as text.
  std::string line() {
    int r = link_.link_read_line(buffer_, kReceiveBufferSize);
    if (r < 0) return "result " + std::to_string(r);
    return std::string(buffer_, static_cast<size_t>(r));
  }
  testing::FakeClock clock_;
  testing::FakeKeyboard keyboard_;
  Link link_;
  testing::ScriptedTransport* peer_;
  char buffer_[kReceiveBufferSize];
};

TEST_F(LinkTest, LinesLoseCrAndLf) {
  peer_->serve("\r\nabc\r\na\rb\nlast");
  peer_->serve("\n");
  EXPECT_EQ("", line());
  EXPECT_EQ("abc", line());
  EXPECT_EQ("ab", line());
  EXPECT_EQ("last", line());  // a line split across two blocks
}

TEST_F(LinkTest, LongLineIsCutAtCapacity) {
  peer_->serve(std::string(2100, 'x'));
  EXPECT_EQ(2048, link_.link_read_line(buffer_, kReceiveBufferSize));
  peer_->serve("\n");
  EXPECT_EQ(52, link_.link_read_line(buffer_, kReceiveBufferSize));
  // Exactly the capacity, then LF: the LF gives an empty line of its own.
  peer_->serve(std::string(2048, 'y') + "\nnext\n");
  EXPECT_EQ(2048, link_.link_read_line(buffer_, kReceiveBufferSize));
  EXPECT_EQ("", line());
  EXPECT_EQ("next", line());
}

TEST_F(LinkTest, TimeOutBoundsTheWholeLine) {
  int64_t start = clock_.monotonic_millis();
  EXPECT_EQ(kLinkTimeout, link_.link_read_line(buffer_, kReceiveBufferSize));
  int64_t waited = clock_.monotonic_millis() - start;
  EXPECT_GE(waited, 90000);
  EXPECT_LT(waited, 91000);

  // Bytes that trickle in keep no line alive past the time-out.
  link_.set_receive_timeout(546);  // sockdelay 30
  peer_->idle_step_ms = 1000;
  peer_->on_idle = [this] { peer_->serve("x"); };
  start = clock_.monotonic_millis();
  EXPECT_EQ(kLinkTimeout, link_.link_read_line(buffer_, kReceiveBufferSize));
  EXPECT_LT(clock_.monotonic_millis() - start, 31000);
}

TEST_F(LinkTest, CtrlBBreaksOffAndStaysQueued) {
  keyboard_.press(common::kCtrlB);
  EXPECT_EQ(-1, link_.link_read_line(buffer_, kReceiveBufferSize));
  EXPECT_EQ(common::kCtrlB, keyboard_.peek());
  keyboard_.take();

  peer_->serve("hello");
  bool pressed = false;
  peer_->on_idle = [&] {
    if (!pressed) keyboard_.press(common::kCtrlB);
    pressed = true;
  };
  EXPECT_EQ(-6, link_.link_read_line(buffer_, kReceiveBufferSize));
  EXPECT_EQ("hello", std::string(buffer_, 5));
  EXPECT_EQ(common::kCtrlB, keyboard_.peek());
}

TEST_F(LinkTest, ClosedConnectionIsReportedAtOnce) {
  peer_->serve("partial");
  peer_->close_after(0);
  int64_t start = clock_.monotonic_millis();
  EXPECT_EQ(kLinkClosed, link_.link_read_line(buffer_, kReceiveBufferSize));
  EXPECT_EQ(start, clock_.monotonic_millis());
  EXPECT_EQ("connection closed by the server", link_.error());
  EXPECT_TRUE(link_.closed());
}

TEST_F(LinkTest, SendsWaitForTheNextReadAndLeaveTogether) {
  EXPECT_EQ(0, link_.link_send("", 0));
  EXPECT_EQ(0, link_.link_send("ARTICLE 1\r\n", 11));
  EXPECT_EQ(0, link_.link_send("ARTICLE 2\r\n", 11));
  EXPECT_EQ("", peer_->sent());
  EXPECT_EQ(22u, link_.queued());
  // Waiting for the answer sends what the answer is to be about.
  peer_->serve("220 1\r\n220 2\r\n", 2);
  EXPECT_EQ("220 1", line());
  EXPECT_EQ("ARTICLE 1\r\nARTICLE 2\r\n", peer_->sent());
  // A command queued while received lines are still buffered waits for
  // the next read that has to wait.
  EXPECT_EQ(0, link_.link_send("ARTICLE 3\r\n", 11));
  EXPECT_EQ("220 2", line());
  EXPECT_EQ(11u, link_.queued());
  peer_->serve("220 3\r\n", 3);
  EXPECT_EQ("220 3", line());
  EXPECT_EQ(0u, link_.queued());

  // A long text goes out once the queue holds a TLS record's worth.
  std::string body(kSendQueueLimit - 1, 'b');
  EXPECT_EQ(0, link_.link_send(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(kSendQueueLimit - 1, link_.queued());
  EXPECT_EQ(0, link_.link_send("\n", 1));
  EXPECT_EQ(0u, link_.queued());
  EXPECT_EQ(33 + kSendQueueLimit, peer_->sent().size());

  // quit_and_exit flushes its QUIT itself; polling a byte flushes too.
  EXPECT_EQ(0, link_.link_send("QUIT\r\n", 6));
  EXPECT_EQ(-1, link_.link_poll_byte());
  EXPECT_EQ("QUIT\r\n", peer_->sent().substr(peer_->sent().size() - 6));
  peer_->serve("2");
  EXPECT_EQ('2', link_.link_poll_byte());
}

TEST_F(LinkTest, DataWithinWaitsWithoutSending) {
  EXPECT_EQ(0, link_.link_send("ARTICLE 5\r\n", 11));
  int64_t start = clock_.monotonic_millis();
  EXPECT_FALSE(link_.data_within(1));
  EXPECT_EQ(1, clock_.monotonic_millis() - start);
  EXPECT_EQ("", peer_->sent());  // the queue waits for a read
  peer_->serve("220 4\r\n");
  EXPECT_TRUE(link_.data_within(1));
  EXPECT_TRUE(link_.data_within(1));  // still buffered: no second receive
  EXPECT_EQ("", peer_->sent());
  EXPECT_EQ("220 4", line());  // taken from the buffer: no wait, no send
  EXPECT_EQ("", peer_->sent());
  // The end of the connection counts as data; the read that has to wait
  // sends the queue and reports the end.
  peer_->close_after(0);
  EXPECT_TRUE(link_.data_within(1));
  EXPECT_EQ(kLinkClosed, link_.link_read_line(buffer_, kReceiveBufferSize));
  EXPECT_EQ("ARTICLE 5\r\n", peer_->sent());
  EXPECT_EQ("connection closed by the server", link_.error());
}

// A connection that takes a number of bytes and then fails.
class FailingSend : public common::Transport {
 public:
  explicit FailingSend(size_t accept) : accept_(accept) {}
  ssize_t send_some(const char*, size_t n, int, int) override {
    if (accept_ == 0) return -1;
    size_t k = n < accept_ ? n : accept_;
    accept_ -= k;
    return static_cast<ssize_t>(k);
  }
  ssize_t receive(char*, size_t, int, int) override { return 0; }
  std::string error() override { return "Broken pipe"; }

 private:
  size_t accept_;
};

TEST_F(LinkTest, AQueuedSendThatFailsEndsTheRead) {
  link_.attach(std::make_unique<FailingSend>(5));
  EXPECT_EQ(0, link_.link_send("GROUP a\r\n", 9));
  int64_t start = clock_.monotonic_millis();
  EXPECT_EQ(kLinkClosed, link_.link_read_line(buffer_, kReceiveBufferSize));
  EXPECT_EQ(start, clock_.monotonic_millis());  // no wait for an answer
  EXPECT_EQ("sending failed: Broken pipe", link_.error());
  EXPECT_TRUE(link_.closed());
  EXPECT_EQ(0u, link_.queued());
  // A queue limit's worth sent at once reports the failure itself.
  std::string body(kSendQueueLimit, 'b');
  EXPECT_EQ(-2, link_.link_send(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ("Broken pipe", link_.error());
}

// A server behind a socket whose buffers are small: it answers each line
// it takes with a reply of reply_size bytes, and takes nothing while more
// than buffer bytes of its replies are unread (it is blocked writing them).
// It does not read before the clock reaches reads_from_ms; drip_ms > 0
// makes one more byte of output come each drip_ms while nothing else does;
// endless: there is always more output.
class SmallBuffers : public common::Transport {
 public:
  SmallBuffers(testing::FakeClock& clock, size_t reply_size, size_t buffer)
      : clock_(clock), reply_size_(reply_size), buffer_(buffer) {}
  ssize_t send_some(const char* data, size_t n, int timeout_ms, int) override {
    if (!takes()) {
      clock_.advance(timeout_ms);
      return 0;
    }
    // A line at a time, each answered before the next is taken.
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', n));
    size_t k = lf != nullptr ? static_cast<size_t>(lf - data) + 1 : n;
    taken_.append(data, k);
    if (lf != nullptr) {
      std::string reply = "reply " + std::to_string(++lines_) + " ";
      reply.append(reply_size_ - reply.size() - 2, 'x');
      out_ += reply + "\r\n";
    }
    return static_cast<ssize_t>(k);
  }
  ssize_t receive(char* data, size_t cap, int timeout_ms, int) override {
    // A socket hands out at most its buffer at once.
    const size_t chunk = std::max<size_t>(buffer_, 1024);
    if (endless) {
      std::memset(data, 'e', std::min(cap, chunk));
      return static_cast<ssize_t>(std::min(cap, chunk));
    }
    if (out_.empty()) {
      clock_.advance(timeout_ms > 0 ? timeout_ms : 1);
      return 0;
    }
    size_t n = std::min({cap, out_.size(), chunk});
    out_.copy(data, n);
    out_.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  int wait_ready(bool to_send, bool to_receive, int timeout_ms, int) override {
    ++waits_;
    if ((to_receive && (!out_.empty() || endless)) || (to_send && takes())) return 1;
    int step = timeout_ms > 0 ? timeout_ms : 1;
    if (drip_ms > 0 && drip_ms < step) step = drip_ms;
    clock_.advance(step);
    if (drip_ms > 0) out_ += 'd';
    return 0;
  }
  std::string error() override { return "connection reset by peer"; }

  int64_t reads_from_ms = 0;
  int drip_ms = 0;
  bool endless = false;
  std::string taken_;
  int waits_ = 0;

 private:
  bool takes() const {
    return clock_.monotonic_millis() >= reads_from_ms && out_.size() <= buffer_;
  }
  testing::FakeClock& clock_;
  size_t reply_size_;
  size_t buffer_;
  std::string out_;
  int lines_ = 0;
};

class BlockedSendTest : public LinkTest {
 protected:
  SmallBuffers& attach_small(size_t reply_size, size_t buffer) {
    auto t = std::make_unique<SmallBuffers>(clock_, reply_size, buffer);
    SmallBuffers& server = *t;
    link_.attach(std::move(t));
    return server;
  }
};

TEST_F(BlockedSendTest, RepliesAreTakenInWhileCommandsWaitAndReadInOrder) {
  // 3,000 commands, answered by 3 MB that the server cannot write ahead
  // more than 4 kB of: without reading while it sends, the client would
  // wait for the server and the server for the client.
  SmallBuffers& server = attach_small(1000, 4096);
  std::string commands;
  for (int i = 1; i <= 3000; ++i) {
    std::string command = "ARTICLE " + std::to_string(i) + "\r\n";
    commands += command;
    ASSERT_EQ(0, link_.link_send(command.data(), static_cast<int>(command.size()))) << i;
  }
  ASSERT_EQ(0, link_.flush()) << link_.error();
  EXPECT_EQ(commands, server.taken_);
  // Held beyond one block, and handed out whole and in order.
  EXPECT_GT(link_.buffered(), 2000000u);
  for (int i = 1; i <= 3000; ++i) {
    std::string want = "reply " + std::to_string(i) + " ";
    ASSERT_EQ(want + std::string(998 - want.size(), 'x'), line()) << i;
  }
  EXPECT_EQ(0u, link_.buffered());
  EXPECT_EQ("result " + std::to_string(kLinkTimeout), line());
}

TEST_F(BlockedSendTest, WhatMovesAndWhatEndsAWaitingSend) {
  struct Case {
    const char* name;
    int64_t reads_from_ms;  // after the start
    int drip_ms;
    bool endless;
    bool ctrl_b;
    int result;
    const char* error;
  };
  const Case cases[] = {
      // Nothing moves: the time-out, as ever.
      {"silent", 200000, 0, false, false, -2, "the server took no data for 1638 ticks"},
      // A byte now and then keeps the send alive: the server is writing.
      {"dripping", 200000, 60000, false, false, 0, ""},
      // Output without end, never reading: held up to the limit, then
      // the time-out.
      {"endless", 1 << 30, 0, true, false, -2, "the server took no data for 1638 ticks"},
      {"Ctrl-B", 200000, 0, false, true, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallBuffers& server = attach_small(100, 0);
    const int64_t start = clock_.monotonic_millis();
    server.reads_from_ms = start + c.reads_from_ms;
    server.drip_ms = c.drip_ms;
    server.endless = c.endless;
    if (c.ctrl_b) keyboard_.press(common::kCtrlB);
    std::string body(kSendQueueLimit, 'b');
    body += "\r\n";
    EXPECT_EQ(c.result, link_.link_send(body.data(), static_cast<int>(body.size())));
    EXPECT_EQ(c.error, c.result == -2 ? link_.error() : "");
    EXPECT_LT(server.waits_, 10000);  // waits, not a busy loop
    if (c.endless) {
      EXPECT_EQ(kReceiveHoldLimit, link_.buffered());
    }
    if (c.result == 0) {
      EXPECT_EQ(body, server.taken_);
      EXPECT_GE(link_.buffered(), 3u);  // the drops it sent meanwhile, kept
    }
    if (c.result == -1) {
      EXPECT_EQ(body.size(), link_.queued());  // kept for a later try
      keyboard_.take();
    }
    if (c.result == -2) {
      EXPECT_TRUE(link_.closed());
      EXPECT_GE(clock_.monotonic_millis() - start, 90000);
    }
  }
}

}  // namespace
}  // namespace fetcher
