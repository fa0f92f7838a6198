#include "fetcher/link/link.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fetcher
