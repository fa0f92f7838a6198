// The converter's splitting: pomlisk ar, bn and bm over an input file in
// memory. The first byte chooses the option (bits 0-1: ar, bn, bm, or a
// round trip through the converter's own packet writers) and whether the
// rest of the input is the file itself (bit 2 clear) or a list of
// messages, the input's parts, that a batch or packet is built from
// (bit 2 set; bits 3-4 choose the form of the "#!" lines).
//
// Invariants:
//  - splitting and joining a batch gives back its bytes: the message files
//    written, in the order of their names, are the messages the framing
//    of the input holds, each byte for byte; an input that is no batch,
//    or whose framing breaks, is in one mail file as a whole; an input
//    that ends inside a message or a length prefix is kept whole, with
//    the messages before that point written and exit status 1;
//  - a batch or packet built from messages splits into exactly those
//    messages; so does one that mr or ms built from message files;
//  - the input is removed only when the split was whole: when the run
//    fails (here: the file system fills up) the input is still there with
//    all its bytes, and files that were in vemnu\ before keep theirs.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "converter/converter.h"
#include "fuzz/fuzz_support.h"

namespace {

using FileMap = std::map<std::string, std::string>;

constexpr char kInput[] = "spool/n0001.msg";
// A name that holds data is skipped; other files are left alone.
const FileMap kBefore = {{"vemnu/n0000.mes", "old message"}, {"vemnu/readme", "not a message"}};

std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// The message files written by the run, by kind, in name order.
std::vector<std::string> written(const FileMap& files, char kind) {
  std::vector<std::string> out;
  for (const auto& [name, contents] : files) {
    if (name.size() == 15 && name.rfind(std::string("vemnu/") + kind, 0) == 0 &&
        name.compare(11, 4, ".mes") == 0 && kBefore.count(name) == 0) {
      out.push_back(contents);
    }
  }
  return out;
}

std::string padded(const std::string& input, size_t from, size_t count) {
  std::string out = from < input.size() ? input.substr(from, count) : "";
  out.resize(count, '\0');
  return out;
}

void check_message(const std::string& got, const std::string& expected, size_t index) {
  FUZZ_CHECK(got == expected, "message " + std::to_string(index) + " is '" + fuzz::shown(got) +
                                  "', expected '" + fuzz::shown(expected) + "'");
}

// The rnews framing of the input, followed with the messages written.
void join_rnews(const std::string& input, const FileMap& files, bool whole) {
  const std::vector<std::string> news = written(files, 'n');
  const std::vector<std::string> mail = written(files, 'm');
  FUZZ_CHECK(mail.size() <= 1, "more than one mail file for one input");
  if (!mail.empty()) check_message(mail[0], input, 0);
  size_t p = 0;
  for (size_t i = 0; i < news.size(); ++i) {
    const size_t lf = input.find('\n', p);
    FUZZ_CHECK(lf != std::string::npos && lf - p < 256 && input.compare(p, 2, "#!") == 0,
               "message " + std::to_string(i) + " is not behind a \"#!\" line");
    p = lf + 1;
    check_message(news[i], padded(input, p, news[i].size()), i);
    p += news[i].size();
  }
  if (mail.empty() && whole) {
    FUZZ_CHECK(p >= input.size(), "the messages end at byte " + std::to_string(p) + " of " +
                                      std::to_string(input.size()) + ", and no mail file");
  }
}

void join_packet(const std::string& input, const FileMap& files, char kind, bool whole) {
  const std::vector<std::string> messages = written(files, kind);
  FUZZ_CHECK(written(files, kind == 'n' ? 'm' : 'n').empty(), "a message file of the other kind");
  size_t p = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    FUZZ_CHECK(p + 4 <= input.size(), "message " + std::to_string(i) + " has no length prefix");
    const auto count =
        static_cast<int32_t>(uint32_t{static_cast<unsigned char>(input[p])} << 24 |
                             uint32_t{static_cast<unsigned char>(input[p + 1])} << 16 |
                             uint32_t{static_cast<unsigned char>(input[p + 2])} << 8 |
                             uint32_t{static_cast<unsigned char>(input[p + 3])});
    p += 4;
    const size_t length = count < 0 ? 0 : static_cast<size_t>(count);
    check_message(messages[i], padded(input, p, length), i);
    p += length;
  }
  FUZZ_CHECK(
      !whole || p >= input.size(),
      "the messages end at byte " + std::to_string(p) + " of " + std::to_string(input.size()));
}

std::vector<std::string> message_parts(const std::string& rest) {
  std::vector<std::string> parts = fuzz::split_parts(rest, 200);
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// Runs pomlisk; returns the exit status.
int run(common::Files& files, const std::vector<std::string>& args) {
  testing::FakeConsole console;
  converter::Converter c(files, console);
  return converter::run_converter(c, args);
}

void check_messages(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  FUZZ_CHECK(got.size() == expected.size(), std::to_string(got.size()) + " messages, " +
                                                std::to_string(expected.size()) + " expected");
  for (size_t i = 0; i < got.size(); ++i) check_message(got[i], expected[i], i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int option = flags & 3;
  const bool built = flags & 4;
  const char* const kOptions[] = {"/ar", "/bn", "/bm"};

  testing::MemoryFiles memory;
  memory.make_directory("spool");
  for (const auto& [name, contents] : kBefore) memory.set(name, contents);
  // Room for the messages and some zero bytes; a count far beyond the end
  // fills the disk instead of memory.
  fuzz::CappedFiles files(memory, 64 * 1024 + 4 * static_cast<int64_t>(size));

  if (option == 3) {
    // mr then ar, or ms then bm: message files through the converter's own
    // packet writers and back.
    std::vector<std::string> messages = message_parts(rest);
    const bool soup = flags & 8;
    for (size_t i = 0; i < messages.size(); ++i) {
      messages[i] = "From " + messages[i];
      std::string digits = std::to_string(10001 + i);
      memory.set(std::string("spool/") + (soup ? "m" : "$") + digits.substr(1) + ".msg",
                 messages[i]);
    }
    int status = run(files, {soup ? "/ms" : "/mr"});
    if (files.filled()) return 0;
    FUZZ_CHECK(status == 0, "collecting the message files failed");
    const std::string packet = soup ? "spool/inmail.msg" : "infile.rn";
    if (messages.empty()) {
      FUZZ_CHECK(memory.file_size(packet) < 0, "a packet without messages");
      return 0;
    }
    status = run(files, {packet, soup ? "/bm" : "/ar"});
    if (files.filled()) return 0;
    FUZZ_CHECK(status == 0, "splitting the packet failed");
    check_messages(written(memory.files(), soup ? 'm' : 'n'), messages);
    return 0;
  }

  std::string input = rest;
  std::vector<std::string> messages;
  if (built) {
    messages = message_parts(rest);
    input.clear();
    for (const std::string& m : messages) {
      if (option != 0) {
        input += be32(static_cast<uint32_t>(m.size())) + m;
        continue;
      }
      std::string line = "#! rnews " + std::to_string(m.size());
      switch ((flags >> 3) & 3) {
        case 0:
          line += "\n";
          break;
        case 1:
          line.resize(31, ' ');
          line += "\n";
          break;  // the fetcher's form
        case 2:
          line += "\r\n";
          break;
        case 3:
          line = "#!rnews    " + std::to_string(m.size()) + "  \n";
          break;
      }
      input += line + m;
    }
  }
  memory.set(kInput, input);
  const int status = run(files, {kInput, kOptions[option]});
  const FileMap after = memory.files();

  for (const auto& [name, contents] : kBefore) {
    FUZZ_CHECK(after.count(name) && after.at(name) == contents, name + " was changed");
  }
  if (status != 0) {
    FUZZ_CHECK(after.count(kInput) && after.at(kInput) == input,
               "a failed split did not keep its input");
    // Not a full disk: the input was cut short.
    if (files.filled()) return 0;
    FUZZ_CHECK(!built, "a built batch was taken for one cut short");
  } else {
    FUZZ_CHECK(!after.count(kInput), "a whole split kept its input");
  }
  if (built) {
    check_messages(written(after, option == 2 ? 'm' : 'n'), messages);
  } else if (option == 0) {
    join_rnews(input, after, status == 0);
  } else {
    join_packet(input, after, option == 2 ? 'm' : 'n', status == 0);
  }
  return 0;
}
