/*
 * Remembers Message-IDs as 64-bit hashes with the day each was stored, in memory and in a file
 * made of a sorted base followed by appended tail records. load fills the base vectors and the
 * tail_ map; add_hash puts a new hash into tail_ and into its owner's queue in pending_, and the
 * append calls write the queues behind the last whole record. rewrite merges base and tail into a
 * new base and drops what is too old. tail_bytes_end_ ties these together: it is the offset where
 * the next record goes, or -1 when no usable file exists, which turns an append into a rewrite.
 * Nothing here locks, so callers must serialise access.
 */
#include "fetcher/retrieval/seen_ids.h"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace fetcher {

namespace {

constexpr char kMagic[8] = {'N', 'K', 'S', 'E', 'E', 'N', '\r', '\n'};
// Header fields: magic at 0, version at 8, number of base records at 12, CRC of the base at 16,
// keep days at 20, a zero at 24, and at 28 the CRC of the 28 bytes before it.
constexpr size_t kHeaderBytes = 32;
constexpr size_t kBaseRecordBytes = 12;
// The hash and day of a base record plus a CRC of those 12 bytes: an appended record is checked by
// itself, so appending never touches the header.
constexpr size_t kTailRecordBytes = 16;

// Passing an earlier result as crc continues that checksum, which lets load check the base chunk
// by chunk.
uint32_t crc_of(const char* data, size_t n, uint32_t crc = 0) {
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
}

void put_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void put_u64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  // The cast to uint8_t keeps a negative char from sign-extending over the higher bytes.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Reads exactly n bytes; false at an early end of the file.
bool read_fully(common::File& file, char* data, size_t n) {
  while (n > 0) {
    size_t got = file.read(data, n);
    if (got == 0) return false;
    data += got;
    n -= got;
  }
  return true;
}

std::string tail_record(uint64_t hash, int32_t day) {
  char r[kTailRecordBytes];
  put_u64(r, hash);
  put_u32(r + 8, static_cast<uint32_t>(day));
  put_u32(r + 12, crc_of(r, 12));
  return std::string(r, sizeof r);
}

}  // namespace

void* allocate_large(size_t bytes) {
  constexpr size_t kLargePage = size_t{2} << 20;
  if (bytes < kLargePage) {
    // malloc(0) may return null, which would look like exhausted memory, so one byte is asked for.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // aligned_alloc wants a multiple of the alignment: 3 MiB becomes 4 MiB.
  const size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
  void* p = std::aligned_alloc(kLargePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
  // Only advice: without large pages the block works as any other.
  madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void release_large(void* p) { std::free(p); }

SeenIds::SeenIds(common::Files& files, std::string name, int32_t keep_days, int64_t max_ids)
    : files_(files), name_(std::move(name)), keep_days_(keep_days), max_ids_(max_ids) {}

// The result is stored in the file, so any change to these steps would make the IDs in existing
// files unrecognisable.
uint64_t SeenIds::hash(std::string_view message_id) {
  // FNV-1a, then a finaliser that spreads the bits evenly: the base is
  // searched by the hash's value.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : message_id) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

void SeenIds::clear() {
  base_hashes_ = {};
  base_days_ = {};
  tail_.clear();
  pending_.clear();
  pending_total_ = 0;
  tail_bytes_end_ = -1;
}

SeenIds::Loaded SeenIds::load() {
  clear();
  readonly_ = false;
  const int64_t size = files_.file_size(name_);
  // tail_bytes_end_ is still -1 here, so the first save creates the file.
  if (size < 0) return Loaded::kMissing;
  auto file = files_.open(name_, common::Files::Mode::kRead);
  char header[kHeaderBytes];
  if (!read_fully(*file, header, sizeof header) || std::memcmp(header, kMagic, 8) != 0 ||
      get_u32(header + 28) != crc_of(header, 28)) {
    return Loaded::kDamaged;
  }
  // The header's CRC has already matched, so the version can be believed. readonly_ makes the
  // append calls and rewrite do nothing, which keeps the newer file as it is.
  if (get_u32(header + 8) > kVersion) {
    readonly_ = true;
    return Loaded::kNewer;
  }
  if (get_u32(header + 8) != kVersion) return Loaded::kDamaged;
  const uint64_t count = get_u32(header + 12);
  // Checked before the reserves below, so that a count larger than the file can hold does not
  // cause a huge allocation.
  if (kHeaderBytes + count * kBaseRecordBytes > static_cast<uint64_t>(size)) {
    return Loaded::kDamaged;
  }

  base_hashes_.reserve(count);
  base_days_.reserve(count);
  uint32_t crc = 0;
  std::vector<char> chunk(kBaseRecordBytes * 8192);
  uint64_t left = count;
  uint64_t previous = 0;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, 8192));
    if (!read_fully(*file, chunk.data(), n * kBaseRecordBytes)) return Loaded::kDamaged;
    crc = crc_of(chunk.data(), n * kBaseRecordBytes, crc);
    for (size_t i = 0; i < n; ++i) {
      const char* r = chunk.data() + i * kBaseRecordBytes;
      const uint64_t h = get_u64(r);
      // Lookups use binary search, so the hashes must rise strictly; an equal neighbour counts as
      // damage too.
      if (!base_hashes_.empty() && h <= previous) {
        clear();
        return Loaded::kDamaged;
      }
      previous = h;
      base_hashes_.push_back(h);
      base_days_.push_back(static_cast<int32_t>(get_u32(r + 8)));
    }
    left -= n;
  }
  if (crc != get_u32(header + 16)) {
    clear();
    return Loaded::kDamaged;
  }

  // The tail: whole records that check out. A cut-short last record is
  // what a crash leaves; a bad record before the last is damage.
  int64_t at = static_cast<int64_t>(kHeaderBytes + count * kBaseRecordBytes);
  char r[kTailRecordBytes];
  while (size - at >= static_cast<int64_t>(kTailRecordBytes)) {
    if (!read_fully(*file, r, sizeof r)) break;
    if (get_u32(r + 12) != crc_of(r, 12)) {
      // A bad record is forgiven only when it ends the file exactly: with 16 bytes left the
      // records before it are kept, with 20 left the file is damaged.
      if (size - at > static_cast<int64_t>(kTailRecordBytes)) {
        clear();
        return Loaded::kDamaged;
      }
      break;
    }
    tail_[get_u64(r)] = static_cast<int32_t>(get_u32(r + 8));
    at += kTailRecordBytes;
  }
  tail_bytes_end_ = at;
  return Loaded::kLoaded;
}

// Ignores the day: a forgotten ID still counts as contained until a rewrite drops it.
bool SeenIds::contains_hash(uint64_t h) const {
  if (tail_.count(h) != 0) return true;
  return std::binary_search(base_hashes_.begin(), base_hashes_.end(), h);
}

int32_t SeenIds::day_of(uint64_t h) const {
  // A tail record is later than the base's, and the later of two tail
  // records replaced the earlier when they were read.
  const auto in_tail = tail_.find(h);
  if (in_tail != tail_.end()) return in_tail->second;
  const auto at = std::lower_bound(base_hashes_.begin(), base_hashes_.end(), h);
  if (at == base_hashes_.end() || *at != h) return -1;
  return base_days_[static_cast<size_t>(at - base_hashes_.begin())];
}

bool SeenIds::remembers_hash(uint64_t h, int32_t today) const {
  const int32_t day = day_of(h);
  // The limit is inclusive: with 30 keep days and today 130, day 100 is remembered and day 99 is
  // not. The test for -1 is separate because today - keep_days_ can itself be negative.
  return day >= 0 && day >= today - keep_days_;
}

void SeenIds::add_hash(uint64_t h, int32_t today, size_t owner) {
  // An ID still remembered keeps its first day, so meeting it again does not prolong its stay. A
  // forgotten one gets a new day in tail_, which day_of prefers to the base's.
  if (remembers_hash(h, today)) return;
  tail_[h] = today;
  if (owner >= pending_.size()) pending_.resize(owner + 1);
  pending_[owner].push_back({h, today});
  ++pending_total_;
}

void SeenIds::append_of(size_t owner, bool sync) {
  if (readonly_ || owner >= pending_.size() || pending_[owner].empty()) return;
  std::vector<Record>& records = pending_[owner];
  if (tail_bytes_end_ < 0) {
    // No file that checks out: the memory goes into a new one, but for
    // the other owners' waiting IDs.
    rewrite(records.back().day, owner);
    return;
  }
  // The queue is emptied only after the write, so the records still wait if append_records throws.
  append_records(records, sync);
  pending_total_ -= records.size();
  records = {};
}

// Hands the queue to the caller, to be written with append_records or returned with give_back. The
// hashes stay in tail_, so lookups still find them, but a rewrite in between no longer sees them
// as waiting and puts them into the base.
std::vector<SeenIds::Record> SeenIds::take_pending(size_t owner) {
  if (owner >= pending_.size()) return {};
  std::vector<Record> records = std::move(pending_[owner]);
  pending_[owner] = {};
  pending_total_ -= records.size();
  return records;
}

void SeenIds::give_back(size_t owner, std::vector<Record> records) {
  if (owner >= pending_.size()) pending_.resize(owner + 1);
  pending_total_ += records.size();
  std::vector<Record>& waiting = pending_[owner];
  // The returned records go before those added meanwhile, which keeps the queue in order of
  // adding; append_of and today_of_pending take its last record as the latest.
  records.insert(records.end(), waiting.begin(), waiting.end());
  waiting = std::move(records);
}

void SeenIds::append_records(const std::vector<Record>& records, bool sync) {
  if (readonly_ || records.empty() || tail_bytes_end_ < 0) return;
  auto file = files_.open(name_, common::Files::Mode::kUpdate);
  // Whatever a crash left after the last whole record goes.
  if (file->size() != tail_bytes_end_) file->truncate(tail_bytes_end_);
  file->seek(tail_bytes_end_);
  std::string bytes;
  bytes.reserve(records.size() * kTailRecordBytes);
  for (const Record& r : records) bytes += tail_record(r.hash, r.day);
  file->write(bytes);
  if (sync) file->sync();
  file->close();
  // Moved only once the file is written and closed: after a failure the old end stands, and the
  // next call cuts off the partial bytes.
  tail_bytes_end_ += static_cast<int64_t>(bytes.size());
}

void SeenIds::append(bool sync) {
  if (readonly_ || pending_total_ == 0) return;
  if (tail_bytes_end_ < 0) {
    // No file that checks out: the whole memory goes into a new one.
    rewrite(today_of_pending(), kEveryOwner);
    return;
  }
  // One write and one sync for every owner's.
  std::vector<Record> records;
  records.reserve(pending_total_);
  for (const std::vector<Record>& waiting : pending_) {
    records.insert(records.end(), waiting.begin(), waiting.end());
  }
  append_records(records, sync);
  pending_.clear();
  pending_total_ = 0;
}

int32_t SeenIds::today_of_pending() const {
  int32_t today = 0;
  for (const std::vector<Record>& waiting : pending_) {
    if (!waiting.empty()) today = std::max(today, waiting.back().day);
  }
  return today;
}

bool SeenIds::compaction_due(int32_t today) const {
  if (tail_grown()) return true;
  const size_t quarter = quarter_of_base();
  size_t old = 0;
  for (int32_t day : base_days_) {
    // Only base records are counted, and the scan stops at the first forgotten one beyond the
    // limit.
    if (day < today - keep_days_ && ++old > quarter) return true;
  }
  return size() > max_ids_;
}

void SeenIds::compact(int32_t today) { rewrite(today, kEveryOwner); }

// Empties no queue: IDs still waiting stay out of the new file.
void SeenIds::compact_file(int32_t today) { rewrite(today, kNoOwner); }

void SeenIds::rewrite(int32_t today, size_t written_owner) {
  if (readonly_) return;
  for (size_t owner = 0; owner < pending_.size(); ++owner) {
    // The hashes of an emptied queue remain in tail_, and no longer being among the waiting they
    // are written to the base below.
    if (written_owner == kEveryOwner || owner == written_owner) {
      pending_total_ -= pending_[owner].size();
      pending_[owner] = {};
    }
  }
  // What waits is not on the disk yet: it stays out of the file, and in
  // the memory and waiting.
  std::vector<uint64_t> waiting;
  waiting.reserve(pending_total_);
  for (const std::vector<Record>& records : pending_) {
    for (const Record& r : records) waiting.push_back(r.hash);
  }
  std::sort(waiting.begin(), waiting.end());
  std::vector<Record> all;
  all.reserve(base_hashes_.size() + tail_.size());
  for (size_t i = 0; i < base_hashes_.size(); ++i) {
    if (base_days_[i] >= today - keep_days_) all.push_back({base_hashes_[i], base_days_[i]});
  }
  for (const auto& [h, day] : tail_) {
    if (day >= today - keep_days_ && !std::binary_search(waiting.begin(), waiting.end(), h)) {
      all.push_back({h, day});
    }
  }
  // Beyond the size bound the oldest go first.
  if (static_cast<int64_t>(all.size()) > max_ids_) {
    // Moves the surplus oldest records to the front without a full sort: of 12 records with room
    // for 10, the first 2 are then erased.
    std::nth_element(all.begin(), all.begin() + (all.size() - max_ids_), all.end(),
                     [](const Record& a, const Record& b) { return a.day < b.day; });
    all.erase(all.begin(), all.begin() + (all.size() - max_ids_));
  }
  // Of an ID stored again after it was forgotten, the later day stays.
  std::sort(all.begin(), all.end(), [](const Record& a, const Record& b) {
    // For hash 7 with days 100 and 140, day 140 sorts first and unique keeps it. Without this step
    // the repeated hash would make load call the file damaged.
    return a.hash != b.hash ? a.hash < b.hash : a.day > b.day;
  });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Record& a, const Record& b) { return a.hash == b.hash; }),
            all.end());
  write_whole(all);
  // clear also wipes the queues and their count, so both are set aside first.
  std::vector<std::vector<Record>> still_waiting = std::move(pending_);
  const size_t waiting_total = pending_total_;
  clear();
  base_hashes_.reserve(all.size());
  base_days_.reserve(all.size());
  for (const Record& r : all) {
    base_hashes_.push_back(r.hash);
    base_days_.push_back(r.day);
  }
  for (const std::vector<Record>& records : still_waiting) {
    // Waiting IDs return to tail_, or lookups would miss them until their save.
    for (const Record& r : records) tail_[r.hash] = r.day;
  }
  pending_ = std::move(still_waiting);
  pending_total_ = waiting_total;
  tail_bytes_end_ = static_cast<int64_t>(kHeaderBytes + all.size() * kBaseRecordBytes);
}

// base must be sorted by hash without duplicates, as load demands.
void SeenIds::write_whole(const std::vector<Record>& base) {
  std::string bytes(kHeaderBytes + base.size() * kBaseRecordBytes, '\0');
  char* p = bytes.data() + kHeaderBytes;
  for (const Record& r : base) {
    put_u64(p, r.hash);
    put_u32(p + 8, static_cast<uint32_t>(r.day));
    p += kBaseRecordBytes;
  }
  char* h = bytes.data();
  std::memcpy(h, kMagic, 8);
  put_u32(h + 8, kVersion);
  put_u32(h + 12, static_cast<uint32_t>(base.size()));
  put_u32(h + 16, crc_of(bytes.data() + kHeaderBytes, base.size() * kBaseRecordBytes));
  put_u32(h + 20, static_cast<uint32_t>(keep_days_));
  put_u32(h + 24, 0);
  // Comes last, since it covers every header field before it.
  put_u32(h + 28, crc_of(h, 28));

  const std::string temporary = name_ + ".new";
  auto file = files_.open(temporary, common::Files::Mode::kWrite);
  file->write(bytes);
  // The new file is complete and synced before it takes the old one's name, so a failure up to
  // here leaves the old file untouched. Syncing the directory afterwards makes the new name
  // durable.
  file->sync();
  file->close();
  files_.replace(temporary, name_);
  files_.sync_directory(common::directory_of(name_));
}

}  // namespace fetcher
