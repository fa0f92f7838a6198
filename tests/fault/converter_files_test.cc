// Every file operation of every converter option made to fail in turn.
//
// For each option a clean run counts the operations; then, for each k and
// each error, a run over a fresh disk fails at operation k. It must say
// "pomlisk: <file>: <reason>" and end with status 1; no input may be gone
// that is not converted whole, no output may hold a broken message, no
// pomlisk.$$$ may be left; and a run without faults must then finish the
// work.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "converter/converter.h"
#include "converter/job.h"
#include "testing/fakes.h"
#include "testing/fault_harness.h"
#include "testing/memory_files.h"

namespace fault {
namespace {

using FileList = std::vector<std::pair<std::string, std::string>>;
using FileMap = std::map<std::string, std::string>;
using Problems = std::vector<std::string>;

std::string be(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string rnews(const std::vector<std::string>& messages) {
  std::string out;
  for (const std::string& m : messages) out += "#! rnews " + std::to_string(m.size()) + "\n" + m;
  return out;
}

std::string soup(const std::vector<std::string>& messages) {
  std::string out;
  for (const std::string& m : messages) out += be(static_cast<uint32_t>(m.size())) + m;
  return out;
}

std::string news(const std::string& tag, size_t body = 40) {
  std::string text =
      "Newsgroups: misc.test\nSubject: " + tag + "\nMessage-ID: <" + tag + "@far.test>\n\n";
  for (size_t i = 0; i < body; ++i) text += static_cast<char>('a' + (i * 7 + tag.size()) % 26);
  return text + "\n";
}

std::string mail(const std::string& tag) {
  return "From ann@far.test\nTo: me@home.test\nSubject: " + tag + "\n\nHello, " + tag + ".\n";
}

bool is_temporary(const std::string& name) {
  return name == "pomlisk.$$$" || name.ends_with("/pomlisk.$$$") || name == "pomlisk.job" ||
         name == "pomlisk.jo$";
}

// One option over one disk, and what must hold after a failed run
// (complete false) and after a run without faults (true; failed is what
// the failed run before it left, or null).
using Check = std::function<void(const FileMap& before, const FileMap& now, bool complete,
                                 const FileMap* failed, Problems*)>;
struct Scenario {
  const char* name;
  std::vector<std::string> args;
  FileList before;
  Check check;
};

testing::MemoryFiles disk_of(const Scenario& s) {
  testing::MemoryFiles disk;
  disk.make_directory("vemnu");
  disk.make_directory("spool");
  for (const auto& [name, contents] : s.before) disk.set(name, contents);
  return disk;
}

// ar, bn, bm and sr: inputs split into message files in vemnu/.
struct Input {
  std::string name;
  std::vector<std::string> messages;
};

// also_removed: files that may go only once every input is converted (the
// REPLIES file of sr).
auto split_check(std::vector<Input> inputs, std::vector<std::string> also_removed = {}) {
  return [inputs, also_removed](const FileMap& before, const FileMap& now, bool complete,
                                const FileMap*, Problems* problems) {
    std::set<std::string> expected;
    for (const Input& in : inputs) expected.insert(in.messages.begin(), in.messages.end());
    std::map<std::string, int> found;
    for (const auto& [name, contents] : now) {
      if (!name.starts_with("vemnu/")) continue;
      const auto old = before.find(name);
      if (old != before.end() && old->second == contents) continue;
      if (expected.count(contents) == 0) {
        problems->push_back(name + " holds no message whole (" + std::to_string(contents.size()) +
                            " bytes: '" + contents.substr(0, 40) + "')");
      }
      ++found[contents];
    }
    bool all_gone = true;
    for (const Input& in : inputs) {
      const auto left = now.find(in.name);
      if (left != now.end()) {
        all_gone = false;
        if (left->second != before.at(in.name)) problems->push_back(in.name + " was changed");
        if (complete) problems->push_back(in.name + " is still there");
        continue;
      }
      for (const std::string& m : in.messages) {
        if (found.count(m) == 0) {
          problems->push_back(in.name + " was removed, but a message of it is in no file: '" +
                              m.substr(0, 40) + "'");
        }
      }
    }
    for (const std::string& name : also_removed) {
      if (now.count(name) == 0 && !all_gone) {
        problems->push_back(name + " was removed before every file it lists was converted");
      }
      if (now.count(name) != 0 && complete) problems->push_back(name + " is still there");
    }
  };
}

// qr: the messages of reply files queued in spool/ as n????.out and
// m????.out. Each queued file holds one message whole; a reply file goes
// only once all its messages are queued, and none is queued twice.
auto queue_check(std::vector<Input> inputs, std::vector<std::string> also_removed) {
  return [inputs, also_removed](const FileMap& before, const FileMap& now, bool complete,
                                const FileMap* /*failed*/, Problems* problems) {
    std::set<std::string> expected;
    for (const Input& in : inputs) expected.insert(in.messages.begin(), in.messages.end());
    auto queued_in = [&](const FileMap& files) {
      std::map<std::string, int> queued;
      for (const auto& [name, contents] : files) {
        if (!name.starts_with("spool/") || before.count(name) != 0) continue;
        ++queued[contents];
      }
      return queued;
    };
    for (const auto& [name, contents] : now) {
      if (!name.starts_with("spool/") || before.count(name) != 0) continue;
      if (!name.ends_with(".out")) problems->push_back(name + " was left in spool/");
      if (expected.count(contents) == 0) {
        problems->push_back(name + " holds no message whole ('" + contents.substr(0, 40) + "')");
      }
    }
    const std::map<std::string, int> queued = queued_in(now);
    bool all_gone = true;
    for (const Input& in : inputs) {
      const bool left = now.count(in.name) != 0;
      if (left) {
        all_gone = false;
        if (now.at(in.name) != before.at(in.name)) problems->push_back(in.name + " was changed");
        if (complete) problems->push_back(in.name + " is still there");
      }
      for (const std::string& m : in.messages) {
        const int n = queued.count(m) ? queued.at(m) : 0;
        if (!left && n == 0) {
          problems->push_back(in.name + " was removed, but a message of it is not queued: '" +
                              m.substr(0, 40) + "'");
        }
        // Every message is queued once, whatever failed before.
        if (complete && n != 1) {
          problems->push_back("'" + m.substr(0, 40) + "' is queued " + std::to_string(n) +
                              " times");
        }
      }
    }
    for (const std::string& name : also_removed) {
      if (now.count(name) == 0 && !all_gone) {
        problems->push_back(name + " was removed before every file it lists was queued");
      }
      if (now.count(name) != 0 && complete) problems->push_back(name + " is still there");
    }
  };
}

// ms and mr: mail files gathered into a packet behind a frame each; ms
// also writes spool/areas and moves the area index there.
auto collect_check(std::string packet, bool length_prefix, std::vector<std::string> mails,
                   bool areas) {
  return [=](const FileMap& before, const FileMap& now, bool complete, const FileMap* /*failed*/,
             Problems* problems) {
    const std::string old = before.count(packet) ? before.at(packet) : "";
    const std::string text = now.count(packet) ? now.at(packet) : "";
    std::map<std::string, int> in_packet;
    if (!text.starts_with(old)) {
      problems->push_back(packet + " lost what it held before");
    } else {
      size_t at = old.size();
      while (at < text.size()) {
        size_t count = 0, header = 0;
        if (length_prefix) {
          if (text.size() - at < 4) break;
          count = static_cast<unsigned char>(text[at]) << 24 |
                  static_cast<unsigned char>(text[at + 1]) << 16 |
                  static_cast<unsigned char>(text[at + 2]) << 8 |
                  static_cast<unsigned char>(text[at + 3]);
          header = 4;
        } else {
          const size_t lf = text.find('\n', at);
          if (lf == std::string::npos || text.compare(at, 9, "#! rnews ") != 0) break;
          count = std::strtoul(text.c_str() + at + 9, nullptr, 10);
          header = lf + 1 - at;
        }
        if (text.size() - at - header < count) break;
        ++in_packet[text.substr(at + header, count)];
        at += header + count;
      }
      if (at != text.size()) {
        problems->push_back(packet + " holds a broken entry at byte " + std::to_string(at));
      }
    }
    for (const std::string& name : mails) {
      const std::string& contents = before.at(name);
      const int n = in_packet.count(contents) ? in_packet.at(contents) : 0;
      if (now.count(name) == 0 && n == 0) {
        problems->push_back(name + " was removed, but it is not in " + packet);
      }
      // Every file is gathered once, whatever failed before.
      if (complete && (now.count(name) != 0 || n != 1)) {
        problems->push_back(name + " is in " + packet + " " + std::to_string(n) + " times and " +
                            (now.count(name) ? "still there" : "gone"));
      }
    }
    for (const auto& [contents, n] : in_packet) {
      bool known = false;
      for (const std::string& name : mails) known |= before.at(name) == contents;
      if (!known) problems->push_back(packet + " holds an entry that is no mail file");
    }
    if (!areas) return;
    const std::string kMailLine = "inmail\tEmail\tbn\n";
    const std::string index = before.at("spool/active");
    const std::string list = now.count("spool/areas") ? now.at("spool/areas") : "";
    if (now.count("spool/active") == 0 && list.find(index) == std::string::npos) {
      problems->push_back("spool/active was removed, but spool/areas does not hold it");
    }
    if (!in_packet.empty() && complete && !list.starts_with(kMailLine)) {
      problems->push_back("spool/areas does not list the mail packet:\n" + list);
    }
    if (complete && list != kMailLine + index) {
      problems->push_back("spool/areas holds '" + list + "'");
    }
  };
}

// xc: the source is rewritten in one step.
auto rewrite_check(std::string source, std::set<std::string> results) {
  return [=](const FileMap& before, const FileMap& now, bool complete, const FileMap*,
             Problems* problems) {
    const auto it = now.find(source);
    if (it == now.end()) return problems->push_back(source + " is gone");
    if (results.count(it->second) == 0 && (complete || it->second != before.at(source))) {
      problems->push_back(source + " is neither the old file nor the rewritten one: '" +
                          it->second.substr(0, 60) + "'");
    }
  };
}

// A run of ms whose job record was in place when it failed has made its
// packet (the next run finishes the record first): that next run finds the
// packet waiting, and says so.
bool packet_waiting(const testing::ConverterRecord& next) {
  return next.status == converter::kExitFailure && next.console == "AREAS exists already!\n";
}

struct Result {
  int points = 0;
  std::vector<std::string> broken;
};

Result sweep(const Scenario& s) {
  Result result;
  const FileMap before = disk_of(s).files();
  testing::MemoryFiles probe = disk_of(s);
  const testing::ConverterRecord clean = testing::run_converter_with_faults(probe, s.args);
  Problems first;
  s.check(before, probe.files(), true, nullptr, &first);
  EXPECT_EQ(0, clean.status) << clean.console;
  EXPECT_TRUE(first.empty()) << s.name << ": the run without faults:\n" << first.front();
  for (int error : {EIO, ENOSPC, EACCES}) {
    for (int k = 1; k <= clean.file_operations; ++k) {
      ++result.points;
      testing::MemoryFiles disk = disk_of(s);
      const testing::ConverterRecord r = testing::run_converter_with_faults(disk, s.args, k, error);
      Problems problems;
      if (r.failure.empty()) {
        problems.push_back("no failure came back through the file seam");
      } else if (r.console.find("pomlisk: " + r.failure + "\n") == std::string::npos) {
        problems.push_back("the screen does not say 'pomlisk: " + r.failure + "':\n" + r.console);
      }
      if (r.status != converter::kExitFailure) {
        problems.push_back("exit status " + std::to_string(r.status));
      }
      // What the next run finds once it has finished the failed run's job
      // record (its first step).
      {
        testing::FakeConsole console;
        converter::Converter next(disk, console);
        converter::finish_job(next);
      }
      const FileMap left = disk.files();
      for (const auto& [name, contents] : left) {
        if (is_temporary(name)) problems.push_back("a temporary file is left: " + name);
      }
      s.check(before, left, false, nullptr, &problems);
      const testing::ConverterRecord next = testing::run_converter_with_faults(disk, s.args);
      if (next.status != 0 && !packet_waiting(next)) {
        problems.push_back("the next run ends with " + std::to_string(next.status) + ": " +
                           next.console);
      }
      Problems later;
      s.check(before, disk.files(), true, &left, &later);
      for (const std::string& p : later) problems.push_back("after the next run: " + p);
      if (!problems.empty()) {
        std::string text =
            std::string(s.name) + ": operation " + std::to_string(k) + " (" + r.failure + "):\n";
        for (const std::string& p : problems) text += "  " + p + "\n";
        result.broken.push_back(text);
      }
    }
  }
  return result;
}

// The power goes, or the process is killed, at every operation that
// changes the disk; the next run must finish the work with every message
// written or gathered once.
Result crash_sweep(const Scenario& s) {
  using testing::MemoryFiles;
  Result result;
  const FileMap before = disk_of(s).files();
  int operations = 0;
  {
    MemoryFiles probe = disk_of(s);
    probe.power_loss_at(0);
    EXPECT_EQ(0, testing::run_converter_with_faults(probe, s.args).status);
    operations = probe.operations();
  }
  for (uint32_t seed : {MemoryFiles::kKilled, 0u, 1u, 7u}) {
    for (int k = 1; k <= operations; ++k) {
      ++result.points;
      MemoryFiles disk = disk_of(s);
      disk.power_loss_at(k, seed);
      Problems problems;
      try {
        testing::run_converter_with_faults(disk, s.args);
        problems.push_back("the power did not go");
      } catch (const MemoryFiles::PowerLoss&) {
      }
      disk.power_loss_at(0);  // the machine starts again
      try {
        testing::FakeConsole console;
        converter::Converter next(disk, console);
        converter::finish_job(next);
      } catch (const converter::ConverterExit& e) {
        problems.push_back("the job record is not finished: " + e.message);
      }
      // A killed run gets no chance to remove a temporary file of its own
      // (xc's pomlisk.$$$): the next run writes it anew.
      const FileMap left = disk.files();
      s.check(before, left, false, nullptr, &problems);
      const testing::ConverterRecord next = testing::run_converter_with_faults(disk, s.args);
      if (next.status != 0 && !packet_waiting(next)) {
        problems.push_back("the next run ends with " + std::to_string(next.status) + ": " +
                           next.console);
      }
      Problems later;
      s.check(before, disk.files(), true, &left, &later);
      for (const auto& [name, contents] : disk.files()) {
        if (is_temporary(name)) later.push_back("a temporary file is left: " + name);
      }
      for (const std::string& p : later) problems.push_back("after the next run: " + p);
      if (!problems.empty()) {
        std::string text = std::string(s.name) + ": " +
                           (seed == MemoryFiles::kKilled ? "killed" : "power lost") +
                           " at operation " + std::to_string(k) + ", seed " +
                           std::to_string(seed) + ":\n";
        for (const std::string& p : problems) text += "  " + p + "\n";
        result.broken.push_back(text);
      }
    }
  }
  return result;
}

void expect_unbroken(const Result& result) {
  const size_t shown = std::getenv("FAULT_SHOW_ALL") != nullptr ? result.broken.size() : 12;
  std::string text;
  for (size_t i = 0; i < result.broken.size() && i < shown; ++i) text += result.broken[i];
  EXPECT_TRUE(result.broken.empty())
      << result.broken.size() << " of " << result.points << " failure points broke an invariant:\n"
      << text;
}

// Every failing operation, then every power loss and kill.
void expect_all_unbroken(const Scenario& s) {
  expect_unbroken(sweep(s));
  expect_unbroken(crash_sweep(s));
}

// The inputs of the split options. A long message goes through
// copy_bytes in more than one block.
const std::vector<std::string> kBatch1 = {news("one"), news("two", 5000), news("three")};
const std::vector<std::string> kBatch2 = {news("four"), news("five")};
const std::vector<std::string> kSoupNews = {news("six"), news("seven", 3000)};
const std::vector<std::string> kSoupMail = {mail("eight"), mail("nine")};
// A message file of an earlier run (taken) and an empty one (written over).
const FileList kVemnu = {{"vemnu/n0000.mes", news("old")}, {"vemnu/n0001.mes", ""}};

FileList with(FileList list, const FileList& more) {
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

TEST(ConverterFileFaults, SplittingBatchesAr) {
  const std::string mail_file = mail("ten");
  expect_all_unbroken({"ar",
                         {"spool/n????.msg", "/ar"},
                         with(kVemnu, {{"spool/n0001.msg", rnews(kBatch1)},
                                       {"spool/n0002.msg", rnews(kBatch2)},
                                       {"spool/n0003.msg", mail_file}}),
                         split_check({{"spool/n0001.msg", kBatch1},
                                      {"spool/n0002.msg", kBatch2},
                                      {"spool/n0003.msg", {mail_file}}})});
}

TEST(ConverterFileFaults, SplittingSoupPacketsBnBm) {
  expect_all_unbroken({"bn",
                         {"spool/news.msg", "/bn"},
                         with(kVemnu, {{"spool/news.msg", soup(kSoupNews)}}),
                         split_check({{"spool/news.msg", kSoupNews}})});
  expect_all_unbroken({"bm",
                         {"spool/mail.msg", "/bm"},
                         {{"spool/mail.msg", soup(kSoupMail)}},
                         split_check({{"spool/mail.msg", kSoupMail}})});
}

TEST(ConverterFileFaults, SoupRepliesSr) {
  expect_all_unbroken({"sr",
                         {"packet", "/sr"},
                         {{"packet/replies", "news\tusenet\tBn\nmail\tmail\tbn\nrn\tusenet\tun\n"},
                          {"packet/news.msg", soup(kSoupNews)},
                          {"packet/mail.msg", soup(kSoupMail)},
                          {"packet/rn.msg", rnews(kBatch2)}},
                         split_check({{"packet/news.msg", kSoupNews},
                                      {"packet/mail.msg", kSoupMail},
                                      {"packet/rn.msg", kBatch2}},
                                     {"packet/replies"})});
}

TEST(ConverterFileFaults, QueueingSoupRepliesQr) {
  expect_all_unbroken({"qr",
                         {"packet", "/qr"},
                         {{"packet/replies", "news\tusenet\tBn\nmail\tmail\tbn\n"},
                          {"packet/news.msg", soup(kSoupNews)},
                          {"packet/mail.msg", soup(kSoupMail)},
                          {"spool/n0001.out", "queued before\n"}},
                         queue_check({{"packet/news.msg", kSoupNews},
                                      {"packet/mail.msg", kSoupMail}},
                                     {"packet/replies"})});
}

TEST(ConverterFileFaults, GatheringMailMsAndMr) {
  const FileList mails = {{"spool/m0001.msg", mail("a")},
                          {"spool/m0002.msg", mail("b") + std::string(3000, 'z') + "\n"},
                          {"spool/m0003.msg", "not a mail file\n"}};
  expect_all_unbroken(
      {"ms",
       {"/ms"},
       with(mails, {{"spool/active", "n0001\tmisc.test\tun\nn0002\tcomp.lang.c\tun\n"},
                    {"spool/n0001.msg", rnews(kBatch1)},
                    {"spool/n0002.msg", rnews(kBatch2)}}),
       collect_check("spool/inmail.msg", true, {"spool/m0001.msg", "spool/m0002.msg"}, true)});
  expect_all_unbroken({"mr",
             {"/mr"},
             {{"infile.rn", "#! rnews 5\nolder"},
              {"spool/$0001.msg", mail("c")},
              {"spool/$0002.msg", mail("d")}},
             collect_check("infile.rn", false, {"spool/$0001.msg", "spool/$0002.msg"}, false)});
}

TEST(ConverterFileFaults, CharsetHeadersXc) {
  const std::string source =
      "From: ann@far.test\nLEN: 12\n\nhello there\n"
      "TYP: BIN\nLEN: 4\n\n\x01\x02\x03\x04" +
      std::string("Subject: long\nLEN: 3000\n\n") + std::string(3000, 'q');
  Scenario s{"xc", {"vemnu/m0001.mes", "/xc"}, {{"vemnu/m0001.mes", source}}, nullptr};
  // The rewritten file, and that file rewritten once more (what a second
  // run makes of it).
  testing::MemoryFiles once = disk_of(s);
  ASSERT_EQ(0, testing::run_converter_with_faults(once, s.args).status);
  const std::string rewritten = once.get("vemnu/m0001.mes");
  ASSERT_EQ(0, testing::run_converter_with_faults(once, s.args).status);
  s.check = rewrite_check("vemnu/m0001.mes", {rewritten, once.get("vemnu/m0001.mes")});
  expect_all_unbroken(s);
}


// ns: the batches filed into news/. Each article is in each of its groups
// once, under a number the active file's marks cover, with an overview
// line; a batch goes only once its articles are in place; a queued
// out-going article is in spool/ once or still in out.going/.
std::string spool_article(const std::string& tag, const std::string& groups) {
  return "From: ann@far.test\nNewsgroups: " + groups + "\nSubject: " + tag + "\nMessage-ID: <" +
         tag + "@far.test>\n\nbody of " + tag + "\n";
}

void check_spool(const FileMap& before, const FileMap& now, bool complete,
                 const std::map<std::string, std::vector<std::string>>& expected,
                 Problems* problems) {
  for (const auto& [group, tags] : expected) {
    std::string dir = "news/" + group + "/";
    for (char& ch : dir) {
      if (ch == '.') ch = '/';
    }
    const std::string overview = now.count(dir + ".overview") ? now.at(dir + ".overview") : "";
    // An overview line never outlives its article nor comes twice, and the
    // filing times list the same numbers: a run broken off leaves no line
    // of its own behind. (A last line cut short is the input's, which a
    // run mends.)
    std::string numbers;
    int64_t previous = 0;
    for (size_t at = 0; at < overview.size();) {
      const size_t lf = overview.find('\n', at);
      if (lf == std::string::npos) break;
      const std::string line = overview.substr(at, lf - at);
      at = lf + 1;
      const int64_t n = std::atoll(line.c_str());
      if (n <= previous) problems->push_back(dir + ".overview: '" + line + "' is out of order");
      if (now.count(dir + std::to_string(n)) == 0) {
        problems->push_back(dir + ".overview: '" + line + "' has no article");
      }
      previous = n;
      numbers += std::to_string(n) + " ";
    }
    std::string filed_numbers;
    if (now.count(dir + ".filed") != 0) {
      const std::string& filed = now.at(dir + ".filed");
      for (size_t at = 0; at < filed.size();) {
        size_t lf = filed.find('\n', at);
        if (lf == std::string::npos) lf = filed.size();
        filed_numbers += std::to_string(std::atoll(filed.c_str() + at)) + " ";
        at = lf + 1;
      }
    }
    if (filed_numbers != numbers) {
      problems->push_back(dir + ".filed lists '" + filed_numbers + "', the overview '" + numbers + "'");
    }
    int64_t high = 0, low = 0;
    if (now.count("data/active")) {
      const std::string& active = now.at("data/active");
      const size_t at = active.find(group + " ");
      if (at != std::string::npos) {
        high = std::atoll(active.c_str() + at + group.size() + 1);
        low = std::atoll(active.c_str() + at + group.size() + 12);
      }
    }
    for (const std::string& tag : tags) {
      int files = 0;
      for (const auto& [name, contents] : now) {
        if (!name.starts_with(dir) || name.find('/', dir.size()) != std::string::npos ||
            name.substr(dir.size()).find_first_not_of("0123456789") != std::string::npos) {
          continue;
        }
        if (contents.find("Subject: " + tag + "\n") == std::string::npos) continue;
        ++files;
        const int64_t n = std::atoll(name.c_str() + dir.size());
        if (n > high || n < low) {
          problems->push_back(name + " lies outside the active marks " + std::to_string(low) +
                              "-" + std::to_string(high));
        }
        if (overview.find(std::to_string(n) + "\t" + tag + "\t") == std::string::npos) {
          problems->push_back(name + " has no overview line");
        }
        if (contents.find("\nXref: local ") == std::string::npos) {
          problems->push_back(name + " has no local Xref");
        }
      }
      if (files > 1) problems->push_back(group + ": " + tag + " is filed " + std::to_string(files) + " times");
      if (complete && files != 1) problems->push_back(group + ": " + tag + " is not filed");
      bool batch_gone = true;
      for (const auto& [name, contents] : before) {
        if (name.ends_with(".msg") && contents.find("Subject: " + tag + "\n") != std::string::npos &&
            now.count(name) != 0) {
          batch_gone = false;
        }
      }
      if (batch_gone && files == 0) problems->push_back(group + ": " + tag + " is lost");
    }
  }
  int queued = 0;
  for (const auto& [name, contents] : now) {
    if (contents == "Newsgroups: misc.test\nSubject: mine\n\nmy follow-up\n") {
      if (name.starts_with("spool/n") || name.starts_with("out.going/")) ++queued;
    }
  }
  if (queued != 1) problems->push_back("the out-going article is there " + std::to_string(queued) + " times");
  if (complete && now.count("spool/active") != 0) problems->push_back("spool/active is still there");
}

TEST(ConverterFileFaults, FilingIntoTheNewsSpoolNs) {
  const std::string batch1 = rnews({spool_article("one", "misc.test"),
                                    spool_article("cross", "misc.test,alt.test")});
  const std::string batch2 = rnews({spool_article("two", "alt.test"),
                                    spool_article("cross", "misc.test,alt.test")});
  const std::map<std::string, std::vector<std::string>> expected = {
      {"misc.test", {"old", "one", "cross"}}, {"alt.test", {"two", "cross"}}};
  const std::string old_line = "7\told\t\t\t<old@far.test>\t\t40\t1\tXref: local misc.test:7\n";
  // Filed by an earlier run: the lines of this one are added behind; the
  // second time the overview ends in a line cut short, and the lists are
  // mended into copies that take their places.
  for (const std::string& overview : {old_line, old_line + "8\tcut sho"}) {
    SCOPED_TRACE(overview);
    expect_all_unbroken(
        {"ns",
         {"/ns"},
         {{"spool/n0001.msg", batch1},
          {"spool/n0002.msg", batch2},
          {"spool/active", "n0001\tmisc.test\tun\nn0002\talt.test\tun\n"},
          {"out.going/slrnA", "Newsgroups: misc.test\nSubject: mine\n\nmy follow-up\n"},
          {"data/active", "misc.test 0000000007 0000000007 y\n"},
          {"news/misc/test/7", "Subject: old\nXref: local misc.test:7\n\nbody\n"},
          {"news/misc/test/.overview", overview},
          {"news/misc/test/.filed", "7\t100\n"}},
         [expected](const FileMap& before, const FileMap& now, bool complete, const FileMap*,
                    Problems* problems) { check_spool(before, now, complete, expected, problems); }});
  }
}

TEST(ConverterFileFaults, ExpiringTheNewsSpoolEx) {
  // Two articles filed long ago, one now: the old ones go, the marks follow.
  // In misc.two everything goes, and its overview ends in a line cut short,
  // whose article stays (its number is not given again).
  const FileList spool = {
      {"pomlisk.exp", "misc.* 10\n"},
      {"data/active", "misc.test 0000000009 0000000007 y\nmisc.two 0000000003 0000000001 y\n"},
      {"news/misc/test/7", "Subject: a\n\nx\n"},
      {"news/misc/test/8", "Subject: b\n\nx\n"},
      {"news/misc/test/9", "Subject: c\n\nx\n"},
      {"news/misc/test/.overview", "7\ta\t\t\t<a@x>\t\t1\t1\n8\tb\t\t\t<b@x>\t\t1\t1\n9\tc\t\t\t<c@x>\t\t1\t1\n"},
      {"news/misc/test/.filed", "7\t100\n8\t200\n9\t4000000000\n"},
      {"news/misc/two/1", "Subject: d\n\nx\n"},
      {"news/misc/two/2", "Subject: e\n\nx\n"},
      {"news/misc/two/3", "Subject: f\n\nx\n"},
      {"news/misc/two/.overview", "1\td\t\t\t<d@x>\t\t1\t1\n2\te\t\t\t<e@x>\t\t1\t1\n3\tcut sho"},
      {"news/misc/two/.filed", "1\t100\n2\t100\n"}};
  expect_all_unbroken(
      {"ex", {"/ex"}, spool,
       [](const FileMap&, const FileMap& now, bool complete, const FileMap*, Problems* problems) {
         const std::string active = now.at("data/active");
         const std::pair<const char*, const char*> expired[] = {
             {"news/misc/test/", "7"}, {"news/misc/test/", "8"},
             {"news/misc/two/", "1"}, {"news/misc/two/", "2"}};
         for (const auto& [dir, n] : expired) {
           const std::string overview = now.at(std::string(dir) + ".overview");
           const bool file = now.count(std::string(dir) + n) != 0;
           const bool line = overview.find(std::string(n) + "\t") != std::string::npos;
           // An overview line never outlives its article.
           if (line && !file) problems->push_back(std::string(dir) + n + " has a line but no file");
           if (complete && (file || line)) problems->push_back(std::string(dir) + n + " is not expired");
         }
         if (now.count("news/misc/test/9") == 0) problems->push_back("9 was expired");
         if (now.count("news/misc/two/3") == 0) problems->push_back("the article cut short went");
         // The marks move together, once the lists no longer name what goes.
         const bool low_moved =
             active == "misc.test 0000000009 0000000009 y\nmisc.two 0000000003 0000000004 y\n";
         if (complete && !low_moved) problems->push_back("data/active holds " + active);
         if (!low_moved &&
             active != "misc.test 0000000009 0000000007 y\nmisc.two 0000000003 0000000001 y\n") {
           problems->push_back("data/active holds " + active);
         }
         if (low_moved && (now.at("news/misc/two/.overview") != "" ||
                           now.at("news/misc/test/.overview") != "9\tc\t\t\t<c@x>\t\t1\t1\n")) {
           problems->push_back("the low marks moved before the overviews");
         }
       }});
}

}  // namespace
}  // namespace fault
