// Cost of answering the web view from the embedded files: the lookup alone, a lookup with the
// whole decompression of each file, and complete responses (start page with its policy, a
// fallback, a script).
#include <benchmark/benchmark.h>

#include "app_config/asset_table.hpp"
#include "app_config/assets.hpp"
#include "app_config/serve.hpp"

namespace olvarn::app_config {
namespace testing {
const AssetTable& fixture_asset_table();
}  // namespace testing
namespace {

using TableFn = const AssetTable& (*)();

void BM_Lookup(benchmark::State& state, TableFn table) {
  const EmbeddedAssetSet set(table());
  const auto records = set.records();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.lookup(records[i].path));
    i = i + 1 == records.size() ? 0 : i + 1;
  }
}

// Every file once per iteration: lookup plus decompression into a new buffer.
void BM_FindEveryFile(benchmark::State& state, TableFn table) {
  const EmbeddedAssetSet set(table());
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const AssetRecord& record : set.records()) {
      auto found = set.find(record.path);
      benchmark::DoNotOptimize(found);
      bytes += static_cast<std::int64_t>(record.size);
    }
  }
  state.SetBytesProcessed(bytes);
  state.counters["files"] = static_cast<double>(set.size());
}

void BM_Serve(benchmark::State& state, TableFn table, const char* path) {
  const EmbeddedAssetSet set(table());
  const Csp policy = production_csp();
  for (auto _ : state) {
    auto response = serve(set, policy, path);
    benchmark::DoNotOptimize(response);
  }
}

BENCHMARK_CAPTURE(BM_Lookup, fixture, &testing::fixture_asset_table);
BENCHMARK_CAPTURE(BM_Lookup, embedded, &embedded_asset_table);
BENCHMARK_CAPTURE(BM_FindEveryFile, fixture, &testing::fixture_asset_table);
BENCHMARK_CAPTURE(BM_FindEveryFile, embedded, &embedded_asset_table);
BENCHMARK_CAPTURE(BM_Serve, fixture_start_page, &testing::fixture_asset_table, "/index.html");
BENCHMARK_CAPTURE(BM_Serve, fixture_nonce_page, &testing::fixture_asset_table, "/nonce.html");
BENCHMARK_CAPTURE(BM_Serve, fixture_fallback, &testing::fixture_asset_table, "/dashboard");
BENCHMARK_CAPTURE(BM_Serve, embedded_start_page, &embedded_asset_table, "/index.html");

}  // namespace
}  // namespace olvarn::app_config
