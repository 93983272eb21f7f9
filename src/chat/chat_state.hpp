// The managed state of chat: its HTTP client (10 s to connect, 20 s between reads, no redirects)
// shared by chat runs and memory runs, the chat run in progress, the transcript cooldown and the
// memory run in progress. Created by setup with both run slots empty and no transcript sent.
//
//   std::lock_guard lock(state.chat_mutex);
//   if (state.chat_run) state.chat_run->task.abort();
//
// Thread safety: each of `chat_run`, `transcript_cooldown` and `memory_run` sits behind its own
// mutex, held only to read or swap values and never across a wait. When two are needed they are
// taken one after the other, never nested (the screenshot queue's lock may be taken inside
// `chat_mutex`).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace olvarn::chat {

// A run in progress: the page's id of its request and the task; aborting the task drops the run
// at its next suspension point.
struct RunningTask {
  std::string request_id;
  runtime::TaskHandle task;
  // Set before the task is aborted, so that it sends nothing between the abort and its next wait.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);

  void abort() const {
    stopped->store(true);
    task.abort();
  }
};

// When the last transcript send was accepted, and how long the next one must wait after it.
struct TranscriptCooldown {
  std::optional<runtime::Clock::time_point> last_sent;
  runtime::Clock::duration wait{};
};

// The longest an answer may go without bringing an event: a reply that trickles bytes but no
// event for that long ends as a cut one does.
inline constexpr std::chrono::milliseconds kChatEventLimit{60'000};

struct ChatState {
  explicit ChatState(http::Client client_, runtime::Clock& clock_ = runtime::system_clock())
      : client(std::move(client_)), clock(clock_) {}
  http::Client client;
  runtime::Clock& clock;  // the monotonic clock of the cooldown and of the runs' event limit
  std::chrono::milliseconds event_limit = kChatEventLimit;

  std::mutex chat_mutex;
  std::optional<RunningTask> chat_run;  // behind chat_mutex

  std::mutex cooldown_mutex;
  TranscriptCooldown transcript_cooldown;  // behind cooldown_mutex

  std::mutex memory_mutex;
  std::optional<RunningTask> memory_run;  // behind memory_mutex
};

// Takes the run out of the slot and aborts it (whatever its request id); nothing when empty.
inline void abort_slot(std::mutex& mutex, std::optional<RunningTask>& slot) {
  std::optional<RunningTask> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(slot);
  }
  if (taken) taken->abort();
}

}  // namespace olvarn::chat
