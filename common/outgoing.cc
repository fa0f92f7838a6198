/*
 * Moves posted articles from out.going/ into the numbered spool queue and sets other files aside.
 * plan_outgoing() decides each target and the line to show without moving a file; queue_outgoing()
 * then does the renames and syncs the directories. The plan relies on the directory listing it
 * took, so the renames belong right after it.
 */
#include "common/outgoing.h"

#include <algorithm>
#include <memory>
#include <set>

#include "common/text.h"

namespace common {

namespace {

constexpr char kOutgoing[] = "out.going/";
constexpr char kRejects[] = "out.going/rejects/";
constexpr char kQueue[] = "spool/";

// True when the file begins with a header line: a name of printable
// characters without blanks, then a colon.
bool begins_with_header(Files& files, const std::string& name) {
  std::unique_ptr<File> file = files.open(name, Files::Mode::kRead);
  char head[1000];
  const size_t n = file->read(head, sizeof head);
  file->close();
  // "From: a" passes at index 4, "Hello world" fails at the blank, and ": x" fails for want of a
  // name. An empty file, or one with no colon in the first 1000 bytes, fails too.
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(head[i]);
    if (ch == ':') return i > 0;
    if (ch <= ' ' || ch >= 0x7f) return false;
  }
  return false;
}

}  // namespace

std::string reject_name(Files& files, const std::string& name) {
  if (!files.is_directory("out.going/rejects") && !files.make_directory("out.going/rejects")) {
    throw IoError("out.going/rejects", "cannot be made as a directory");
  }
  std::string target = kRejects + name;
  // A negative size means the name is free: with a and a.1 present, the result is a.2.
  for (int n = 1; files.file_size(target) >= 0; ++n) {
    target = kRejects + name + "." + std::to_string(n);
  }
  return target;
}

OutgoingPlan plan_outgoing(Files& files) {
  OutgoingPlan plan;
  if (!files.is_directory("out.going")) return plan;
  std::vector<std::string> names;
  for (const DirEntry& entry : files.list_directory(kOutgoing)) names.push_back(entry.name);
  if (names.empty()) return plan;
  std::sort(names.begin(), names.end());
  std::set<std::string> taken;
  if (files.is_directory("spool")) {
    // Lower case makes N0001.OUT hold number 1 just as n0001.out does.
    for (const DirEntry& entry : files.list_directory(kQueue)) taken.insert(to_lower(entry.name));
  }
  int next = 1;
  for (const std::string& name : names) {
    const std::string path = kOutgoing + name;
    if (!begins_with_header(files, path)) {
      plan.renames.push_back({path, reject_name(files, name)});
      plan.lines.push_back(path + " is no article (it does not begin with a header line): moved to " +
                           kRejects);
      continue;
    }
    std::string stem;
    for (; next <= 9999; ++next) {
      // Adding 10000 and cutting the first digit pads with zeros: 7 gives 10007, then n0007.
      stem = "n" + std::to_string(next + 10000).substr(1);
      if (taken.count(stem + ".out") == 0 && taken.count(stem + ".snt") == 0) break;
    }
    // Planning ends here, but the renames already in the plan still hold.
    if (next > 9999) {
      plan.lines.push_back("spool/n0001.out to n9999.out are all taken: " + path +
                           " stays where it is");
      break;
    }
    // The number only goes up within a plan, so the queue keeps the name order of the articles.
    ++next;
    taken.insert(stem + ".out");
    plan.renames.push_back({path, kQueue + stem + ".out"});
    plan.lines.push_back(path + " queued as " + kQueue + stem + ".out");
  }
  return plan;
}

std::vector<std::string> queue_outgoing(Files& files) {
  const OutgoingPlan plan = plan_outgoing(files);
  // Without renames there is nothing to sync, but lines may still say that no number was free.
  if (plan.renames.empty()) return plan.lines;
  for (const auto& [from, to] : plan.renames) files.replace(from, to);
  // The new names first: a power loss in between may leave an article
  // under both names, never under neither.
  bool rejected = false;
  for (const auto& rename : plan.renames) rejected |= rename.second.starts_with(kRejects);
  files.sync_directory(kQueue);
  // Synced only when a file went there, as the directory need not exist otherwise.
  if (rejected) files.sync_directory(kRejects);
  files.sync_directory(kOutgoing);
  return plan.lines;
}

}  // namespace common
