// The playback streams of the sound server (PulseAudio, or PipeWire's pulse server), as
// (process, playing) pairs, over one short-lived connection.
//
//   std::vector<AudioSession> streams = list_audio_sessions(std::chrono::seconds(2));
//
// A stream counts as playing when it is not corked (paused) and its sink is not suspended.
// Streams without a client (the server's own loopbacks) and streams that do not say which
// process plays them are left out. The server is the one libpulse finds (PULSE_SERVER is
// honoured); none is started.
//
// Thread safety: any thread; each call makes its own connection and main loop.
#pragma once

#include "listening/sources/source_rules.hpp"

#include <chrono>
#include <vector>

namespace olvarn::listening::sources {

// The streams in the server's order; empty when no server answers within `limit` (the whole
// call, connection included, blocks at most about that long).
[[nodiscard]] std::vector<AudioSession> list_audio_sessions(std::chrono::milliseconds limit);

}  // namespace olvarn::listening::sources
