#include "meetings/meeting_queue.hpp"

#include "runtime/timeout.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "meetings/meeting_records.hpp"
#include "shell/ipc.hpp"

namespace olvarn::meetings {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kQueueTarget = "vyr_lib::meetings";

// Caller holds state.mutex.
bool queued(const MeetingsState& state, const MeetingHandle& meeting) {
  return std::find(state.pending.begin(), state.pending.end(), meeting) != state.pending.end();
}

// Caller holds state.mutex.
void queue(MeetingsState& state, const MeetingHandle& meeting) {
  if (queued(state, meeting)) return;
  state.pending.push_back(meeting);
  state.pending_count.set(state.pending.size());
}

// Caller holds state.mutex.
void unqueue(MeetingsState& state, const MeetingHandle& meeting) {
  const auto before = state.pending.size();
  std::erase(state.pending, meeting);
  if (state.pending.size() != before) state.pending_count.set(state.pending.size());
}

asio::awaitable<void> queue_empty(std::shared_ptr<MeetingsState> state) {
  auto reader = state->pending_count.reader();
  std::size_t value = reader.get_and_mark();
  while (value != 0) {
    auto next = co_await reader.changed();
    if (!next) co_return;
    value = *next;
  }
}

asio::awaitable<void> uploaded(MeetingHandle meeting) {
  auto reader = meeting->uploaded.reader();
  bool done = reader.get_and_mark();
  while (!done) {
    auto next = co_await reader.changed();
    if (!next) co_return;
    done = *next;
  }
}

// Takes the open record out and queues it with a deadline; none when none was open or it was
// queued already.
MeetingHandle queue_current(MeetingsState& state, runtime::Clock& clock, runtime::Clock::duration limit) {
  std::shared_ptr<MeetingSlot> slot;
  MeetingHandle meeting;
  {
    std::lock_guard lock(state.mutex);
    meeting = std::move(state.current);
    state.current.reset();
    slot = std::move(state.slot);
    state.slot.reset();
  }
  // The session's recorder and cards go on feeding this record until listening has wound down.
  if (slot) {
    std::lock_guard lock(slot->mutex);
    slot->ended = meeting;
  }
  std::lock_guard lock(state.mutex);
  // A record whose sync has ended (its final phase ran at a sign-out) has nothing left to send.
  if (!meeting || queued(state, meeting) || meeting->uploaded.get()) return nullptr;
  meeting->final_deadline = clock.now() + limit;
  queue(state, meeting);
  return meeting;
}

// Starts the record's final sync with this deadline unless an earlier hand-over already did.
void start_final_phase(MeetingRecord& meeting, runtime::Clock::time_point deadline) {
  if (!meeting.finish_deadline.get()) meeting.finish_deadline.set(deadline);
}

// Starts the final sync with this deadline, or moves a later one it already has forward to it.
void bring_final_phase_forward(MeetingRecord& meeting, runtime::Clock::time_point deadline) {
  const auto set = meeting.finish_deadline.get();
  if (!set || *set > deadline) meeting.finish_deadline.set(deadline);
}

}  // namespace

MeetingHandle open_meeting(MeetingsState& state) {
  std::lock_guard lock(state.mutex);
  state.current = std::make_shared<MeetingRecord>(state.account_epoch);
  return state.current;
}

MeetingHandle current_meeting(MeetingsState& state) {
  std::lock_guard lock(state.mutex);
  if (state.current && state.current->uploaded.get()) return nullptr;
  return state.current;
}

MeetingHandle session_meeting(MeetingsState& state, const std::shared_ptr<MeetingSlot>& slot) {
  {
    std::lock_guard lock(state.mutex);
    if (!slot || state.slot == slot) return state.current;
  }
  std::lock_guard lock(slot->mutex);
  return slot->ended;
}

bool is_pending(MeetingsState& state, const MeetingHandle& meeting) {
  std::lock_guard lock(state.mutex);
  return queued(state, meeting);
}

void push_pending_meeting(MeetingsState& state, const MeetingHandle& meeting) {
  std::lock_guard lock(state.mutex);
  queue(state, meeting);
}

void final_upload_done(MeetingsState& state, const MeetingHandle& meeting) {
  meeting->uploaded.set(true);
  std::lock_guard lock(state.mutex);
  unqueue(state, meeting);
}

void end_current_meeting(MeetingsState& state, runtime::Clock& clock) {
  if (auto meeting = queue_current(state, clock, kSessionEndUploadLimit)) {
    start_final_phase(*meeting, clock.now() + kSessionEndUploadLimit);
  }
}

void end_current_meeting(shell::AppHandle& app, runtime::Clock& clock) {
  auto state = app.states().try_get<MeetingsState>();
  if (!state) return;
  if (auto meeting = queue_current(*state, clock, kSessionEndUploadLimit)) {
    app.runtime().spawn_detached(meeting_finish_task(state, meeting, clock, kSessionEndUploadLimit), "meeting-finish");
  }
}

bool has_unsaved_meetings(MeetingsState& state) {
  std::lock_guard lock(state.mutex);
  return (state.current != nullptr && !state.current->uploaded.get()) || state.pending_count.get() != 0;
}

bool has_unsaved_meetings(shell::AppHandle& app) {
  auto state = app.states().try_get<MeetingsState>();
  return state && has_unsaved_meetings(*state);
}

asio::awaitable<bool> wait_meetings_flushed(std::shared_ptr<MeetingsState> state, runtime::Clock& clock,
                                            runtime::Clock::duration limit) {
  auto empty = queue_empty(std::move(state));
  auto done = co_await runtime::with_timeout(clock, limit, std::move(empty));
  co_return done.has_value();
}

asio::awaitable<void> finish_meetings(std::shared_ptr<MeetingsState> state, runtime::Clock& clock) {
  const auto deadline = clock.now() + kExitUploadLimit;
  (void)queue_current(*state, clock, kExitUploadLimit);
  // Records handed over earlier, whose own deadlines may be later, end within the exit's bound
  // too, so that each one's final phase reports before the program ends.
  std::vector<MeetingHandle> queued_now;
  {
    std::lock_guard lock(state->mutex);
    queued_now = state->pending;
  }
  for (const auto& record : queued_now) bring_final_phase_forward(*record, deadline);
  // The finishing task gives up a second past the record's deadline; so does the exit.
  auto flushed = wait_meetings_flushed(std::move(state), clock, kExitUploadLimit + 1s);
  (void)co_await std::move(flushed);
}

// Waits until the record's final upload is done, a second past its deadline at most, or past the
// time its end request was given when every change was delivered in time.
asio::awaitable<void> final_upload_reported(MeetingHandle meeting, runtime::Clock& clock,
                                            runtime::Clock::time_point deadline) {
  for (bool again = true; again;) {
    again = false;
    const auto left = deadline + 1s - clock.now();
    if (left > runtime::Clock::duration::zero()) {
      auto done = uploaded(meeting);
      (void)co_await runtime::with_timeout(clock, left, std::move(done));
    }
    if (meeting->uploaded.get()) co_return;
    std::lock_guard lock(meeting->mutex);
    if (meeting->end_by && *meeting->end_by > deadline) {
      deadline = *meeting->end_by;
      again = true;
    }
  }
}

void give_end_grace(MeetingRecord& meeting, runtime::Clock::duration end_grace) {
  std::lock_guard lock(meeting.mutex);
  meeting.end_grace = std::max(meeting.end_grace, end_grace);
}

asio::awaitable<void> meeting_finish_task(std::shared_ptr<MeetingsState> state, MeetingHandle meeting,
                                          runtime::Clock& clock, runtime::Clock::duration limit,
                                          runtime::Clock::duration end_grace) {
  runtime::Clock::time_point deadline;
  {
    std::lock_guard lock(state->mutex);
    deadline = clock.now() + limit;
    meeting->final_deadline = deadline;
  }
  give_end_grace(*meeting, end_grace);
  const auto slept = co_await clock.sleep_for(500ms);
  if (!slept) co_return;
  if (state->listening_wind_down) {
    const auto until_deadline = deadline - clock.now();
    if (until_deadline > runtime::Clock::duration::zero()) {
      auto wound_down = state->listening_wind_down(clock, until_deadline);
      co_await std::move(wound_down);
    }
  }
  start_final_phase(*meeting, deadline);
  // The sync's final phase ends at the deadline (its end request at the grace it was given); a
  // second more lets it report.
  auto reported = final_upload_reported(meeting, clock, deadline);
  co_await std::move(reported);
  std::lock_guard lock(state->mutex);
  unqueue(*state, meeting);
}

asio::awaitable<void> finish_for_sign_out(std::shared_ptr<MeetingsState> state, runtime::Clock& clock,
                                          runtime::Clock::duration limit, runtime::Clock::duration end_grace) {
  const auto deadline = clock.now() + limit;
  // The open record is taken out, as every session end takes it: once finished it must not stay
  // the session's, claiming to save what it can no longer send.
  const auto open = current_meeting(*state);
  {
    std::lock_guard lock(state->mutex);
    state->signed_out = open;
  }
  // Records handed over earlier finish within the same bound; what is left is dropped at the
  // sign-out, before the token goes.
  std::vector<MeetingHandle> earlier;
  {
    std::lock_guard lock(state->mutex);
    earlier = state->pending;
  }
  for (const auto& record : earlier) {
    give_end_grace(*record, end_grace);
    start_final_phase(*record, deadline);
  }
  if (auto meeting = queue_current(*state, clock, limit)) {
    auto finish = meeting_finish_task(state, meeting, clock, limit, end_grace);
    co_await std::move(finish);
  }
  const auto left = deadline - clock.now();
  if (left > runtime::Clock::duration::zero()) {
    auto flushed = wait_meetings_flushed(state, clock, left);
    (void)co_await std::move(flushed);
  }
  // An earlier record whose changes all went out in time has its end request still under way.
  for (const auto& record : earlier) {
    auto reported = final_upload_reported(record, clock, deadline - 1s);
    co_await std::move(reported);
  }
}

std::size_t forget_account_meetings(MeetingsState& state, runtime::Clock& clock) {
  std::vector<MeetingHandle> dropped;
  std::shared_ptr<MeetingSlot> slot;
  {
    std::lock_guard lock(state.mutex);
    ++state.account_epoch;
    // The record a sign-out finished: what it could not deliver goes now.
    if (state.signed_out && !queued(state, state.signed_out)) dropped.push_back(state.signed_out);
    state.signed_out.reset();
    if (state.current) dropped.push_back(std::move(state.current));
    state.current.reset();
    // Nothing the session heard under this sign-in may feed a record of the next: a recorder
    // still running feeds the slot's ended record, which is dropped with the others.
    slot = std::move(state.slot);
    state.slot.reset();
    dropped.insert(dropped.end(), state.pending.begin(), state.pending.end());
    if (!state.pending.empty()) {
      state.pending.clear();
      state.pending_count.set(0);
    }
  }
  if (slot) {
    std::lock_guard lock(slot->mutex);
    slot->ended.reset();
  }
  // None of them takes another change or keeps what it had; their syncs see the new epoch, send
  // nothing more and end at once, with a final phase whose deadline has come and that logs what
  // was dropped.
  std::size_t changes = 0;
  for (const auto& meeting : dropped) {
    changes += close_and_discard(*meeting);
    {
      std::lock_guard lock(meeting->known_mutex);
      meeting->known_turn_ids.clear();
    }
    start_final_phase(*meeting, clock.now());
  }
  if (changes != 0) OLVARN_WARN(kQueueTarget, "meeting.forget records={} dropped={}", dropped.size(), changes);
  return changes;
}

bool belongs_to_current_account(MeetingsState& state, const MeetingRecord& meeting) {
  std::lock_guard lock(state.mutex);
  return meeting.account_epoch == state.account_epoch;
}

}  // namespace olvarn::meetings
