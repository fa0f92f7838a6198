// The cost of the duplicate check as the message-ID buffer fills: checking
// 1 and 2 million new IDs through is_new_article, and single look-ups (a
// stored ID, an unknown one) with 1k, 100k, 1M and 2M IDs stored. The
// figures to compare are the nanoseconds per check at each size, and the
// bytes each stored ID costs (packed block, hash index, resident memory).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fetcher/retrieval/dupes.h"
#include "fetcher/run/session.h"
#include "testing/fetcher_harness.h"

namespace {

using fetcher::MessageIdBuffer;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

void put_hex(char* out, uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[i] = "0123456789abcdef"[value & 15];
}

// A Message-ID of 44 bytes, distinct for every k (k below 2^32); salt
// gives a second set that shares none of them.
struct IdMaker {
  char text[45] = "<0000000000000000$00000000@news.example.org>";
  std::string_view make(uint64_t k, uint64_t salt = 0) {
    put_hex(text + 1, mix(k ^ salt), 16);
    put_hex(text + 18, k, 8);
    return {text, 44};
  }
};

// The overview line of article k, built in place.
struct LineMaker {
  IdMaker ids;
  std::string line;
  std::string_view make(uint64_t k) {
    line.assign("4711\tRe: a subject of some length\tSomeone <someone@example.org>\t"
                "Tue, 22 Dec 2026 10:20:30 +0100\t");
    line.append(ids.make(k));
    line.append("\t<parent@news.example.org>\t2048\t40\tXref: news.example.org a.b:4711");
    return line;
  }
};

int64_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// N new articles through is_new_article, from an empty buffer of 256 MiB
// (the 64 MiB default holds about 1.5 million IDs of this length).
void BM_CheckNewArticles(benchmark::State& state) {
  const int64_t n = state.range(0);
  LineMaker lines;
  double block = 0, index = 0, resident = 0, checking_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::FetcherHarness h;
    auto s = std::make_unique<fetcher::Session>(h.platform_);
    s->settings.xover = 1;
    s->settings.id_buffer_megabytes = 256;
    int64_t before = resident_bytes();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    fetcher::create_id_buffer(*s);
    for (int64_t k = 0; k < n; ++k) {
      if (fetcher::is_new_article(*s, lines.make(k)) <= 0) state.SkipWithError("not stored");
    }
    checking_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                            start).count();
    state.PauseTiming();
    const MessageIdBuffer& b = *s->id_buffer;
    block = static_cast<double>(b.bytes_used()) / b.count();
    index = static_cast<double>(b.index_bytes()) / b.count();
    resident = static_cast<double>(resident_bytes() - before) / b.count();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_check"] =
      checking_ns / (static_cast<double>(n) * static_cast<double>(state.iterations()));
  state.counters["block_B_per_id"] = block;
  state.counters["index_B_per_id"] = index;
  state.counters["rss_B_per_id"] = resident;
}
BENCHMARK(BM_CheckNewArticles)->Arg(1000000)->Arg(2000000)->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The same line building alone, to subtract from the figure above.
void BM_LineBuildingOnly(benchmark::State& state) {
  LineMaker lines;
  uint64_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lines.make(k++).data());
}
BENCHMARK(BM_LineBuildingOnly);

// A buffer holding n IDs, filled once per size.
MessageIdBuffer& filled(int64_t n) {
  static std::map<int64_t, std::unique_ptr<MessageIdBuffer>> buffers;
  auto& b = buffers[n];
  if (!b) {
    b = std::make_unique<MessageIdBuffer>(MessageIdBuffer::rows_for_capacity(256LL << 20));
    IdMaker ids;
    for (int64_t k = 0; k < n; ++k) b->find_or_add(ids.make(k), false);
  }
  return *b;
}

// One look-up of a stored ID (found) at n stored, in scattered order.
void BM_LookupStored(benchmark::State& state) {
  const int64_t n = state.range(0);
  MessageIdBuffer& b = filled(n);
  IdMaker ids;
  uint64_t k = 0;
  for (auto _ : state) {
    uint64_t pick = mix(k++) % n;
    if (b.find_or_add(ids.make(pick), true) != 0) state.SkipWithError("not found");
  }
  state.counters["index_B_per_id"] = static_cast<double>(b.index_bytes()) / b.count();
}

// One look-up of an ID never stored at n stored (the check of a new
// article, without the append).
void BM_LookupUnknown(benchmark::State& state) {
  const int64_t n = state.range(0);
  MessageIdBuffer& b = filled(n);
  IdMaker ids;
  uint64_t k = 0;
  for (auto _ : state) {
    if (b.find_or_add(ids.make(k++ % n, 0x5A17), true) == 0) state.SkipWithError("found");
  }
}

BENCHMARK(BM_LookupStored)->Arg(1000)->Arg(100000)->Arg(1000000)->Arg(2000000);
BENCHMARK(BM_LookupUnknown)->Arg(1000)->Arg(100000)->Arg(1000000)->Arg(2000000);

// The floor set by the memory, not by the buffer: one read at a scattered
// place that depends on the read before, in a table as large as block and
// index together for n IDs (62 bytes each). An unknown ID costs about one
// such read (its index slot), a stored one about two (slot, then entry).
void BM_ScatteredReadBaseline(benchmark::State& state) {
  const size_t words = static_cast<size_t>(state.range(0)) * 62 / 8;
  std::vector<uint64_t> next(words);
  for (size_t i = 0; i < words; ++i) next[i] = i;
  for (size_t i = words - 1; i > 0; --i) std::swap(next[i], next[mix(i) % i]);  // one cycle
  uint64_t at = 0;
  for (auto _ : state) {
    at = next[at];
    benchmark::DoNotOptimize(at);
  }
}
BENCHMARK(BM_ScatteredReadBaseline)->Arg(1000)->Arg(100000)->Arg(1000000)->Arg(2000000);

}  // namespace

int main(int argc, char** argv) {
  // What a run that stores few IDs pays for the default capacity.
  {
    int64_t before = resident_bytes();
    MessageIdBuffer b(MessageIdBuffer::rows_for_capacity(fetcher::kDefaultIdBufferBytes));
    IdMaker ids;
    for (int k = 0; k < 1000; ++k) b.find_or_add(ids.make(k), false);
    std::printf("default 64 MiB buffer with 1000 IDs: %lld KiB resident (block %lld B used, "
                "index %zu B)\n",
                static_cast<long long>((resident_bytes() - before) / 1024),
                static_cast<long long>(b.bytes_used()), b.index_bytes());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
