// Audio capture on PulseAudio (and on PipeWire through its pulse server).
//
//   auto backend = audio::make_live_capture_backend(pulse::make_pulse_capture_platform());
//
// What each capture listens to:
// - "you": the server's default source. A default source that is a sink's monitor is not a
//   microphone (PulseAudio falls back to one when no microphone exists) and counts as none. A
//   source made by module-echo-cancel cancels echo by itself (native echo cancellation); its
//   reference follows the default playback device when that is the canceller's own sink.
// - "them", all system audio: the monitor of the default sink.
// - "them", one application: the audio of every stream that the application's main process or
//   any process below it plays (matched by process id through /proc), each read through its own
//   monitor stream and mixed. Streams the application opens later join as they appear.
// Streams are not moved by the server when their device goes away: the capture then reopens on
// the new default. Default-device changes arrive through the context's subscription.
//
// Thread safety: the platform may be shared by all capture threads; every capture thread gets a
// connection and a main-loop thread of its own.
#pragma once

#include <tl/expected.hpp>

#include "audio/capture_device.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace olvarn::platform::pulse {

// The capture device layer on the PulseAudio client library.
[[nodiscard]] std::shared_ptr<audio::CapturePlatform> make_pulse_capture_platform();

}  // namespace olvarn::platform::pulse
