#ifndef FETCHER_RETRIEVAL_REMEMBERED_IDS_H_
#define FETCHER_RETRIEVAL_REMEMBERED_IDS_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "fetcher/retrieval/seen_ids.h"
#include "fetcher/run/session.h"

namespace fetcher {

// The file of the Message-IDs the runs stored, in the working directory:
// one for every run, whatever its subscription file.
constexpr const char* kRememberedIdsFile = "tavrin.ids";

// The run's memory of the Message-IDs stored by earlier runs (SeenIds),
// so that an article that reaches another server or group days later is
// not stored again.
struct RememberedIds {
  RememberedIds(common::Files& files, int32_t keep_days, int32_t day)
      : ids(files, kRememberedIdsFile, keep_days), today(day) {}

  SeenIds ids;
  int32_t today;  // days since 1970-01-01 (UTC) when the run started
  // The hashes of the IDs this run stored: the memory answers for the
  // earlier runs, and what this run stores twice is the message-ID
  // buffer's to catch.
  std::unordered_set<uint64_t> stored_now;
  // Each connection's number as an owner of IDs waiting in ids: its IDs
  // reach the file when its own articles are on the disk.
  std::unordered_map<const Session*, size_t> owners;
  // Guards ids, stored_now and owners: a connection records what it
  // stored while it does not hold the run's shared state (see
  // remember_stored).
  std::mutex lock;
  // Held by whoever writes the file (a save, a compaction), which a
  // connection does without the run's shared state; taken before lock.
  std::mutex file_lock;
  // Set in a run of several connections: a connection done with its walk
  // leaves the few IDs it has waiting for the run's end to save, one sync
  // for all, instead of syncing the file while the others write their
  // batches (see save_remembered_ids_at_walk_end).
  bool saved_at_run_end = false;
};

// At start-up, once s.stored_ids holds the IDs of the spool's batches (or
// of the local news spool's record): reads the file and adds those IDs to
// it, which brings back what a run that was broken off stored after its
// last save. A damaged file is said in one line and written anew from
// them; a file of a newer version is said in one line and left alone, and
// the memory is not used. "$remember_days: 0" turns the memory off.
void load_remembered_ids(Session& s);

// True when an earlier run stored the article with this Message-ID within
// the days it is remembered.
bool remembered(Session& s, std::string_view message_id);

// Remembers the Message-ID of an article this run has just stored whole;
// it reaches the file with the next save. It needs no more of the run's
// shared state than the memory itself, which it locks: a connection of a
// run with several calls it while the others go on.
void remember_stored(Session& s, const std::string& message_id);

// Appends the IDs this connection remembered since its last save to the
// file and syncs it; the other connections' wait for their own saves.
// Called once the articles they belong to are on the disk: directory,
// when not empty, is synced first, so that the name of a batch made in
// this run is durable too.
void save_remembered_ids(Session& s, const std::string& directory);

// Before the connection's subscription file is replaced, once its batches
// and their names are synced: saves its waiting IDs. In a run of several
// connections (RememberedIds::saved_at_run_end) they are left, being at
// most kRememberedIdsHeldBack, for the save at the run's end. Either way
// a run broken off before its IDs are saved loses none of them: the next
// start-up brings them back from the batches.
void save_remembered_ids_at_walk_end(Session& s);

// Once every connection of a run has ended (their batches synced at their
// walks' ends or by their closing steps): saves what they all left
// waiting, with one sync of the spool directory and one of the file.
void save_remembered_ids_of_all(Session& s);

// The most IDs a connection holds back for its next save: a batch closed
// with more waiting saves them at once.
constexpr size_t kRememberedIdsHeldBack = 65536;
// The most IDs RememberedIds::stored_now holds (some 10 MB).
constexpr size_t kStoredNowLimit = size_t{1} << 18;
// After a batch is closed: saves the IDs waiting when they are more than
// kRememberedIdsHeldBack, else leaves them for the save before the
// subscription file is replaced (two syncs per batch would cost more than
// the whole fetch of a small group); after such a save, compacts the file
// when that is due. A compaction that cannot be written is said in one
// line; the run goes on.
void save_remembered_ids_if_many(Session& s);

// At the end of the run: the file is compacted when that is due. A file
// that cannot be written is said in one line; the run's status stays.
void finish_remembered_ids(Session& s);

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_REMEMBERED_IDS_H_
