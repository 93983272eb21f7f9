// A channel supervisor on a test-driven runtime in virtual time, with a stand-in speech-to-text
// session that consumes the real input queue and records what it got and how it was stopped, a
// real status cell, and a real metrics recorder writing to a temporary file that tests read back.
#pragma once

#include "runtime/asio.hpp"

#include "listening/supervisor/channel_supervisor.hpp"
#include "listening/supervisor/supervisor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace olvarn::asr {
// Readable stop values in failure messages.
inline void PrintTo(SttControl value, std::ostream* os) {
  switch (value) {
    case SttControl::Stop:
      *os << "Stop";
      return;
    case SttControl::QuickStop:
      *os << "QuickStop";
      return;
    case SttControl::Run:
      *os << "Run";
      return;
    case SttControl::Idle:
      *os << "Idle";
      return;
  }
  *os << static_cast<int>(value);
}
}  // namespace olvarn::asr

namespace olvarn::listening::testing {

using namespace std::chrono_literals;
using audio::AudioChunk;
using audio::CaptureEvent;
using audio::CaptureIssue;
using audio::CaptureIssueKind;
using audio::CaptureOpened;
using audio::OpenCause;
using asr::SttControl;

// What one stand-in session saw.
struct SessionLog {
  std::vector<CaptureEvent> received;
  std::uint64_t epoch = 0;  // the status epoch it was given
  bool started = false;
  bool input_closed = false;
  std::optional<SttControl> ended_with;  // read as the real session reads it
  bool finished = false;                 // returned normally
  bool destroyed = false;                // its frame is gone (also after an abort)
};

// Holds a session back while the cell is true.
inline asio::awaitable<void> wait_released(std::shared_ptr<runtime::Watch<bool>> hold) {
  auto reader = hold->reader();
  while (reader.get()) (void)co_await reader.changed();
}

inline asio::awaitable<void> stand_in_session(asr::SttSessionInputs in, std::shared_ptr<SessionLog> log,
                                              std::shared_ptr<runtime::Watch<bool>> hold_start,
                                              std::shared_ptr<runtime::Watch<bool>> hold_end) {
  struct Mark {
    std::shared_ptr<SessionLog> log;
    ~Mark() { log->destroyed = true; }
  } mark{log};
  log->started = true;
  co_await wait_released(hold_start);
  for (;;) {
    auto got = co_await in.input.pop();
    if (!got) break;
    log->received.push_back(std::move(*got));
  }
  log->input_closed = true;
  // Like the real session: a cell whose sender is gone reads as quick stop.
  auto control = in.control;
  for (;;) {
    if (control.is_closed()) {
      log->ended_with = SttControl::QuickStop;
      break;
    }
    const SttControl value = control.get();
    if (value != SttControl::Run) {
      log->ended_with = value;
      break;
    }
    (void)co_await control.changed();
  }
  co_await wait_released(hold_end);
  log->finished = true;
}

struct StandInStt {
  std::vector<std::shared_ptr<SessionLog>> sessions;
  std::shared_ptr<runtime::Watch<bool>> hold_start = std::make_shared<runtime::Watch<bool>>(false);
  std::shared_ptr<runtime::Watch<bool>> hold_end = std::make_shared<runtime::Watch<bool>>(false);

  asr::SttSessionBuilder builder() {
    return [this](asr::SttSessionInputs in) {
      auto log = std::make_shared<SessionLog>();
      log->epoch = in.status.generation();
      sessions.push_back(log);
      return stand_in_session(std::move(in), log, hold_start, hold_end);
    };
  }
};

// An echo processor that negates the microphone frame, so processed audio is told from audio that
// went past the processor; reports fixed statistics.
struct NegatingProcessor final : audio::EchoProcessor {
  std::shared_ptr<std::uint64_t> renders;
  explicit NegatingProcessor(std::shared_ptr<std::uint64_t> count) : renders(std::move(count)) {}
  void process_render_frame(const audio::EchoSamples&) override { ++*renders; }
  void process_capture_frame(audio::EchoSamples& frame) override {
    for (auto& s : frame) s = static_cast<std::int16_t>(-s);
  }
  audio::EchoStats echo_stats() override { return {12.34, 40}; }
};

// "a<first sample>" plus "+<dropped_before>" when set; "opened:<cause>" / "issue:<kind>" for notices.
inline std::string describe(const CaptureEvent& event) {
  if (const auto* chunk = std::get_if<AudioChunk>(&event)) {
    std::string text = "a" + (chunk->samples.empty() ? std::string("-") : std::to_string(chunk->samples.front()));
    if (chunk->dropped_before != 0) text += "+" + std::to_string(chunk->dropped_before);
    return text;
  }
  if (const auto* opened = std::get_if<CaptureOpened>(&event)) {
    return "opened:" + std::string(audio::open_cause_word(opened->cause));
  }
  return "issue:" + std::string(audio::log_word(std::get<CaptureIssue>(event).kind));
}

inline std::vector<std::string> describe(const std::vector<CaptureEvent>& events) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

inline CaptureOpened opened(OpenCause cause, bool native = false) {
  return CaptureOpened{audio::CaptureFormat{48'000, 2, false}, cause, native};
}

inline CaptureIssue issue(CaptureIssueKind kind, std::string text = "The microphone is busy.") {
  return CaptureIssue{kind, std::move(text)};
}

// Everything one supervisor needs; tests either derive their fixture from it or make one per case.
struct Harness {
  Harness() {
    std::string pattern = (std::filesystem::temp_directory_path() / "olvarn-supervisor-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    auto file = metrics::create_metrics_file(folder_, std::chrono::system_clock::now());
    EXPECT_TRUE(file) << (file ? std::string() : file.error());
    recorder = metrics::new_metrics_recorder(file ? std::optional(std::move(*file)) : std::nullopt,
                                             std::chrono::system_clock::now(), clock);
    rt.set_failure_hook([this](std::string_view line) { failures.emplace_back(line); });
  }
  ~Harness() {
    rt.shutdown();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  // Spawns the supervisor of `channel`; "you" gets a negating echo processor unless told otherwise.
  void start(Speaker channel, bool with_echo = true, bool with_voices = false) {
    SupervisorInputs in{channel, control, session_end->reader(), stt.builder(), status, recorder, history,
                        nullptr, {}, nullptr, &rt, &clock};
    if (channel == Speaker::You && with_echo) {
      in.echo = std::make_unique<NegatingProcessor>(renders);
      in.make_echo = [this]() -> std::unique_ptr<audio::EchoProcessor> {
        ++processors_made;
        return std::make_unique<NegatingProcessor>(renders);
      };
    }
    if (with_voices) {
      voices = voices::new_voice_ring(std::chrono::seconds(60));
      in.voices = voices;
    }
    task = rt.spawn(supervise_channel(std::move(in)), "supervisor");
    idle();
  }

  // Hands the supervisor new capture queues (and a reference queue when asked).
  void attach(bool with_reference = false) {
    auto queue = audio::make_capture_queue(audio::kListeningQueueCapacity);
    capture.emplace(std::move(queue.sender));
    Attach message{std::move(queue.receiver), std::nullopt};
    if (with_reference) {
      auto ref = audio::make_capture_queue(audio::kListeningQueueCapacity);
      reference.emplace(std::move(ref.sender));
      message.reference.emplace(std::move(ref.receiver));
    }
    control.push(std::move(message));
    idle();
  }

  void switch_at(std::chrono::milliseconds at, bool on) {
    control.push(Switch{t0 + at, on});
    idle();
  }

  // A chunk of `n` samples that all hold `id`, captured at t0 + at.
  AudioChunk chunk(std::int16_t id, std::chrono::nanoseconds at, std::size_t n = 320, std::uint32_t dropped = 0) const {
    return AudioChunk{std::vector<std::int16_t>(n, id), t0 + at, dropped};
  }

  // Queues on the capture queue without running the loop.
  void queue(CaptureEvent event) {
    ASSERT_TRUE(capture);
    ASSERT_EQ(capture->try_send(std::move(event)), runtime::PushResult::Queued);
  }
  void push(CaptureEvent event) {
    queue(std::move(event));
    idle();
  }
  void push_reference(CaptureEvent event) {
    ASSERT_TRUE(reference);
    ASSERT_EQ(reference->try_send(std::move(event)), runtime::PushResult::Queued);
    idle();
  }

  void idle() { clock.run_until_idle(); }
  void advance(runtime::Clock::duration d) { clock.advance(d); }

  // The metrics lines written so far with this event name, in order.
  std::vector<nlohmann::json> metric_lines(std::string_view event) const {
    std::vector<nlohmann::json> out;
    const auto path = recorder->path();
    if (!path) return out;
    std::ifstream in(*path);
    std::string line;
    while (std::getline(in, line)) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.value("event", "") == event) out.push_back(std::move(parsed));
    }
    return out;
  }

  const ChannelStatus& channel_status(Speaker s) {
    snapshot_ = status->snapshot();
    return snapshot_.channel(s);
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  runtime::VirtualClock clock{rt.context()};
  const asr::Instant t0 = clock.now();
  std::shared_ptr<metrics::MetricsRecorder> recorder;
  std::vector<ListeningStatus> published;
  std::shared_ptr<StatusCell> status =
      std::make_shared<StatusCell>([this](const ListeningStatus& s) { published.push_back(s); });
  std::shared_ptr<SystemAudioHistory> history = std::make_shared<SystemAudioHistory>();
  std::shared_ptr<voices::VoiceAudioRing> voices;
  std::shared_ptr<std::uint64_t> renders = std::make_shared<std::uint64_t>(0);
  int processors_made = 0;
  ControlQueue control;
  std::optional<runtime::Watch<std::uint8_t>> session_end{std::in_place, std::uint8_t{2}};
  StandInStt stt;
  runtime::TaskHandle task;
  std::optional<audio::CaptureSender> capture;
  std::optional<audio::CaptureSender> reference;
  std::vector<std::string> failures;

 private:
  std::filesystem::path folder_;
  ListeningStatus snapshot_;
};

class SupervisorFixture : public ::testing::Test, public Harness {};

}  // namespace olvarn::listening::testing
