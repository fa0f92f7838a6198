// The cost of the kill file in the overview pass: one overview line
// tested against the rules of bench/kill50.kil (50 rules) that apply in
// bench.b (46: all but the four of [comp.*]), none of which matches, so
// that every one runs; in a group that only the first section reaches
// (36); and a line that the first rule kills. The figure to read is the
// CPU time per line; "jit" says whether PCRE2 compiled the patterns to
// machine code.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fetcher/retrieval/kill_file.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

std::unique_ptr<fetcher::KillFile> bench_rules() {
  std::ifstream in(NEWSKIT_SOURCE_DIR "/bench/kill50.kil");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> faults;
  auto file = fetcher::KillFile::parse(text.str(), "kill50.kil", &faults);
  for (const std::string& f : faults) std::fprintf(stderr, "%s\n", f.c_str());
  if (!faults.empty() || file->rule_count() != 50) {
    std::fprintf(stderr, "bench/kill50.kil: expected 50 usable rules\n");
    std::exit(1);
  }
  return file;
}

// An overview line as INN gives it for the fetch benchmark's articles.
const std::string kLine =
    "4711\tBench a.4711 (bench.a)\tBench <bench@bench.invalid>\t"
    "Thu, 24 Dec 2026 10:20:30 +0000\t<a.4711@bench.invalid>\t\t2148\t31\t"
    "Xref: inntest.invalid bench.a:4711";
constexpr int64_t kNow = 1798113600;

void judge(benchmark::State& state, const char* group, const std::string& line) {
  auto file = bench_rules();
  auto rules = file->rules_for(group);
  int killed = 0;
  for (auto _ : state) {
    killed += file->judge(rules, line, kNow).rule_line != 0;
  }
  state.counters["rules"] = static_cast<double>(rules.size());
  state.counters["killed"] = killed > 0;
  uint32_t jit = 0;
  pcre2_config(PCRE2_CONFIG_JIT, &jit);
  state.counters["jit"] = jit;
}

void BM_LineAgainstTheRulesOfBenchB(benchmark::State& state) { judge(state, "bench.b", kLine); }
void BM_LineInAGroupWithFewerRules(benchmark::State& state) { judge(state, "misc.test", kLine); }
void BM_LineKilledByTheFirstRule(benchmark::State& state) {
  std::string line = kLine;
  line.replace(line.find("Bench a.4711"), 12, "make money now");
  judge(state, "bench.b", line);
}

BENCHMARK(BM_LineAgainstTheRulesOfBenchB);
BENCHMARK(BM_LineInAGroupWithFewerRules);
BENCHMARK(BM_LineKilledByTheFirstRule);

}  // namespace

BENCHMARK_MAIN();
