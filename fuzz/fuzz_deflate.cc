// The compressed link (COMPRESS DEFLATE): DeflateTransport over a scripted
// server. Even first bytes: the rest is the server's compressed stream as
// it arrives, in pieces. Odd first bytes: the rest is plain text that the
// server compresses (flushed after pieces the text's bytes choose), and
// that the client sends compressed to the server.
//
// Invariants:
//  - whatever the stream holds, a receive returns at most the bytes asked
//    for, and a stream that does not inflate ends the link for good
//    (every later call fails) with an error that says so;
//  - text compressed by the server comes out of the receiving side byte
//    for byte, read in buffers of any size; what the client sends
//    inflates at the server to the same bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/deflate_transport.h"
#include "fuzz/fuzz_support.h"
#include "testing/zlib_pass.h"

namespace {

std::string raw_deflate(const std::string& text, const uint8_t* cuts, size_t cut_count) {
  z_stream z{};
  FUZZ_CHECK(
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK,
      "deflateInit2");
  std::string out;
  size_t at = 0;
  for (size_t i = 0; at < text.size(); ++i) {
    size_t n = 1 + (cut_count > 0 ? cuts[i % cut_count] * 7 : text.size());
    if (n > text.size() - at) n = text.size() - at;
    testing::zlib_pass(z, deflate, text.data() + at, n, out);
    at += n;
  }
  deflateEnd(&z);
  return out;
}

std::string raw_inflate(const std::string& data) {
  z_stream z{};
  FUZZ_CHECK(inflateInit2(&z, -15) == Z_OK, "inflateInit2");
  std::string out;
  testing::zlib_pass(z, inflate, data.data(), data.size(), out);
  inflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool round_trip = data[0] & 1;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  testing::FakeClock clock;
  auto owned = std::make_unique<testing::ScriptedTransport>(clock);
  testing::ScriptedTransport& peer = *owned;
  common::DeflateTransport link(std::move(owned));

  const std::string stream =
      round_trip ? raw_deflate(rest, data + 1, size > 8 ? 8 : size - 1) : rest;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = 1 + static_cast<unsigned char>(stream[at]) * 11;
    peer.serve(stream.substr(at, n), 0);
    at += n;
  }
  peer.close_after(0);

  std::string got;
  bool failed = false;
  for (size_t i = 0;; ++i) {
    const size_t cap = 1 + (size > 1 ? data[1 + i % (size - 1)] : 0) * 3;
    std::string buffer(cap, '\0');
    const ssize_t n = link.receive(buffer.data(), cap, 10, -1);
    if (n < 0) {
      failed = true;
      FUZZ_CHECK(!link.error().empty(), "a failed receive gave no reason");
      break;
    }
    FUZZ_CHECK(static_cast<size_t>(n) <= cap, "a receive returned more than it was asked for");
    got.append(buffer, 0, static_cast<size_t>(n));
    if (got.size() > (1u << 24)) break;  // a stream that inflates without end
  }
  if (failed) {
    char byte;
    FUZZ_CHECK(link.receive(&byte, 1, 10, -1) < 0, "a failed link received again");
  }
  if (!round_trip) return 0;
  FUZZ_CHECK(got == rest, "the server's text came out as '" + fuzz::shown(got) + "'\nexpected '" +
                              fuzz::shown(rest) + "'");

  // The other way: the client compresses, the server inflates.
  auto owned_out = std::make_unique<testing::ScriptedTransport>(clock);
  testing::ScriptedTransport& server = *owned_out;
  common::DeflateTransport sender(std::move(owned_out));
  for (size_t at = 0; at < rest.size();) {
    const size_t n = 1 + static_cast<unsigned char>(rest[at]) * 5;
    const std::string piece = rest.substr(at, n);
    FUZZ_CHECK(
        sender.send_some(piece.data(), piece.size(), 10, -1) == static_cast<ssize_t>(piece.size()),
        "a send did not take its bytes");
    at += piece.size();
  }
  const std::string sent = raw_inflate(server.sent());
  FUZZ_CHECK(sent == rest, "the server inflated '" + fuzz::shown(sent) + "'\nexpected '" +
                               fuzz::shown(rest) + "'");
  return 0;
}
