// ms and mr: gathering single mail files into one packet file.
//
// Both walk the files of a pattern in spool/, take those whose first four
// bytes are "From", append each whole to the packet file behind a frame
// that gives its length L, and remove them once the packet is complete:
//   ms: spool/inmail.msg, frame L as 4 bytes, most significant byte first
//       (the SOUP "bn" form), then spool/areas gets the packet's lines;
//   mr: infile.rn, frame "#! rnews L" and a line feed, no padding.

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "converter/area_index.h"
#include "converter/file_routines.h"
#include "converter/job.h"
#include "converter/operations.h"

namespace converter {

namespace {

enum class Frame { kLengthPrefix, kRnewsLine };

struct Collection {
  const char* packet;   // appended to
  const char* pattern;  // the message files, searched in spool/.
  Frame frame;
};

constexpr Collection kSoupMail = {"spool/inmail.msg", "spool/m????.msg", Frame::kLengthPrefix};
constexpr Collection kRnews = {"infile.rn", "spool/$????.msg", Frame::kRnewsLine};

constexpr char kSpool[] = "spool/";
constexpr char kAreas[] = "spool/areas";
// Where AREAS is written before it takes its name.
constexpr char kAreasNew[] = "spool/areas.new";
constexpr char kAreaIndex[] = "spool/active";
// The AREAS line of the mail packet: prefix, area name, encoding.
constexpr char kMailAreaLine[] = "inmail\tEmail\tbn\n";
static_assert(sizeof kMailAreaLine - 1 == 16);

std::string frame_for(Frame frame, int32_t length) {
  if (frame == Frame::kRnewsLine) return "#! rnews " + std::to_string(length) + "\n";
  const uint32_t l = static_cast<uint32_t>(length);
  const char bytes[4] = {static_cast<char>(l >> 24), static_cast<char>(l >> 16),
                         static_cast<char>(l >> 8), static_cast<char>(l)};
  return std::string(bytes, 4);
}

// Puts the packet back as it was before the run after a failure, so that
// a half-written entry does not spoil the entries appended later; an
// old_length below 0 (not known) leaves it alone. Best effort: the failure
// being reported is the first one.
bool roll_back(common::Files& files, ByteFile& packet, const std::string& name,
               int64_t old_length) {
  try {
    packet.close();
  } catch (const common::IoError&) {
  }
  if (old_length < 0) return false;
  try {
    if (old_length == 0) {
      if (files.file_size(name) >= 0) files.remove(name);
    } else {
      std::unique_ptr<common::File> file = files.open(name, common::Files::Mode::kUpdate);
      file->truncate(old_length);
      file->close();
    }
  } catch (const common::IoError&) {
    return false;
  }
  return true;
}

// Appends every qualifying message file to the packet, then removes them.
// Returns the number of files gathered. The packet is left as it was when
// a failure stops the run, and no message file is removed then.
size_t collect_message_files(Converter& c, const Collection& what) {
  const bool existed = c.files.file_size(what.packet) >= 0;
  ByteFile packet(c.files, what.packet);
  int64_t old_length = -1;  // until it could be read
  std::vector<std::string> done;
  try {
    old_length = packet.length();
    packet.set_position(old_length);
    std::string name;
    for (int64_t size = c.search.find_first(what.pattern, &name); size >= 0;
         size = c.search.find_next(&name)) {
      const std::string path = kSpool + name;
      ByteFile message(c.files, path, common::Files::Mode::kRead);
      char head[4];
      message.read(head, sizeof head);
      if (std::memcmp(head, "From", 4) != 0) continue;  // not a mail file: left alone
      const int64_t length = message.length();
      if (length > std::numeric_limits<int32_t>::max()) {
        // Neither frame can carry it: the readers take the count as a
        // signed 32-bit number.
        c.say(path + " is too large and stays where it is");
        continue;
      }
      message.set_position(0);
      if (done.empty()) {
        // A run broken off while appending leaves half an entry: the next
        // run cuts the packet back to here first.
        write_job(c, {{JobStep::Kind::kTruncate, what.packet, "", old_length}});
      }
      packet.write(frame_for(what.frame, static_cast<int32_t>(length)));
      copy_bytes(message, packet, static_cast<int32_t>(length));
      message.close();
      done.push_back(path);
    }
    packet.close();
    if (!done.empty()) {
      sync_file(c, what.packet);
      sync_directory_of(c, what.packet);  // a new packet's name too
    }
  } catch (...) {
    // A packet whose length could not be read is removed only when this
    // run created it.
    if (roll_back(c.files, packet, what.packet, old_length >= 0 || existed ? old_length : 0)) {
      // Cut back already: the record of the length is not needed (when it
      // cannot go, the next run cuts back to the same length again).
      try {
        if (c.files.file_size(kJobRecord) >= 0) c.files.remove(kJobRecord);
      } catch (const common::IoError&) {
      }
    }
    throw;
  }

  // The packet holds them now: their removal is recorded before it is
  // carried out, so that a run broken off on the way does not leave one
  // to be gathered a second time.
  if (!done.empty()) {
    std::vector<JobStep> steps;
    for (const std::string& path : done) steps.push_back({JobStep::Kind::kRemove, path, ""});
    write_job(c, steps);
    run_job(c, steps);
  }
  // A packet that the opening created and nothing filled is not left behind.
  if (done.empty() && c.files.file_size(what.packet) == 0) c.files.remove(what.packet);
  return done.size();
}

}  // namespace

void make_soup_packet(Converter& c) {
  std::string name;
  // An AREAS file with data belongs to a packet not yet taken away.
  if (c.search.find_first(kAreas, &name) > 0) {
    throw ConverterExit{"AREAS exists already!", kExitFailure};
  }
  // Without a spool directory there is nothing to gather, as with an
  // empty one.
  if (!c.files.is_directory("spool")) return;
  const size_t gathered = collect_message_files(c, kSoupMail);
  // AREAS is made whole or not at all: after a failure the mail packet and
  // the area index stay, and the next run makes AREAS from them.
  try {
    std::string areas;
    // A mail packet that a failed run left without its line is listed too.
    if (gathered > 0 || c.files.file_size(kSoupMail.packet) > 0) areas = kMailAreaLine;
    // The fetcher's area index lists its rnews batches: it goes to the end
    // of the AREAS file, each batch that is there once.
    const bool indexed = c.search.find_first(kAreaIndex, &name) > 0;
    if (indexed) {
      if (c.files.file_size(kAreaIndex) > std::numeric_limits<int32_t>::max()) {
        throw ConverterExit{std::string(kAreaIndex) + " is too large", kExitFailure};
      }
      areas += listed_areas(c, common::read_whole_file(c.files, kAreaIndex));
    }
    // AREAS takes its name and the index goes in one recorded step: a run
    // broken off between the two would leave AREAS beside the index, and
    // the next run would refuse to make a packet.
    std::vector<JobStep> steps;
    if (!areas.empty()) {
      std::unique_ptr<common::File> file = c.files.open(kAreasNew, common::Files::Mode::kWrite);
      file->write(areas);
      file->sync();
      file->close();
      sync_directory_of(c, kAreasNew);
      steps.push_back({JobStep::Kind::kRename, kAreasNew, kAreas});
    }
    if (indexed) steps.push_back({JobStep::Kind::kRemove, kAreaIndex, ""});
    if (!steps.empty()) {
      write_job(c, steps);
      run_job(c, steps);
    }
  } catch (...) {
    // Unless the record is in place (it then finishes the job), AREAS
    // is not made.
    try {
      if (c.files.file_size(kJobRecord) < 0 && c.files.file_size(kAreasNew) >= 0) {
        c.files.remove(kAreasNew);
      }
    } catch (const common::IoError&) {
    }
    throw;
  }
}

void add_to_rnews_file(Converter& c) { collect_message_files(c, kRnews); }

}  // namespace converter
