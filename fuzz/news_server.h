// A news server behind the transport seam that answers every command the
// fetcher sends, so that a fuzzed file (not the server) steers the run.
// Each group has three articles; every article is the same short text.
// Posted articles are kept as the server received them.
#ifndef FUZZ_NEWS_SERVER_H_
#define FUZZ_NEWS_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/transport.h"
#include "testing/fakes.h"

namespace fuzz {

// Plays the server's side of a connection in memory. Bytes given to send_some gather in in_ until
// they form lines; answer appends the reply for each command to out_, and receive hands out_ over.
// A reply is therefore queued before the send returns, and several commands sent at once are
// answered in order. The selected group, the current article and the posting state carry over from
// one command to the next.
class NewsServer : public common::Transport {
 public:
  // greet: the greeting waits to be read, as after a connect.
  explicit NewsServer(testing::FakeClock& clock, bool greet = true) : clock_(clock) {
    if (greet) out_ = "200 ready\r\n";
  }

  ssize_t send_some(const char* data, size_t n, int, int) override {
    if (closed_) return -1;
    sent_.append(data, n);
    in_.append(data, n);
    // One send may carry half a line or several lines; what follows the last LF stays in in_ for
    // the next call.
    for (size_t lf; (lf = in_.find('\n')) != std::string::npos;) {
      std::string line = in_.substr(0, lf);
      in_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      answer(line);
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t receive(char* data, size_t cap, int timeout_ms, int) override {
    // Queued bytes go out before closed_ is looked at, so the 205 reply to QUIT can still be read.
    // A small buffer takes a reply in steps: with cap 10, the 11 bytes of the greeting arrive as
    // 10 and then 1.
    if (!out_.empty()) {
      size_t n = out_.size() < cap ? out_.size() : cap;
      out_.copy(data, n);
      out_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (closed_) return -1;
    // Time moves by at least 1 ms even for a zero time-out; otherwise a client polling against a
    // deadline on the fake clock would never reach it.
    clock_.advance(timeout_ms > 0 ? timeout_ms : 1);
    return 0;
  }

  std::string error() override { return "connection closed by the server"; }

  // Every byte the client sent.
  const std::string& sent() const { return sent_; }
  // The posted articles, each as the lines the server took in (dots not
  // yet removed), without the "." line.
  const std::vector<std::vector<std::string>>& posted() const { return posted_; }
  // The commands, in order (the lines of posted articles not among them).
  const std::vector<std::string>& commands() const { return commands_; }

 private:
  static constexpr int32_t kFirst = 1;
  static constexpr int32_t kLast = 3;

  // The text is in wire form: "..dotted" stands for a line ".dotted", and the closing "." is
  // included, so the caller adds no terminator.
  static std::string article(const std::string& number, const std::string& id) {
    return "Path: news.test!not-for-mail\r\nFrom: a@b.test\r\nNewsgroups: misc.test\r\n"
           "Subject: article " +
           number + "\r\nMessage-ID: " + id + "\r\n\r\nbody of " + number + "\r\n..dotted\r\n.\r\n";
  }

  void answer(const std::string& line) {
    // This test comes first because article text may look like a command: a line "QUIT" inside a
    // post must not close the connection.
    if (posting_) {
      if (line == ".") {
        posting_ = false;
        posted_.push_back(article_lines_);
        article_lines_.clear();
        out_ += "240 article posted\r\n";
      } else {
        article_lines_.push_back(line);
      }
      return;
    }
    commands_.push_back(line);
    const std::string upper = common::to_upper(line);
    std::string rest = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    // Matches whole words in any case: "group x" is GROUP, "GROUPS" is not.
    auto is = [&](const char* command) {
      const std::string c = command;
      return upper == c || upper.rfind(c + " ", 0) == 0;
    };
    if (is("QUIT")) {
      out_ += "205 bye\r\n";
      closed_ = true;
    } else if (is("POST")) {
      out_ += "340 send article\r\n";
      posting_ = true;
    } else if (is("GROUP")) {
      group_ = rest;
      current_ = kFirst;
      // Any group name is accepted. The count and bounds "3 1 3" must agree with kFirst and kLast.
      out_ += "211 3 1 3 " + rest + "\r\n";
    } else if (is("XOVER") || is("OVER")) {
      out_ += "224 overview follows\r\n";
      int32_t from = kFirst, to = kLast;
      // When the first number is out of range, from and to keep 1 and 3, and the whole overview is
      // sent.
      try {
        std::string range = rest;
        from = common::take_number(range, '-');
        if (!range.empty()) to = common::take_number(range, '-');
      } catch (const common::NumberOutOfRange&) {
      }
      // Clamping bounds the reply whatever was asked: 0-9 gives articles 1 to 3, 5-9 just the
      // final ".".
      for (int32_t n = from < kFirst ? kFirst : from; n <= to && n <= kLast; ++n) {
        const std::string number = std::to_string(n);
        out_ += number + "\tSubject " + number + "\ta@b.test\tdate\t<" + number + "." + group_ +
                "@test>\t\t200\t8\tXref: test " + group_ + ":" + number + "\r\n";
      }
      out_ += ".\r\n";
    } else if (is("ARTICLE")) {
      // The number isn't checked against kLast, so "ARTICLE 99" also gets a text; a request by
      // message-ID is answered with number 0.
      std::string number = std::to_string(current_);
      std::string id = "<" + number + "." + group_ + "@test>";
      if (!rest.empty() && rest[0] == '<') {
        id = rest;
        number = "0";
      } else if (!rest.empty()) {
        number = common::trim(rest);
        id = "<" + number + "." + group_ + "@test>";
      }
      out_ += "220 " + number + " " + id + " article\r\n" + article(number, id);
    } else if (is("STAT")) {
      // At most nine digits reach std::stoi, whose largest argument is then 999999999, which fits
      // an int32_t.
      if (rest.empty() || rest.size() > 9 ||
          rest.find_first_not_of("0123456789") != std::string::npos) {
        out_ += "430 no such article\r\n";
      } else if (group_.empty()) {
        out_ += "412 no newsgroup selected\r\n";
      } else {
        const int32_t n = std::stoi(rest);
        if (n >= kFirst && n <= kLast) {
          current_ = n;
          out_ += "223 " + std::to_string(n) + " <" + std::to_string(n) + "@test>\r\n";
        } else {
          out_ += "423 no such article number\r\n";
        }
      }
    } else if (is("NEXT")) {
      // From article 1, NEXT gives 2, 3 and then 421, so a walk ends.
      if (current_ < kLast) {
        ++current_;
        out_ += "223 " + std::to_string(current_) + " <" + std::to_string(current_) + "@test>\r\n";
      } else {
        out_ += "421 no next article\r\n";
      }
    } else if (is("NEWGROUPS")) {
      out_ += "231 new groups follow\r\nalt.new 2 1 y\r\n.\r\n";
    } else if (is("LIST")) {
      out_ += "215 list follows\r\nmisc.test 3 1 y\r\n..dot.group 1 1 n\r\n.\r\n";
    } else if (is("HEAD") || is("XHDR") || is("HDR")) {
      out_ += "221 head follows\r\nSubject: x\r\n.\r\n";
    } else if (is("BODY")) {
      out_ += "222 body follows\r\nbody\r\n.\r\n";
    } else if (is("CAPABILITIES")) {
      out_ += "101 capabilities\r\nVERSION 2\r\nREADER\r\nPOST\r\nOVER\r\n.\r\n";
    } else if (is("AUTHINFO USER")) {
      out_ += "381 password required\r\n";
    } else if (is("AUTHINFO PASS")) {
      out_ += "281 welcome\r\n";
    } else if (is("MODE")) {
      out_ += "200 reader\r\n";
    } else if (is("DATE")) {
      out_ += "111 20261223102030\r\n";
    } else {
      // Even an empty line gets this reply, so no command leaves the client waiting.
      out_ += "500 unknown command\r\n";
    }
  }

  testing::FakeClock& clock_;
  std::string sent_;
  std::string in_;
  std::string out_;
  bool closed_ = false;
  bool posting_ = false;
  std::vector<std::string> article_lines_;
  std::vector<std::vector<std::string>> posted_;
  std::vector<std::string> commands_;
  std::string group_;
  // GROUP resets it, STAT and NEXT move it; ARTICLE without an argument reads it.
  int32_t current_ = kFirst;
};

}  // namespace fuzz

#endif  // FUZZ_NEWS_SERVER_H_
