// Posting: an outgoing file (spool\n0001.out) goes through post_queue to
// a server that takes every article. The first byte sets what the
// settings make of the header (Message-ID and Date kept or dropped, the
// X-Mailer text, the local news spool); the rest is the file.
//
// Invariants:
//  - the article the server receives, its dots removed, is the file's
//    text line by line: the header lines unchanged but for the documented
//    rewrites (Message-ID and Date dropped unless kept, an empty Path
//    filled in, X-Mailer extended or replaced, From and X-Mailer added
//    when missing), then the empty line and every body line unchanged;
//  - the article ends where the file ends: nothing the file holds reaches
//    the server as a command;
//  - the accepted file is removed (an empty file is not posted and stays).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "fetcher/lookup_posting/posting.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/news_server.h"

namespace {

constexpr char kFile[] = "spool/n0001.out";
constexpr char kAddress[] = "user@example.org";
// Marks an expected line whose text is not pinned down (see below).
constexpr char kAnyLine[] = "\x01(any line)";

std::string mailer_line(const fetcher::Settings& st, const std::string& value) {
  const std::string line = "X-Mailer: " + common::trim(value);
  const std::string& m = st.x_mailer;
  if (m.empty()) return line;
  if (m[0] == '-') return "X-Mailer: " + m.substr(1);
  if (!st.ka9q_root.empty()) return line + "/NNTP-Gateway";
  return line + " via " + m;
}

struct Expected {
  std::vector<std::string> lines;
  bool extra_empty_line_allowed = false;  // the file had no empty line
};

Expected expected_article(const std::string& text, const fetcher::Settings& st) {
  std::vector<std::string> lines;
  bool last_unended = false;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      if (start < text.size()) {
        lines.push_back(text.substr(start));
        last_unended = true;
      }
      break;
    }
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = lf + 1;
  }
  // A lone CR after the last line end reads as the empty line that closes
  // the header; the CR itself is then the body.
  size_t separator = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool lone_cr = last_unended && i + 1 == lines.size() && lines[i] == "\r";
    if (lines[i].empty() || lone_cr) {
      separator = i;
      if (lone_cr) lines.push_back("\r");
      break;
    }
  }

  Expected e;
  bool from_seen = false;
  bool mailer_seen = false;
  for (size_t i = 0; i < separator; ++i) {
    // A CR that ends the file is held back until the file has ended: the
    // rules see the last line without it, and it follows the line.
    const bool held_cr = last_unended && i + 1 == lines.size() && lines[i].back() == '\r';
    const std::string h = held_cr ? lines[i].substr(0, lines[i].size() - 1) : lines[i];
    const size_t lines_before = e.lines.size();
    const size_t colon = h.find(':');
    const std::string name =
        colon == std::string::npos ? "" : common::to_upper(h.substr(0, colon + 1));
    const std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
    // A line longer than the reader's window is rewritten by what its
    // first piece holds; its exact text is not checked.
    const bool long_line = h.size() > 250;
    if (name == "PATH:") {
      if (long_line) {
        e.lines.push_back(kAnyLine);
      } else {
        e.lines.push_back(common::trim_left(value).empty() ? common::trim_right(h) + " not-for-mail"
                                                           : h);
      }
    } else if (name == "FROM:") {
      from_seen = true;
      e.lines.push_back(h);
    } else if ((name == "MESSAGE-ID:" && st.msg_id == 0) || (name == "DATE:" && st.msg_date == 0)) {
      // dropped
    } else if (name == "X-MAILER:") {
      mailer_seen = true;
      e.lines.push_back(long_line ? kAnyLine : mailer_line(st, value));
    } else {
      e.lines.push_back(h);
    }
    if (held_cr && e.lines.size() > lines_before && e.lines.back() != kAnyLine) {
      e.lines.back() += '\r';
    }
  }
  if (!from_seen) e.lines.push_back(std::string("From: ") + kAddress);
  if (!mailer_seen && !st.x_mailer.empty()) {
    e.lines.push_back("X-Mailer: " + (st.x_mailer[0] == '-' ? st.x_mailer.substr(1) : st.x_mailer));
  }
  e.lines.push_back("");
  for (size_t i = separator + 1; i < lines.size(); ++i) e.lines.push_back(lines[i]);
  e.extra_empty_line_allowed = separator == lines.size();
  return e;
}

bool matches(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  if (got.size() != expected.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (expected[i] != kAnyLine && got[i] != expected[i]) return false;
  }
  return true;
}

std::string report(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  std::string out = "the posted article differs from the file";
  for (size_t i = 0; i < got.size() || i < expected.size(); ++i) {
    if (i < got.size() && i < expected.size() &&
        (expected[i] == kAnyLine || got[i] == expected[i])) {
      continue;
    }
    out += "\n  line " + std::to_string(i) + ": got '" +
           (i < got.size() ? fuzz::shown(got[i], 120) : "(none)") + "', expected '" +
           (i < expected.size() ? fuzz::shown(expected[i], 120) : "(none)") + "'";
    break;
  }
  out += "\n  (" + std::to_string(got.size()) + " lines received, " +
         std::to_string(expected.size()) + " expected)";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  fuzz::FetcherRig rig;
  fetcher::Session& s = rig.s;
  auto owned = std::make_unique<fuzz::NewsServer>(rig.clock, /*greet=*/false);
  fuzz::NewsServer& server = *owned;
  s.link.attach(std::move(owned));
  s.greeting_code = 200;
  fetcher::Settings& st = s.settings;
  st.mail_address = kAddress;
  st.msg_id = flags & 1;
  st.msg_date = (flags >> 1) & 1;
  const char* const kMailers[] = {"", "tavrin/1.0", "-Other Reader 2", ""};
  st.x_mailer = kMailers[(flags >> 2) & 3];
  if (flags & 16) st.ka9q_root = "ka9q";
  rig.files.make_directory("spool");
  rig.files.set(kFile, text);

  try {
    fetcher::post_queue(s);
  } catch (const fetcher::RunExit& e) {
    fuzz::fail("posting to a server that takes everything ended the run: " + e.detail);
  }

  if (text.empty()) {
    FUZZ_CHECK(server.posted().empty() && rig.files.file_size(kFile) == 0,
               "an empty outgoing file was posted or removed");
    return 0;
  }
  FUZZ_CHECK(server.posted().size() == 1,
             std::to_string(server.posted().size()) + " articles posted for one file");
  FUZZ_CHECK(rig.files.file_size(kFile) < 0, "the accepted file was not removed");
  // What the client sent after the article's "." line is not an article
  // line: the article must have ended there, and only QUIT may follow.
  FUZZ_CHECK(server.sent().size() >= 5 &&
                 server.sent().compare(server.sent().size() - 5, 5, "\r\n.\r\n") == 0,
             "the article's end is not the client's last line");

  std::vector<std::string> got;
  for (const std::string& line : server.posted()[0]) {
    got.push_back(!line.empty() && line[0] == '.' ? line.substr(1) : line);
  }
  Expected e = expected_article(text, st);
  if (matches(got, e.lines)) return 0;
  if (e.extra_empty_line_allowed) {
    // A file without an empty line gets one more: the body's end.
    std::vector<std::string> longer = e.lines;
    longer.push_back("");
    if (matches(got, longer)) return 0;
  }
  fuzz::fail(report(got, e.lines));
}
