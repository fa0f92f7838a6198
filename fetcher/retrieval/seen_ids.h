#ifndef FETCHER_RETRIEVAL_SEEN_IDS_H_
#define FETCHER_RETRIEVAL_SEEN_IDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/files.h"

namespace fetcher {

// Memory for the base's arrays: a block of 2 MB or more is asked of the
// kernel in large pages where it gives them on request, so that loading a
// million IDs takes a handful of page faults instead of some three thousand.
void* allocate_large(size_t bytes);
void release_large(void* p);

template <typename T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* p, size_t) { release_large(p); }
  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const { return true; }
};

// The Message-IDs stored in earlier runs, remembered for some days so that
// an article that reaches a second server late is not stored again.
//
// An ID is remembered as a 64-bit hash and the day it was stored. The file
// holds a sorted base and, after it, the records added since the base was
// written:
//
//   header  32 bytes: "NKSEEN\r\n", u32 version (1), u32 base count,
//           u32 CRC-32 of the base, u32 keep days, u32 0, u32 CRC-32 of
//           the header's first 28 bytes
//   base    base count records of 12 bytes: u64 hash, u32 day; sorted by
//           hash, each hash once
//   tail    records of 16 bytes: u64 hash, u32 day, u32 CRC-32 of those
//           12 bytes, in the order they were added
//
// All numbers are little-endian. Loading reads the base as it stands (no
// table is built: a look-up searches it) and the tail into a small table,
// so start-up costs one read of the file. A tail cut short by a crash ends
// at its last whole record, and the next append goes from there. Anything
// else that does not check out makes the file damaged: the caller starts
// from an empty memory (and rebuilds it from the batches it has).
//
// Compaction writes base and tail into a new base, without the records
// older than the keep days and beyond the size bound, through a temporary
// file that replaces the old one in one step.
class SeenIds {
 public:
  static constexpr uint32_t kVersion = 1;
  static constexpr int32_t kDefaultKeepDays = 30;
  // The most IDs remembered: some 24 MB of memory and of file.
  static constexpr int64_t kDefaultMaxIds = 2000000;

  enum class Loaded {
    kMissing,  // no file: an empty memory
    kLoaded,
    kDamaged,  // a file that does not check out: an empty memory
    kNewer,    // a file of a later version: an empty memory, left alone
  };

  SeenIds(common::Files& files, std::string name, int32_t keep_days = kDefaultKeepDays,
          int64_t max_ids = kDefaultMaxIds);

  // Reads the file. Throws common::IoError when it cannot be read.
  Loaded load();

  // The hash an ID is remembered by.
  static uint64_t hash(std::string_view message_id);

  bool contains(std::string_view message_id) const { return contains_hash(hash(message_id)); }
  bool contains_hash(uint64_t h) const;
  // True when the ID was stored within the keep days before today: an ID
  // older than that is forgotten, although the file may hold it until the
  // next compaction.
  bool remembers(std::string_view message_id, int32_t today) const {
    return remembers_hash(hash(message_id), today);
  }
  bool remembers_hash(uint64_t h, int32_t today) const;

  // Remembers an ID stored on day today (days since 1970-01-01); it
  // reaches the file with the next append() of its owner. An ID remembered
  // already keeps its day, unless it is forgotten (see remembers): then it
  // starts again from today.
  //
  // The owner is whoever stored the article (a connection of the run):
  // each owner's IDs wait apart and reach the file only when that owner
  // says its articles are on the disk, whatever the others still write.
  void add(std::string_view message_id, int32_t today) { add_hash(hash(message_id), today); }
  void add_hash(uint64_t h, int32_t today, size_t owner = 0);
  // True while IDs added (by any owner) wait for an append.
  bool has_pending() const { return pending_total_ > 0; }
  size_t pending_count(size_t owner = 0) const {
    return owner < pending_.size() ? pending_[owner].size() : 0;
  }

  // Appends the IDs the owner added since its last append to the file's
  // tail, and makes them durable when sync is set. A damaged or missing
  // file is written anew instead, with them but without the other
  // owners' waiting IDs. Throws common::IoError.
  void append_of(size_t owner, bool sync);
  // The same for every owner's waiting IDs, in one write.
  void append(bool sync);

  // True when a compaction is worth its cost: the tail has grown past a
  // quarter of the base, or records older than keep days make up a
  // quarter of the base.
  bool compaction_due(int32_t today) const;
  // True when the file's tail alone has grown past a quarter of the base
  // (what waits for an append does not count: a compaction leaves it).
  bool tail_grown() const { return tail_.size() - pending_total_ > quarter_of_base(); }
  // Rewrites the file as one base (see the class comment), with the IDs
  // that wait for an append: none waits afterwards. Throws
  // common::IoError; the old file stands until the new one replaces it.
  void compact(int32_t today);
  // The same, but the IDs that wait are not written and go on waiting:
  // their articles may not be on the disk yet.
  void compact_file(int32_t today);

  int64_t size() const { return static_cast<int64_t>(base_hashes_.size() + tail_.size()); }
  const std::string& name() const { return name_; }

  struct Record {
    uint64_t hash;
    int32_t day;
  };
  // An append in two steps, for a memory that others add to meanwhile:
  // take_pending() hands over the owner's waiting IDs (it and add_hash
  // need one lock), append_records() writes them to the tail, touching
  // nothing add_hash does (appends and compactions are made one at a
  // time). A failed append_records() throws common::IoError; give_back()
  // makes the IDs wait again. Only while the file is there to append to
  // (has_file()); else append_of() writes it whole.
  bool has_file() const { return tail_bytes_end_ >= 0; }
  std::vector<Record> take_pending(size_t owner);
  void append_records(const std::vector<Record>& records, bool sync);
  void give_back(size_t owner, std::vector<Record> records);

 private:
  static constexpr size_t kNoOwner = ~size_t{0};
  static constexpr size_t kEveryOwner = kNoOwner - 1;

  // compact(), with the waiting IDs of written_owner written too (of
  // every owner, of none, or of that one), as an append of them would.
  void rewrite(int32_t today, size_t written_owner);
  // A quarter of the base, and some more so that a small file is not
  // compacted again and again: past it, a compaction is due.
  size_t quarter_of_base() const { return base_hashes_.size() / 4 + 4096; }
  // The latest day of the IDs waiting (0: none).
  int32_t today_of_pending() const;
  // The day the hash was stored; -1 when it is not remembered.
  int32_t day_of(uint64_t h) const;
  void write_whole(const std::vector<Record>& base);
  void clear();

  common::Files& files_;
  std::string name_;
  int32_t keep_days_;
  int64_t max_ids_;
  // The base: hashes sorted, and the day of each.
  std::vector<uint64_t, LargePageAllocator<uint64_t>> base_hashes_;
  std::vector<int32_t, LargePageAllocator<int32_t>> base_days_;
  std::unordered_map<uint64_t, int32_t> tail_;
  // Added, not yet appended: one list for each owner.
  std::vector<std::vector<Record>> pending_;
  size_t pending_total_ = 0;
  int64_t tail_bytes_end_ = -1;  // where the next append goes; -1: rewrite
  bool readonly_ = false;        // a newer file: never written
};

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_SEEN_IDS_H_
