// A speech scene for the echo control, shared by its test and its benchmark: the computer plays
// speech that reaches the microphone 40 ms later through a small room, while the user talks alone
// and then over it. The scene runs through the whole software echo control (20 ms chunks on both
// sides, aligned by capture instants) and is measured on what comes out.
#pragma once

#include "audio/echo.hpp"
#include "signal_measures.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace olvarn::audio::testing {

inline constexpr std::size_t kSceneRate = 16'000;
inline constexpr std::size_t kSceneChunk = 320;  // 20 ms, as the capture delivers it

inline std::size_t scene_samples(double seconds) { return static_cast<std::size_t>(seconds * kSceneRate); }

struct EchoScene {
  std::vector<double> played;  // the "them" audio, also the echo reference
  std::vector<double> talker;  // the user's own voice at the microphone
  std::vector<double> mic;     // echo + talker + a little noise
  std::size_t far_from = 0, far_end = 0;  // far speech alone
  std::size_t near_alone_from = 0, near_alone_to = 0;
  std::size_t double_talk_from = 0, double_talk_to = 0;
};

// The scene from the far speech (played) and the near speech (the user): the room alone for 1 s,
// far speech alone, a pause, the user alone, a pause, the user over far speech, a pause; 0.5 s
// each pause. `output_delay` samples more lie between the reference and the room, as when the
// output device plays what the system audio's monitor already carried later (wireless speakers).
// The first second is the room's noise as a call starts: the module learns its noise
// floor there for the comfort noise it fills suppressed bands with (from echo on the very first
// sample it would learn the echo's level instead, and what leaves would stay about 30 dB below
// the echo whatever the canceller did).
inline EchoScene make_echo_scene(const std::vector<std::int16_t>& far, const std::vector<std::int16_t>& near,
                                 std::size_t output_delay = 0) {
  EchoScene s;
  const std::size_t gap = scene_samples(0.5);
  s.far_from = scene_samples(1.0);
  s.far_end = s.far_from + far.size();
  s.near_alone_from = s.far_end + gap;
  s.near_alone_to = s.near_alone_from + near.size();
  s.double_talk_from = s.near_alone_to + gap;
  s.double_talk_to = s.double_talk_from + near.size();
  const std::size_t total = s.double_talk_to + gap;
  s.played.assign(total, 0.0);
  s.talker.assign(total, 0.0);
  for (std::size_t k = 0; k < far.size(); ++k) s.played[s.far_from + k] = far[k];
  for (std::size_t k = 0; k < near.size() && !far.empty(); ++k) s.played[s.double_talk_from + k] = far[k % far.size()];
  for (std::size_t k = 0; k < near.size(); ++k) {
    s.talker[s.near_alone_from + k] = near[k];
    s.talker[s.double_talk_from + k] = near[k];
  }
  // A direct path 40 ms away and two reflections, below the talker.
  struct Tap {
    std::size_t delay;
    double gain;
  };
  const Tap room[] = {{640, 0.3}, {720, 0.12}, {880, 0.06}};
  s.mic.assign(total, 0.0);
  std::uint32_t noise = 12345;
  for (std::size_t k = 0; k < total; ++k) {
    double v = s.talker[k];
    for (const auto& tap : room) {
      const std::size_t lag = tap.delay + output_delay;
      if (k >= lag) v += tap.gain * s.played[k - lag];
    }
    noise = noise * 1664525U + 1013904223U;
    v += static_cast<double>(noise >> 29) - 3.5;  // about -80 dBFS
    s.mic[k] = v;
  }
  return s;
}

inline std::vector<std::int16_t> scene_samples_at(const std::vector<double>& x, std::size_t from, std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    out[k] = static_cast<std::int16_t>(std::clamp(std::lround(x[from + k]), -32768L, 32767L));
  }
  return out;
}

// What the echo control made of a scene.
struct EchoSceneRun {
  std::vector<double> out;  // the cleaned microphone audio, on the microphone's timeline
  EchoStats after_far;      // the processor's statistics when the far speech alone ends
  std::uint64_t frames = 0;
  std::uint64_t late = 0;
};

// Runs the scene through a software echo control on `processor`, chunk by chunk, both sides
// captured at the same instants. `reference_lead` samples (when not 0) is how much later than its
// capture the output says it plays the system audio: the reference is placed as the "them" side
// places it where the device tells.
inline EchoSceneRun run_echo_scene(const EchoScene& s, std::unique_ptr<EchoProcessor> processor,
                                   std::size_t reference_lead = 0) {
  const SteadyTime start = SteadyTime{} + std::chrono::hours(1);
  constexpr std::chrono::nanoseconds kSample{62'500};
  auto history = std::make_shared<RenderHistory>();
  SoftwareEchoCanceller canceller(std::move(processor), history);
  EchoSceneRun run;
  run.out.assign(s.mic.size(), 0.0);
  auto place = [&](const std::vector<AudioChunk>& chunks) {
    for (const auto& c : chunks) {
      const auto at = static_cast<std::size_t>((c.captured_at - start) / kSample);
      for (std::size_t k = 0; k < c.samples.size() && at + k < run.out.size(); ++k) run.out[at + k] = c.samples[k];
    }
  };
  for (std::size_t at = 0; at + kSceneChunk <= s.mic.size(); at += kSceneChunk) {
    if (at <= s.far_end && at + kSceneChunk > s.far_end) run.after_far = canceller.processor().echo_stats();
    const SteadyTime when = start + static_cast<std::int64_t>(at) * kSample;
    AudioChunk played{scene_samples_at(s.played, at, kSceneChunk), when, 0};
    if (reference_lead > 0) played.played_at = when + static_cast<std::int64_t>(reference_lead) * kSample;
    push_render_audio(*history, played.samples, echo_reference_at(played));
    place(push_capture_audio(canceller, AudioChunk{scene_samples_at(s.mic, at, kSceneChunk), when, 0}));
  }
  place(finish_echo_drain(canceller));
  run.frames = canceller.frames();
  run.late = canceller.late();
  return run;
}

// How the echo control did on a scene.
struct EchoSceneMeasures {
  // Echo return loss enhancement on the far speech alone once converged (from 2 s into it):
  // microphone energy over output energy, dB.
  double erle_db = 0;
  // The user alone: output energy over the voice's own energy, dB (0 = untouched).
  double near_alone_db = 0;
  // The user over far speech: how much of the voice is kept against the same voice alone, dB
  // (0 = kept as well as alone, negative = taken off by the echo control).
  double double_talk_db = 0;
  // The echo left while both talk: its part of the output over the echo at the microphone, dB.
  double double_talk_echo_db = 0;
  Match near_alone_match;   // the output against the voice, user alone
  Match double_talk_match;  // the output against the voice, both at once
};

// The energy of the part of `out` that is `x` over [from, to): `out` projected on `x` shifted by
// the lag where they match best.
inline double energy_of_part(const std::vector<double>& out, const std::vector<double>& x, const Match& m,
                             std::size_t from, std::size_t to) {
  double ox = 0, xx = 0;
  for (std::size_t k = from; k < to && k < out.size(); ++k) {
    const auto j = static_cast<std::ptrdiff_t>(k) + m.lag;
    if (j < 0 || static_cast<std::size_t>(j) >= x.size()) continue;
    const double v = x[static_cast<std::size_t>(j)];
    ox += out[k] * v;
    xx += v * v;
  }
  return xx > 0 ? ox * ox / xx : 0.0;
}

inline EchoSceneMeasures measure_echo_scene(const EchoScene& s, const EchoSceneRun& run) {
  EchoSceneMeasures m;
  const std::size_t converged = s.far_from + scene_samples(2.0);
  m.erle_db = db(energy(s.mic, converged, s.far_end) / energy(run.out, converged, s.far_end));
  // The first 100 ms of each stretch are left out: the processor's own look-back settles there.
  const std::size_t a = s.near_alone_from + scene_samples(0.1), b = s.near_alone_to;
  const std::size_t c = s.double_talk_from + scene_samples(0.1), d = s.double_talk_to;
  m.near_alone_db = db(energy(run.out, a, b) / energy(s.talker, a, b));
  // The module hands its output back a few milliseconds late; the matches find by how much.
  m.near_alone_match = best_match(run.out, s.talker, a, b, 320);
  m.double_talk_match = best_match(run.out, s.talker, c, d, 320);
  m.double_talk_db = db(energy_of_part(run.out, s.talker, m.double_talk_match, c, d) /
                        energy_of_part(run.out, s.talker, m.near_alone_match, a, b));
  std::vector<double> echo(s.mic.size());
  for (std::size_t k = 0; k < echo.size(); ++k) echo[k] = s.mic[k] - s.talker[k];
  m.double_talk_echo_db =
      db(energy_of_part(run.out, echo, best_match(run.out, echo, c, d, 320), c, d) / energy(echo, c, d));
  return m;
}

}  // namespace olvarn::audio::testing
