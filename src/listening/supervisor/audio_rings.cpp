#include "listening/supervisor/supervisor.hpp"

#include <algorithm>

namespace olvarn::listening {

namespace {

// The instant just after the last of `samples` 16 kHz samples that began at `start`.
audio::SteadyTime end_of(audio::SteadyTime start, std::size_t samples) {
  constexpr std::chrono::nanoseconds kPerSample{62'500};
  return start + std::chrono::duration_cast<audio::SteadyTime::duration>(kPerSample * static_cast<std::int64_t>(samples));
}

}  // namespace

void clear_system_audio(SystemAudioHistory& history) {
  std::lock_guard lock(history.mutex);
  history.chunks.clear();
  history.covered_until.reset();
}

void VoicesRing::append(const audio::AudioChunk& chunk) {
  if (chunk.samples.empty()) return;
  const audio::SteadyTime end = end_of(chunk.captured_at, chunk.samples.size());
  std::lock_guard lock(mutex);
  newest_end = newest_end ? std::max(*newest_end, end) : end;
  entries.push_back(Entry{chunk.captured_at, chunk.samples});
  while (!entries.empty() && *newest_end - end_of(entries.front().captured_at, entries.front().samples.size()) > window) {
    entries.pop_front();
  }
}

}  // namespace olvarn::listening
