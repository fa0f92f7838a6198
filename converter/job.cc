#include "converter/job.h"

#include <cerrno>
#include <memory>
#include <set>
#include <string_view>

#include "common/text.h"

namespace converter {

namespace {

// Where the record is written before it takes its name.
constexpr char kJobTemporary[] = "pomlisk.jo$";

std::string step_line(const JobStep& step) {
  switch (step.kind) {
    case JobStep::Kind::kRename:
      return "rename\t" + step.name + "\t" + step.target + "\n";
    case JobStep::Kind::kRemove:
      return "remove\t" + step.name + "\n";
    case JobStep::Kind::kTruncate:
      return "truncate\t" + step.name + "\t" + std::to_string(step.length) + "\n";
    case JobStep::Kind::kRemoveAbove:
      return "above\t" + step.name + "\t" + std::to_string(step.length) + "\n";
    case JobStep::Kind::kRemoveBelow:
      return "below\t" + step.name + "\t" + std::to_string(step.length) + "\n";
  }
  return "";
}

std::vector<std::string> fields(const std::string& line) { return common::split(line, '\t'); }

// The steps of a whole record; false when it has no "end" line (it never
// took its name whole, which cannot happen, or it is not one of ours).
bool parse_job(const std::string& text, std::vector<JobStep>* steps) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    const std::vector<std::string> f = fields(text.substr(at, end - at));
    at = end + 1;
    if (f.size() == 1 && f[0] == "end") return true;
    if (f.size() == 3 && f[0] == "rename") {
      steps->push_back({JobStep::Kind::kRename, f[1], f[2]});
    } else if (f.size() == 2 && f[0] == "remove") {
      steps->push_back({JobStep::Kind::kRemove, f[1], ""});
    } else if (f.size() == 3 && f[0] == "truncate" && common::decimal_number(f[2]) >= 0) {
      steps->push_back({JobStep::Kind::kTruncate, f[1], "", common::decimal_number(f[2])});
    } else if (f.size() == 3 && (f[0] == "above" || f[0] == "below") &&
               common::decimal_number(f[2]) >= 0) {
      steps->push_back({f[0] == "above" ? JobStep::Kind::kRemoveAbove : JobStep::Kind::kRemoveBelow,
                        f[1], "", common::decimal_number(f[2])});
    } else {
      return false;
    }
  }
  return false;
}

// The files of dir named by a number above n (or, when below, at or below
// it), or by one and "~" (a copy that was to become a link); true when one
// went.
bool remove_numbered(Converter& c, const std::string& dir, int64_t n, bool below) {
  if (!c.files.is_directory(dir)) return false;
  bool removed = false;
  for (const common::DirEntry& entry : c.files.list_directory(dir)) {
    std::string_view number = entry.name;
    if (number.ends_with('~')) number.remove_suffix(1);
    const int64_t at = common::decimal_number(number);
    if (at < 0 || (at <= n) != below) continue;
    c.files.remove(dir + entry.name);
    removed = true;
  }
  return removed;
}

// The files of dir named by the numbers from to n that are there; true
// when one went.
bool remove_numbered_from(Converter& c, const std::string& dir, int64_t from, int64_t n) {
  bool removed = false;
  for (int64_t k = from; k <= n; ++k) {
    const std::string name = dir + std::to_string(k);
    try {
      c.files.remove(name);
      removed = true;
    } catch (const common::IoError&) {
      // No file has that number (its overview line, if any, was dropped).
      if (c.files.file_size(name) >= 0) throw;
    }
  }
  return removed;
}

void remove_staged(Converter& c, const std::string& dir) {
  if (!c.files.is_directory(dir)) return;
  bool removed = false;
  for (const common::DirEntry& entry : c.files.list_directory(dir)) {
    const std::string name = common::to_lower(entry.name);
    // Matches n or m, four digits and ".new", such as n0012.new. Other files with that ending are
    // left alone, among them areas.new, which finish_job removes by name.
    if (name.size() != 9 || (name[0] != 'n' && name[0] != 'm') || !name.ends_with(".new") ||
        name.substr(1, 4).find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // dir must end with its separator, since the name is simply appended. The entry's own spelling
    // is used here, not the lower-case copy.
    c.files.remove(dir + entry.name);
    removed = true;
  }
  if (removed) c.files.sync_directory(dir);
}

}  // namespace

// Only a dot in the last path component counts as an extension: "vemnu/n0001.mes" gives
// "vemnu/n0001.new", while "a.b/file" gives "a.b/file.new".
std::string staged_name(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t separator = path.find_last_of("\\/");
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) {
    return path + ".new";
  }
  return path.substr(0, dot) + ".new";
}

void sync_directory_of(Converter& c, const std::string& name) {
  c.files.sync_directory(common::directory_of(name));
}

void sync_file(Converter& c, const std::string& name) {
  std::unique_ptr<common::File> file = c.files.open(name, common::Files::Mode::kUpdate);
  file->sync();
  file->close();
}

void write_job(Converter& c, const std::vector<JobStep>& steps) {
  std::string text;
  for (const JobStep& step : steps) text += step_line(step);
  text += "end\n";
  try {
    std::unique_ptr<common::File> file =
        c.files.open_replacement(kJobTemporary, kJobRecord, 0666);
    file->write(text);
    file->sync();
    file->close();
    c.files.replace(kJobTemporary, kJobRecord);
  } catch (...) {
    try {
      if (c.files.file_size(kJobTemporary) >= 0) c.files.remove(kJobTemporary);
    } catch (const common::IoError&) {
    }
    throw;
  }
  c.files.sync_directory("");
}

void commit_job(Converter& c, const std::vector<JobStep>& steps) {
  // The staged names are on the disk before the record that renames them.
  std::set<std::string> directories;
  for (const JobStep& step : steps) {
    if (step.kind == JobStep::Kind::kRename) directories.insert(common::directory_of(step.name));
  }
  for (const std::string& dir : directories) c.files.sync_directory(dir);
  write_job(c, steps);
  run_job(c, steps);
}

void run_job(Converter& c, const std::vector<JobStep>& steps, bool fresh) {
  std::set<std::string> directories, sources;
  if (!fresh) {
    // A message that is neither under its staging name nor under its own
    // is not there at all: its input must stay, to be split again.
    for (const JobStep& step : steps) {
      if (step.kind == JobStep::Kind::kRename && c.files.file_size(step.name) < 0 &&
          c.files.file_size(step.target) < 0) {
        throw ConverterExit{std::string("pomlisk: ") + kJobRecord + " names " + step.name +
                                ", which is gone; the record is left alone",
                            kExitFailure};
      }
    }
  }
  for (const JobStep& step : steps) {
    // A fresh run's renames and removals name files it knows are there.
    const bool known = fresh && step.kind != JobStep::Kind::kTruncate;
    const int64_t size = known ? 0 : c.files.file_size(step.name);
    switch (step.kind) {
      case JobStep::Kind::kRename:
        if (size >= 0) {
          c.files.replace(step.name, step.target);
          directories.insert(common::directory_of(step.target));
          // A rename into another directory also takes the old name away:
          // that directory is synced after the new name's, so that a power
          // loss in between leaves both names (the step is done again), never
          // neither.
          sources.insert(common::directory_of(step.name));
        }
        break;
      case JobStep::Kind::kRemove:
        if (size >= 0) {
          c.files.remove(step.name);
          directories.insert(common::directory_of(step.name));
        }
        break;
      case JobStep::Kind::kTruncate:
        if (size > step.length) {
          if (step.length == 0) {
            c.files.remove(step.name);
            directories.insert(common::directory_of(step.name));
          } else {
            std::unique_ptr<common::File> file =
                c.files.open(step.name, common::Files::Mode::kUpdate);
            file->truncate(step.length);
            file->sync();
            file->close();
          }
        }
        break;
      case JobStep::Kind::kRemoveAbove:
        if (remove_numbered(c, step.name, step.length, false)) directories.insert(step.name);
        break;
      case JobStep::Kind::kRemoveBelow:
        if (fresh && step.from > 0 ? remove_numbered_from(c, step.name, step.from, step.length)
                                   : remove_numbered(c, step.name, step.length, true)) {
          directories.insert(step.name);
        }
        break;
    }
  }
  for (const std::string& dir : directories) c.files.sync_directory(dir);
  for (const std::string& dir : sources) {
    if (directories.count(dir) == 0) c.files.sync_directory(dir);
  }
  c.files.remove(kJobRecord);
  c.files.sync_directory("");
}

void finish_job(Converter& c) {
  if (c.files.file_size(kJobTemporary) >= 0) c.files.remove(kJobTemporary);
  if (c.files.file_size(kJobRecord) >= 0) {
    std::vector<JobStep> steps;
    if (!parse_job(common::read_whole_file(c.files, kJobRecord), &steps)) {
      throw ConverterExit{std::string("pomlisk: ") + kJobRecord +
                              " is not a job record this program wrote; it is left alone",
                          kExitFailure};
    }
    run_job(c, steps, /*fresh=*/false);
  }
  remove_staged(c, "vemnu/");
  remove_staged(c, "spool/");
  // The news spool's staged articles, overviews and lists.
  if (c.files.is_directory("news/.incoming")) {
    const std::vector<common::DirEntry> left = c.files.list_directory("news/.incoming/");
    for (const common::DirEntry& entry : left) c.files.remove("news/.incoming/" + entry.name);
    if (!left.empty()) c.files.sync_directory("news/.incoming/");
  }
  // AREAS of a packet that was broken off before its record.
  if (c.files.file_size("spool/areas.new") >= 0) c.files.remove("spool/areas.new");
}

}  // namespace converter
