// The local news spool's files: news\active, news\pointer, a group
// directory's pointer file and two local articles are the input's five
// parts. The run queues the local articles, finds the destination of a
// known and of a new group, and rebuilds the spool's index at the end.
//
// Invariants:
//  - every queued outgoing file is a local article line for line with CR
//    LF line ends, none came from another site (a Path of two or more
//    hops) and no Message-ID goes out twice;
//  - a destination is an existing directory and an article number;
//  - no temporary file is left; whatever the files hold, the steps end
//    with a message (an error naming the file) or not at all, never a
//    crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "fetcher/lookup_posting/local_spool.h"
#include "fuzz/fuzz_support.h"

namespace {

using FileMap = std::map<std::string, std::string>;

std::vector<std::string> file_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

std::string crlf_copy(const std::string& text) {
  std::string out;
  for (const std::string& line : file_lines(text)) out += line + "\r\n";
  return out;
}

template <typename F>
void step(F f) {
  try {
    f();
  } catch (const fetcher::RunExit&) {
  } catch (const common::IoError&) {
  } catch (const std::runtime_error&) {
    // next_free_name when the spool's numbers run out
  }
}

void check_destination(fuzz::FetcherRig& rig, const std::string& group) {
  step([&] {
    const std::string destination = fetcher::spool_destination(rig.s, group);
    const size_t separator = destination.find_last_of("\\/");
    FUZZ_CHECK(separator != std::string::npos, "destination without a directory: " + destination);
    FUZZ_CHECK(rig.files.is_directory(destination.substr(0, separator)),
               "the destination's directory does not exist: " + fuzz::shown(destination));
    const std::string number = destination.substr(separator + 1);
    FUZZ_CHECK(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos,
               "the destination is no article number: " + fuzz::shown(destination));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts =
      fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 5);
  fuzz::FetcherRig rig;
  testing::MemoryFiles& files = rig.files;
  rig.s.settings.ka9q_root = "ka9q";
  files.make_directory("spool");
  files.make_directory("ka9q");
  files.make_directory("ka9q/news");
  files.make_directory("ka9q/news/1");
  files.make_directory("ka9q/news/2");
  files.set("ka9q/news/active", parts[0]);
  files.set("ka9q/news/pointer", parts[1]);
  files.set("ka9q/news/1/pointer", parts[2]);
  files.set("ka9q/news/1/4", parts[3]);
  files.set("ka9q/news/1/5", parts[4]);
  files.set("ka9q/news/2/1", "Path: here\r\nMessage-ID: <two@here>\r\n\r\nbody\r\n");
  files.set("ka9q/news/2/pointer", "0\r\n");
  std::set<std::string> copies;
  for (const auto& [name, contents] : files.files()) copies.insert(crlf_copy(contents));

  step([&] { fetcher::queue_local_articles(rig.s); });
  std::set<std::string> ids;
  for (const auto& [name, contents] : files.files()) {
    if (name.rfind("spool/", 0) != 0) continue;
    FUZZ_CHECK(copies.count(contents) != 0,
               name + " is no local article's copy: '" + fuzz::shown(contents) + "'");
    std::string id;
    for (const std::string& line : file_lines(contents)) {
      if (line.empty()) break;
      const std::string start = common::to_upper(line.substr(0, 11));
      FUZZ_CHECK(!(start.rfind("PATH:", 0) == 0 && std::count(line.begin(), line.end(), '!') >= 2),
                 name + " came from another site: '" + fuzz::shown(line) + "'");
      if (start == "MESSAGE-ID:" && id.empty()) id = common::trim(line.substr(11));
    }
    if (!id.empty()) {
      FUZZ_CHECK(ids.insert(id).second, "Message-ID " + fuzz::shown(id) + " queued twice");
    }
  }

  check_destination(rig, "misc.test");
  check_destination(rig, "alt.new");
  step([&] { fetcher::update_local_spool(rig.s); });
  for (const auto& [name, contents] : files.files()) {
    FUZZ_CHECK(name.size() < 4 || name.compare(name.size() - 4, 4, ".$$$") != 0,
               "a temporary file was left: " + name);
  }
  return 0;
}
