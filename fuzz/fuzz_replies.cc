// pomlisk sr over a fuzzed REPLIES file: the input's first part is the
// packet's REPLIES, the second the reply file pkt\fz.msg. The packet
// directory also holds reply files of each encoding; files outside it
// stand where a prefix that leads out of the directory would reach.
//
// Invariants:
//  - nothing outside the packet directory and vemnu\ is touched: no file
//    changed, removed or created;
//  - in the packet directory files are only removed, never changed: each
//    one a REPLIES line named with an encoding that is converted, and
//    REPLIES itself only when the run succeeded; a REPLIES that stays
//    holds only lines it held before (those of the files not handled);
//  - a reply file that was removed has its messages in vemnu\ and files
//    that were in vemnu\ before keep their bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "converter/converter.h"
#include "fuzz/fuzz_support.h"

namespace {

using FileMap = std::map<std::string, std::string>;

std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

struct ReplyFile {
  const char* name;
  std::string contents;
  std::vector<std::string> messages;
  bool rnews;  // framed by "#!" lines, else by length prefixes
};

std::vector<ReplyFile> reply_files() {
  return {
      {"pkt/r1.msg", be32(3) + "abc" + be32(2) + "de", {"abc", "de"}, false},
      {"pkt/R2.MSG", "#! rnews 2\nxy#! rnews 1\nz", {"xy", "z"}, true},
      {"pkt/r3.msg", be32(4) + "mail", {"mail"}, false},
      {"pkt/news.msg", "#! rnews 4\nnews", {"news"}, true},
  };
}

const FileMap kOutside = {
    {"secret.msg", "secret"},           {"r1.msg", "outside r1"},
    {"other/x.msg", "other"},           {"pkt/sub/y.msg", "below the packet"},
    {"vemnu/n0000.mes", "old message"}, {"pkt.msg", "beside the packet"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts =
      fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 2);
  testing::MemoryFiles memory;
  for (const auto& [name, contents] : kOutside) memory.set(name, contents);
  FileMap packet;
  packet["pkt/REPLIES"] = parts[0];
  packet["pkt/fz.msg"] = parts[1];
  for (const ReplyFile& r : reply_files()) packet[r.name] = r.contents;
  for (const auto& [name, contents] : packet) memory.set(name, contents);
  fuzz::CappedFiles files(memory, 64 * 1024 + 4 * static_cast<int64_t>(size));

  testing::FakeConsole console;
  converter::Converter c(files, console);
  const int status = converter::run_converter(c, {"pkt", "/sr"});
  const FileMap after = memory.files();

  for (const auto& [name, contents] : kOutside) {
    FUZZ_CHECK(after.count(name) && after.at(name) == contents, name + " was touched");
  }
  // The entries of REPLIES that name a reply file to convert, lower case,
  // and whether the encoding says "#!" lines.
  std::vector<std::string> convertible;
  std::vector<bool> as_rnews;
  {
    size_t start = 0;
    const std::string& text = parts[0];
    while (start < text.size()) {
      size_t lf = text.find('\n', start);
      std::string line = text.substr(start, lf == std::string::npos ? lf : lf - start);
      start = lf == std::string::npos ? text.size() : lf + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string encoding = line.substr(tab + 1);
      if (encoding.find('\t') != std::string::npos)
        encoding = encoding.substr(encoding.find('\t') + 1);
      static const char* const kConverted[] = {"b", "bn", "bN", "B", "Bn", "BN", "u", "un", "uN"};
      if (std::find(std::begin(kConverted), std::end(kConverted), encoding) ==
          std::end(kConverted)) {
        continue;
      }
      convertible.push_back(common::to_lower("pkt/" + line.substr(0, tab) + ".msg"));
      as_rnews.push_back(encoding[0] == 'u');
    }
  }
  std::vector<std::string> messages_due;
  for (const auto& [name, contents] : packet) {
    const bool kept = after.count(name) != 0;
    if (kept && name == "pkt/REPLIES" && after.at(name) != contents) {
      const std::string& now = after.at(name);
      size_t start = 0;
      while (start < now.size()) {
        const size_t lf = now.find('\n', start);
        FUZZ_CHECK(lf != std::string::npos, "the rewritten REPLIES ends without a line end");
        const std::string line = now.substr(start, lf - start);
        FUZZ_CHECK(contents.find(line) != std::string::npos,
                   "the rewritten REPLIES holds a line it did not hold: " + fuzz::shown(line));
        start = lf + 1;
      }
      continue;
    }
    if (kept) {
      FUZZ_CHECK(after.at(name) == contents, name + " was changed");
      continue;
    }
    if (name == "pkt/REPLIES") {
      FUZZ_CHECK(status == 0, "REPLIES was removed by a run that failed");
      continue;
    }
    const auto entry = std::find(convertible.begin(), convertible.end(), common::to_lower(name));
    FUZZ_CHECK(entry != convertible.end(),
               name + " was removed, but no REPLIES line names it for conversion");
    const bool rnews = as_rnews[entry - convertible.begin()];
    for (const ReplyFile& r : reply_files()) {
      if (name != r.name) continue;
      if (rnews == r.rnews) {
        messages_due.insert(messages_due.end(), r.messages.begin(), r.messages.end());
      } else if (rnews) {
        messages_due.push_back(r.contents);  // no batch: one mail message, whole
      }
    }
  }
  for (const auto& [name, contents] : after) {
    if (packet.count(name) || kOutside.count(name)) continue;
    FUZZ_CHECK(name.rfind("vemnu/", 0) == 0, name + " was created");
    auto due = std::find(messages_due.begin(), messages_due.end(), contents);
    if (due != messages_due.end()) messages_due.erase(due);
  }
  FUZZ_CHECK(messages_due.empty(), "a removed reply file's message is missing: '" +
                                       (messages_due.empty() ? "" : fuzz::shown(messages_due[0])) +
                                       "'");
  return 0;
}
