// The managed state of the teleprompter's voice follow. Created with no session.
//
// Thread safety: fields behind `mutex`; hold it only to read or swap values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace olvarn::voice_follow {

struct VoiceFollowState {
  std::mutex mutex;
  // Every stop moves the counter on; a start in progress that sees a newer count gives up.
  std::uint64_t stop_count = 0;
  // The running capture's stop flag (shared with its capture thread); none while nothing runs.
  std::shared_ptr<std::atomic<bool>> stop_flag;
};

}  // namespace olvarn::voice_follow
