// Throughput of our JSON writer and reader on the largest allowed State, beside
// Boost.JSON's DOM parse and serialize of the same bytes as a yardstick.
// Bytes per second count the JSON text (read or written).
//
// glibc hands blocks of a few MB back to the kernel on free, so each run
// would pay for page faults on fresh memory, which on a virtual machine cost
// more than the JSON work and depend on which benchmark ran before. main()
// raises the mmap and trim thresholds so that every benchmark reuses warm
// heap memory and the figures compare the code, not the kernel.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/largest_state.h"
#include "signage/json/json_reader.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"

namespace signage {
namespace {

// Milliseconds, and with --benchmark_repetitions also the fastest run, which
// on a shared machine is the figure least disturbed by other work (its
// bytes_per_second is the slowest rate, so divide text_bytes by its time).
void configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

// A copy, as the store holds it: the copy allocates in member order, while
// LargestState's own strings lie scattered by its sorting and moves.
const State& largest() {
  static const State kState = [] {
    const State built = LargestState();
    return State(built);
  }();
  return kState;
}

const std::string& indentedText() {
  static const std::string kText = *WriteJsonIndented(largest(), "  ");
  return kText;
}

const std::string& compactText() {
  static const std::string kText = *WriteJson(largest());
  return kText;
}

void BM_WriteCompact(benchmark::State& st) {
  std::size_t bytes = 0;
  for (auto _ : st) {
    Result<std::string> text = WriteJson(largest());
    if (!text) std::abort();
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
  st.counters["text_bytes"] = static_cast<double>(bytes / st.iterations());
}
BENCHMARK(BM_WriteCompact)->Apply(configure);

void BM_WriteIndented(benchmark::State& st) {
  std::size_t bytes = 0;
  for (auto _ : st) {
    Result<std::string> text = WriteJsonIndented(largest(), "  ");
    if (!text) std::abort();
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
  st.counters["text_bytes"] = static_cast<double>(bytes / st.iterations());
}
BENCHMARK(BM_WriteIndented)->Apply(configure);

void BM_ReadIndented(benchmark::State& st) {
  const std::string& text = indentedText();
  for (auto _ : st) {
    State s;
    if (!ReadJson(text, s)) std::abort();
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadIndented)->Apply(configure);

void BM_ReadCompact(benchmark::State& st) {
  const std::string& text = compactText();
  for (auto _ : st) {
    State s;
    if (!ReadJson(text, s)) std::abort();
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadCompact)->Apply(configure);

void BM_BoostParseIndented(benchmark::State& st) {
  const std::string& text = indentedText();
  for (auto _ : st) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BoostParseIndented)->Apply(configure);

void BM_BoostParseCompact(benchmark::State& st) {
  const std::string& text = compactText();
  for (auto _ : st) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BoostParseCompact)->Apply(configure);

void BM_BoostSerialize(benchmark::State& st) {
  const boost::json::value v = boost::json::parse(compactText());
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string text = boost::json::serialize(v);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
  st.counters["text_bytes"] = static_cast<double>(bytes / st.iterations());
}
BENCHMARK(BM_BoostSerialize)->Apply(configure);

}  // namespace
}  // namespace signage

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
