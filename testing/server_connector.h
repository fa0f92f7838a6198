#ifndef TESTING_SERVER_CONNECTOR_H_
#define TESTING_SERVER_CONNECTOR_H_

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/transport.h"
#include "common/wait_hook.h"
#include "testing/fakes.h"
#include "testing/fault_link.h"

namespace testing {

// Connects to the model servers by the names their $server: lines give,
// one NewsConnection for each connection, kept for what it was sent and
// answered. A connection waits on its link as on a socket: the run's
// shared state is given up meanwhile, so that the connections of a run
// interleave as they do over the network. Every link call is made under
// one lock, so that a hold (below) may look at every connection's
// commands.
class ServerConnector : public common::Connector {
 public:
  ServerConnector(std::map<std::string, NewsServerModel*> servers, FakeClock& clock)
      : servers_(std::move(servers)), clock_(clock) {}

  // While hold(*this) is true, nothing of what server's connections
  // answer reaches the client: the replies are on their way.
  void hold_replies(const std::string& server,
                    std::function<bool(const ServerConnector&)> hold) {
    holds_[server] = std::move(hold);
  }

  // Once cut(*this) is true, server's connections are reset: whatever
  // the client sends or waits for from then on fails, as on a link that
  // broke.
  void cut_links(const std::string& server, std::function<bool(const ServerConnector&)> cut) {
    cuts_[server] = std::move(cut);
  }

  std::unique_ptr<common::Transport> connect(const std::string& server_text, int,
                                             std::string* error) override {
    std::lock_guard<std::mutex> connecting(lock_);
    const auto found = servers_.find(server_text);
    if (found == servers_.end()) {
      *error = "unknown host";
      return nullptr;
    }
    links_.push_back({server_text, std::make_unique<NewsConnection>(*found->second, clock_), false});
    return std::make_unique<WaitingTransport>(*this, links_.back());
  }

  // Every reply the servers produced, each connection's in turn.
  std::string replies() const {
    std::string all;
    for (const auto& l : links_) all += l.link->replies();
    return all;
  }
  // True once every connection made to server was given up by the
  // client (its thread ended, whatever way).
  bool closed(const std::string& server) const {
    bool any = false;
    for (const auto& l : links_) {
      if (l.server != server) continue;
      any = true;
      if (!l.closed) return false;
    }
    return any;
  }
  // The command lines server was sent, over all its connections.
  std::vector<std::string> commands(const std::string& server) const {
    std::vector<std::string> all;
    for (const auto& l : links_) {
      if (l.server != server) continue;
      all.insert(all.end(), l.link->commands().begin(), l.link->commands().end());
    }
    return all;
  }

 private:
  struct Opened {
    std::string server;
    std::unique_ptr<NewsConnection> link;
    bool closed = false;  // the client dropped its transport
    bool cut = false;     // reset by cut_links
  };

  class WaitingTransport : public common::Transport {
   public:
    WaitingTransport(ServerConnector& owner, Opened& opened) : owner_(owner), opened_(opened) {}
    ~WaitingTransport() override {
      std::lock_guard<std::mutex> linking(owner_.lock_);
      opened_.closed = true;
    }
    ssize_t send_some(const char* data, size_t n, int timeout_ms, int key_fd) override {
      common::BlockingWait waiting;
      std::lock_guard<std::mutex> linking(owner_.lock_);
      if (is_cut()) return -1;
      return opened_.link->send_some(data, n, timeout_ms, key_fd);
    }
    ssize_t receive(char* data, size_t cap, int timeout_ms, int key_fd) override {
      common::BlockingWait waiting;
      {
        std::lock_guard<std::mutex> linking(owner_.lock_);
        if (is_cut()) return -1;
        const auto hold = owner_.holds_.find(opened_.server);
        if (hold == owner_.holds_.end() || !hold->second(owner_)) {
          return opened_.link->receive(data, cap, timeout_ms, key_fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
    std::string error() override {
      std::lock_guard<std::mutex> linking(owner_.lock_);
      if (opened_.cut) return "Connection reset by peer";
      return opened_.link->error();
    }

   private:
    // REQUIRES: owner_.lock_ is held.
    bool is_cut() {
      if (!opened_.cut) {
        const auto cut = owner_.cuts_.find(opened_.server);
        opened_.cut = cut != owner_.cuts_.end() && cut->second(owner_);
      }
      return opened_.cut;
    }

    ServerConnector& owner_;
    Opened& opened_;
  };

  std::map<std::string, NewsServerModel*> servers_;
  std::map<std::string, std::function<bool(const ServerConnector&)>> holds_;
  std::map<std::string, std::function<bool(const ServerConnector&)>> cuts_;
  FakeClock& clock_;
  std::mutex lock_;
  std::deque<Opened> links_;  // stays where it is as connections are added
};

}  // namespace testing

#endif  // TESTING_SERVER_CONNECTOR_H_
