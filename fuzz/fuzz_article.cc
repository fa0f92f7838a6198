// The article receiver: write_article over a scripted link, one article
// after another until the stream ends. The first byte chooses the
// destination (a batch in spool\, or the article files of the local news
// spool) and whether the Newsgroups line gets a group put in front; the
// rest is the server's stream, delivered in pieces of varying size.
//
// Invariants:
//  - a batch is the articles it held before, then one whole article per
//    complete text of the stream (up to its "." line): the 32-byte header
//    line with the byte count, then the text's lines with the dot removed
//    from ".." and CRs dropped, each ended by one LF; an article the
//    stream broke off leaves nothing behind;
//  - with the local news spool each complete text is a numbered article
//    file of its own, the same lines ended by CR LF, and no temporary
//    file is left;
//  - with a group to put in front, only the first "Newsgroups: " line of
//    the header changes, to "Newsgroups: <group>," and its old groups
//    without leading blanks;
//  - the stream's end ends the run through error_exit.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fetcher/link/exchange.h"
#include "fetcher/link/link.h"
#include "fetcher/retrieval/batch_writer.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kBatch[] = "spool/n0001.msg";
// An article the batch holds before the run.
constexpr char kEarlier[] = "#! rnews 6                     \nold a\n";
constexpr char kOverride[] = "local.vex_ppp";

// The texts of the complete articles of the stream, each line as the
// writer must store it (without its line end).
std::vector<std::vector<std::string>> expected_articles(const std::string& stream,
                                                        const std::string& override_group) {
  std::string text;
  for (char c : stream) {
    if (c != '\r') text += c;
  }
  std::vector<std::vector<std::string>> articles;
  std::vector<std::string> lines;
  bool in_header = !override_group.empty();
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = text.substr(start, lf - start);
    if (line == ".") {
      articles.push_back(lines);
      lines.clear();
      in_header = !override_group.empty();
      continue;
    }
    if (line.rfind("..", 0) == 0) line.erase(0, 1);
    if (in_header) {
      if (line.empty()) {
        in_header = false;
      } else if (line.rfind("Newsgroups: ", 0) == 0) {
        std::string groups = line.substr(12);
        size_t first = groups.find_first_not_of(' ');
        groups.erase(0, first == std::string::npos ? groups.size() : first);
        line = "Newsgroups: " + override_group + "," + groups;
        in_header = false;
      }
    }
    lines.push_back(line);
  }
  return articles;
}

std::string joined(const std::vector<std::string>& lines, const std::string& line_end) {
  std::string out;
  for (const std::string& line : lines) out += line + line_end;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool local_spool = data[0] & 1;
  const std::string override_group = data[0] & 2 ? kOverride : "";
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  fuzz::FetcherRig rig;
  fetcher::Session& s = rig.s;
  rig.files.make_directory("spool");
  std::string destination = "n0001.msg";
  if (local_spool) {
    s.settings.ka9q_root = "ka9q";
    rig.files.make_directory("ka9q");
    rig.files.make_directory("ka9q/news");
    rig.files.make_directory("ka9q/news/1");
    rig.files.set("ka9q/news/1/5", "Subject: old\r\n\r\nfive\r\n");
    destination = "ka9q\\news\\1\\5";
  } else {
    rig.files.set(kBatch, kEarlier);
  }
  for (size_t at = 0; at < stream.size();) {
    const size_t n = 1 + (static_cast<size_t>(static_cast<unsigned char>(stream[at])) * 53) % 5000;
    rig.peer->serve(stream.substr(at, n), 0);
    at += n;
  }
  rig.peer->close_after(0);

  bool ended = false;
  try {
    for (;;) fetcher::write_article(s, destination, override_group);
  } catch (const fetcher::RunExit& e) {
    FUZZ_CHECK(e.reason == fetcher::Reason::kLinkError, "not a link error: " + e.detail);
    ended = true;
  }
  fetcher::close_batch(s);
  FUZZ_CHECK(ended, "write_article returned at the end of the stream");

  const auto articles = expected_articles(stream, override_group);
  const std::map<std::string, std::string> files = rig.files.files();
  if (local_spool) {
    std::map<std::string, std::string> expected;
    expected["ka9q/news/1/5"] = "Subject: old\r\n\r\nfive\r\n";
    for (size_t i = 0; i < articles.size(); ++i) {
      expected["ka9q/news/1/" + std::to_string(6 + i)] = joined(articles[i], "\r\n");
    }
    std::map<std::string, std::string> got;
    for (const auto& [name, contents] : files) {
      if (name.rfind("ka9q/", 0) == 0) got[name] = contents;
    }
    if (got != expected) {
      std::string report = "the local spool holds";
      for (const auto& [name, contents] : got) {
        report += "\n  " + name + ": '" + fuzz::shown(contents, 120) + "'";
      }
      report += "\nexpected";
      for (const auto& [name, contents] : expected) {
        report += "\n  " + name + ": '" + fuzz::shown(contents, 120) + "'";
      }
      fuzz::fail(report);
    }
    FUZZ_CHECK(destination == "ka9q\\news\\1\\" + std::to_string(5 + articles.size()),
               "the destination is not the last article written: " + destination);
  } else {
    std::string expected = kEarlier;
    for (const auto& lines : articles) {
      const std::string text = joined(lines, "\n");
      std::string header = "#! rnews " + std::to_string(text.size());
      header.resize(fetcher::kBatchHeaderSize - 1, ' ');
      expected += header + "\n" + text;
    }
    const std::string got = files.count(kBatch) ? files.at(kBatch) : "(no batch)";
    FUZZ_CHECK(got == expected,
               "the batch is '" + fuzz::shown(got) + "'\nexpected '" + fuzz::shown(expected) + "'");
  }
  return 0;
}
