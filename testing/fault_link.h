#ifndef TESTING_FAULT_LINK_H_
#define TESTING_FAULT_LINK_H_

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/transport.h"
#include "testing/fakes.h"
#include "testing/zlib_pass.h"

namespace testing {

// An article of the model server: its text as lines, without line ends
// and without dot-stuffing.
struct NewsArticle {
  int32_t number = 0;  // in its group; 0 for one known by Message-ID only
  std::string id;      // "<...>"
  std::vector<std::string> lines;
  std::string subject;  // the overview's Subject field; "" gives "subject <number>"
};

// A news server that answers what it is asked, not a fixed script, so that
// a run broken off anywhere and the run after it talk to the same server:
// what one connection posted, the next one finds (STAT). Shared by every
// connection made to it.
class NewsServerModel {
 public:
  struct Group {
    std::string name;
    int32_t first = 1;
    int32_t last = 0;
    std::vector<NewsArticle> articles;  // numbers first..last, gaps allowed
    bool xover = true;                  // false: XOVER is answered 500
  };

  std::string greeting = "200 news.test ready (posting ok)";
  std::string user;  // empty: AUTHINFO is not asked for
  std::string pass;
  std::vector<Group> groups;
  std::vector<NewsArticle> by_id;       // reachable by ARTICLE <id> only
  std::vector<std::string> new_groups;  // the NEWGROUPS list
  // CAPABILITIES lists COMPRESS DEFLATE, and COMPRESS DEFLATE is answered
  // 206; without it both answer 500, as an old server does.
  bool compress = false;
  std::vector<std::string> active;      // the LIST reply
  // What POST brought in whole (the "." line read), unstuffed.
  std::vector<std::vector<std::string>> posted;
  // A reply line of the test's own for a command line (the n-th time the
  // server sees that line, from 1); "" lets the model answer.
  std::function<std::string(const std::string& line, int n)> override_reply;
  std::map<std::string, int> seen;

  const Group* group(const std::string& name) const {
    for (const Group& g : groups) {
      if (common::to_lower(g.name) == common::to_lower(name)) return &g;
    }
    return nullptr;
  }
  // The Message-ID header of an article's lines ("" without one).
  static std::string header_id(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (line.empty()) break;
      if (common::to_upper(line.substr(0, 11)) == "MESSAGE-ID:")
        return common::trim(line.substr(11));
    }
    return "";
  }
  int times_posted(const std::string& id) const {
    int n = 0;
    for (const auto& article : posted) n += header_id(article) == id;
    return n;
  }
  bool knows(const std::string& id) const {
    for (const Group& g : groups) {
      for (const NewsArticle& a : g.articles) {
        if (a.id == id) return true;
      }
    }
    for (const NewsArticle& a : by_id) {
      if (a.id == id) return true;
    }
    return times_posted(id) > 0;
  }
};

// One connection to a NewsServerModel behind the transport seam. The
// connection can be made to fail after a chosen byte: once the client has
// read k bytes of the replies, or once the link has taken k bytes from the
// client. Failing is closing (receive and send give -1, as a reset
// connection does) or stalling (nothing moves any more; each wait runs its
// time-out out on the fake clock). The server has dropped the connection
// at that moment: a command that reaches it afterwards is not carried out.
// After COMPRESS DEFLATE both directions are raw deflate streams, and the
// byte counts are those of the compressed bytes on the link.
class NewsConnection : public common::Transport {
 public:
  enum class Cut { kClose, kStall };

  NewsConnection(NewsServerModel& server, FakeClock& clock) : server_(server), clock_(clock) {
    out_ = server_.greeting + "\r\n";
  }
  ~NewsConnection() override {
    if (z_ != nullptr) {
      inflateEnd(&z_->in);
      deflateEnd(&z_->out);
      inflateEnd(&z_->client);
    }
  }

  void cut_replies_after(int64_t k, Cut how) {
    reply_limit_ = k;
    how_ = how;
  }
  void cut_sends_after(int64_t k, Cut how) {
    send_limit_ = k;
    how_ = how;
  }

  // Every reply byte the server produced, and how far the client read.
  const std::string& replies() const { return out_; }
  int64_t replies_read() const { return read_; }
  // Every byte the link took from the client.
  const std::string& sent() const { return in_; }
  // The commands the server carried out, in order.
  const std::vector<std::string>& commands() const { return commands_; }
  // Where in replies() the reply to QUIT begins, and where in sent() the
  // write that brought QUIT began (-1: not yet).
  int64_t quit_reply_at() const { return quit_reply_at_; }
  int64_t quit_sent_at() const { return quit_sent_at_; }
  // For each article the server has (taken by POST, or known to STAT by
  // its Message-ID), where the reply saying so ends in replies(): on a
  // compressed link the first byte count at which the client can inflate
  // the whole line.
  struct Acknowledgement {
    std::string id;
    int64_t end;
  };
  const std::vector<Acknowledgement>& acknowledgements() const { return acknowledgements_; }

  ssize_t send_some(const char* data, size_t n, int timeout_ms, int) override {
    if (closed_by_quit_) return -1;
    size_t take = n;
    if (send_limit_ >= 0) {
      const int64_t room = send_limit_ - static_cast<int64_t>(in_.size());
      if (room <= 0) return fail(timeout_ms);
      take = std::min<size_t>(n, static_cast<size_t>(room));
    }
    send_start_ = static_cast<int64_t>(in_.size());
    in_.append(data, take);
    if (z_ == nullptr) {
      plain_in_.append(data, take);
    } else {
      zlib_pass(z_->in, inflate, data, take, plain_in_);
    }
    work();
    return static_cast<ssize_t>(take);
  }

  // Once the client has read k reply bytes, key is pressed (and then
  // next_key at the next wait for one): a Ctrl-B in the middle of a reply.
  void press_after(int64_t k, FakeKeyboard* keyboard, int key, int next_key) {
    press_at_ = k;
    keyboard_ = keyboard;
    key_ = key;
    next_key_ = next_key;
  }

  ssize_t receive(char* data, size_t cap, int timeout_ms, int) override {
    int64_t limit = reply_limit_ >= 0 ? std::min<int64_t>(reply_limit_, out_.size())
                                      : static_cast<int64_t>(out_.size());
    if (keyboard_ != nullptr && read_ == press_at_) {
      keyboard_->press(key_);
      keyboard_->press_on_wait(common::kNoKey);
      keyboard_->press_on_wait(next_key_);
      keyboard_ = nullptr;
    }
    if (keyboard_ != nullptr && press_at_ > read_) limit = std::min(limit, press_at_);
    if (read_ < limit) {
      const size_t n = std::min<size_t>(cap, static_cast<size_t>(limit - read_));
      out_.copy(data, n, static_cast<size_t>(read_));
      read_ += static_cast<int64_t>(n);
      return static_cast<ssize_t>(n);
    }
    if (cut_reached()) return fail(timeout_ms);
    if (closed_by_quit_) return -1;
    // Nothing due and nothing broken: a server waiting for the client.
    clock_.advance(timeout_ms > 0 ? timeout_ms : 1);
    return 0;
  }

  std::string error() override {
    return broken_ ? "connection reset by peer" : "connection closed by the server";
  }

 private:
  int64_t press_at_ = -1;
  FakeKeyboard* keyboard_ = nullptr;
  int key_ = 0;
  int next_key_ = 0;
  bool cut_reached() const { return reply_limit_ >= 0 && read_ >= reply_limit_; }
  // Once the server's replies reach the limit it has gone away.
  bool server_gone() const {
    return reply_limit_ >= 0 && static_cast<int64_t>(out_.size()) >= reply_limit_;
  }

  ssize_t fail(int timeout_ms) {
    broken_ = true;
    if (how_ == Cut::kClose) return -1;
    clock_.advance(timeout_ms > 0 ? timeout_ms : 1);
    return 0;
  }

  // Carries out every whole line the server has not looked at yet.
  void work() {
    for (;;) {
      const size_t lf = plain_in_.find('\n', done_);
      if (lf == std::string::npos) return;
      std::string line = plain_in_.substr(done_, lf - done_);
      done_ = lf + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (server_gone() || closed_by_quit_) continue;
      if (posting_) {
        take_posted_line(line);
      } else {
        commands_.push_back(line);
        answer(line);
      }
      seal();
      if (compress_next_) start_compression();
    }
  }

  // The deflate streams of a compressed link: what the client sends, what
  // the server sends, and the client's side of the latter (to find where
  // it can read a line).
  struct Streams {
    z_stream in{};
    z_stream out{};
    z_stream client{};
  };

  void start_compression() {
    compress_next_ = false;
    z_ = std::make_unique<Streams>();
    inflateInit2(&z_->in, -15);
    deflateInit2(&z_->out, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&z_->client, -15);
    client_at_ = static_cast<int64_t>(out_.size());
    // Whatever the client sent behind COMPRESS DEFLATE is compressed.
    const std::string rest = plain_in_.substr(done_);
    plain_in_.resize(done_);
    if (!rest.empty()) zlib_pass(z_->in, inflate, rest.data(), rest.size(), plain_in_);
  }

  // On a compressed link the replies of one command leave as one deflate
  // block with a sync flush behind it.
  void seal() {
    if (z_ == nullptr || pending_.empty()) return;
    zlib_pass(z_->out, deflate, pending_.data(), pending_.size(), out_);
    pending_.clear();
    // An acknowledgement counts once the client can inflate its line: the
    // client's side is fed byte by byte up to there.
    for (Acknowledgement& a : acknowledgements_) {
      if (a.end >= 0) continue;
      const int64_t plain_end = -a.end - 1;
      std::string plain;
      while (client_plain_ < plain_end && client_at_ < static_cast<int64_t>(out_.size())) {
        plain.clear();
        zlib_pass(z_->client, inflate, out_.data() + client_at_, 1, plain);
        client_plain_ += static_cast<int64_t>(plain.size());
        ++client_at_;
      }
      a.end = client_at_;
    }
  }

  // Where the reply just produced ends: a byte count of replies(), or on a
  // compressed link -(plain offset + 1) until seal() finds it.
  int64_t reply_end() const {
    if (z_ == nullptr) return static_cast<int64_t>(out_.size());
    return -(plain_out_ + 1);
  }

  void take_posted_line(const std::string& line) {
    if (line == ".") {
      posting_ = false;
      const std::string id = NewsServerModel::header_id(article_);
      if (!id.empty() && server_.knows(id)) {
        reply("441 435 duplicate");
      } else {
        server_.posted.push_back(article_);
        reply("240 article posted ok");
        acknowledgements_.push_back({id, reply_end()});
      }
      article_.clear();
      return;
    }
    article_.push_back(line.starts_with("..") ? line.substr(1) : line);
  }

  void reply(const std::string& line) {
    if (z_ == nullptr) {
      out_ += line + "\r\n";
    } else {
      pending_ += line + "\r\n";
      plain_out_ += static_cast<int64_t>(line.size()) + 2;
    }
  }

  void text(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) reply(line.starts_with(".") ? "." + line : line);
    reply(".");
  }

  const NewsArticle* in_group(int32_t number) const {
    if (group_ == nullptr) return nullptr;
    for (const NewsArticle& a : group_->articles) {
      if (a.number == number) return &a;
    }
    return nullptr;
  }

  const NewsArticle* by_id(const std::string& id) const {
    for (const NewsServerModel::Group& g : server_.groups) {
      for (const NewsArticle& a : g.articles) {
        if (a.id == id) return &a;
      }
    }
    for (const NewsArticle& a : server_.by_id) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }

  static bool number_of(const std::string& text, int32_t* n) {
    const std::string t = common::trim(text);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 9) {
      return false;
    }
    *n = std::stoi(t);
    return true;
  }

  void answer(const std::string& line) {
    const size_t blank = line.find(' ');
    const std::string verb = common::to_upper(line.substr(0, blank));
    const std::string arg = blank == std::string::npos ? "" : common::trim(line.substr(blank + 1));
    int32_t n = 0;
    if (server_.override_reply) {
      const std::string own = server_.override_reply(line, ++server_.seen[line]);
      if (!own.empty()) return reply(own);
    }
    if (verb == "QUIT") {
      quit_reply_at_ = static_cast<int64_t>(out_.size());
      quit_sent_at_ = send_start_;
      reply("205 closing connection");
      closed_by_quit_ = true;
    } else if (verb == "MODE" && common::to_upper(arg) == "READER") {
      reply(server_.greeting.starts_with("201") ? "201 reader ready (no posting)"
                                                : "200 reader ready (posting ok)");
    } else if (verb == "CAPABILITIES" && server_.compress) {
      reply("101 Capability list:");
      text(z_ == nullptr ? std::vector<std::string>{"VERSION 2", "READER", "POST",
                                                    "COMPRESS DEFLATE"}
                         : std::vector<std::string>{"VERSION 2", "READER", "POST"});
    } else if (verb == "COMPRESS" && common::to_upper(arg) == "DEFLATE" && server_.compress &&
               z_ == nullptr) {
      reply("206 compression active");
      compress_next_ = true;
    } else if (verb == "AUTHINFO") {
      const std::string what = common::to_upper(arg.substr(0, arg.find(' ')));
      const std::string value =
          arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
      if (what == "USER") {
        user_ok_ = value == server_.user;
        reply("381 password please");
      } else {
        reply(user_ok_ && value == server_.pass ? "281 welcome" : "481 no");
      }
    } else if (verb == "POST") {
      posting_ = true;
      reply("340 send article");
    } else if (verb == "STAT" && arg.starts_with("<")) {
      if (server_.knows(arg)) {
        reply("223 0 " + arg);
        acknowledgements_.push_back({arg, reply_end()});
      } else {
        reply("430 no such article");
      }
    } else if (verb == "STAT" && number_of(arg, &n)) {
      const NewsArticle* a = in_group(n);
      if (a == nullptr) {
        reply("423 no such article number");
      } else {
        current_ = n;
        reply("223 " + std::to_string(n) + " " + a->id);
      }
    } else if (verb == "GROUP") {
      group_ = server_.group(arg);
      if (group_ == nullptr) {
        reply("411 no such group");
      } else {
        current_ = group_->articles.empty() ? 0 : group_->articles.front().number;
        reply("211 " + std::to_string(group_->articles.size()) + " " +
              std::to_string(group_->first) + " " + std::to_string(group_->last) + " " +
              group_->name);
      }
    } else if (verb == "XOVER") {
      overview(arg);
    } else if (verb == "ARTICLE") {
      const NewsArticle* a = nullptr;
      if (arg.starts_with("<")) {
        a = by_id(arg);
        if (a == nullptr) return reply("430 no such article");
        reply("220 0 " + a->id + " article");
      } else {
        if (arg.empty()) {
          n = current_;
        } else if (!number_of(arg, &n)) {
          return reply("501 bad number");
        }
        a = in_group(n);
        if (a == nullptr) return reply(group_ == nullptr ? "412 no group" : "423 no such article");
        current_ = n;
        reply("220 " + std::to_string(n) + " " + a->id + " article");
      }
      text(a->lines);
    } else if (verb == "NEXT") {
      const NewsArticle* next = nullptr;
      if (group_ != nullptr) {
        for (const NewsArticle& a : group_->articles) {
          if (a.number > current_ && (next == nullptr || a.number < next->number)) next = &a;
        }
      }
      if (next == nullptr) return reply("421 no next article");
      current_ = next->number;
      reply("223 " + std::to_string(next->number) + " " + next->id);
    } else if (verb == "NEWGROUPS") {
      reply("231 new groups follow");
      text(server_.new_groups);
    } else if (verb == "LIST") {
      reply("215 list follows");
      text(server_.active);
    } else {
      reply("500 command not recognized");
    }
  }

  void overview(const std::string& range) {
    if (group_ == nullptr) return reply("412 no group selected");
    if (!group_->xover) return reply("500 command not recognized");
    const size_t dash = range.find('-');
    int32_t from = 0, to = 0;
    // "n-" with an open end runs to the group's last article.
    const bool open_end = dash != std::string::npos && common::trim(range.substr(dash + 1)).empty();
    if (open_end) to = INT32_MAX;
    if (dash == std::string::npos || !number_of(range.substr(0, dash), &from) ||
        (!open_end && !number_of(range.substr(dash + 1), &to))) {
      return reply("501 bad range");
    }
    std::vector<std::string> lines;
    for (const NewsArticle& a : group_->articles) {
      if (a.number < from || a.number > to) continue;
      size_t bytes = 0;
      for (const std::string& l : a.lines) bytes += l.size() + 2;
      const std::string subject =
          a.subject.empty() ? "subject " + std::to_string(a.number) : a.subject;
      lines.push_back(std::to_string(a.number) + "\t" + subject +
                      "\tann@far.test\t23 Dec 2026\t" + a.id + "\t\t" + std::to_string(bytes) +
                      "\t" + std::to_string(a.lines.size()));
    }
    if (lines.empty()) return reply("420 no articles in that range");
    reply("224 overview follows");
    text(lines);
  }

  NewsServerModel& server_;
  FakeClock& clock_;
  std::string out_;  // every reply byte produced
  int64_t read_ = 0;
  std::string in_;        // every byte taken from the client
  std::string plain_in_;  // the same inflated (after COMPRESS)
  size_t done_ = 0;       // plain_in_ up to here has been looked at
  int64_t send_start_ = 0;
  int64_t quit_reply_at_ = -1;
  int64_t quit_sent_at_ = -1;
  std::unique_ptr<Streams> z_;  // after COMPRESS DEFLATE
  bool compress_next_ = false;  // the 206 is out: compress from here on
  std::string pending_;         // replies not yet compressed
  int64_t plain_out_ = 0;       // reply bytes compressed or pending so far
  int64_t client_at_ = 0;       // where in out_ the client's side has got to
  int64_t client_plain_ = 0;    // and what it inflated so far
  int64_t reply_limit_ = -1;
  int64_t send_limit_ = -1;
  Cut how_ = Cut::kClose;
  bool broken_ = false;
  bool closed_by_quit_ = false;
  bool posting_ = false;
  bool user_ok_ = false;
  std::vector<std::string> article_;
  std::vector<std::string> commands_;
  std::vector<Acknowledgement> acknowledgements_;
  const NewsServerModel::Group* group_ = nullptr;
  int32_t current_ = 0;
};

}  // namespace testing

#endif  // TESTING_FAULT_LINK_H_
