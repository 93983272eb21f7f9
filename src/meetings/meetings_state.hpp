// The managed state of meeting records: the meetings client (10 s to connect, 30 s per request),
// whether a save is pending or a sync runs, the open meeting record and the records waiting for
// their final upload. Created by setup with none of these.
//
// The queue operations are in meeting_queue.hpp.
//
// Thread safety: the fields below `mutex` sit behind it, held only to read or swap values;
// `pending_count` is changed only while `mutex` is held.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"
#include "meetings/meeting_types.hpp"

#include <cstddef>
#include <functional>
#include <set>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/http.hpp"

namespace olvarn::meetings {

// One answer card as the meeting keeps it ("vyrs" entries of the records body).
struct MeetingVyr {
  std::string vyr_id;
  std::string status;  // "suggested", "done", "error" or "stopped"
  std::string mode;    // "auto" or "manual"
  std::optional<std::string> kind;      // at most 40 UTF-16 units
  std::optional<std::string> question;  // at most 500 UTF-16 units
  std::string answer;                   // at most 8000 UTF-16 units
  std::vector<std::string> trigger_turn_ids;  // at most 20
  std::optional<std::uint64_t> question_end_ms;  // at most 2147483647
  std::uint64_t created_at = 0;  // Unix-epoch ms
  friend bool operator==(const MeetingVyr&, const MeetingVyr&) = default;
};

// The latest unsent change of one card: its entry, or none when the card was removed.
struct MeetingVyrChange {
  std::optional<MeetingVyr> vyr;
  std::uint64_t change_seq = 0;
};

// One meeting record, as the queue sees it.
struct MeetingRecord {
  explicit MeetingRecord(std::uint64_t account) : account_epoch(account) {}
  // The session it records, fixed before the record is shared.
  std::string session_id;
  std::optional<std::string> agent_id;
  std::uint64_t started_at_ms = 0;
  // Set once, to the deadline of the final sync, when the record is handed over.
  runtime::Watch<std::optional<runtime::Clock::time_point>> finish_deadline{std::nullopt};
  // The metrics holder of the slot it was made in; may be null.
  std::shared_ptr<MeetingMetrics> metrics;
  // Tells the front end the save status (saving, trouble); may be empty.
  std::function<void(bool, std::optional<SaveTrouble>)> status_sink;
  // Tells the front end how many changes never reached the server once the record was given up;
  // may be empty.
  std::function<void(std::size_t)> loss_sink;
  // Behind `mutex`, with the cards' changes below: turns and exchanges not yet delivered.
  std::map<std::string, MeetingTurnChange> turn_changes;
  std::map<std::string, MeetingMessageChange> message_changes;
  std::optional<SimilarityChange> similarity_change;
  // Ids of the turns recorded live, behind their own lock (never held with `mutex`).
  std::mutex known_mutex;
  std::set<std::string> known_turn_ids;
  // The server's id of the meeting, the save trouble and whether the server confirmed the
  // meeting's end, behind the status lock.
  std::mutex status_mutex;
  std::optional<std::string> server_id;
  std::optional<SaveTrouble> trouble;
  bool ended_on_server = false;
  // The sign-in it was recorded under (MeetingsState::account_epoch at the time).
  const std::uint64_t account_epoch;
  // True once its final upload is done.
  runtime::Watch<bool> uploaded{false};
  // When its final upload is given up (behind the state's mutex); none until it is queued.
  std::optional<runtime::Clock::time_point> final_deadline;

  // The record's own changes, behind its own mutex.
  std::mutex mutex;
  bool meeting_closed = false;  // the sync stopped syncing it; its unsent changes were discarded
  std::size_t discarded = 0;    // how many undelivered changes were discarded with it
  bool saving_off = false;      // saving is switched off for the session
  std::uint64_t change_seq = 0;  // moves on by one before every recorded change
  std::map<std::string, MeetingVyrChange> vyr_changes;  // by card id
  // How long the end request may take past the final deadline once every change was delivered
  // in time (a sign-out ends the meeting before its request revokes the token), and, once that
  // request is under way, when it is given up.
  runtime::Clock::duration end_grace{0};
  std::optional<runtime::Clock::time_point> end_by;
};

// What `set_meeting` needs of the application: the status and loss sinks of new records, starting a
// record's sync task, and handing a replaced record over (15 s).
struct MeetingStarter {
  std::function<void(bool, std::optional<SaveTrouble>)> status_sink;
  std::function<void(std::size_t)> loss_sink;
  std::function<void(std::shared_ptr<MeetingRecord>)> start_sync;
  std::function<void(std::shared_ptr<MeetingRecord>)> hand_over;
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
  // Moves on at every chat exchange the page hands in, recorded or not.
  runtime::Watch<std::uint64_t> exchanges_handed_in{0};
  // The slot of the current overlay session; none outside one.
  std::shared_ptr<MeetingSlot> slot;
  // Moves on at every local sign-out: records of an earlier sign-in are never sent.
  std::uint64_t account_epoch = 0;
  // The record a sign-out took out of its session and finished before asking the server; a
  // refused sign-out resumes saving from it, with what it could not deliver. Cleared by the local
  // sign-out, which counts what it still held as dropped.
  std::shared_ptr<MeetingRecord> signed_out;
  // What the last `set_meeting` started its records with.
  MeetingStarter starter;
  // Completes when no listening session is winding down any more, or the limit has passed; set
  // once at setup (empty: nothing to wait for). A record's final upload starts only after it, so
  // that the turns and cards that close while listening stops are in it.
  std::function<boost::asio::awaitable<void>(runtime::Clock&, runtime::Clock::duration)> listening_wind_down;
};

}  // namespace olvarn::meetings
