// The managed state of the teleprompter's voice follow. Created with no session.
//
// Thread safety: `stop_count` and `stop_flag` sit behind `mutex`, held only to read or swap them.
// `session` is touched only by whoever holds `session_lock` (a start across all its waits, or a
// stop). A session's `shared` record has its own mutex, held only for short updates and copies.
#pragma once

#include "audio/capture.hpp"  // before any other Asio header

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "voice_follow/level_detector.hpp"

namespace olvarn::voice_follow {

// The payload of "vyr:voice-activity".
struct VoiceActivity {
  bool speaking = false;
  bool available = true;
  std::optional<std::string> message;  // why the microphone is unavailable
  friend bool operator==(const VoiceActivity&, const VoiceActivity&) = default;
};

// What the level task updates and a stop reads.
struct VoiceFollowShared {
  std::mutex mutex;
  VoiceActivity published;  // the last activity sent to the page
  LevelDetector detector;
  std::uint32_t changes = 0;  // published changes of `speaking`, saturating
};

struct VoiceFollowSession {
  audio::CaptureHandle capture;
  runtime::TaskHandle task;
  std::shared_ptr<VoiceFollowShared> shared;
  std::chrono::steady_clock::time_point started;
};

// A lock that coroutines wait for without blocking their thread: one token in a queue.
class SessionLock {
 public:
  class Guard {
   public:
    explicit Guard(runtime::BoundedQueue<char> tokens) : tokens_(std::move(tokens)) {}
    Guard(Guard&& other) noexcept : tokens_(std::move(other.tokens_)) { other.tokens_.reset(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (tokens_) tokens_->try_push('t');
    }

   private:
    std::optional<runtime::BoundedQueue<char>> tokens_;
  };

  SessionLock() { tokens_.try_push('t'); }
  // Waits for the token; the guard gives it back.
  runtime::asio::awaitable<Guard> lock() {
    auto token = co_await tokens_.pop();
    (void)token;
    co_return Guard(tokens_);
  }

 private:
  runtime::BoundedQueue<char> tokens_{1};
};

struct VoiceFollowState {
  std::mutex mutex;
  // Every stop moves the counter on; a start in progress that sees a newer count gives up.
  std::uint64_t stop_count = 0;
  // The running capture's stop flag (shared with its capture thread); none while nothing runs.
  std::shared_ptr<std::atomic<bool>> stop_flag;

  SessionLock session_lock;
  std::optional<VoiceFollowSession> session;  // behind session_lock

  // Where microphone captures come from; set at start-up before any command runs.
  std::function<std::shared_ptr<const audio::CaptureBackend>()> capture_backend;
};

}  // namespace olvarn::voice_follow
