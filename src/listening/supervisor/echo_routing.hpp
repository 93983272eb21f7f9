// The microphone's echo control as its channel supervisor runs it. When the capture device cancels
// echo itself (the Opened notice says so) the microphone audio passes unchanged; otherwise it goes
// through the software echo canceller in 10 ms frames against the recent system audio, and the
// cleaned audio comes back in new chunks.
//
//   EchoRouting echo(audio::create_echo_processor(), history, {}, status, metrics);
//   auto flushed = echo.on_opened(opened);        // mode decision; forward `flushed` first
//   for (auto& c : echo.route(std::move(chunk))) forward(c);
//   if (echo.holds_frames()) ... wait for history->arrivals ...;
//   for (auto& c : echo.release_covered()) forward(c);  // the system audio caught up
//   while (echo.waits_for_reference() && ...) sleep(10ms);   // finishing a session
//   for (auto& c : echo.drain()) forward(c);
//   echo.reset();                                  // the microphone's capture stopped
//
// The mode (none, native, software) is shown in the listening status and stored in the metrics
// recorder; "aec.mode" is written on every change and "aec.stats" after every 3000 processed
// frames (30 s of microphone audio), at the reset and at the session's end. Frame counts run over
// the whole session, across resets.
//
// Thread safety: belongs to the "you" supervisor alone. The history is shared with the "them"
// supervisor through its own mutex; the status cell and the recorder take their own locks.
#pragma once

#include "audio/capture.hpp"
#include "audio/echo.hpp"
#include "listening/status/status.hpp"
#include "metrics/recorder.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace olvarn::listening {

class EchoRouting {
 public:
  using MakeProcessor = std::function<std::unique_ptr<audio::EchoProcessor>()>;

  // `make` replaces the processor at every reset (default: audio::create_echo_processor).
  EchoRouting(std::unique_ptr<audio::EchoProcessor> processor, std::shared_ptr<audio::RenderHistory> history,
              MakeProcessor make, std::shared_ptr<StatusCell> status, std::shared_ptr<metrics::MetricsRecorder> metrics);

  // The mode decision for an Opened notice of the microphone. Returns the audio flushed out of the
  // software canceller when the device switched to native cancellation (to forward before the
  // notice); empty otherwise.
  [[nodiscard]] std::vector<audio::AudioChunk> on_opened(const audio::CaptureOpened& opened);
  // One microphone chunk routed to a speech-to-text session: the chunks to forward, in order.
  [[nodiscard]] std::vector<audio::AudioChunk> route(audio::AudioChunk chunk);
  // Whether frames wait for their reference (software mode): new system audio may let them out.
  [[nodiscard]] bool holds_frames() const { return !native_ && canceller_->pending_frames() > 0; }
  // The waiting frames whose reference has arrived since, processed: the chunks to forward, in
  // order (none in native mode). The others keep waiting, for their reference or the next chunk.
  [[nodiscard]] std::vector<audio::AudioChunk> release_covered();
  // Whether a flush should wait for the system audio to catch up: software mode, frames waiting,
  // and the history behind the microphone by at most 1 s.
  [[nodiscard]] bool waits_for_reference() const;
  // Everything still held: the waiting frames processed at once, then the partial frame unprocessed.
  [[nodiscard]] std::vector<audio::AudioChunk> drain();
  // The capture stopped: "aec.stats" when due, a new processor, all held audio discarded, mode none.
  void reset();
  // The session's end: "aec.stats" when frames were processed since the last one.
  void report_remaining();

  [[nodiscard]] bool native() const { return native_; }
  [[nodiscard]] AecMode mode() const { return mode_; }
  // Frames processed and late over the whole session.
  [[nodiscard]] std::uint64_t frames() const { return frames_base_ + canceller_->frames(); }
  [[nodiscard]] std::uint64_t late() const { return late_base_ + canceller_->late(); }
  // Frames processed when "aec.stats" was last written.
  [[nodiscard]] std::uint64_t reported() const { return reported_; }
  [[nodiscard]] const audio::SoftwareEchoCanceller& canceller() const { return *canceller_; }

 private:
  void check_stats();
  void write_stats();
  void carry_held_drops(std::vector<audio::AudioChunk>& out);

  std::shared_ptr<audio::RenderHistory> history_;
  MakeProcessor make_;
  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<metrics::MetricsRecorder> metrics_;
  std::optional<audio::SoftwareEchoCanceller> canceller_;
  bool native_ = false;
  AecMode mode_ = AecMode::none;
  std::uint64_t reported_ = 0;
  // Counts of the processors replaced at resets.
  std::uint64_t frames_base_ = 0;
  std::uint64_t late_base_ = 0;
  // Drops announced by empty chunks, which never reach the canceller; they ride on the next output.
  std::uint32_t held_drops_ = 0;
};

}  // namespace olvarn::listening
