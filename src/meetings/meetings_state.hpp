// The managed state of meeting records: the meetings client (10 s to connect, 30 s per request),
// whether a save is pending or a sync runs, the open meeting record and the records waiting for
// their final upload. Created by setup with none of these.
//
// The queue operations are in meeting_queue.hpp.
//
// Thread safety: the fields below `mutex` sit behind it, held only to read or swap values;
// `pending_count` is changed only while `mutex` is held.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/watch.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "http/http.hpp"

namespace olvarn::meetings {

// One meeting record, as the queue sees it.
struct MeetingRecord {
  explicit MeetingRecord(std::uint64_t account) : account_epoch(account) {}
  // The sign-in it was recorded under (MeetingsState::account_epoch at the time).
  const std::uint64_t account_epoch;
  // True once its final upload is done.
  runtime::Watch<bool> uploaded{false};
  // When its final upload is given up (behind the state's mutex); none until it is queued.
  std::optional<runtime::Clock::time_point> final_deadline;
};

struct MeetingsState {
  explicit MeetingsState(http::Client client_) : client(std::move(client_)) {}
  http::Client client;

  std::mutex mutex;
  bool save_pending = false;
  bool sync_running = false;
  // The record of the current session while it is open.
  std::shared_ptr<MeetingRecord> current;
  // Records waiting for their final upload, compared by identity.
  std::vector<std::shared_ptr<MeetingRecord>> pending;
  // The size of `pending`.
  runtime::Watch<std::size_t> pending_count{0};
  // Moves on at every local sign-out: records of an earlier sign-in are never sent.
  std::uint64_t account_epoch = 0;
};

}  // namespace olvarn::meetings
