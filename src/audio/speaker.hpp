// The two audio channels of a conversation and the side each one stands for.
//
//   Speaker s = Speaker::You;
//   OLVARN_INFO(target, "Audio {}: ...", speaker_word(s));   // "you"
//
// `Them` is the other side: what the computer plays (all system audio or one application). `You`
// is the user's microphone. The numeric values travel in metrics and status records.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>

namespace olvarn::audio {

enum class Speaker : std::uint8_t {
  Them = 0,
  You = 1,
};

// "them" or "you": the word used in logs, thread names and JSON.
[[nodiscard]] constexpr std::string_view speaker_word(Speaker s) { return s == Speaker::Them ? "them" : "you"; }

}  // namespace olvarn::audio
