// The cost of one metrics line: building, sorting and serialising a typical "stt.turn" line and
// writing it to a descriptor (/dev/null, so the disk does not count), and the cost of a line once
// metrics are off.
#include "metrics/recorder.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <chrono>

namespace {

using namespace olvarn;
using nlohmann::ordered_json;

ordered_json turn_fields(std::int64_t i) {
  ordered_json fields = ordered_json::object();
  fields["channel"] = "them";
  fields["turn_order"] = i;
  fields["words"] = 12;
  fields["duration_ms"] = 3400;
  fields["lag_ms"] = 180;
  fields["partials"] = 9;
  fields["eot_confidence"] = 0.877;
  fields["word_confidence_avg"] = 0.8999999761581421;
  fields["word_confidence_min"] = 0.5;
  fields["closed_by"] = "provider";
  return fields;
}

void BM_RecordMetricTurnLine(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("/dev/null cannot be opened");
    return;
  }
  metrics::MetricsRecorder recorder(metrics::MetricsFile(fd, "/dev/null"), std::chrono::system_clock::now());
  std::int64_t i = 0;
  for (auto _ : state) recorder.record_metric("stt.turn", turn_fields(++i));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordMetricTurnLine);

void BM_RecordMetricMetricsOff(benchmark::State& state) {
  metrics::MetricsRecorder recorder(std::nullopt, std::chrono::system_clock::now());
  std::int64_t i = 0;
  for (auto _ : state) recorder.record_metric("stt.turn", turn_fields(++i));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordMetricMetricsOff);

}  // namespace
