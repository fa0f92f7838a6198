#include "fetcher/retrieval/remembered_ids.h"

#include <memory>

#include "common/clock.h"
#include "common/text.h"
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
  for (const std::string& id : s.stored_ids) ids.add(id, memory->today);
  if (loaded == SeenIds::Loaded::kDamaged) {
    say(s, std::string(kRememberedIdsFile) +
               " is damaged: it is written anew from the batches in the spool (" +
               std::to_string(ids.size()) + (ids.size() == 1 ? " Message-ID)" : " Message-IDs)"));
    ids.compact(memory->today);
  } else {
    ids.append(true);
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
  memory.ids.add_hash(h, memory.today);
  // Past the limit an ID this run stored counts, if met again, as one an
  // earlier run stored: passed over all the same.
  if (memory.stored_now.size() < kStoredNowLimit) memory.stored_now.insert(h);
}

void save_remembered_ids(Session& s, const std::string& directory) {
  if (s.remembered == nullptr) return;
  RememberedIds& memory = *s.remembered;
  {
    std::lock_guard<std::mutex> held(memory.lock);
    if (!memory.ids.has_pending()) return;
  }
  // Another connection of the run may be writing a batch that is not on
  // the disk yet, whose IDs wait too: the last one to end saves them all.
  if (s.run.connections_running > 1) return;
  if (!directory.empty()) s.platform.files.sync_directory(directory);
  std::lock_guard<std::mutex> held(memory.lock);
  memory.ids.append(true);
}

void save_remembered_ids_if_many(Session& s) {
  if (s.remembered == nullptr) return;
  {
    std::lock_guard<std::mutex> held(s.remembered->lock);
    if (s.remembered->ids.pending_count() <= kRememberedIdsHeldBack) return;
  }
  save_remembered_ids(s, "spool");
  // Everything in the memory is in the file now: once the IDs added since
  // the base are many, the file is compacted here rather than at the run's
  // end, so that the table of added IDs stays within a quarter of the
  // base, which compaction holds to the most IDs remembered.
  RememberedIds& memory = *s.remembered;
  std::lock_guard<std::mutex> held(memory.lock);
  if (memory.ids.has_pending() || !memory.ids.tail_grown()) return;
  try {
    memory.ids.compact(memory.today);
  } catch (const common::IoError& e) {
    say(s, common::visible(e.what()) + ": " + kRememberedIdsFile +
               " stays as it was, uncompacted");
  }
}

void finish_remembered_ids(Session& s) {
  if (s.remembered == nullptr) return;
  std::shared_ptr<RememberedIds> memory = std::move(s.remembered);
  // IDs still waiting belong to articles whose names may not be durable:
  // the next start-up brings them back from the spool, and a compaction
  // now would write them.
  if (memory->ids.has_pending() || !memory->ids.compaction_due(memory->today)) return;
  try {
    memory->ids.compact(memory->today);
  } catch (const common::IoError& e) {
    say(s, common::visible(e.what()) + ": " + kRememberedIdsFile +
               " stays as it was, uncompacted");
  }
}

}  // namespace fetcher
