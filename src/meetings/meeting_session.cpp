#include "meetings/meeting_session.hpp"

#include "runtime/clock.hpp"

#include <chrono>
#include <set>
#include <variant>

#include "logging/log.hpp"
#include "shell/ipc.hpp"
#include "server_api/api_reply.hpp"
#include "voices/registry.hpp"

namespace olvarn::meetings {
namespace {

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Reconciles with the session's transcript; only turns of this listening session (`heard`, which
// takes in every final turn the store holds now) can be missing from it.
// The final turns this listening session has had since the transcript was last restarted: the
// turns its store could still hold. A restart empties the store, and the turns said before it
// stay saved, so they are forgotten here rather than reconciled away.
struct HeardTurns {
  std::set<std::string> ids;
  std::uint64_t clears = 0;

  void since_restart(const transcript::TranscriptStore* store) {
    if (!store) return;
    const std::uint64_t now = store->clear_count();
    if (now == clears) return;
    ids.clear();
    clears = now;
  }
};

void reconcile_with_store(MeetingRecord& meeting, const transcript::TranscriptStore& store, HeardTurns& heard) {
  std::vector<transcript::TranscriptTurn> turns;
  if (auto reader = store.read()) {
    heard.since_restart(&store);
    turns = transcript::clone_turns((*reader)->turns());
  }
  for (const auto& turn : turns) {
    if (turn.isFinal) heard.ids.insert(turn.turnId);
  }
  add_to_meeting(meeting, turns, &heard.ids);
}

void ask_reconcile(MeetingSlot& slot) { slot.reconcile_requests.set(slot.reconcile_requests.get() + 1); }

// What woke the recorder: a bus event, a reconcile request, or both.
struct Woken {
  std::optional<tl::expected<transcript::SessionEvent, runtime::RecvError>> event;
  bool reconcile = false;
};

// The next bus event or reconcile request. Both ring one bell, so no wait is raced and
// cancelled: racing them could drop an event the bus had already handed over.
asio::awaitable<Woken> next_wake(transcript::SessionReceiver& receiver, runtime::WatchReader<std::uint64_t>& asks,
                                 runtime::Doorbell& bell) {
  for (;;) {
    Woken woken;
    if (asks.has_changed()) {
      (void)asks.get_and_mark();
      woken.reconcile = true;
    }
    auto event = receiver.try_recv();
    if (event) {
      woken.event.emplace(std::move(*event));
    } else if (const auto* lag = std::get_if<runtime::Lagged>(&event.error())) {
      woken.event.emplace(tl::unexpected(runtime::RecvError(*lag)));
    } else if (std::holds_alternative<runtime::Closed>(event.error())) {
      woken.event.emplace(tl::unexpected(runtime::RecvError(runtime::Closed{})));
    }
    if (woken.event || woken.reconcile) co_return woken;
    auto rung = bell.wait();
    (void)co_await std::move(rung);
  }
}

}  // namespace

std::shared_ptr<MeetingSlot> session_slot(MeetingsState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.slot) state.slot = std::make_shared<MeetingSlot>();
  return state.slot;
}

void open_session_meeting_slot(shell::AppHandle& app) {
  if (auto state = app.states().try_get<MeetingsState>()) (void)session_slot(*state);
}

tl::expected<MeetingSaveStatus, std::string> set_meeting(MeetingsState& state, bool overlay_mode,
                                                         const std::string& session_id,
                                                         const std::optional<std::string>& agent_id,
                                                         std::optional<bool> save, const MeetingStarter& starter) {
  if (!overlay_mode) return tl::make_unexpected(std::string(kSaveOutsideSession));
  if (!server_api::is_uuid_v4(session_id) || (agent_id && !server_api::is_uuid_v4(*agent_id))) {
    return tl::make_unexpected(std::string(kSessionNotSaveable));
  }
  const auto slot = session_slot(state);
  MeetingHandle open;
  {
    std::lock_guard lock(state.mutex);
    open = state.current;
    state.starter = starter;
  }
  if (open && open->session_id == session_id) {
    const bool on = save.value_or(true);
    set_meeting_saving(*open, on);
    if (on && slot->recorder_attached.load()) ask_reconcile(*slot);
    return save_status(*open);
  }
  if (save == false) return MeetingSaveStatus{false, std::nullopt};
  return open_record(state, slot, session_id, agent_id, starter, nullptr);
}

namespace {

// Carries what `from` still held over into the new record `to`, not yet shared: its undelivered
// changes with their stamps, the turns it knew and, unless the server ended it, its meeting on the
// server, so that saving goes on as if `from` had never been finished.
void carry_over(MeetingRecord& from, MeetingRecord& to) {
  to.started_at_ms = from.started_at_ms;
  {
    std::lock_guard lock(from.mutex);
    to.turn_changes = from.turn_changes;
    to.vyr_changes = from.vyr_changes;
    to.message_changes = from.message_changes;
    to.similarity_change = from.similarity_change;
    to.change_seq = from.change_seq;
  }
  {
    std::lock_guard lock(from.known_mutex);
    to.known_turn_ids = from.known_turn_ids;
  }
  std::lock_guard lock(from.status_mutex);
  if (!from.ended_on_server) to.server_id = from.server_id;
}

}  // namespace

tl::expected<MeetingSaveStatus, std::string> open_record(MeetingsState& state, const std::shared_ptr<MeetingSlot>& slot,
                                                         const std::string& session_id,
                                                         const std::optional<std::string>& agent_id,
                                                         const MeetingStarter& starter, MeetingRecord* carried) {
  MeetingHandle meeting;
  {
    std::lock_guard lock(state.mutex);
    meeting = std::make_shared<MeetingRecord>(state.account_epoch);
  }
  meeting->session_id = session_id;
  meeting->agent_id = agent_id;
  meeting->started_at_ms = wall_ms();
  if (carried) carry_over(*carried, *meeting);
  meeting->status_sink = starter.status_sink;
  meeting->loss_sink = starter.loss_sink;
  meeting->metrics = slot->metrics;
  MeetingHandle replaced;
  {
    std::lock_guard lock(state.mutex);
    replaced = std::exchange(state.current, meeting);
  }
  if (slot->recorder_attached.load()) ask_reconcile(*slot);
  if (starter.start_sync) starter.start_sync(meeting);
  if (replaced && !is_pending(state, replaced)) {
    bool closed = false;
    {
      std::lock_guard lock(replaced->mutex);
      closed = replaced->meeting_closed;
    }
    if (!closed && starter.hand_over) starter.hand_over(replaced);
  }
  OLVARN_INFO("vyr_lib::meetings", "meeting.saving custom_agent={}", agent_id ? "true" : "false");
  return MeetingSaveStatus{true, std::nullopt};
}

asio::awaitable<void> meeting_recorder_task(std::shared_ptr<MeetingsState> state, std::shared_ptr<MeetingSlot> slot,
                                            transcript::SessionReceiver receiver,
                                            std::shared_ptr<transcript::TranscriptStore> store,
                                            std::shared_ptr<metrics::MetricsRecorder> recorder) {
  // The session's metrics feed the slot's records while this session runs.
  struct MetricsLease {
    std::shared_ptr<MeetingMetrics> holder;
    MetricsLease(std::shared_ptr<MeetingMetrics> h, std::shared_ptr<metrics::MetricsRecorder> r) : holder(std::move(h)) {
      std::lock_guard lock(holder->mutex);
      holder->recorder = std::move(r);
    }
    MetricsLease(const MetricsLease&) = delete;
    MetricsLease& operator=(const MetricsLease&) = delete;
    ~MetricsLease() {
      std::lock_guard lock(holder->mutex);
      holder->recorder.reset();
    }
  } lease(slot->metrics, std::move(recorder));
  auto asks = slot->reconcile_requests.reader();
  runtime::Doorbell bell;
  receiver.ring_on_change(bell);
  asks.ring_on_change(bell);
  HeardTurns heard;
  heard.since_restart(store.get());
  for (;;) {
    auto waking = next_wake(receiver, asks, bell);
    auto woken = co_await std::move(waking);
    // The record of this slot only: after the overlay session ended, the one it handed over.
    const MeetingHandle meeting = session_meeting(*state, slot);
    if (woken.event) {
      auto& event = *woken.event;
      if (!event) {
        if (const auto* lag = std::get_if<runtime::Lagged>(&event.error())) {
          OLVARN_WARN("vyr_lib::meetings", "meeting.feed lagged={}", lag->missed);
          woken.reconcile = true;
        } else {
          co_return;  // the bus closed
        }
      } else if (const auto* updated = std::get_if<transcript::TurnUpdated>(&*event)) {
        if (updated->turn.isFinal) {
          heard.since_restart(store.get());
          heard.ids.insert(updated->turn.turnId);
        }
        if (meeting) collect_turns(*meeting, updated->turn);
      } else if (const auto* people = std::get_if<transcript::People>(&*event)) {
        if (meeting && people->snapshot) {
          record_similarity(*meeting, SpeakerSimilarity{people->snapshot->persons, people->snapshot->scores});
        }
      } else if (std::holds_alternative<transcript::End>(*event)) {
        co_return;
      }
    }
    if (woken.reconcile && meeting && store) reconcile_with_store(*meeting, *store, heard);
  }
}

MeetingSaveStatus resume_after_refused_sign_out(MeetingsState& state) {
  MeetingHandle finished;
  MeetingStarter starter;
  {
    std::lock_guard lock(state.mutex);
    finished = std::exchange(state.signed_out, nullptr);
    starter = state.starter;
  }
  if (!finished) return MeetingSaveStatus{false, std::nullopt};
  {
    std::lock_guard lock(finished->mutex);
    if (finished->saving_off) return MeetingSaveStatus{false, std::nullopt};
  }
  // The record as it was: what the finishing could not deliver (the server away) is saved from
  // here on, never given up.
  auto resumed =
      open_record(state, session_slot(state), finished->session_id, finished->agent_id, starter, finished.get());
  if (!resumed) return MeetingSaveStatus{false, std::nullopt};
  return *resumed;
}

void record_chat_exchange(MeetingsState& state, const std::string& session_id, const std::string& conversation_id,
                          const ChatExchange& exchange) {
  struct Handed {
    MeetingsState& state;
    ~Handed() { state.exchanges_handed_in.update([](std::uint64_t& n) { ++n; }); }
  } handed{state};
  MeetingHandle meeting;
  {
    std::lock_guard lock(state.mutex);
    if (state.current && state.current->session_id == session_id) {
      meeting = state.current;
    } else {
      for (const auto& queued : state.pending) {
        if (queued->session_id == session_id) {
          meeting = queued;
          break;
        }
      }
    }
  }
  if (!meeting) return;
  {
    std::lock_guard lock(meeting->mutex);
    if (meeting->meeting_closed) return;
  }
  (void)record_exchange(*meeting, conversation_id, exchange);
}

}  // namespace olvarn::meetings
