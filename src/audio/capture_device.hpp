// The device layer under the capture thread: what an operating system's audio service must offer
// so that the thread's rules (waits, notices, reopening, chunking, capture instants) run the same
// on every platform and in tests.
//
//   class PulsePlatform final : public CapturePlatform { ... };     // src/platform/pulse
//   auto devices = platform->open_devices(Speaker::You);            // once per capture thread
//   devices->watch_default_devices();
//   auto stream = devices->open(Speaker::You, {});                  // CaptureStream or CaptureIssue
//   stream.value()->start();
//   while (running) {
//     stream.value()->wait(std::chrono::milliseconds(100));
//     while (auto packet = stream.value()->next_packet(); packet && *packet) convert(**packet);
//   }
//
// Thread safety: a `CapturePlatform` may be shared by any number of capture threads. The
// `CaptureDevices` and `CaptureStream` objects it creates belong to the one capture thread that
// asked for them and are used from that thread only (implementations may run callbacks on threads
// of their own, but the calls below are made by the owner). Every call returns within a few
// seconds at most; `wait` returns within its limit.
#pragma once

#include <tl/expected.hpp>

#include "audio/capture.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace olvarn::audio {

// The capture thread's time: its instants and its sleeps. Tests replace it with virtual time.
class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  // The current instant of the process-wide steady clock.
  [[nodiscard]] virtual SteadyTime now() = 0;
  // Blocks for `d`.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// Real steady time and real sleeps (shared, stateless).
[[nodiscard]] std::shared_ptr<CaptureClock> steady_capture_clock();

// How a device stores its samples, as far as the format check cares.
enum class SampleEncoding : std::uint8_t {
  Pcm,    // signed integer PCM
  Float,  // IEEE floating point
  Other,  // anything else (compressed, big-endian, unsigned, ...)
};

// The format check every opened stream passes: 16-bit PCM or 32-bit float, at least one channel
// (at most 65535) and a non-zero rate. A refusal logs "Audio {role}: {reason}" and is the role's
// other issue.
[[nodiscard]] tl::expected<CaptureFormat, CaptureIssue> accept_device_format(Speaker role, const CaptureTarget& target,
                                                                             SampleEncoding encoding,
                                                                             unsigned bits_per_sample,
                                                                             std::uint32_t sample_rate,
                                                                             std::uint32_t channels);

// One packet read from a stream. Its bytes stay valid until the next call on the stream.
struct CapturePacket {
  std::span<const std::byte> data;  // interleaved frames in the stream's format; ignored when silent
  std::uint32_t frames = 0;
  bool silent = false;  // the device marked the packet as silence (or gave no data)
  // How long before the read the first frame was captured, when the device can tell.
  std::optional<std::chrono::nanoseconds> age;
  // For system audio, how long after the read the output plays the first frame (negative: it
  // has played), when the device can tell. A playback monitor carries the audio before the
  // output plays it, by the output's own latency (wireless speakers add hundreds of ms).
  std::optional<std::chrono::nanoseconds> plays_in = std::nullopt;
};

// Why reading a stream failed.
struct PacketFailure {
  // The device went away under the stream (unplugged, removed, replaced): the capture reopens
  // on the current default without raising an issue.
  bool device_lost = false;
  CaptureIssueKind kind = CaptureIssueKind::Other;  // otherwise: what to tell the user
};

enum class WaitOutcome : std::uint8_t {
  Ready,      // data may be ready, the limit passed, or something changed; the caller reads
  AppExited,  // the watched application ended
};

// One opened capture stream. Destroying it closes it.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // The format of the packets.
  [[nodiscard]] virtual CaptureFormat format() const = 0;
  // Whether the microphone stream cancels the computer's playback by itself.
  [[nodiscard]] virtual bool native_echo_cancellation() const = 0;
  // Starts the flow of packets.
  [[nodiscard]] virtual tl::expected<void, CaptureIssue> start() = 0;
  // Waits until a packet may be ready, at most `limit`. Blocks.
  virtual WaitOutcome wait(std::chrono::milliseconds limit) = 0;
  // The next packet, none once the stream holds no more for now, or a failure.
  [[nodiscard]] virtual tl::expected<std::optional<CapturePacket>, PacketFailure> next_packet() = 0;
  // Points the stream's own echo cancellation at the current default playback device; false
  // when that is not possible. Only called when `native_echo_cancellation()` is true.
  [[nodiscard]] virtual bool point_echo_reference() = 0;
  // Stops the flow of packets (failures ignored).
  virtual void stop() = 0;
};

// A capture thread's access to the audio service, with its default-device notifications.
class CaptureDevices {
 public:
  virtual ~CaptureDevices() = default;
  // Subscribes to default-device changes; false when the service offers no notifications.
  [[nodiscard]] virtual bool watch_default_devices() = 0;
  // Whether the default playback device changed since the last call (clears the flag).
  [[nodiscard]] virtual bool take_render_changed() = 0;
  // Whether the default microphone changed since the last call (clears the flag).
  [[nodiscard]] virtual bool take_capture_changed() = 0;
  // Opens the role's stream: the default microphone for you, the default playback device's
  // monitor for them, or the chosen application's audio. Blocks for at most a few seconds.
  [[nodiscard]] virtual tl::expected<std::unique_ptr<CaptureStream>, CaptureIssue> open(Speaker role,
                                                                                        const CaptureTarget& target) = 0;
};

// A platform's audio service.
class CapturePlatform {
 public:
  virtual ~CapturePlatform() = default;
  // Device access for one capture thread; an issue when the service cannot be reached at all
  // (the thread retries every 3 s).
  [[nodiscard]] virtual tl::expected<std::unique_ptr<CaptureDevices>, CaptureIssue> open_devices(
      Speaker role, const CaptureTarget& target) = 0;
  // The clock the capture threads use.
  [[nodiscard]] virtual std::shared_ptr<CaptureClock> clock() { return steady_capture_clock(); }
};

}  // namespace olvarn::audio
