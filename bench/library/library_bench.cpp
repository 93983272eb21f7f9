// The library's file work as the commands run it on the blocking pool: listing a kind folder of
// 4,950 notes in 50 folders (5,000 entries, the listing's cap), and a read-modify-write of a 1 MB note (read, change, save with the
// version from the read).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "library/library.hpp"

namespace {

namespace fs = std::filesystem;
using namespace olvarn::library;

fs::path bench_folder(const char* name) {
  return fs::temp_directory_path() / ("olvarn-library-bench-" + std::to_string(::getpid()) + "-" + name);
}

void BM_List5000(benchmark::State& state) {
  const fs::path folder = bench_folder("list");
  fs::remove_all(folder);
  for (int d = 0; d < 50; ++d) {
    const fs::path sub = folder / ("folder-" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 99; ++f) std::ofstream(sub / ("note-" + std::to_string(f) + ".md")) << "# Note\n";
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto listing = walk_library(folder, true);
    if (!listing) state.SkipWithError("listing failed");
    bytes = listing ? listing->json.size() : 0;
    benchmark::DoNotOptimize(listing);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  fs::remove_all(folder);
}
BENCHMARK(BM_List5000)->Unit(benchmark::kMillisecond);

void BM_ReadModifyWrite1MB(benchmark::State& state) {
  const fs::path folder = bench_folder("rmw");
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::string line = "A line of a long note, with some words in it and an end.\r\n";
  std::string content;
  while (content.size() + line.size() <= 1'000'000) content += line;
  std::ofstream(folder / "big.md", std::ios::binary) << content;
  int round = 0;
  for (auto _ : state) {
    auto read = read_library_file(folder, true, "big.md");
    if (!read) {
      state.SkipWithError("read failed");
      break;
    }
    // The reply as the page gets it; the editor changes one character and saves.
    auto reply = nlohmann::json::parse(read->json);
    auto text = reply["text"].get<std::string>();
    text[0] = static_cast<char>('a' + (round++ % 26));
    const auto version = reply["version"].get<std::string>();
    auto written = write_library_file(folder, true, "big.md", text, version);
    if (!written || written->json.find("saved") == std::string::npos) state.SkipWithError("write failed");
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_ReadModifyWrite1MB)->Unit(benchmark::kMillisecond);

}  // namespace
