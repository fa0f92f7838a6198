// A whole fetcher run over a fuzzed subscription file (tavrin.rc), with
// its request file (tavrin.id), new-groups date file (tavrin.gr) and more
// lines of wattcp.cfg (behind the short time-out and the small message-ID
// buffer, which they cannot change), the input's four parts, against a
// server that answers every command.
//
// Invariants:
//  - the run ends (no hang) and leaves no news.$$$ behind;
//  - the subscription file afterwards holds every group line it held
//    before, by group name, and no other (a file that was empty gets the
//    default one);
//  - every batch in spool\ holds whole articles only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/line_reader.h"
#include "common/text.h"
#include "fetcher/retrieval/batch_writer.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fetcher/run/run.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/news_server.h"
#include "testing/fetcher_harness.h"

namespace {

// The group names of a subscription file, read the way the walk reads it:
// LF, CR LF and a lone CR end a line, blanks are trimmed, "#" and "$"
// lines are no group lines.
std::multiset<std::string> group_names(const std::string& text) {
  std::multiset<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string raw = text.substr(start, lf == std::string::npos ? lf : lf - start);
    start = lf == std::string::npos ? text.size() : lf + 1;
    size_t from = 0;
    for (;;) {
      size_t cr = raw.find('\r', from);
      const std::string line =
          common::trim(raw.substr(from, cr == std::string::npos ? cr : cr - from));
      if (!line.empty() && line[0] != '#' && line[0] != '$') {
        names.insert(fetcher::group_name(line));
      }
      if (cr == std::string::npos) break;
      from = cr + 1;
      if (from == raw.size()) break;
    }
  }
  return names;
}

std::string listed(const std::multiset<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += " '" + fuzz::shown(n, 60) + "'";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts =
      fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  testing::FetcherHarness h;
  fuzz::NewsServer server(h.clock_);
  h.connector_.transport_ = &server;
  h.files_.set("wattcp.cfg", "my_ip=10.0.0.2\r\nsockdelay=1\r\nidbuffer=1\r\n" + parts[3]);
  h.files_.make_directory("spool");
  h.files_.make_directory("nos");  // for a ka9q=nos line
  h.files_.make_directory("nos/news");
  h.files_.set("tavrin.rc", parts[0]);
  if (!parts[1].empty()) h.files_.set("tavrin.id", parts[1]);
  if (!parts[2].empty()) h.files_.set("tavrin.gr", parts[2]);

  const int status = h.run();
  (void)status;

  FUZZ_CHECK(h.files_.file_size("news.$$$") < 0, "news.$$$ was left behind");
  const std::string after = h.files_.get("tavrin.rc");
  const std::multiset<std::string> before_names = group_names(parts[0]);
  const std::multiset<std::string> after_names = group_names(after);
  if (!parts[0].empty()) {
    FUZZ_CHECK(before_names == after_names,
               "the group lines changed:\n  before" + listed(before_names) + "\n  after " +
                   listed(after_names) + "\n  file now '" + fuzz::shown(after) + "'");
  }
  for (const auto& [name, contents] : h.files_.files()) {
    if (name.rfind("spool/", 0) != 0 || name.size() < 4 ||
        common::to_lower(name.substr(name.size() - 4)) != ".msg") {
      continue;
    }
    auto file = h.files_.open(name, common::Files::Mode::kUpdate);
    const int64_t cut = fetcher::cut_to_whole_articles(*file);
    file->close();
    FUZZ_CHECK(cut == 0, name + " holds a broken article: '" + fuzz::shown(contents) + "'");
  }
  return 0;
}
