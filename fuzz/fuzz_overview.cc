// Overview lines: overview_field and the duplicate test (is_new_article
// over the message-ID buffer). The input's lines are overview lines; the
// first byte sets the buffer's size, so that it fills up. Then the same
// bytes, read as a stream of short IDs, go straight into a buffer big
// enough to grow its hash index.
//
// Invariants:
//  - the fields of a line joined with TABs give back the line, and the
//    field after the last is empty;
//  - the duplicate test agrees with a set of the IDs stored so far (cut to
//    an even length): 0 exactly for an ID stored before; a new ID is
//    stored while the buffer's accounting lets it in and refused (the
//    dupe check then switches off: xover 2) from the first that does not
//    fit; an empty, one-byte or overlong ID is fetched without being
//    stored;
//  - the buffer's byte and ID counts are the set's.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fetcher/retrieval/dupes.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fuzz/fuzz_support.h"

namespace {

using fetcher::MessageIdBuffer;

struct Model {
  std::unordered_set<std::string> ids;
  int64_t bytes = 0;
};

void check_fields(std::string_view line) {
  int fields = 1;
  for (char c : line) fields += c == '\t';
  std::string joined;
  for (int n = 1; n <= fields; ++n) {
    if (n > 1) joined += '\t';
    joined += fetcher::overview_field(line, n);
  }
  FUZZ_CHECK(joined == line,
             "the fields of '" + fuzz::shown(line) + "' join to '" + fuzz::shown(joined) + "'");
  FUZZ_CHECK(fetcher::overview_field(line, fields + 1).empty(),
             "a field past the last of '" + fuzz::shown(line) + "'");
}

void check_duplicate_test(fuzz::FetcherRig& rig, Model& model, std::string_view line) {
  fetcher::Session& s = rig.s;
  const bool checking = s.settings.xover == 1;
  const int32_t dupes_before = s.counters.dupes_total;
  const int result = fetcher::is_new_article(s, line);
  if (!checking) {
    FUZZ_CHECK(result == -1, "a dupe check after the buffer was full");
    return;
  }
  std::string_view id = fetcher::overview_field(line, 5);
  const size_t length = id.size() & ~size_t{1};
  const std::string stored(id.substr(0, length));
  const std::string shown_id = "'" + fuzz::shown(stored, 80) + "'";
  MessageIdBuffer& buffer = *s.id_buffer;
  if (length == 0 || length > MessageIdBuffer::kMaxStoredLength) {
    FUZZ_CHECK(result == 1, "an ID that cannot be stored is not simply fetched: " + shown_id);
  } else if (model.ids.count(stored) != 0) {
    FUZZ_CHECK(result == 0, "a stored ID is not a duplicate: " + shown_id);
    FUZZ_CHECK(s.counters.dupes_total == dupes_before + 1, "a duplicate is not counted");
  } else if ((model.bytes + static_cast<int64_t>(length)) / 16 + 1 >= buffer.rows()) {
    FUZZ_CHECK(result < -1, "an ID that does not fit was taken: " + shown_id);
    FUZZ_CHECK(s.settings.xover == 2, "a full buffer leaves the dupe check on");
  } else {
    FUZZ_CHECK(result == static_cast<int>(length / 2) + 1,
               "a new ID was not stored: " + shown_id + " gave " + std::to_string(result));
    model.ids.insert(stored);
    model.bytes += static_cast<int64_t>(length) + 2;
  }
  FUZZ_CHECK(buffer.bytes_used() == model.bytes &&
                 buffer.count() == static_cast<int64_t>(model.ids.size()),
             "the buffer's accounting is not the stored IDs'");
}

// IDs of 2 to 17 bytes taken one after another from the bytes, each
// looked up twice: once to store, once to find.
void check_index_growth(const uint8_t* data, size_t size) {
  MessageIdBuffer buffer(1 << 16);
  std::unordered_set<std::string> ids;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t length = 2 + 2 * (data[at] % 8);
    const std::string id(reinterpret_cast<const char*>(data + at),
                         at + length <= size ? length : (size - at) & ~size_t{1});
    at += id.size() / 2 + 1;  // overlapping, so that IDs repeat and differ a little
    const bool known = ids.count(id) != 0;
    const int result = buffer.find_or_add(id, false);
    if (known) {
      FUZZ_CHECK(result == 0, "a stored ID was not found: '" + fuzz::shown(id) + "'");
    } else {
      FUZZ_CHECK(result == static_cast<int>(id.size() / 2) + 1,
                 "a new ID was not stored: '" + fuzz::shown(id) + "'");
      ids.insert(id);
    }
    FUZZ_CHECK(buffer.find_or_add(id, true) == 0, "an ID just stored is not found");
  }
  FUZZ_CHECK(buffer.count() == static_cast<int64_t>(ids.size()), "the ID count is wrong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::FetcherRig rig;
  rig.s.settings.xover = 1;
  rig.s.id_buffer = std::make_shared<MessageIdBuffer>(MessageIdBuffer::kMinRows + data[0] * 4);
  Model model;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    check_fields(line);
    check_duplicate_test(rig, model, line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  check_index_growth(data, size);
  return 0;
}
