#include "fetcher/retrieval/by_message_id.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>
#include <vector>

#include "common/dir_search.h"
#include "common/keyboard.h"
#include "common/line_reader.h"
#include "common/signals.h"
#include "common/text.h"
#include "fetcher/lookup_posting/local_spool.h"
#include "fetcher/link/exchange.h"
#include "fetcher/retrieval/batch_writer.h"
#include "fetcher/retrieval/dupes.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fetcher/retrieval/seen_ids.h"

namespace fetcher {

namespace {

// The longest Message-ID a server takes (RFC 3977 3.6): a longer one would
// make a command line the server need not accept.
constexpr size_t kMaxMessageId = 250;

// next_message_id over a view, so that a request line with many IDs is
// taken apart in one pass rather than copied once for every ID.
std::string take_message_id(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return "";
  }
  line.remove_prefix(start);
  size_t end = line.find_last_not_of(' ');
  line = line.substr(0, end + 1);
  size_t blank = line.find(' ');
  std::string_view id = line.substr(0, blank);
  line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  if (id.front() == '<') return std::string(id);
  return "<" + std::string(id) + ">";
}

void drop_text(Session& s) {
  std::string piece;
  bool at_line_start = true;
  for (;;) {
    read_reply(s, piece);
    const bool cut = line_cut(s);
    if (at_line_start && !cut && piece == ".") return;
    at_line_start = !cut;
  }
}

bool too_long(const std::string& id) { return id.size() > kMaxMessageId; }

// The IDs whose articles are stored in this run, and whether their
// batch has its line in the area index yet.
using StoredIds = std::unordered_set<std::string>;

// What became of a request file's requests.
struct Outcome {
  StoredIds stored;     // stored by this connection
  StoredIds earlier;    // stored by an earlier run
  StoredIds elsewhere;  // stored by another connection of this run
  std::vector<std::string> missing;   // asked for, and not stored
  std::vector<std::string> deferred;  // another connection had them: not asked yet
};

// What a request is, once the window reached it.
enum class Request { kSent, kTooLong, kStored, kDeferred };

// Reads and shows the reply to "ARTICLE id": 220 brings the article, 221
// its head, each stored (as sent) into destination under the local group;
// a 222 text is read but not stored, and everything else (430, 223
// without a text) has nothing more to read. True when stored.
//
// list_batch: the batch gets its index line first, as a group's does
// before its first article: an article in a batch the index does not list
// would be hidden from the converter and from the next run's test for
// articles already in the spool, while its ID is remembered. One whose
// article never came whole the next start-up drops.
bool store_reply(Session& s, const std::string& id, std::string& destination,
                 bool list_batch) {
  std::string reply;
  read_reply(s, reply);
  s.screen.print_line(common::visible(reply));
  std::string rest = reply;
  const int32_t code = response_code(rest);
  if (code == 220 || code == 221) {
    if (list_batch) append_area_index(s, destination, kOrderedGroup);
    write_article(s, destination, kOrderedGroup);
    // Asked of another server for its own request file, it is not asked
    // again.
    if (s.run.id_fallback != nullptr) s.stored_ids.insert(SeenIds::hash(id));
    if (s.screen.column() != 0) s.screen.new_line();
    return true;
  }
  if (code == 222) drop_text(s);
  return false;
}

// Deals with the reply to ARTICLE id (sent already when kSent; the others
// were never sent: too long, stored already, or being fetched by another
// connection); false when the user pressed ESC meanwhile.
bool take_one(Session& s, const std::string& id, Request request, std::string& destination,
              Outcome& outcome) {
  Screen& screen = s.screen;
  if (request == Request::kStored) {
    if (stored_in_run(s, id)) {
      screen.print_line(common::visible(id) +
                        ": stored by another connection of this run, not fetched again");
      outcome.elsewhere.insert(id);
    } else {
      screen.print_line(common::visible(id) + ": stored by an earlier run, not fetched again");
      outcome.earlier.insert(id);
    }
  } else if (request == Request::kDeferred) {
    screen.print_line(common::visible(id) + ": being fetched already, not requested now");
    outcome.deferred.push_back(id);
  } else if (request == Request::kTooLong) {
    screen.print_line("Message-ID too long (" + std::to_string(id.size()) +
                      " bytes), not requested: " + common::visible(id.substr(0, 60)) + "...");
  } else {
    screen.print_line(common::visible("ARTICLE " + id));
    // With the local news spool the articles are files of its own.
    const bool list_batch = outcome.stored.empty() && s.settings.ka9q_root.empty();
    if (store_reply(s, id, destination, list_batch)) {
      outcome.stored.insert(id);
    } else {
      outcome.missing.push_back(id);
    }
  }
  return s.platform.keyboard.take() != common::kEsc;
}

// Reads and drops the reply to a request the user skipped.
void drop_reply(Session& s) {
  std::string reply;
  read_reply(s, reply);
  std::string code_text = reply;
  const int32_t code = response_code(code_text);
  if (code >= 220 && code <= 222) drop_text(s);
}

// The requests of the file, in its order, from the one whose reply is read
// next: the first `sent` of them are on the wire (or passed: too long to
// send, stored already, or, in a run of several connections, being
// fetched by another one), up to depth ahead of the reply being read,
// across the file's lines. Lines are read only as the window reaches
// them. In a run of several connections each request is claimed as it
// goes out (claim_own_request), and the claim is given up once its reply
// is dealt with, or when the window goes without it (a broken link).
class RequestWindow {
 public:
  RequestWindow(Session& s, common::LineReader& reader, size_t depth)
      : s_(s), reader_(reader), depth_(depth), claims_(s.run.id_fallback != nullptr) {}
  ~RequestWindow() {
    while (!queue_.empty()) take_front();
  }
  RequestWindow(const RequestWindow&) = delete;
  RequestWindow& operator=(const RequestWindow&) = delete;

  // Sends what the window holds room for; false when no request is left.
  bool fill() {
    while (in_flight_ < depth_ || sent_ == 0) {
      if (sent_ == queue_.size() && !read_line()) break;
      Entry& next = queue_[sent_++];
      next.request = judge(next.id);
      if (next.request == Request::kSent) {
        send_command(s_, "ARTICLE " + next.id);
        ++in_flight_;
      }
    }
    return !queue_.empty();
  }

  // The oldest request; its reply is the next to read. REQUIRES: fill()
  // returned true.
  const std::string& front_id() const { return queue_.front().id; }
  Request front_request() const { return queue_.front().request; }

  // The oldest request is dealt with. With skip_line the other requests
  // of its line are dropped: the replies of those sent are read and thrown
  // away, the others are never sent.
  void pop(bool skip_line) {
    const size_t line = queue_.front().line;
    take_front();
    while (skip_line && !queue_.empty() && queue_.front().line == line) {
      if (sent_ > 0 && queue_.front().request == Request::kSent) drop_reply(s_);
      take_front();
    }
  }

 private:
  struct Entry {
    std::string id;
    size_t line;  // of the request file, from 1
    Request request = Request::kSent;  // decided as the window reaches it
  };

  // What becomes of a request as it would go out.
  Request judge(const std::string& id) {
    if (too_long(id)) return Request::kTooLong;
    if (!claims_) return already_stored(s_, id) ? Request::kStored : Request::kSent;
    switch (claim_own_request(s_, id)) {
      case RequestClaim::kClaimed:
        return Request::kSent;
      case RequestClaim::kStored:
        return Request::kStored;
      case RequestClaim::kSelected:
      case RequestClaim::kAsked:
        break;
    }
    return Request::kDeferred;
  }

  // Takes the next line's IDs into the queue; false at the end of the list
  // (the end of the file or the empty line).
  bool read_line() {
    while (!at_end_) {
      std::string text;
      if (!reader_.next(&text) || text.empty()) {
        at_end_ = true;
        break;
      }
      ++line_number_;
      std::string_view rest = text;
      const size_t before = queue_.size();
      for (std::string id = take_message_id(rest); !id.empty(); id = take_message_id(rest)) {
        queue_.push_back({std::move(id), line_number_});
      }
      if (queue_.size() > before) return true;
    }
    return false;
  }

  void take_front() {
    if (sent_ > 0) {
      if (queue_.front().request == Request::kSent) {
        --in_flight_;
        if (claims_) release_request(s_, queue_.front().id);
      }
      --sent_;
    }
    queue_.pop_front();
  }

  Session& s_;
  common::LineReader& reader_;
  const size_t depth_;
  const bool claims_;  // a run of several connections
  std::deque<Entry> queue_;
  size_t sent_ = 0;       // queue_[0 .. sent_) are requested (or passed)
  size_t in_flight_ = 0;  // requests sent whose replies are not read
  size_t line_number_ = 0;
  bool at_end_ = false;
};

// Takes the IDs whose articles were stored out of the request file,
// which is rewritten in one step: lines and IDs not found yet stay as
// written, a line left without IDs goes, and so does nothing after the
// empty line that ends the list. Besides those of stored and earlier, an
// ID whose article another connection of the run stored (a group fetch's
// too) goes.
void remove_stored_ids(Session& s, const StoredIds& stored, const StoredIds& earlier) {
  common::Files& files = s.platform.files;
  std::string text;
  {
    std::unique_ptr<common::File> file = files.open(s.request_file, common::Files::Mode::kRead);
    common::LineReader reader(*file);
    std::string line;
    bool listed = true;  // the lines up to the first empty one
    while (reader.next(&line)) {
      if (line.empty()) listed = false;
      if (!listed) {
        text += line + "\r\n";
        continue;
      }
      std::string kept;
      bool removed = false;
      std::string_view rest = line;
      for (;;) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::string_view word = rest.substr(0, rest.find(' '));
        rest.remove_prefix(word.size());
        std::string_view probe = word;
        const std::string id = take_message_id(probe);
        if (stored.count(id) != 0 || earlier.count(id) != 0 || stored_in_run(s, id)) {
          removed = true;
          continue;
        }
        if (!kept.empty()) kept += ' ';
        kept += word;
      }
      if (!removed) {
        text += line + "\r\n";
      } else if (!kept.empty()) {
        text += kept + "\r\n";
      }
    }
    file->close();
  }
  const std::string temporary =
      common::temporary_beside(files, s.request_file, s.request_file + ".$$$");
  try {
    std::unique_ptr<common::File> out = files.open_replacement(temporary, s.request_file, 0666);
    out->write(text);
    out->sync();
    out->close();
    files.replace(temporary, s.request_file);
  } catch (...) {
    // The old file stays whole; the next run asks for the stored articles
    // again, and nothing half-written is left behind.
    try {
      files.remove(temporary);
    } catch (...) {
    }
    throw;
  }
  if (!stored.empty()) {
    s.screen.print_line(std::to_string(stored.size()) + " article(s) of " + s.request_file +
                        " stored: their IDs are taken out of it");
  }
  if (!earlier.empty()) {
    s.screen.print_line(std::to_string(earlier.size()) + " article(s) of " + s.request_file +
                        " stored by an earlier run: their IDs are taken out of it");
  }
}

// Once the articles are on the disk, their IDs leave the request file.
void finish_requests(Session& s, const Outcome& outcome) {
  close_batch(s);
  if (!outcome.elsewhere.empty()) {
    s.screen.print_line(std::to_string(outcome.elsewhere.size()) + " article(s) of " +
                        s.request_file + " stored by another connection of this run");
  }
  if (!outcome.stored.empty() || !outcome.earlier.empty() || !outcome.elsewhere.empty()) {
    remove_stored_ids(s, outcome.stored, outcome.earlier);
  }
}

// The claim on an ID asked for by Message-ID (claim_request), given up
// once its reply is dealt with, whatever way.
class ClaimedRequest {
 public:
  ClaimedRequest(Session& s, std::string id) : s_(s), id_(std::move(id)) {}
  ~ClaimedRequest() { release_request(s_, id_); }
  ClaimedRequest(const ClaimedRequest&) = delete;
  ClaimedRequest& operator=(const ClaimedRequest&) = delete;

 private:
  Session& s_;
  const std::string id_;
};

// Asks this connection's server for the IDs of another connection's
// request file that its own server did not have; the articles go into
// this connection's batch for them (destination, "" until one is named).
// listed: the batch has its line in the area index.
void ask_list(Session& s, IdFallback::Missing& list, std::string& destination, bool& listed) {
  const Session& owner = *list.owner;
  s.screen.print_line("Asking for " + std::to_string(list.ids.size() - list.found.size()) +
                      " ID(s) of " + owner.request_file + " that " + owner.settings.server +
                      " did not have");
  for (const std::string& id : list.ids) {
    if (list.found.count(id) != 0) continue;
    if (common::stop_requested()) return;
    // Claimed as a group fetch claims an article, so that it is fetched
    // once: not while another connection asks for it, nor once a group
    // fetch selected it or it was stored.
    const RequestClaim claim = claim_request(s, id);
    if (claim == RequestClaim::kStored) list.found.insert(id);
    if (claim != RequestClaim::kClaimed) continue;
    ClaimedRequest claimed(s, id);
    if (destination.empty()) {
      destination = claim_batch_name(s, common::next_free_name(s.search, s.settings.batch_pattern));
    }
    s.screen.print_line(common::visible("ARTICLE " + id));
    send_command(s, "ARTICLE " + id);
    if (store_reply(s, id, destination, !listed)) {
      listed = true;
      list.found.insert(id);
    }
  }
}

// The requests the window passed over because another connection had
// them (asked by ID, or selected by a group fetch), once the window's
// own claims are given up: each is claimed now, waiting while another
// connection asks it. Stored meanwhile, it is found; still a group
// fetch's, it is left to that fetch (requests_left_to_groups); otherwise
// (the other connection's server did not have it, or its link broke) it
// is asked now, one at a time.
void ask_deferred(Session& s, std::string& destination, Outcome& outcome) {
  std::vector<std::string> deferred;
  deferred.swap(outcome.deferred);
  if (deferred.empty()) return;
  // An ID listed twice whose first request the server answered without
  // the article is not asked of it again.
  const StoredIds answered(outcome.missing.begin(), outcome.missing.end());
  for (const std::string& id : deferred) {
    if (common::stop_requested()) return;
    if (answered.count(id) != 0) continue;
    const RequestClaim claim = claim_request(s, id);
    if (claim == RequestClaim::kStored) {
      // Listed twice, it was this connection's own request.
      if (outcome.stored.count(id) == 0) outcome.elsewhere.insert(id);
      continue;
    }
    if (claim == RequestClaim::kSelected) {
      s.requests_left_to_groups.push_back(id);
      continue;
    }
    ClaimedRequest claimed(s, id);
    send_command(s, "ARTICLE " + id);
    if (!take_one(s, id, Request::kSent, destination, outcome)) return;
  }
}

bool same_server(const Session& a, const Session& b) {
  return common::to_lower(common::trim(a.settings.server)) ==
         common::to_lower(common::trim(b.settings.server));
}

// The other connections that asked for a list's IDs, or ask no more.
size_t answered_or_done(const IdFallback& fallback, const IdFallback::Missing& list) {
  std::set<const Session*> done = list.answered;
  done.insert(fallback.done.begin(), fallback.done.end());
  done.erase(list.owner);
  return done.size();
}

}  // namespace

void ask_for_missing_ids(Session& s) {
  IdFallback* fallback = s.run.id_fallback.get();
  if (fallback == nullptr) return;
  std::string destination;
  bool listed = false;
  // Until a whole pass finds no list it has not asked: the lists may grow
  // while this one waits on its link. The last pass and the connection's
  // being done are one step under the run's lock, so that no list given
  // out meanwhile waits for it.
  for (bool asked = true; asked;) {
    asked = false;
    for (size_t i = 0; i < fallback->lists.size(); ++i) {
      std::shared_ptr<IdFallback::Missing> list = fallback->lists[i];
      if (list->owner == &s || list->answered.count(&s) != 0) continue;
      // Another connection to the owner's own server has its answer
      // already.
      if (!common::stop_requested() && !same_server(*list->owner, s)) {
        ask_list(s, *list, destination, listed);
      }
      list->answered.insert(&s);
      fallback->changed.notify_all();
      asked = true;
    }
  }
  fallback->done.insert(&s);
  fallback->changed.notify_all();
  close_batch(s);
}

void settle_missing_ids(Session& s) {
  IdFallback* fallback = s.run.id_fallback.get();
  if (fallback == nullptr) return;
  fallback->done.insert(&s);
  fallback->changed.notify_all();
  const size_t others = static_cast<size_t>(fallback->connections) - 1;
  StoredIds found;     // from another server, asked for this file
  StoredIds by_group;  // stored by another connection's group fetch
  std::vector<const std::string*> open;  // neither, so far
  for (size_t i = 0; i < fallback->lists.size(); ++i) {
    std::shared_ptr<IdFallback::Missing> list = fallback->lists[i];
    if (list->owner != &s) continue;
    fallback->changed.wait(s.run.lock,
                           [&] { return answered_or_done(*fallback, *list) >= others; });
    found.insert(list->found.begin(), list->found.end());
    for (const std::string& id : list->ids) {
      if (list->found.count(id) == 0) open.push_back(&id);
    }
  }
  // A group fetch that selected a request's article has it stored, or
  // not, once its connection is done.
  if (!s.requests_left_to_groups.empty()) {
    fallback->changed.wait(s.run.lock, [&] {
      return fallback->done.size() - fallback->done.count(&s) >= others;
    });
    for (const std::string& id : s.requests_left_to_groups) open.push_back(&id);
  }
  for (const std::string* id : open) {
    if (stored_in_run(s, *id) || already_stored(s, *id)) by_group.insert(*id);
  }
  if (!found.empty()) {
    s.screen.print_line(std::to_string(found.size()) + " ID(s) of " + s.request_file +
                        " found on another server");
  }
  if (!by_group.empty()) {
    s.screen.print_line(std::to_string(by_group.size()) + " ID(s) of " + s.request_file +
                        " stored by another connection's groups");
  }
  if (found.empty() && by_group.empty()) return;
  found.insert(by_group.begin(), by_group.end());
  remove_stored_ids(s, found, StoredIds());
}

std::string next_message_id(std::string& line) {
  std::string_view rest = line;
  std::string id = take_message_id(rest);
  line = std::string(rest);
  return id;
}

void fetch_by_message_id(Session& s) {
  common::Files& files = s.platform.files;
  // The size alone tells whether there is anything to do; the directory
  // search would miss a request file whose name is not 8.3-shaped.
  if (s.request_file.empty() || files.file_size(s.request_file) < 1) return;
  // With the local news spool the articles go into its local group.
  const bool local_spool = !s.settings.ka9q_root.empty();
  std::string destination = local_spool ? spool_destination(s, kOrderedGroup)
                                        : claim_batch_name(s, common::next_free_name(
                                                   s.search, s.settings.batch_pattern));
  s.screen.print_line("Getting Articles by message-id...");

  std::unique_ptr<common::File> file = files.open(s.request_file, common::Files::Mode::kRead);
  common::LineReader reader(*file);
  // $cmd_stack: requests at a time, unless commands go one at a time
  // ($group_stack: 0).
  const size_t depth = s.settings.group_stack > 0 && s.settings.cmd_stack > 1
                           ? static_cast<size_t>(s.settings.cmd_stack)
                           : 1;
  Outcome outcome;
  try {
    // After ESC the rest of the line the reply belongs to is skipped, as if
    // never asked; the later lines go on.
    {
      RequestWindow window(s, reader, depth);
      while (window.fill()) {
        const bool go_on = take_one(s, window.front_id(), window.front_request(), destination, outcome);
        window.pop(!go_on);
      }
    }
    file->close();
    // The window's claims are given up: waiting for another connection's
    // now makes no cycle (see claim_request).
    ask_deferred(s, destination, outcome);
  } catch (...) {
    // A run that ends here keeps what it stored: those IDs are not asked
    // for again.
    try {
      file->close();
    } catch (...) {
    }
    try {
      finish_requests(s, outcome);
    } catch (...) {
    }
    throw;
  }
  finish_requests(s, outcome);
  // The run's other servers are asked for the rest before they count as
  // missing.
  if (s.run.id_fallback != nullptr && !outcome.missing.empty()) {
    auto list = std::make_shared<IdFallback::Missing>();
    list->owner = &s;
    list->ids = std::move(outcome.missing);
    s.run.id_fallback->lists.push_back(std::move(list));
    s.run.id_fallback->changed.notify_all();
  }
  // The walk records the pointer of the groups it stores into; this one
  // is done before the walk starts.
  if (local_spool && !s.spool_group_directory.empty()) {
    write_group_pointer(s);
    s.spool_group_directory.clear();
    s.spool_article_number.clear();
  }
}

}  // namespace fetcher
