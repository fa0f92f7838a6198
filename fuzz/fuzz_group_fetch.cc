// One group's fetch against a fuzzed server: the GROUP reply, the
// overview (XOVER) or the STAT / NEXT answers (lookup mode), and the
// articles all come from the input. The first byte sets the mode and the
// settings; then comes the group line of the subscription file, ended by
// an LF; the rest is the server's stream, which closes at its end.
//
// Invariants:
//  - the fetch ends (the stream's end is a link error) without a crash,
//    a hang or an overflow, whatever the numbers in the replies;
//  - the line written back names the same group;
//  - the batch holds whole articles only, also when the stream broke off
//    inside one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "fetcher/lookup_posting/lookup.h"
#include "fetcher/retrieval/batch_writer.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t lf = text.find('\n');
  const std::string group = text.substr(0, lf);
  const std::string stream = lf == std::string::npos ? "" : text.substr(lf + 1);

  fuzz::FetcherRig rig;
  fetcher::Session& s = rig.s;
  fetcher::Settings& st = s.settings;
  const bool lookup = flags & 1;
  st.xover = lookup ? 0 : (flags & 2 ? 1 : 2);
  st.get_hdr = (flags >> 2) & 1;
  st.cmd_stack = flags & 8 ? 4 : 1;
  const int32_t kMaxArticles[] = {0, 2, 500, 500};
  st.max_article = kMaxArticles[(flags >> 5) & 3];
  st.rescan = flags & 128 ? 2 : 0;
  rig.files.make_directory("spool");
  if (flags & 16) {
    st.ka9q_root = "ka9q";
    rig.files.make_directory("ka9q");
    rig.files.make_directory("ka9q/news");
  }
  rig.peer->serve(stream, 0);
  rig.peer->close_after(0);

  std::string line = group;
  try {
    if (lookup) {
      fetcher::fetch_group_lookup(s, line);
    } else {
      fetcher::fetch_group_xover(s, line);
    }
  } catch (const fetcher::RunExit&) {
  } catch (const common::IoError&) {
    // a group name that is no file name in the local news spool
  }
  fetcher::close_batch(s);

  const std::string name = fetcher::group_name(common::trim(group));
  if (!line.empty()) {
    FUZZ_CHECK(
        fetcher::group_name(common::trim(line)) == name,
        "the group line '" + fuzz::shown(group) + "' came back as '" + fuzz::shown(line) + "'");
  }
  for (const auto& [file, contents] : rig.files.files()) {
    if (file.rfind("spool/n", 0) != 0 || file.size() < 4 ||
        file.compare(file.size() - 4, 4, ".msg") != 0) {
      continue;
    }
    auto batch = rig.files.open(file, common::Files::Mode::kUpdate);
    const int64_t cut = fetcher::cut_to_whole_articles(*batch);
    batch->close();
    FUZZ_CHECK(cut == 0, file + " holds a broken article: '" + fuzz::shown(contents) + "'");
  }
  return 0;
}
