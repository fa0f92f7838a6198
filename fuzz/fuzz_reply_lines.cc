// Reply lines from the server: the input is the byte stream of the link,
// delivered in pieces of varying size; read_reply takes lines until the
// stream closes (odd-sized inputs) or goes silent into a time-out (even).
//
// Invariants:
//  - the lines read are the stream's lines without their LF and without
//    any CR, in order; a line of 2048 bytes or more comes in pieces of
//    2048 marked as cut, then the rest (maybe empty) unmarked;
//  - the run ends through error_exit with a link error once the stream
//    ends, whatever bytes were left without a line end;
//  - response_code never throws on a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fetcher/link/exchange.h"
#include "fetcher/link/link.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Piece {
  std::string text;
  bool cut;
  bool operator==(const Piece& o) const { return text == o.text && cut == o.cut; }
};

std::vector<Piece> expected_pieces(const std::string& stream) {
  std::string text;
  for (char c : stream) {
    if (c != '\r') text += c;
  }
  std::vector<Piece> pieces;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    const size_t end = lf == std::string::npos ? text.size() : lf;
    size_t at = start;
    while (end - at >= static_cast<size_t>(fetcher::kReceiveBufferSize)) {
      pieces.push_back({text.substr(at, fetcher::kReceiveBufferSize), true});
      at += fetcher::kReceiveBufferSize;
    }
    if (lf == std::string::npos) break;  // the rest never becomes a line
    pieces.push_back({text.substr(at, end - at), false});
    start = lf + 1;
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stream(reinterpret_cast<const char*>(data), size);
  fuzz::FetcherRig rig;
  // The stream arrives in pieces whose sizes its own bytes choose.
  for (size_t at = 0; at < size;) {
    const size_t n = 1 + (static_cast<size_t>(data[at]) * 37) % 3000;
    rig.peer->serve(stream.substr(at, n), 0);
    at += n;
  }
  if (size % 2 == 1) rig.peer->close_after(0);
  if (size % 3 == 0) rig.s.settings.debug_flags = 2;  // echoes every line

  std::vector<Piece> got;
  bool ended = false;
  try {
    for (;;) {
      std::string line;
      const int n = fetcher::read_reply(rig.s, line);
      FUZZ_CHECK(n == static_cast<int>(line.size()), "read_reply's count is not the line's");
      got.push_back({line, rig.s.link.line_cut()});
      std::string rest = line;
      fetcher::response_code(rest);
    }
  } catch (const fetcher::RunExit& e) {
    FUZZ_CHECK(e.reason == fetcher::Reason::kLinkError,
               "the stream's end is not a link error: " + e.detail);
    ended = true;
  }
  FUZZ_CHECK(ended, "read_reply returned without a line");

  const std::vector<Piece> expected = expected_pieces(stream);
  if (got != expected) {
    std::string report = "lines differ: got " + std::to_string(got.size()) + ", expected " +
                         std::to_string(expected.size());
    for (size_t i = 0; i < got.size() || i < expected.size(); ++i) {
      const bool same = i < got.size() && i < expected.size() && got[i] == expected[i];
      if (same) continue;
      report += "\n  first difference at line " + std::to_string(i) + ": got '" +
                (i < got.size() ? fuzz::shown(got[i].text, 80) + (got[i].cut ? "' cut" : "'")
                                : std::string("(none)'")) +
                ", expected '" +
                (i < expected.size()
                     ? fuzz::shown(expected[i].text, 80) + (expected[i].cut ? "' cut" : "'")
                     : std::string("(none)'"));
      break;
    }
    fuzz::fail(report);
  }
  return 0;
}
