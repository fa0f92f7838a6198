// The start-up check of a batch that an earlier run may have left broken
// (cut_to_whole_articles). Odd first bytes: the rest of the input is the
// batch as it lies on disk. Even first bytes: the input's parts are
// article texts written as whole articles, the last part is the broken
// tail a killed run leaves (a reserved header line, a count beyond the
// end, or half a header line), chosen by the first byte.
//
// Invariants:
//  - the batch after the check is a prefix of the batch before, shorter
//    by the count returned; a second check cuts nothing;
//  - a batch of whole articles with such a tail is cut back to exactly
//    its whole articles, and nothing is cut from one without a tail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fetcher/retrieval/batch_writer.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string header_for(size_t count) {
  std::string header = "#! rnews " + std::to_string(count);
  header.resize(fetcher::kBatchHeaderSize - 1, ' ');
  return header + "\n";
}

// Cuts the batch and returns what is left, checking the count returned.
std::string cut(testing::MemoryFiles& files, const std::string& batch) {
  files.set("spool/n0001.msg", batch);
  auto file = files.open("spool/n0001.msg", common::Files::Mode::kUpdate);
  const int64_t cut_bytes = fetcher::cut_to_whole_articles(*file);
  file->close();
  const std::string after = files.get("spool/n0001.msg");
  FUZZ_CHECK(batch.compare(0, after.size(), after) == 0 && after.size() <= batch.size(),
             "the repaired batch is not a prefix of the batch: '" + fuzz::shown(batch) + "'");
  FUZZ_CHECK(cut_bytes == static_cast<int64_t>(batch.size() - after.size()),
             "the count cut is " + std::to_string(cut_bytes) + ", the batch lost " +
                 std::to_string(batch.size() - after.size()) + " bytes");
  return after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  testing::MemoryFiles files;
  files.make_directory("spool");

  if (data[0] & 1) {
    const std::string after = cut(files, rest);
    const std::string again = cut(files, after);
    FUZZ_CHECK(again == after, "a second check cut the batch again: '" + fuzz::shown(after) + "'");
    return 0;
  }

  std::vector<std::string> parts = fuzz::split_parts(rest, 64);
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  if (parts.empty()) return 0;
  const std::string tail_text = parts.back();
  parts.pop_back();
  std::string whole;
  for (const std::string& text : parts) whole += header_for(text.size()) + text;

  std::string tail;
  switch ((data[0] >> 1) % 4) {
    case 0:  // the header line reserved before the article, never filled in
      tail = std::string(fetcher::kBatchHeaderSize - 1, ' ') + "\n" + tail_text;
      break;
    case 1:  // a count beyond the end
      tail = header_for(tail_text.size() + 1 + data[0] % 7) + tail_text;
      break;
    case 2:  // half a header line
      tail = header_for(tail_text.size()).substr(0, tail_text.size() % fetcher::kBatchHeaderSize);
      break;
    case 3:  // no tail: the batch is sound
      break;
  }
  const std::string after = cut(files, whole + tail);
  FUZZ_CHECK(after == whole, "the batch was cut to '" + fuzz::shown(after) + "'\nexpected '" +
                                 fuzz::shown(whole) + "'");
  return 0;
}
