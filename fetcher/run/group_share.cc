/*
 * Deals the groups of one subscription file out among its connections and passes finished lines
 * back to the leader. ready() is a barrier: the last arrival fixes the leader and the owners,
 * which later calls only read. record() and ended() wake the sleepers, and line_for() waits until
 * one of them has settled its line.
 */
#include "fetcher/run/group_share.h"

#include <utility>

#include "common/wait_hook.h"

namespace fetcher {

GroupShare::GroupShare(std::mutex& lock, std::vector<int> group_lines, int connections)
    : lock_(lock), group_lines_(std::move(group_lines)), connections_(connections) {}

void GroupShare::ready(const Session* s, int rank, bool can_fetch) {
  if (can_fetch) fetching_[rank] = s;
  ++arrived_;
  if (arrived_ == connections_) {
    std::vector<const Session*> in_turn;
    for (const auto& [r, session] : fetching_) in_turn.push_back(session);
    if (!in_turn.empty()) leader_ = in_turn.front();
    for (size_t i = 0; i < group_lines_.size() && !in_turn.empty(); ++i) {
      owner_[group_lines_[i]] = in_turn[i % in_turn.size()];
    }
    changed_.notify_all();
    return;
  }
  common::before_thread_wait();
  changed_.wait(lock_, [this] { return arrived_ == connections_; });
}

bool GroupShare::elsewhere(const Session* s, int line_number) const {
  auto found = owner_.find(line_number);
  return found != owner_.end() && found->second != s;
}

void GroupShare::record(int line_number, std::string line) {
  returned_[line_number] = std::move(line);
  changed_.notify_all();
}

void GroupShare::ended(const Session* s) {
  ended_.insert(s);
  changed_.notify_all();
}

std::string GroupShare::line_for(int line_number, const std::string& original) {
  auto owner = owner_.find(line_number);
  // The leader must not wait for a line of its own: nobody else would hand it back.
  if (owner == owner_.end() || owner->second == leader_) return original;
  common::before_thread_wait();
  changed_.wait(lock_, [&] {
    return returned_.count(line_number) != 0 || ended_.count(owner->second) != 0;
  });
  auto found = returned_.find(line_number);
  return found != returned_.end() ? found->second : original;
}

}  // namespace fetcher
