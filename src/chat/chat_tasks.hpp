// Aborting the chat work in progress when the window closes, the program exits or a session ends.
//
//   chat::abort_chat_tasks(*state);
//
// Thread safety: any thread; the state's lock is held while the handles are taken and aborted
// (aborting never blocks).
#pragma once

#include <memory>

#include "chat/chat_state.hpp"
#include "shell/ipc.hpp"

namespace olvarn::chat {

// Takes every running chat task out of the state and aborts it. A task that has already ended is
// not affected. Never blocks.
inline void abort_chat_tasks(ChatState& state) {
  std::lock_guard lock(state.mutex);
  for (const auto& task : state.running) task.abort();
  state.running.clear();
}

// The same for the application's state; nothing when it is not registered.
inline void abort_chat_tasks(shell::AppHandle& app) {
  if (auto state = app.states().try_get<ChatState>()) abort_chat_tasks(*state);
}

}  // namespace olvarn::chat
