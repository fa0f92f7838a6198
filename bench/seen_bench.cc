// Start-up cost of the remembered Message-IDs: writes a memory of N IDs
// (default 1,000,000) as one base plus a tail of a tenth of it, then
// times loading it and looking up every ID, and prints the figures.
//
//   seen_bench [N] [directory]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/files.h"
#include "fetcher/retrieval/seen_ids.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::string id(int64_t n) { return "<" + std::to_string(n) + ".bench@example.invalid>"; }

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::string dir = argc > 2 ? argv[2] : ".";
  const std::string name = dir + "/seen_bench.ids";
  const int32_t today = 20000;
  common::PosixFiles files;
  {
    fetcher::SeenIds seen(files, name);
    seen.load();
    for (int64_t i = 0; i < n - n / 10; ++i) seen.add(id(i), today);
    seen.compact(today);
    for (int64_t i = n - n / 10; i < n; ++i) seen.add(id(i), today);
    seen.append(true);
  }
  fetcher::SeenIds seen(files, name);
  auto t = std::chrono::steady_clock::now();
  seen.load();
  const double load_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  int64_t found = 0;
  for (int64_t i = 0; i < n; ++i) found += seen.contains(id(i + n / 2)) ? 1 : 0;
  const double lookup_ms = ms_since(t);
  std::printf("remembered IDs: %lld (file %lld bytes)\n", static_cast<long long>(seen.size()),
              static_cast<long long>(files.file_size(name)));
  std::printf("load: %.1f ms\n", load_ms);
  std::printf("look-ups: %lld in %.1f ms (%.0f ns each, %lld found)\n", static_cast<long long>(n),
              lookup_ms, lookup_ms * 1e6 / static_cast<double>(n), static_cast<long long>(found));
  files.remove(name);
  return 0;
}
