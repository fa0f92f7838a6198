#ifndef FETCHER_RUN_SESSION_H_
#define FETCHER_RUN_SESSION_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/dir_search.h"
#include "common/files.h"
#include "common/keyboard.h"
#include "common/run_lock.h"
#include "common/transport.h"
#include "fetcher/link/link.h"
#include "fetcher/run/screen.h"
#include "fetcher/run/settings.h"

namespace fetcher {

// The platform services a run uses; only main() and test fixtures build it.
struct Platform {
  common::Console& console;
  common::Keyboard& keyboard;
  common::Clock& clock;
  common::Files& files;
  common::Connector& connector;
};

// Why error_exit ended the run.
enum class Reason { kProgramError, kLinkError, kParameterError, kUserBreak, kLoginRequired };

// The program's exit status.
enum ExitStatus {
  kExitOk = 0,
  kExitProgramError = 1,    // "Error in program!": a file, a setting, a number
  kExitUsage = 2,           // a mistyped command line
  kExitLinkError = 3,       // "Data Link Error!"
  kExitParameterError = 4,  // "Wrong or missing Parameter!"
  kExitUserBreak = 5,       // "User Break!": a stop signal
  kExitGreetingRefused = 6, // the server's greeting was not 200 or 201
  kExitLoginRefused = 7,    // AUTHINFO was not answered with 281
  kExitNoConfig = 8,        // "'wattcp.cfg' not found!"
  kExitDirectoryInUse = 9,  // another run holds the working directory's lock
  // The run went its whole way, but queued articles stay queued. A status
  // that ended the run (1 to 9) wins over these; kExitPostRefused wins
  // over kExitNotPosted.
  kExitNotPosted = 10,    // the server allows no posting
  kExitPostRefused = 11,  // the server refused an article, or it names only the local group
  // Several servers in one run: one or more failed (down, refused the
  // login, broke the link) while the others finished.
  kExitServerFailed = 12,
};

const char* reason_message(Reason reason);
int reason_status(Reason reason);

// Thrown by error_exit; the run's wrapper catches it and runs the closing
// steps. detail, when not empty, is the line that says what failed.
struct RunExit {
  Reason reason;
  std::string detail;
};

// Thrown once a run has ended in order (QUIT sent, or nothing to do).
struct RunEnd {
  int status;
};

// The open files of the subscription walk (fetcher/retrieval).
struct SubscriptionWalk;
// The message-ID buffer (fetcher/retrieval/dupes.h).
class MessageIdBuffer;
// The kill file's rules (fetcher/retrieval/kill_file.h).
class KillFile;
// The replies of commands sent ahead (fetcher/link/reply_queue.h).
class ReplyQueue;
// The walk's commands sent ahead (fetcher/retrieval/walk_ahead.h).
class WalkAhead;
// A subscription file's groups spread over several connections
// (fetcher/run/group_share.h).
class GroupShare;
// The Message-IDs stored by earlier runs (fetcher/retrieval/remembered_ids.h).
struct RememberedIds;
// The request files' IDs asked of the other servers
// (fetcher/retrieval/by_message_id.h).
struct IdFallback;

// The run counters: signed 32-bit, reset at the start of each run.
struct RunCounters {
  int32_t articles_total = 0;
  int32_t dupes_total = 0;
  int32_t bytes_total = 0;
  int32_t remaining_count = 0;  // articles still expected in the group
  int32_t elapsed_seconds = 0;  // seconds since the run started
  int32_t killed_total = 0;     // articles the kill file refused
  int32_t posted_total = 0;     // queued articles that left the queue (posted, or on the server)
};

// The group state shared by the walk and the group fetches.
constexpr const char* kStateSkip = "S";
constexpr const char* kStateNext = "N";
constexpr const char* kStateNoXover = "NO_XOVER";
constexpr const char* kStateEsc = "\x1b";

struct Session;

// What belongs to the run as a whole, whatever number of connections
// fetch into it: the working directory's lock, the log's date line, the
// spool's batches and their names, the message-ID buffer and the
// Message-IDs already stored. A run with several connections guards it
// with `lock`, which a connection holds at all times except while it
// waits on its link (common/wait_hook.h).
struct RunShared {
  // The working directory's lock, taken at start-up; null: none is taken
  // (a test's run over fakes).
  common::RunLock* run_lock = nullptr;
  // The netrc file that may hold the login (netrc_file_name()); "": none
  // (a test's run, which never reads the user's own).
  std::string netrc_file;
  bool date_logged = false;  // the run's date line is in the log
  // The spool's batches were mended and their Message-IDs read (once a
  // run, by the first connection's start-up).
  bool spool_repaired = false;
  std::shared_ptr<MessageIdBuffer> id_buffer;  // from the first XOVER group on
  // The Message-IDs of the articles that earlier runs left whole in the
  // spool (the batches listed in spool\active; with the local news spool
  // the articles spool\stored.id records, or beyond a group pointer): an
  // article among them is neither fetched nor stored again, in any mode.
  // Each is held as its hash (SeenIds::hash), a few bytes, whatever its
  // length. Once the remembered IDs hold them, they are let go (see
  // load_remembered_ids).
  std::unordered_set<uint64_t> stored_ids;
  // The Message-IDs stored by earlier runs, for "$remember_days:" days
  // (tavrin.ids): an article among them is not fetched again either. Null
  // when the memory is off or cannot be used.
  std::shared_ptr<RememberedIds> remembered;
  // The directories whose entries this run changed and that are not
  // synced yet (see sync_written).
  std::unordered_set<std::string> unsynced_directories;
  std::string status_message_file;  // "" until a status message was started
  // The batch names given to a connection for its groups: no other
  // connection writes into them, so that the articles of two connections
  // never mix in one batch.
  std::unordered_map<std::string, const Session*> batch_owners;
  // The IDs of a request file that its server did not have, for the
  // other connections to ask; null in a run of one connection.
  std::shared_ptr<IdFallback> id_fallback;
  // Those of them that a connection has asked its server for and whose
  // reply it has not read yet (see claim_request in
  // fetcher/retrieval/dupes.h); ids_answered tells when one leaves.
  std::unordered_set<std::string> ids_asked;
  std::condition_variable_any ids_answered;
  // In a run of several connections: the Message-IDs (message_id_hash)
  // of the articles any connection stored in this run, group fetches'
  // too, so that a request file loses the IDs another connection's group
  // fetch stored (see note_stored in fetcher/retrieval/dupes.h). Kept
  // only when some request file has IDs and the remembered IDs are off
  // (they keep the run's own), and bounded (kStoredInRunLimit).
  std::unordered_set<uint64_t> stored_in_run;
  bool requests_in_run = false;  // some connection's request file is not empty
  // Held by a connection thread while it works on the above.
  std::mutex lock;
  // Guards the terminal's lines, which a connection may write while it
  // does not hold `lock` (a message inside an article's lines).
  std::mutex console_lock;
};

// The state of one connection of a run: its link, its subscription file
// and settings, its walk and its counters. A run of one subscription file
// is one Session; its RunShared is its own unless one is given.
struct Session {
  explicit Session(Platform& p, RunShared* shared = nullptr)
      : own_run_(shared != nullptr ? nullptr : std::make_unique<RunShared>()),
        run(shared != nullptr ? *shared : *own_run_),
        platform(p),
        screen(p.console),
        link(p.clock, p.keyboard),
        search(p.files) {}

 private:
  std::unique_ptr<RunShared> own_run_;

 public:
  // True when the run is this connection's alone (no RunShared was given).
  bool owns_run() const { return own_run_ != nullptr; }
  RunShared& run;
  Platform& platform;
  common::RunLock*& run_lock{run.run_lock};
  std::string& netrc_file{run.netrc_file};
  Screen screen;
  Link link;
  common::DirSearch search;
  Settings settings;

  bool& date_logged{run.date_logged};
  std::string last_command;           // the last line sent by send_command
  bool reply_cut = false;             // see line_cut (fetcher/link/exchange.h)
  // While the walk sends commands ahead: the queue that reads their
  // replies in order; null otherwise.
  std::shared_ptr<ReplyQueue> replies;
  std::shared_ptr<WalkAhead> ahead;
  std::string config_file = "tavrin.rc";
  // The new copy's name while the walk writes it (beside config_file):
  // news.$$$, or one of the connection's own when several walk at once.
  std::string new_subscription_file = "news.$$$";  // kNewSubscriptionFile
  std::string request_file;           // stem + ".id"
  std::string newgroups_date_file;    // stem + ".gr"
  std::string last_newgroups_date;
  bool post_only = false;
  int32_t greeting_code = 0;
  int64_t run_start_ticks = 0;        // monotonic ticks at start-up
  int32_t online_seconds = 0;
  // Set while the fetch walks the subscription file, so that error_exit
  // completes it before anything else is closed.
  bool subscription_open = false;
  std::shared_ptr<SubscriptionWalk> walk;
  // The "!new_groups:" line that a first run's LIST writes in front of the
  // group list; empty otherwise.
  std::string pending_newgroups_marker;

  RunCounters counters;
  // The queued articles this run left in the queue, for the exit status:
  // because the server allows no posting, and because they were refused.
  int32_t posts_not_allowed = 0;
  int32_t posts_refused = 0;
  // The queued files (names in spool/) that another connection of the
  // run posts: to the server that carries one of their groups.
  std::unordered_set<std::string> posts_elsewhere;
  // When "$connections:" spreads the file's groups over several
  // connections: which groups are this one's, and where the others' lines
  // come from; null otherwise.
  std::shared_ptr<GroupShare> share;
  // One of several connections to the file's server ("$connections:"
  // above 1): a refusal of its greeting or login is not said at once but
  // kept in refusal, for the one line the run gives it at its end.
  bool defer_refusal = false;
  std::string refusal;
  // The batch being written, kept open from one article of a group to the
  // next (fetcher/retrieval/batch_writer.h, close_batch).
  std::unique_ptr<common::File> batch;
  std::string batch_name;
  std::shared_ptr<MessageIdBuffer>& id_buffer{run.id_buffer};
  std::shared_ptr<KillFile> kill_file;         // null without a kill file
  std::unordered_set<uint64_t>& stored_ids{run.stored_ids};
  std::shared_ptr<RememberedIds>& remembered{run.remembered};
  std::unordered_set<std::string>& unsynced_directories{run.unsynced_directories};
  std::string group_state;          // "", kStateSkip, kStateNext, kStateNoXover, kStateEsc
  std::string current_group_line;   // the subscription line being worked on
  std::string current_group_text;   // the user's text after its pointer (see group_text)
  // While a group is fetched: true, with the counters as they stood before
  // it, so that a run that stops inside it logs its line too.
  bool group_running = false;
  RunCounters group_start;
  // From the start of the walk until the log has the statistics trailer.
  bool statistics_due = false;
  std::string& status_message_file{run.status_message_file};
  // The batch name the walk gave a group last, for its pattern (see
  // group_destination).
  struct BatchName {
    std::string pattern;
    std::string name;
  };
  BatchName next_batch;
  // The local news spool: the group directory and number of the last
  // article file written, for the group's pointer file.
  std::string spool_group_directory;
  std::string spool_article_number;
  // The IDs of its request file that were not asked because a group fetch
  // of another connection had selected them: once every connection is
  // done, those stored leave the file (settle_missing_ids).
  std::vector<std::string> requests_left_to_groups;

};

// Ends the run: never returns. The wrapper prints detail (when given), the
// reason's message and the countdown, and ends with the reason's status.
[[noreturn]] void error_exit(Session& s, Reason reason, std::string detail = "");

}  // namespace fetcher

#endif  // FETCHER_RUN_SESSION_H_
