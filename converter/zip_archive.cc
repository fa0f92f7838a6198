// SOUP packets and reply packets as zip archives, through libzip.
//
// A SOUP reader takes a packet as one zip archive of flat names: the AREAS
// file "areas" and the message file of each area it lists. Its reply
// packet is a zip archive of the same kind: "REPLIES" and the reply files.
// The archives are made and read on the host's file system, not through
// common::Files: libzip opens them by path.

#include "converter/zip_archive.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "converter/area_index.h"
#include "converter/job.h"
#include "converter/operations.h"
#include "converter/replies.h"

namespace converter {

namespace {

constexpr char kAreas[] = "spool/areas";
constexpr char kSpool[] = "spool/";

std::string zip_reason(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string zip_reason(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

[[noreturn]] void fail(const std::string& text) {
  throw ConverterExit{"pomlisk: " + text, kExitFailure};
}

// Makes what was written to path durable, and its name in its directory.
void sync_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw common::posix_error(path, errno);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) throw common::posix_error(path, error);
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

struct Area {
  std::string file;    // spool/PREFIX.msg, found without regard to case
  std::string member;  // PREFIX.msg
};

// The areas of spool/areas whose files are there, each once; the AREAS
// member is made of their lines.
std::vector<Area> packet_areas(Converter& c, std::string* areas_text) {
  *areas_text = listed_areas(c, common::read_whole_file(c.files, kAreas), kAreas);
  std::vector<Area> areas;
  size_t start = 0;
  while (start < areas_text->size()) {
    const size_t lf = areas_text->find('\n', start);
    const std::string line = areas_text->substr(start, lf - start);
    start = lf + 1;
    const std::string prefix = line.substr(0, line.find_first_of("\t\r"));
    areas.push_back({common::host_path(kSpool + prefix + ".msg"), prefix + ".msg"});
  }
  return areas;
}

// Writes the archive to temporary: areas_text as "areas", then each area's
// file. Throws ConverterExit after removing what it wrote.
void write_packet_archive(const std::string& temporary, const std::string& archive,
                          const std::string& areas_text, const std::vector<Area>& areas) {
  int code = 0;
  zip_t* zip = zip_open(temporary.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (zip == nullptr) fail(temporary + ": " + zip_reason(code));
  auto give_up = [&](const std::string& reason) {
    zip_discard(zip);
    ::unlink(temporary.c_str());
    fail(archive + ": " + reason + "; nothing was removed from spool/");
  };
  zip_source_t* source = zip_source_buffer(zip, areas_text.data(), areas_text.size(), 0);
  if (source == nullptr || zip_file_add(zip, "areas", source, 0) < 0) {
    if (source != nullptr) zip_source_free(source);
    give_up(zip_reason(zip));
  }
  for (const Area& area : areas) {
    source = zip_source_file(zip, area.file.c_str(), 0, -1);
    if (source == nullptr || zip_file_add(zip, area.member.c_str(), source, 0) < 0) {
      if (source != nullptr) zip_source_free(source);
      give_up(area.file + ": " + zip_reason(zip));
    }
  }
  if (zip_close(zip) != 0) give_up(zip_reason(zip));
}

}  // namespace

void pack_soup_packet(Converter& c, const std::string& archive) {
  const std::string target = common::host_path(archive);
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    fail(archive + " exists already: it is not written over, and nothing was changed");
  }
  std::string name;
  if (c.search.find_first(kAreas, &name) > 0) {
    c.say("pomlisk: the SOUP packet waiting in spool/ goes into " + archive);
  } else {
    make_soup_packet(c);
    if (c.files.file_size(kAreas) <= 0) {
      c.say("pomlisk: nothing for a SOUP packet in spool/: " + archive + " is not made");
      return;
    }
  }
  std::string areas_text;
  const std::vector<Area> areas = packet_areas(c, &areas_text);
  if (areas.empty()) {
    // An AREAS file that lists no file still there holds nothing to read.
    c.files.remove(kAreas);
    c.say("pomlisk: nothing for a SOUP packet in spool/: " + archive + " is not made");
    return;
  }

  // Made under another name and put in place only when it is whole; the
  // link fails rather than replace an archive made meanwhile.
  const std::string temporary = target + ".pomlisk-new";
  ::unlink(temporary.c_str());
  write_packet_archive(temporary, archive, areas_text, areas);
  try {
    sync_path(temporary);
  } catch (const common::IoError&) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (::link(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    if (error == EEXIST) fail(archive + " exists already: it is not written over");
    throw common::posix_error(archive, error);
  }
  ::unlink(temporary.c_str());
  sync_path(target);

  // The archive holds the packet: its files leave spool/, AREAS last. The
  // removals are recorded first (converter/job.h), so that a run stopped
  // here has the next run take them away, and the packet cannot go into a
  // second archive.
  std::vector<JobStep> steps;
  for (const Area& area : areas) steps.push_back({JobStep::Kind::kRemove, area.file, ""});
  steps.push_back({JobStep::Kind::kRemove, kAreas, ""});
  write_job(c, steps);
  run_job(c, steps);
}

namespace {

// A private directory that goes with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/pomlisk-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw common::posix_error(pattern, errno);
    }
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A member name that is a plain file name: no directory part, no way out
// of the directory it is unpacked into.
bool is_plain_member(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    if (ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) return false;
  }
  return true;
}

// Unpacks every member of the archive into dir. Refuses (ConverterExit)
// an archive that is no zip, is damaged, holds a name with a path or a
// name twice, or would unpack to more than kMaxUnpacked bytes.
void unpack(const std::string& archive, const std::string& dir) {
  int code = 0;
  zip_t* zip = zip_open(common::host_path(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (zip == nullptr) {
    if (code == ZIP_ER_NOZIP) fail(archive + ": not a zip archive; it stays as it is");
    fail(archive + ": " + zip_reason(code) + "; it stays as it is");
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> closing(zip, zip_discard);
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  std::set<std::string> names;
  int64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      fail(archive + ": " + zip_reason(zip) + "; it stays as it is");
    }
    if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr ||
        (st.valid & ZIP_STAT_SIZE) == 0) {
      fail(archive + ": a member without a name or size; the archive is damaged and stays");
    }
    const std::string name = st.name;
    if (!is_plain_member(name)) {
      fail(archive + ": the member \"" + common::visible(name) +
           "\" has a directory part; no reply packet, nothing was changed");
    }
    if (!names.insert(common::to_lower(name)).second) {
      fail(archive + ": the member \"" + common::visible(name) +
           "\" is in it twice; no reply packet, nothing was changed");
    }
    declared += static_cast<int64_t>(st.size);
    if (declared > kMaxUnpacked) {
      fail(archive + ": unpacks to more than " + std::to_string(kMaxUnpacked >> 20) +
           " MiB; no reply packet, nothing was changed");
    }
  }
  // The sizes in the archive may lie: the bytes are counted as they come.
  int64_t unpacked = 0;
  std::vector<char> block(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* const stored = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    if (stored == nullptr) fail(archive + ": " + zip_reason(zip) + "; it stays as it is");
    const std::string name = stored;
    zip_file_t* member = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (member == nullptr) fail(archive + ": " + name + ": " + zip_reason(zip));
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      zip_fclose(member);
      throw common::posix_error(path, errno);
    }
    for (;;) {
      const zip_int64_t got = zip_fread(member, block.data(), block.size());
      if (got < 0) {
        const std::string reason = zip_error_strerror(zip_file_get_error(member));
        zip_fclose(member);
        ::close(fd);
        fail(archive + ": " + name + ": " + reason + "; the archive is damaged and stays");
      }
      if (got == 0) break;
      unpacked += got;
      if (unpacked > kMaxUnpacked) {
        zip_fclose(member);
        ::close(fd);
        fail(archive + ": unpacks to more than " + std::to_string(kMaxUnpacked >> 20) +
             " MiB; no reply packet, nothing was changed");
      }
      if (::write(fd, block.data(), static_cast<size_t>(got)) != got) {
        const int error = errno;
        zip_fclose(member);
        ::close(fd);
        throw common::posix_error(path, error != 0 ? error : ENOSPC);
      }
    }
    zip_fclose(member);
    if (::close(fd) != 0) throw common::posix_error(path, errno);
  }
}

}  // namespace

void handle_reply_archive(Converter& c, const std::string& archive, bool queue) {
  if (archive.find_first_of("\t\n") != std::string::npos) {
    // Its removal goes into the job record, whose fields these would break.
    fail(archive + ": a name with a tab or a line break; rename the archive first");
  }
  TemporaryDirectory unpacked;
  unpack(archive, unpacked.path());
  const std::string dir = unpacked.path() + "/";
  if (c.files.file_size(dir + "replies") < 0) {
    fail(archive + ": no REPLIES file in it; it stays as it is");
  }
  const std::string label = archive + ": ";
  SplitTarget target;
  target.queue = queue;
  // Every reply first: there, whole and of an encoding that is converted.
  // Only then is anything written, so that a damaged archive changes
  // nothing and a second run does not write the replies twice.
  target.check_only = true;
  const ReplyWalk check = walk_replies(c, dir, label, target);
  if (check.missing > 0 || !check.kept.empty()) {
    c.failed = false;
    fail(archive + ": not every reply in it can be handled; nothing was written, the archive "
         "stays");
  }
  make_output_directory(c, queue ? kSpool : "vemnu/");
  // One record for the whole archive: every reply's messages take their
  // names and the archive goes in the same step, so that a run stopped
  // anywhere leaves either the archive (and only staged files, which the
  // next run removes) or every message and no archive.
  std::vector<JobStep> steps;
  target.check_only = false;
  target.deferred = &steps;
  walk_replies(c, dir, label, target);
  steps.push_back({JobStep::Kind::kRemove, archive, ""});
  commit_job(c, steps);
}

}  // namespace converter
