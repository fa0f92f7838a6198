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

TEST_F(LinkTest, SendAndPollByte) {
  EXPECT_EQ(0, link_.link_send("", 0));
  EXPECT_EQ("", peer_->sent());
  EXPECT_EQ(0, link_.link_send("QUIT\r\n", 6));
  EXPECT_EQ("QUIT\r\n", peer_->sent());
  EXPECT_EQ(-1, link_.link_poll_byte());
  peer_->serve("2");
  EXPECT_EQ('2', link_.link_poll_byte());
}

}  // namespace
}  // namespace fetcher
