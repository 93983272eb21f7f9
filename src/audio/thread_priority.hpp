// How a capture thread presents itself to the operating system: its name and a real-time
// scheduling class where the system grants one.
//
//   name_capture_thread(Speaker::You);                 // "vyr-audio-you"
//   if (auto why = raise_capture_priority(); !why.empty()) log(why);
//
// Thread safety: both act on the calling thread only.
#pragma once

#include "audio/speaker.hpp"

#include <string>
#include <string_view>

namespace olvarn::audio {

// "vyr-audio-them" or "vyr-audio-you".
[[nodiscard]] constexpr std::string_view capture_thread_name(Speaker role) {
  return role == Speaker::Them ? "vyr-audio-them" : "vyr-audio-you";
}

// Names the calling thread after the role (seen in ps, top and debuggers).
void name_capture_thread(Speaker role);

// Asks for the lowest round-robin real-time priority, best effort. Empty on success, otherwise
// why it was refused (most desktops refuse without a real-time grant; capture runs on anyway).
[[nodiscard]] std::string raise_capture_priority();

}  // namespace olvarn::audio
