// Store costs at the seed state and at the largest state the limits allow:
// View, and a no-op Update with and without the disk flush. The state file's
// size is reported as the counter "file_bytes".
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/largest_state.h"
#include "signage/json/json_record.h"
#include "signage/model/model_json.h"
#include "signage/store/store.h"
#include "tests/test_util.h"

namespace signage {
namespace {

enum Size { kSeed = 0, kLargest = 1 };

// Opens a store in dir holding the seed state or the largest state.
std::unique_ptr<Store> openStore(const std::filesystem::path& dir, Size size, bool flush) {
  if (size == kLargest) {
    const std::string text = *WriteJsonIndented(LargestState(), "  ");
    if (!atomicWrite(dir / "state.json", text, kOwnerOnly)) {
      std::abort();
    }
  }
  Result<std::unique_ptr<Store>> store = OpenStore(dir, {.flush = flush});
  if (!store) std::abort();
  return std::move(*store);
}

void BM_View(benchmark::State& bs) {
  TempDir tmp;
  auto store = openStore(tmp.path(), Size(bs.range(0)), true);
  for (auto _ : bs) {
    std::shared_ptr<const State> s = store->View();
    benchmark::DoNotOptimize(s);
  }
  bs.counters["file_bytes"] = double(std::filesystem::file_size(store->path()));
}
BENCHMARK(BM_View)->Arg(kSeed)->Arg(kLargest)->ArgNames({"largest"});

void BM_NoopUpdate(benchmark::State& bs) {
  TempDir tmp;
  const bool flush = bs.range(1) != 0;
  auto store = openStore(tmp.path(), Size(bs.range(0)), flush);
  for (auto _ : bs) {
    Status s = store->Update([](State&) { return Status{}; });
    if (!s) bs.SkipWithError(s.error().message().c_str());
  }
  bs.counters["file_bytes"] = double(std::filesystem::file_size(store->path()));
}
BENCHMARK(BM_NoopUpdate)
    ->Args({kSeed, 0})
    ->Args({kLargest, 0})
    ->Args({kSeed, 1})
    ->Args({kLargest, 1})
    ->ArgNames({"largest", "flush"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace signage

BENCHMARK_MAIN();
