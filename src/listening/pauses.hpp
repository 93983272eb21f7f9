// The session's own pauses: after five minutes without speech while a channel is transcribed
// (the silence watcher), and when the server refuses more transcription time (the limit watcher).
// A pause is the same change as the user switching both channels off, with the cause silence or
// limit, planned and carried out under the listening lock. The watchers never resume; the user's
// next switch-on does.
//
//   rt.spawn(watch_silence(&app, state, generation, activity, session_end.reader()), "silence");
//
// Thread safety: each watcher is one task; it re-checks the session's generation under the
// session lock before every change.
#pragma once

#include "runtime/asio.hpp"

#include "listening/listening_state.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace olvarn::shell {
class AppHandle;
}

namespace olvarn::listening {

inline constexpr std::chrono::seconds kSilenceCheckInterval{10};
inline constexpr std::chrono::seconds kSilenceLimit{300};

// Time since the last activity; zero when the stored instant is later than now.
[[nodiscard]] runtime::Clock::duration time_since_activity(const transcript::ActivityClock& activity,
                                                           runtime::Clock& clock);

boost::asio::awaitable<void> watch_silence(shell::AppHandle* app, std::shared_ptr<ListeningState> state,
                                           std::uint64_t generation, std::shared_ptr<transcript::ActivityClock> activity,
                                           runtime::WatchReader<std::uint8_t> session_end);

boost::asio::awaitable<void> watch_transcription_limits(shell::AppHandle* app, std::shared_ptr<ListeningState> state,
                                                        std::uint64_t generation, asr::StreamStateSender queue,
                                                        runtime::WatchReader<std::uint8_t> session_end);

// After an operation that held the listening lock: a replay session left with no channel on ends.
void replay_check(shell::AppHandle& app, const std::shared_ptr<ListeningState>& state, std::uint64_t generation);

}  // namespace olvarn::listening
