// The managed state of chat: its HTTP client (10 s to connect, 20 s between reads) and the chat
// runs in progress. Created by setup with no chat work running.
//
// Thread safety: `running` sits behind `mutex`, held only to add or take handles.
#pragma once

#include <mutex>
#include <vector>

#include "http/http.hpp"
#include "runtime/runtime.hpp"

namespace olvarn::chat {

struct ChatState {
  explicit ChatState(http::Client client_) : client(std::move(client_)) {}
  http::Client client;
  std::mutex mutex;
  std::vector<runtime::TaskHandle> running;  // behind mutex
};

}  // namespace olvarn::chat
