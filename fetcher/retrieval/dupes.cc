#include "fetcher/retrieval/dupes.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "common/signals.h"
#include "common/text.h"
#include "common/wait_hook.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fetcher/retrieval/remembered_ids.h"
#include "fetcher/run/session.h"

namespace fetcher {

namespace {

constexpr int kInitialIndexBits = 10;
constexpr int kMaxIndexBits = 32;

uint32_t hash32(std::string_view id) {
  return static_cast<uint32_t>(static_cast<uint64_t>(std::hash<std::string_view>{}(id)) >> 32);
}

// The "not appended" result for an ID of n words: always below -1.
int not_added(size_t stored_length) { return -2 - static_cast<int>(stored_length / 2); }

// Waits until the seconds of the monotonic clock have changed three times
// (two to three seconds); a stop signal cuts it short, for the next wait
// to handle.
void pause_three_seconds(common::Clock& clock) {
  // Starting at 400 ms, the sleeps are 600, 1000 and 1000 ms, so the pause is 2600 ms.
  int64_t second = clock.monotonic_millis() / 1000;
  for (int changes = 0; changes < 3 && !common::stop_requested();) {
    int64_t now = clock.monotonic_millis();
    if (now / 1000 != second) {
      second = now / 1000;
      ++changes;
      continue;
    }
    clock.sleep_millis(static_cast<int>(1000 - now % 1000));
  }
}

void print_bell_line(Screen& screen) {
  if (screen.smart()) screen.print_line("\a");
}

}  // namespace

int32_t MessageIdBuffer::rows_for_capacity(int64_t capacity_bytes) {
  if (capacity_bytes <= 0) return 0;
  int64_t rows = capacity_bytes / 16;
  return rows > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                    : static_cast<int32_t>(rows);
}

MessageIdBuffer::MessageIdBuffer(int32_t rows) : rows_(rows) {
  // The extra row leaves room for the zero word after the last entry.
  block_bytes_ = (static_cast<size_t>(rows < 0 ? 0 : rows) + 1) * 16;
  block_ = static_cast<uint8_t*>(std::calloc(block_bytes_, 1));
  if (block_ == nullptr) throw std::bad_alloc();
  // A constructor that throws gets no destructor call, so the block is freed by hand.
  try {
    slots_.assign(size_t{1} << kInitialIndexBits, 0);
  } catch (...) {
    std::free(block_);
    throw;
  }
  index_bits_ = kInitialIndexBits;
}

MessageIdBuffer::~MessageIdBuffer() { std::free(block_); }

bool MessageIdBuffer::full_for(size_t stored_length) const {
  // With 128 rows and 14-byte IDs, 127 entries use 2032 bytes; (2032 + 14) / 16 + 1 is 128, so the
  // next one is refused.
  return (bytes_used_ + static_cast<int64_t>(stored_length)) / 16 + 1 >= rows_;
}

std::string_view MessageIdBuffer::entry_text(uint32_t word_offset) const {
  const uint8_t* entry = block_ + size_t{word_offset} * 2;
  size_t words = entry[0] | (size_t{entry[1]} << 8);
  return {reinterpret_cast<const char*>(entry + 2), words * 2};
}

// Does not look for duplicates, and ends only if the table has an empty slot; the growth test in
// find_or_add keeps a quarter of it free.
void MessageIdBuffer::insert_slot(uint64_t slot) {
  size_t mask = slots_.size() - 1;
  size_t i = static_cast<uint32_t>(slot >> 32) >> (32 - index_bits_);
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = slot;
}

bool MessageIdBuffer::grow_index() {
  if (index_bits_ >= kMaxIndexBits) return false;
  std::vector<uint64_t> old;
  try {
    // The larger table is allocated before the old one is touched, so a failure leaves the index
    // usable.
    old.assign(size_t{1} << (index_bits_ + 1), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  old.swap(slots_);
  ++index_bits_;
  for (uint64_t slot : old) {
    if (slot != 0) insert_slot(slot);
  }
  return true;
}

int MessageIdBuffer::find_or_add(std::string_view id, bool no_add) {
  size_t length = id.size() & ~size_t{1};
  id = id.substr(0, length);
  uint32_t hash = hash32(id);
  size_t mask = slots_.size() - 1;
  size_t i = hash >> (32 - index_bits_);
  for (;; i = (i + 1) & mask) {
    uint64_t slot = slots_[i];
    // Entries are never removed, so the first empty slot proves the ID absent, and i is then the
    // place to insert it.
    if (slot == 0) break;
    if (static_cast<uint32_t>(slot >> 32) == hash &&
        entry_text(static_cast<uint32_t>(slot) - 1) == id) {
      return 0;
    }
  }
  // The entry and the zero word after it must lie inside the block.
  size_t offset = static_cast<size_t>(bytes_used_);
  // The 4 is the count word before the ID plus the zero word after it.
  if (no_add || length == 0 || length > kMaxStoredLength || offset + length + 4 > block_bytes_) {
    return not_added(length);
  }
  bool regrown = false;
  // Grows beyond three quarters full: with 1024 slots, at the 769th ID. The slot in i then belongs
  // to the old table, so the position is searched again.
  if ((static_cast<size_t>(count_) + 1) * 4 > slots_.size() * 3) {
    if (!grow_index()) return not_added(length);
    regrown = true;
  }
  size_t words = length / 2;
  block_[offset] = static_cast<uint8_t>(words & 0xFF);
  block_[offset + 1] = static_cast<uint8_t>(words >> 8);
  std::memcpy(block_ + offset + 2, id.data(), length);
  // The added 1 keeps the entry at offset 0 from looking like an empty slot.
  uint64_t slot = (uint64_t{hash} << 32) | (offset / 2 + 1);
  if (regrown) {
    insert_slot(slot);
  } else {
    slots_[i] = slot;
  }
  bytes_used_ += static_cast<int64_t>(length) + 2;
  ++count_;
  return static_cast<int>(words) + 1;
}

void create_id_buffer(Session& s) {
  if (s.id_buffer || s.settings.xover != 1) return;
  int32_t rows = MessageIdBuffer::rows_for_capacity(
      static_cast<int64_t>(s.settings.id_buffer_megabytes) * 1024 * 1024);
  if (rows >= MessageIdBuffer::kMinRows) {
    try {
      s.id_buffer = std::make_shared<MessageIdBuffer>(rows);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  // Reached by too small a capacity and by a failed allocation alike.
  s.settings.xover = 2;
  print_bell_line(s.screen);
  s.screen.print_line("Not enough space for dupechecking!");
}

namespace {

// Waits while another connection has id asked by Message-ID; true when it
// was stored meanwhile.
bool wait_for_request(Session& s, std::string_view id) {
  const std::string key = common::trim(id);
  if (s.run.ids_asked.count(key) == 0) return false;
  common::before_thread_wait();
  s.run.ids_answered.wait(s.run.lock, [&] { return s.run.ids_asked.count(key) == 0; });
  return already_stored(s, key);
}

bool selected_by_group(Session& s, const std::string& id) {
  const size_t length = id.size() & ~size_t{1};
  return s.id_buffer && length != 0 && length <= MessageIdBuffer::kMaxStoredLength &&
         s.id_buffer->find_or_add(std::string_view(id).substr(0, length), true) == 0;
}

}  // namespace

RequestClaim claim_request(Session& s, const std::string& id) {
  if (wait_for_request(s, id) || already_stored(s, id) || stored_in_run(s, id)) {
    return RequestClaim::kStored;
  }
  if (selected_by_group(s, id)) return RequestClaim::kSelected;
  s.run.ids_asked.insert(id);
  return RequestClaim::kClaimed;
}

RequestClaim claim_own_request(Session& s, const std::string& id) {
  if (already_stored(s, id) || stored_in_run(s, id)) return RequestClaim::kStored;
  if (s.run.ids_asked.count(id) != 0) return RequestClaim::kAsked;
  if (selected_by_group(s, id)) return RequestClaim::kSelected;
  s.run.ids_asked.insert(id);
  return RequestClaim::kClaimed;
}

void release_request(Session& s, const std::string& id) {
  s.run.ids_asked.erase(id);
  s.run.ids_answered.notify_all();
}

void note_stored(Session& s, std::string_view message_id) {
  // With the remembered IDs on, their own set of this run's IDs answers.
  if (s.remembered != nullptr) return;
  // Past the limit a request file keeps such an ID until the next run,
  // which passes it over as stored by an earlier run: nothing is lost,
  // and the set stays within some 10 MB.
  constexpr size_t kStoredInRunLimit = 1 << 18;
  if (s.run.id_fallback == nullptr || !s.run.requests_in_run ||
      s.run.stored_in_run.size() >= kStoredInRunLimit) {
    return;
  }
  const uint64_t hash = message_id_hash(message_id);
  if (hash != 0) s.run.stored_in_run.insert(hash);
}

bool stored_in_run(const Session& s, std::string_view id) {
  if (s.remembered != nullptr) {
    RememberedIds& memory = *s.remembered;
    std::lock_guard<std::mutex> held(memory.lock);
    return memory.stored_now.count(SeenIds::hash(id)) != 0;
  }
  if (s.run.stored_in_run.empty()) return false;
  const uint64_t hash = message_id_hash(id);
  return hash != 0 && s.run.stored_in_run.count(hash) != 0;
}

int look_up_article(Session& s, std::string_view overview_line) {
  if (s.settings.xover != 1) return -1;
  if (!s.id_buffer) {
    create_id_buffer(s);
    if (!s.id_buffer) return -1;
  }
  MessageIdBuffer& buffer = *s.id_buffer;
  std::string_view id = overview_field(overview_line, 5);
  // Asked for by ID on another connection right now: its answer first.
  if (!s.run.ids_asked.empty() && wait_for_request(s, id)) return 0;
  size_t length = id.size() & ~size_t{1};
  // Nothing to remember: no ID (or a single byte), or one too long for a
  // word count. The article is fetched.
  if (length == 0 || length > MessageIdBuffer::kMaxStoredLength) return 1;
  return buffer.find_or_add(id.substr(0, length), buffer.full_for(length));
}

void report_article(Session& s, int result) {
  if (result == 0) {
    ++s.counters.dupes_total;
    s.screen.print_line(" Crossposting nbr.: " + common::format_number(s.counters.dupes_total));
  } else if (result < -1) {
    print_bell_line(s.screen);
    s.screen.print_line("ID-Buffer Full!");
    pause_three_seconds(s.platform.clock);
    // Set here and not in the look-up, so look-ups made before this report still search the
    // buffer.
    s.settings.xover = 2;
  }
}

int is_new_article(Session& s, std::string_view overview_line) {
  int result = look_up_article(s, overview_line);
  report_article(s, result);
  return result;
}

void release_id_buffer(Session& s) {
  // The buffer of a run with several connections is theirs together: it
  // goes with the run.
  if (s.owns_run()) s.id_buffer.reset();
}

}  // namespace fetcher
