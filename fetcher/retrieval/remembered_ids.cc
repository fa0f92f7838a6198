#include "fetcher/retrieval/remembered_ids.h"

#include <memory>

#include "common/clock.h"
#include "common/text.h"
#include "common/wait_hook.h"
#include "fetcher/run/run.h"

namespace fetcher {

namespace {

int32_t days_today(common::Clock& clock) {
  const common::LocalTime t = clock.utc_time();
  return static_cast<int32_t>(common::days_from_civil(t.year, t.month, t.day));
}

// A line about the memory itself, on the screen (in a quiet run too) and
// in the log.
void say(Session& s, const std::string& line) {
  s.screen.print_notice(line);
  log_failure(s, line);
}

// The owner of the IDs the connection stores; called under memory.lock.
size_t owner_of(RememberedIds& memory, const Session& s) {
  return memory.owners.try_emplace(&s, memory.owners.size()).first->second;
}

// Compacts the file, leaving out the IDs that wait; one that cannot be
// written is said in one line, and the run goes on with the file as it
// was.
void compact_file(Session& s, RememberedIds& memory) {
  try {
    memory.ids.compact_file(memory.today);
  } catch (const common::IoError& e) {
    say(s, common::visible(e.what()) + ": " + kRememberedIdsFile +
               " stays as it was, uncompacted");
  }
}

}  // namespace

void load_remembered_ids(Session& s) {
  s.remembered.reset();
  if (s.settings.remember_days <= 0) return;
  auto memory = std::make_shared<RememberedIds>(s.platform.files, s.settings.remember_days,
                                                days_today(s.platform.clock));
  SeenIds& ids = memory->ids;
  SeenIds::Loaded loaded = SeenIds::Loaded::kMissing;
  try {
    loaded = ids.load();
  } catch (const common::IoError& e) {
    say(s, common::visible(e.what()) + ": the Message-IDs stored by earlier runs are not used");
    return;
  }
  if (loaded == SeenIds::Loaded::kNewer) {
    say(s, std::string(kRememberedIdsFile) +
               " was written by a newer version: the Message-IDs stored by earlier runs are "
               "not used, and the file is left as it is");
    return;
  }
  for (const uint64_t h : s.stored_ids) ids.add_hash(h, memory->today);
  if (loaded == SeenIds::Loaded::kDamaged) {
    say(s, std::string(kRememberedIdsFile) +
               " is damaged: it is written anew from the batches in the spool (" +
               std::to_string(ids.size()) + (ids.size() == 1 ? " Message-ID)" : " Message-IDs)"));
    ids.compact(memory->today);
  } else {
    ids.append(true);
  }
  // The memory answers for the spool's IDs now, as already_stored asks
  // it too: their own set is let go, unless they are so many that the
  // memory's size bound could forget some of them during the run. The
  // local news spool's queue goes on reading its set.
  if (s.settings.ka9q_root.empty() &&
      static_cast<int64_t>(s.stored_ids.size()) <= SeenIds::kDefaultMaxIds / 2) {
    s.stored_ids = {};
  }
  s.remembered = std::move(memory);
}

bool remembered(Session& s, std::string_view message_id) {
  if (s.remembered == nullptr) return false;
  const uint64_t h = SeenIds::hash(message_id);
  RememberedIds& memory = *s.remembered;
  std::lock_guard<std::mutex> held(memory.lock);
  return memory.stored_now.count(h) == 0 && memory.ids.remembers_hash(h, memory.today);
}

void remember_stored(Session& s, const std::string& message_id) {
  if (s.remembered == nullptr || message_id.empty()) return;
  const uint64_t h = SeenIds::hash(message_id);
  RememberedIds& memory = *s.remembered;
  // The ID goes into both at once: a look-up never finds it remembered
  // as an earlier run's.
  std::lock_guard<std::mutex> held(memory.lock);
  memory.ids.add_hash(h, memory.today, owner_of(memory, s));
  // Past the limit an ID this run stored counts, if met again, as one an
  // earlier run stored: passed over all the same.
  if (memory.stored_now.size() < kStoredNowLimit) memory.stored_now.insert(h);
}

void save_remembered_ids(Session& s, const std::string& directory) {
  if (s.remembered == nullptr) return;
  RememberedIds& memory = *s.remembered;
  size_t owner = 0;
  {
    std::lock_guard<std::mutex> held(memory.lock);
    owner = owner_of(memory, s);
    if (memory.ids.pending_count(owner) == 0) return;
  }
  // Another connection of the run may be writing a batch that is not on
  // the disk yet: its IDs wait apart, for its own save.
  if (!directory.empty()) s.platform.files.sync_directory(directory);
  // The write and its sync touch nothing the run shares but the memory,
  // which has locks of its own; a sync may take long while the other
  // connections write their batches, and they go on meanwhile, recording
  // what they store.
  common::BlockingWait own_work;
  std::lock_guard<std::mutex> writing(memory.file_lock);
  std::vector<SeenIds::Record> records;
  {
    std::lock_guard<std::mutex> held(memory.lock);
    if (!memory.ids.has_file()) {
      memory.ids.append_of(owner, true);
      return;
    }
    records = memory.ids.take_pending(owner);
  }
  try {
    memory.ids.append_records(records, true);
  } catch (...) {
    std::lock_guard<std::mutex> held(memory.lock);
    memory.ids.give_back(owner, std::move(records));
    throw;
  }
}

void save_remembered_ids_of_all(Session& s) {
  if (s.remembered == nullptr) return;
  RememberedIds& memory = *s.remembered;
  {
    std::lock_guard<std::mutex> held(memory.lock);
    if (!memory.ids.has_pending()) return;
  }
  s.platform.files.sync_directory("spool");
  std::lock_guard<std::mutex> writing(memory.file_lock);
  std::lock_guard<std::mutex> held(memory.lock);
  memory.ids.append(true);
}

void save_remembered_ids_at_walk_end(Session& s) {
  if (s.remembered == nullptr) return;
  if (s.remembered->saved_at_run_end) {
    save_remembered_ids_if_many(s);
  } else {
    save_remembered_ids(s, "");
  }
}

void save_remembered_ids_if_many(Session& s) {
  if (s.remembered == nullptr) return;
  {
    RememberedIds& memory = *s.remembered;
    std::lock_guard<std::mutex> held(memory.lock);
    if (memory.ids.pending_count(owner_of(memory, s)) <= kRememberedIdsHeldBack) return;
  }
  save_remembered_ids(s, "spool");
  // Once the IDs added since the base are many, the file is compacted
  // here rather than at the run's end, so that the table of added IDs
  // stays within a quarter of the base, which compaction holds to the
  // most IDs remembered. What other connections have waiting stays out
  // of it, and waiting.
  RememberedIds& memory = *s.remembered;
  std::lock_guard<std::mutex> writing(memory.file_lock);
  std::lock_guard<std::mutex> held(memory.lock);
  if (memory.ids.tail_grown()) compact_file(s, memory);
}

void finish_remembered_ids(Session& s) {
  if (s.remembered == nullptr) return;
  std::shared_ptr<RememberedIds> memory = std::move(s.remembered);
  // IDs still waiting belong to articles whose names may not be durable:
  // the compaction leaves them out, and the next start-up brings them
  // back from the spool.
  if (memory->ids.compaction_due(memory->today)) compact_file(s, *memory);
}

}  // namespace fetcher
