// Cost of the audio path per second of audio: conversion of device packets to 16 kHz mono, and
// software echo control (framing, reference alignment and the AEC3 module). Each iteration
// processes one second of audio, so "realtime_ratio" is the processing time per second of audio
// (0.01 = 1 % of one core) and items_per_second is how many times faster than real time it runs.
// BM_EchoOnSpeech instead runs the echo test's speech scene and reports what the echo control
// made of it beside its time per frame.
#include "audio/convert.hpp"
#include "audio/echo.hpp"
#include "audio/echo_scene.hpp"
#include "audio/signal_measures.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace olvarn::audio;

void per_second_of_audio(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["realtime_ratio"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A tone with a little deterministic noise, so nothing is trivially zero.
std::vector<float> signal(std::size_t n, double hz, double rate) {
  std::vector<float> out(n);
  std::uint32_t noise = 1;
  for (std::size_t k = 0; k < n; ++k) {
    noise = noise * 1664525U + 1013904223U;
    out[k] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(k) / rate) +
                                0.01 * (static_cast<double>(noise >> 16) / 65536.0 - 0.5));
  }
  return out;
}

void BM_Convert(benchmark::State& state, CaptureFormat format, std::uint32_t packet_frames) {
  const std::size_t samples = std::size_t{packet_frames} * format.channels;
  const auto wave = signal(samples, 440.0, format.sample_rate);
  std::vector<std::byte> packet(samples * (format.is_i16 ? 2 : 4));
  for (std::size_t k = 0; k < samples; ++k) {
    if (format.is_i16) {
      const auto v = static_cast<std::int16_t>(wave[k] * 32767.0F);
      std::memcpy(packet.data() + k * 2, &v, 2);
    } else {
      std::memcpy(packet.data() + k * 4, &wave[k], 4);
    }
  }
  const std::uint32_t packets_per_second = format.sample_rate / packet_frames;
  Resampler resampler(format);
  std::vector<std::int16_t> out;
  out.reserve(16'000 + 64);
  for (auto _ : state) {
    out.clear();
    for (std::uint32_t p = 0; p < packets_per_second; ++p) downmix_and_resample(resampler, packet, packet_frames, false, out);
    benchmark::DoNotOptimize(out.data());
  }
  per_second_of_audio(state);
}
BENCHMARK_CAPTURE(BM_Convert, f32_48k_stereo_10ms, CaptureFormat{48'000, 2, false}, 480);
BENCHMARK_CAPTURE(BM_Convert, i16_44k1_stereo_10ms, CaptureFormat{44'100, 2, true}, 441);
BENCHMARK_CAPTURE(BM_Convert, i16_16k_mono_20ms, CaptureFormat{16'000, 1, true}, 320);

// The whole software echo control as the "you" channel runs it: 20 ms chunks on both sides.
void BM_EchoControl(benchmark::State& state) {
  constexpr std::size_t kChunk = 320;
  const auto far = signal(16'000, 300.0, 16'000.0);
  auto history = std::make_shared<RenderHistory>();
  SoftwareEchoCanceller canceller(create_echo_processor(), history);
  std::vector<std::int16_t> render(kChunk), mic(kChunk);
  auto now = SteadyTime{} + std::chrono::hours(1);
  std::size_t delivered = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at + kChunk <= far.size(); at += kChunk) {
      for (std::size_t k = 0; k < kChunk; ++k) {
        render[k] = static_cast<std::int16_t>(far[at + k] * 20'000.0F);
        const std::size_t echo_at = at + k >= 640 ? at + k - 640 : 0;
        mic[k] = static_cast<std::int16_t>(far[echo_at] * 8'000.0F + far[(at + k * 7) % far.size()] * 3'000.0F);
      }
      push_render_audio(*history, render, now);
      for (const auto& c : push_capture_audio(canceller, AudioChunk{mic, now, 0})) delivered += c.samples.size();
      now += std::chrono::milliseconds(20);
    }
  }
  benchmark::DoNotOptimize(delivered);
  per_second_of_audio(state);
}
BENCHMARK(BM_EchoControl)->Unit(benchmark::kMillisecond);

// The module alone, one 10 ms render and capture frame per iteration.
void BM_EchoProcessorFrame(benchmark::State& state) {
  auto processor = create_echo_processor();
  const auto wave = signal(160, 300.0, 16'000.0);
  EchoSamples render{}, capture{};
  for (std::size_t k = 0; k < 160; ++k) render[k] = static_cast<std::int16_t>(wave[k] * 20'000.0F);
  for (auto _ : state) {
    processor->process_render_frame(render);
    for (std::size_t k = 0; k < 160; ++k) capture[k] = static_cast<std::int16_t>(render[k] / 3);
    processor->process_capture_frame(capture);
    benchmark::DoNotOptimize(capture.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoProcessorFrame)->Unit(benchmark::kMicrosecond);

// The speech fixtures of the echo test, or nothing (the benchmark then says why) when missing.
bool read_speech(benchmark::State& state, std::vector<std::int16_t>& far, std::vector<std::int16_t>& near) {
  const std::string fixtures = OLVARN_AUDIO_FIXTURES;
  far = testing::read_raw_samples(fixtures + "/far_speech.raw");
  near = testing::read_raw_samples(fixtures + "/near_speech.raw");
  if (!far.empty() && !near.empty()) return true;
  state.SkipWithError("the speech fixtures are missing: build the audio tests first");
  return false;
}

// Runs a scene through a fresh processor each iteration; reports the time per 10 ms frame
// ("frame_time") and the echo removed on far speech alone ("erle_db").
testing::EchoSceneMeasures run_scene(benchmark::State& state, const testing::EchoScene& scene, testing::EchoSceneRun& run,
                                     std::size_t reference_lead = 0) {
  for (auto _ : state) {
    run = testing::run_echo_scene(scene, create_echo_processor(), reference_lead);
    benchmark::DoNotOptimize(run.out.data());
  }
  const testing::EchoSceneMeasures m = testing::measure_echo_scene(scene, run);
  state.counters["frame_time"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(run.frames),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["erle_db"] = m.erle_db;
  return m;
}

// The whole software echo control on speech: far speech through a small room, the user alone
// and then over it (tests/audio/echo_scene.hpp), a fresh processor each iteration. Beside the
// time per frame and the echo removed, reports how much of the user's voice is kept while both
// talk against the same voice alone ("double_talk_db", 0 = all of it) with the echo left then
// ("double_talk_echo_db").
void BM_EchoOnSpeech(benchmark::State& state) {
  std::vector<std::int16_t> far, near;
  if (!read_speech(state, far, near)) return;
  const testing::EchoScene scene = testing::make_echo_scene(far, near);
  testing::EchoSceneRun run;
  const testing::EchoSceneMeasures m = run_scene(state, scene, run);
  state.counters["near_alone_db"] = m.near_alone_db;
  state.counters["double_talk_db"] = m.double_talk_db;
  state.counters["double_talk_echo_db"] = m.double_talk_echo_db;
}
BENCHMARK(BM_EchoOnSpeech)->Unit(benchmark::kMillisecond);

// The same scene when the output plays the system audio later than its monitor carries it (the
// first argument, in ms, on top of the room's 40 ms): wireless speakers add 100-400 ms. The
// second argument is the output's latency as the device tells it (0: not told), by which the
// reference is placed later; told a little short or long, it shows what a report's error costs.
void BM_EchoAtLateOutput(benchmark::State& state) {
  std::vector<std::int16_t> far, near;
  if (!read_speech(state, far, near)) return;
  const auto late = static_cast<std::size_t>(state.range(0)) * testing::kSceneRate / 1000;
  const auto told = static_cast<std::size_t>(state.range(1)) * testing::kSceneRate / 1000;
  const testing::EchoScene scene = testing::make_echo_scene(far, near, late);
  testing::EchoSceneRun run;
  run_scene(state, scene, run, told);
}
BENCHMARK(BM_EchoAtLateOutput)
    ->ArgNames({"late", "told"})
    ->Args({0, 0})
    ->Args({150, 0})
    ->Args({190, 0})
    ->Args({240, 0})
    ->Args({300, 0})
    ->Args({340, 0})
    ->Args({400, 0})
    ->Args({150, 150})
    ->Args({190, 190})
    ->Args({240, 240})
    ->Args({300, 300})
    ->Args({340, 340})
    ->Args({400, 400})
    ->Args({400, 360})
    ->Args({400, 430})
    ->Args({400, 460})
    ->Args({400, 480})
    ->Unit(benchmark::kMillisecond);

}  // namespace
