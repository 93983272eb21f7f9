// The managed state of meeting records: the meetings client (10 s to connect, 30 s per request),
// and whether a save is pending or a sync runs. Created by setup with neither.
//
// Thread safety: the fields below `mutex` sit behind it, held only to read or swap values.
#pragma once

#include <mutex>

#include "http/http.hpp"

namespace olvarn::meetings {

struct MeetingsState {
  explicit MeetingsState(http::Client client_) : client(std::move(client_)) {}
  http::Client client;

  std::mutex mutex;
  bool save_pending = false;
  bool sync_running = false;
};

}  // namespace olvarn::meetings
