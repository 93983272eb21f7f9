// The sync of one meeting record: created on the server once there is something to save, its
// changes sent in records bodies at a steady pace with a growing pause after failures, and, once a
// finish deadline is set, a final upload and the end request, all bounded by that deadline. A
// reply that asks for a later retry (Retry-After, in seconds) lengthens the wait before the next
// attempt, up to the longest pause, but never shortens it.
//
//   SyncContext sync{client, auth, state, clock, {10s, 60s, 1s}};
//   runtime.spawn(meeting_sync_task(meeting, sync), "meeting-sync");
//   meeting->finish_deadline.set(clock.now() + 15s);     // the hand-over: starts the final phase
//   // meeting->uploaded turns true when the task has ended
//
// A record is never sent under a sign-in other than its own: the token is read for each request
// and the record's epoch compared afterwards, so a sign-out that moves the epoch on before it
// deletes the token stops the record before anything reaches the next account.
//
// Thread safety: the task runs on the runtime; it holds the record's locks only to check, build
// and merge a batch, never across a request.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "meetings/meeting_queue.hpp"
#include "server_stream/server_client.hpp"

namespace olvarn::meetings {

// The classification of one meeting request.
enum class MeetingSyncOutcome : std::uint8_t { Ok, Refused, Gone, Full, Ended, Retry, SignedOut };
[[nodiscard]] std::string_view outcome_word(MeetingSyncOutcome outcome);
// The outcome of a reply with this status and body (null when it was empty or unreadable).
[[nodiscard]] MeetingSyncOutcome classify_meeting_reply(std::uint16_t status, const nlohmann::json& body);
// The server's id of a created meeting ({"meeting":{"id":<UUID v4>}}); none when the body lacks it.
[[nodiscard]] std::optional<std::string> created_meeting_id(const nlohmann::json& body);

// The server session for one request; none when no token is saved.
using MeetingAuth = std::function<std::optional<server_stream::ServerAuth>()>;

struct SyncPauses {
  runtime::Clock::duration base = std::chrono::seconds(10);
  runtime::Clock::duration longest = std::chrono::seconds(60);
  runtime::Clock::duration final_retry = std::chrono::seconds(1);
};

struct SyncContext {
  http::Client client;
  MeetingAuth auth;
  // For the sign-in epoch; may be null (no check).
  std::shared_ptr<MeetingsState> state;
  runtime::Clock* clock = &runtime::system_clock();
  SyncPauses pauses;
};

// One POST with a JSON body; the reply's JSON (null when empty, unreadable or over 1 MiB) and,
// for a retry, the seconds its Retry-After header asked for.
struct MeetingReply {
  MeetingSyncOutcome outcome = MeetingSyncOutcome::Retry;
  nlohmann::json body;
  std::optional<std::uint64_t> retry_after_secs = std::nullopt;
};
asio::awaitable<MeetingReply> send_meeting_request(const SyncContext& sync, const MeetingRecord& meeting,
                                                   std::string path, std::string body);

enum class StepResult : std::uint8_t { Drained, Retry, GivenUp };
// How a step ended; a retry carries the seconds the server asked to wait, when it said.
struct StepEnd {
  StepResult result = StepResult::Drained;
  std::optional<std::uint64_t> retry_after_secs = std::nullopt;
};
// One sync step: creates the meeting when needed and sends batches until nothing is pending.
asio::awaitable<StepEnd> upload_meeting(const SyncContext& sync, MeetingHandle meeting);

// Gives the record up: closes it, drops its pending changes and stores the trouble.
void abandon_meeting(MeetingRecord& meeting, std::optional<SaveTrouble> trouble);
// Stores the trouble; tells the status sink when it changed.
void set_save_trouble(MeetingRecord& meeting, std::optional<SaveTrouble> trouble);

// The task body; sets `uploaded` when it ends.
asio::awaitable<void> meeting_sync_task(MeetingHandle meeting, SyncContext sync);

}  // namespace olvarn::meetings
