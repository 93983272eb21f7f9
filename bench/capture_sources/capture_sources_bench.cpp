// What one listing costs apart from the desktop's answers: encoding a full-size window icon as a
// PNG data URL (up to 30 per listing), and the candidate rules on a busy desktop (a process table
// of 2000 processes, 200 streams and 100 windows, 30 sources built).
#include "listening/sources/png_icon.hpp"
#include "listening/sources/source_rules.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace olvarn::listening::sources;

// An icon-like image: a shaded disc with a soft edge on a transparent square.
std::vector<std::uint32_t> disc_icon() {
  std::vector<std::uint32_t> property = {256, 256};
  for (std::uint32_t y = 0; y < 256; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      const int dx = static_cast<int>(x) - 128;
      const int dy = static_cast<int>(y) - 128;
      const int d2 = dx * dx + dy * dy;
      const std::uint32_t alpha = d2 < 115 * 115 ? 255u : d2 < 120 * 120 ? 128u : 0u;
      property.push_back(alpha << 24 | (x << 16) | (y << 8) | ((x * y) >> 8));
    }
  }
  return property;
}

void IconDataUrl256(benchmark::State& state) {
  const auto image = pick_window_icon(disc_icon());
  std::size_t size = 0;
  for (auto _ : state) {
    auto url = icon_data_url(*image);
    size = url ? url->size() : 0;
    benchmark::DoNotOptimize(url);
  }
  state.counters["url_bytes"] = static_cast<double>(size);
}
BENCHMARK(IconDataUrl256);

void BuildSourcesOnABusyDesktop(benchmark::State& state) {
  SourceInputs in;
  in.own_pid = 2;
  in.snapshot[1] = {"init", 0};
  in.snapshot[2] = {"olvarn", 1};
  // 100 applications of 20 processes each, every process a child of its application's first.
  for (std::uint32_t app = 0; app < 100; ++app) {
    const std::uint32_t first = 1000 + app * 20;
    for (std::uint32_t k = 0; k < 20; ++k) {
      in.snapshot[first + k] = {"app" + std::to_string(app), k == 0 ? 1 : first};
    }
    in.windows.push_back(first + 1);
    in.audio.push_back({first + 2, app % 3 == 0});
    in.audio.push_back({first + 3, false});
  }
  in.start_time = [](std::uint32_t pid) -> std::optional<std::uint64_t> { return pid; };
  in.process_image_path = [](std::uint32_t pid) -> std::optional<std::string> {
    return "/usr/bin/p" + std::to_string(pid);
  };
  in.description = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  in.icon = [](std::uint32_t) -> std::optional<std::string> { return std::nullopt; };
  for (auto _ : state) {
    auto list = build_capture_sources(in);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BuildSourcesOnABusyDesktop);

}  // namespace
