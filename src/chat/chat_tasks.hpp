// Aborting the chat work in progress when the window closes, the program exits or a session ends:
// the memory run first, then the chat run. An aborted run sends nothing more and logs nothing.
//
//   chat::abort_chat_tasks(app);
//
// Thread safety: any thread; each lock is held only to take the run out. Never blocks.
#pragma once

#include "chat/chat_state.hpp"
#include "shell/ipc.hpp"

namespace olvarn::chat {

inline void abort_chat_tasks(ChatState& state) {
  abort_slot(state.memory_mutex, state.memory_run);
  abort_slot(state.chat_mutex, state.chat_run);
}

// The same for the application's state; nothing when it is not registered.
inline void abort_chat_tasks(shell::AppHandle& app) {
  if (auto state = app.states().try_get<ChatState>()) abort_chat_tasks(*state);
}

}  // namespace olvarn::chat
