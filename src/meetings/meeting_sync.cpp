#include "meetings/meeting_sync.hpp"

#include "runtime/clock.hpp"
#include "runtime/timeout.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <variant>

#include "http/retry_after.hpp"
#include "logging/log.hpp"
#include "meetings/meeting_records.hpp"
#include "meetings/records_body.hpp"
#include "server_api/api_reply.hpp"

namespace olvarn::meetings {
namespace {

using Json = nlohmann::json;
using Clock = runtime::Clock;
using Deadline = std::optional<Clock::time_point>;

constexpr std::string_view kTarget = "vyr_lib::meetings::sync";
constexpr std::size_t kReplyLimit = 1'048'576;

bool is_stopped(MeetingRecord& meeting) {
  std::lock_guard lock(meeting.mutex);
  return meeting.meeting_closed;
}

void stop(MeetingRecord& meeting) {
  std::lock_guard lock(meeting.mutex);
  meeting.meeting_closed = true;
}

std::optional<std::string> server_id(MeetingRecord& meeting) {
  std::lock_guard lock(meeting.status_mutex);
  return meeting.server_id;
}

std::optional<SaveTrouble> trouble(MeetingRecord& meeting) {
  std::lock_guard lock(meeting.status_mutex);
  return meeting.trouble;
}

// Waits until the watch holds a deadline; none when the cell closes first.
asio::awaitable<Deadline> deadline_set(runtime::WatchReader<Deadline> reader) {
  for (;;) {
    auto next = co_await reader.changed();
    if (!next) co_return std::nullopt;
    if (*next) co_return *next;
  }
}

// Runs `op` until it ends or the finish deadline is set; none when the deadline won.
template <class T>
asio::awaitable<std::optional<T>> unless_deadline(asio::awaitable<T> op, runtime::WatchReader<Deadline> reader) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, op_error, result, watch_error, deadline] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, runtime::detail::as_optional(std::move(op)), asio::deferred),
          asio::co_spawn(executor, deadline_set(std::move(reader)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)watch_error;
  (void)deadline;
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(result);
  }
  if (!deadline && !op_error && result) co_return std::move(result);
  co_return std::nullopt;
}

// The rest of the time until `deadline` (zero when it has passed).
Clock::duration left_until(const Clock& clock, Clock::time_point deadline) {
  return std::max(Clock::duration::zero(), deadline - clock.now());
}

// Returns once `deadline` has come, or an earlier one that the record's finish deadline was
// brought forward to meanwhile (the program's exit does that to records handed over before it).
asio::awaitable<void> deadline_passes(runtime::WatchReader<Deadline> reader, Clock& clock, Clock::time_point deadline) {
  (void)reader.get_and_mark();
  for (;;) {
    auto changed = reader.changed_quietly();
    auto timed = runtime::with_timeout(clock, left_until(clock, deadline), std::move(changed));
    auto next = co_await std::move(timed);
    if (!next) co_return;  // the deadline came
    if (!*next) {
      if (std::holds_alternative<runtime::Cancelled>(next->error())) runtime::throw_cancelled();
      // The cell closed: only the time is left to wait for.
      const auto slept = co_await clock.sleep_until(deadline);
      if (!slept) runtime::throw_cancelled();
      co_return;
    }
    if (**next && ***next < deadline) deadline = ***next;
  }
}

// Runs `op` until it ends or the record's (possibly earlier) deadline passes; none when the
// deadline came first.
template <class T>
asio::awaitable<std::optional<T>> before_deadline(asio::awaitable<T> op, MeetingRecord& meeting, Clock& clock,
                                                  Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, op_error, result, passed_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, runtime::detail::as_optional(std::move(op)), asio::deferred),
          asio::co_spawn(executor, deadline_passes(meeting.finish_deadline.reader(), clock, deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)passed_error;
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(result);
  }
  co_return std::nullopt;
}

// The pause before another attempt of the final phase: the final retry pause, or the longer wait
// the server asked for (up to the longest pause; the deadline cuts it shorter anyway).
Clock::duration final_retry_wait(const SyncContext& sync, std::optional<std::uint64_t> retry_after_secs) {
  return runtime::wait_before_retry(sync.pauses.final_retry, retry_after_secs, sync.pauses.longest);
}

// Final upload bounded by `deadline`: true when a step drained everything.
asio::awaitable<bool> final_upload(const SyncContext& sync, MeetingHandle meeting) {
  for (;;) {
    auto step = upload_meeting(sync, meeting);
    const StepEnd end = co_await std::move(step);
    if (end.result == StepResult::Drained) co_return true;
    if (end.result == StepResult::GivenUp) co_return false;
    const auto slept = co_await sync.clock->sleep_for(final_retry_wait(sync, end.retry_after_secs));
    if (!slept) runtime::throw_cancelled();
  }
}

// The end request, repeated while it is a retry; the word of the first other outcome.
asio::awaitable<std::string> end_request(const SyncContext& sync, MeetingHandle meeting, std::string id) {
  for (;;) {
    auto sent = send_meeting_request(sync, *meeting, "/api/meetings/" + id + "/end", "{}");
    const MeetingReply reply = co_await std::move(sent);
    if (reply.outcome != MeetingSyncOutcome::Retry) co_return std::string(outcome_word(reply.outcome));
    const auto slept = co_await sync.clock->sleep_for(final_retry_wait(sync, reply.retry_after_secs));
    if (!slept) runtime::throw_cancelled();
  }
}

asio::awaitable<void> final_phase(const SyncContext& sync, MeetingHandle meeting, Clock::time_point deadline) {
  const auto start = sync.clock->now();
  if (trouble(*meeting) == SaveTrouble::Gone) {
    stop(*meeting);
    OLVARN_INFO(kTarget, "meeting.end status=gone left=0 ms=0");
    co_return;
  }
  auto steps = final_upload(sync, meeting);
  auto upload = before_deadline(std::move(steps), *meeting, *sync.clock, deadline);
  const auto uploaded = co_await std::move(upload);
  const bool complete = uploaded && *uploaded;
  stop(*meeting);
  // Whether anything did not reach the server: changes still undelivered, or discarded on the way
  // (a sign-out drops the record's changes before its final phase runs).
  int left = 0;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(meeting->mutex);
    dropped = meeting->discarded;
    left = meeting->turn_changes.empty() && meeting->vyr_changes.empty() && meeting->message_changes.empty() &&
                   !meeting->similarity_change && dropped == 0
               ? 0
               : 1;
  }
  std::string status;
  const auto id = server_id(*meeting);
  if (!id) {
    status = "empty";
  } else if (!complete) {
    status = "incomplete";
  } else {
    // Every change is delivered: the end may take its grace past the deadline.
    Clock::time_point end_by = deadline;
    {
      std::lock_guard lock(meeting->mutex);
      end_by = std::max(deadline, sync.clock->now() + meeting->end_grace);
      meeting->end_by = end_by;
    }
    auto request = end_request(sync, meeting, *id);
    auto ended = before_deadline(std::move(request), *meeting, *sync.clock, end_by);
    auto word = co_await std::move(ended);
    status = word ? *word : "timeout";
    if (status == "ok") {
      std::lock_guard lock(meeting->status_mutex);
      meeting->ended_on_server = true;
    }
  }
  if (dropped == 0) {
    OLVARN_INFO(kTarget, "meeting.end status={} left={} ms={}", status, left, runtime::ms_since(*sync.clock, start));
  } else {
    OLVARN_INFO(kTarget, "meeting.end status={} left={} ms={} dropped={}", status, left,
                runtime::ms_since(*sync.clock, start), dropped);
  }
}

// Tells the pages what the given-up record could not deliver. Not for a record of an earlier
// sign-in (its local sign-out tells), nor for the one a sign-out holds while the server decides:
// a refused sign-out takes its changes back, a confirmed one counts them as dropped.
void report_loss(const SyncContext& sync, MeetingRecord& meeting) {
  if (!meeting.loss_sink) return;
  std::size_t lost = 0;
  {
    std::lock_guard lock(meeting.mutex);
    lost = meeting.turn_changes.size() + meeting.vyr_changes.size() + meeting.message_changes.size() +
           (meeting.similarity_change ? 1 : 0) + meeting.discarded;
  }
  if (lost == 0) return;
  if (sync.state) {
    if (!belongs_to_current_account(*sync.state, meeting)) return;
    std::lock_guard lock(sync.state->mutex);
    if (sync.state->signed_out.get() == &meeting) return;
  }
  meeting.loss_sink(lost);
}

}  // namespace

std::string_view outcome_word(MeetingSyncOutcome outcome) {
  switch (outcome) {
    case MeetingSyncOutcome::Ok: return "ok";
    case MeetingSyncOutcome::Refused: return "refused";
    case MeetingSyncOutcome::Gone: return "gone";
    case MeetingSyncOutcome::Full: return "full";
    case MeetingSyncOutcome::Ended: return "ended";
    case MeetingSyncOutcome::Retry: return "retry";
    case MeetingSyncOutcome::SignedOut: return "signed-out";
  }
  return "retry";
}

MeetingSyncOutcome classify_meeting_reply(std::uint16_t status, const Json& body) {
  if (status >= 200 && status <= 299) return MeetingSyncOutcome::Ok;
  if (status == 400 || status == 413) return MeetingSyncOutcome::Refused;
  if (status == 404) return MeetingSyncOutcome::Gone;
  if (status == 409) {
    const bool full = body.is_object() && body.contains("reason") && body["reason"] == "meeting-full";
    return full ? MeetingSyncOutcome::Full : MeetingSyncOutcome::Ended;
  }
  return MeetingSyncOutcome::Retry;
}

std::optional<std::string> created_meeting_id(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto meeting = body.find("meeting");
  if (meeting == body.end() || !meeting->is_object()) return std::nullopt;
  const auto id = meeting->find("id");
  if (id == meeting->end() || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  if (!server_api::is_uuid_v4(text)) return std::nullopt;
  return text;
}

asio::awaitable<MeetingReply> send_meeting_request(const SyncContext& sync, const MeetingRecord& meeting,
                                                   std::string path, std::string body) {
  auto auth = sync.auth ? sync.auth() : std::nullopt;
  // The token was read before this check: when the epoch is still the record's own, the token
  // cannot belong to a later sign-in, which moves the epoch on before its token exists.
  if (sync.state && !belongs_to_current_account(*sync.state, meeting)) co_return MeetingReply{MeetingSyncOutcome::SignedOut, nullptr};
  if (!auth || !auth->token) co_return MeetingReply{MeetingSyncOutcome::Retry, nullptr};
  auto request = server_stream::build_server_request(sync.client, *auth, "POST", path);
  request.header("Accept", "application/json").header("Content-Type", "application/json");
  request.set_body(http::Bytes(body.begin(), body.end()));
  auto sent = std::move(request).send();
  auto stream = co_await std::move(sent);
  if (!stream) co_return MeetingReply{MeetingSyncOutcome::Retry, nullptr};
  const std::uint16_t status = stream->status();
  const auto retry_after = http::retry_after_secs(stream->headers());
  auto read = server_stream::read_server_reply(std::move(*stream), kReplyLimit);
  auto reply = co_await std::move(read);
  MeetingReply out;
  if (!reply) {
    if (reply.error().kind != server_stream::ServerReplyError::Kind::readFailed) {
      out.outcome = classify_meeting_reply(status, nullptr);
    }
  } else {
    out = MeetingReply{classify_meeting_reply(reply->status, reply->body), std::move(reply->body)};
  }
  if (out.outcome == MeetingSyncOutcome::Retry) out.retry_after_secs = retry_after;
  co_return out;
}

void set_save_trouble(MeetingRecord& meeting, std::optional<SaveTrouble> next) {
  {
    std::lock_guard lock(meeting.status_mutex);
    if (meeting.trouble == next) return;
    meeting.trouble = next;
  }
  if (meeting.status_sink) {
    const auto status = save_status(meeting);
    meeting.status_sink(status.saving, status.trouble);
  }
}

void abandon_meeting(MeetingRecord& meeting, std::optional<SaveTrouble> next) {
  const std::size_t dropped = close_and_discard(meeting);
  if (dropped != 0) OLVARN_WARN(kTarget, "meeting.abandon dropped={}", dropped);
  set_save_trouble(meeting, next);
}

asio::awaitable<StepEnd> upload_meeting(const SyncContext& sync, MeetingHandle meeting) {
  for (;;) {
    std::optional<MeetingDelta> delta;
    auto id = server_id(*meeting);
    {
      std::lock_guard lock(meeting->mutex);
      if (!id && !has_live_changes(*meeting)) co_return StepEnd{StepResult::Drained};
      delta = build_meeting_delta(*meeting);
    }
    if (!delta) co_return StepEnd{StepResult::Drained};

    if (!id) {
      Json create{{"startedAt", meeting->started_at_ms}};
      if (meeting->agent_id) create["agentId"] = *meeting->agent_id;
      const auto start = sync.clock->now();
      auto sent = send_meeting_request(sync, *meeting, "/api/meetings", create.dump());
      MeetingReply reply = co_await std::move(sent);
      std::string word(outcome_word(reply.outcome));
      if (reply.outcome == MeetingSyncOutcome::Ok) {
        id = created_meeting_id(reply.body);
        if (!id) word = "bad-body";
      }
      OLVARN_INFO(kTarget, "meeting.create status={} ms={}", word, runtime::ms_since(*sync.clock, start));
      if (reply.outcome == MeetingSyncOutcome::SignedOut) {
        abandon_meeting(*meeting, std::nullopt);
        co_return StepEnd{StepResult::GivenUp};
      }
      if (!id) {
        if (word == "bad-body") co_return StepEnd{StepResult::Retry};
        if (reply.outcome == MeetingSyncOutcome::Retry) co_return StepEnd{StepResult::Retry, reply.retry_after_secs};
        abandon_meeting(*meeting, SaveTrouble::Gone);
        co_return StepEnd{StepResult::GivenUp};
      }
      std::lock_guard lock(meeting->status_mutex);
      meeting->server_id = id;
    }

    const auto start = sync.clock->now();
    auto sent = send_meeting_request(sync, *meeting, "/api/meetings/" + *id + "/records", delta->body);
    const MeetingReply reply = co_await std::move(sent);
    const auto sent_ms = runtime::ms_since(*sync.clock, start);
    OLVARN_INFO(kTarget,
                "meeting.sync status={} turns={} removed_turns={} vyrs={} removed_vyrs={} messages={} bytes={} ms={}",
                outcome_word(reply.outcome), delta->turns, delta->removed_turns, delta->vyrs, delta->removed_vyrs,
                delta->messages, delta->bytes, sent_ms);
    record_meeting_metric(*meeting, "meeting.sync",
                          {{"status", outcome_word(reply.outcome)},
                           {"turns", delta->turns},
                           {"removed_turns", delta->removed_turns},
                           {"vyrs", delta->vyrs},
                           {"removed_vyrs", delta->removed_vyrs},
                           {"messages", delta->messages},
                           {"bytes", delta->bytes},
                           {"ms", sent_ms}});
    switch (reply.outcome) {
      case MeetingSyncOutcome::Ok:
      case MeetingSyncOutcome::Refused: {
        std::lock_guard lock(meeting->mutex);
        merge_sent_batch(*meeting, *delta);
        break;
      }
      case MeetingSyncOutcome::Retry: co_return StepEnd{StepResult::Retry, reply.retry_after_secs};
      case MeetingSyncOutcome::Gone:
      case MeetingSyncOutcome::Ended: abandon_meeting(*meeting, SaveTrouble::Gone); co_return StepEnd{StepResult::GivenUp};
      case MeetingSyncOutcome::Full: abandon_meeting(*meeting, SaveTrouble::Full); co_return StepEnd{StepResult::GivenUp};
      case MeetingSyncOutcome::SignedOut: abandon_meeting(*meeting, std::nullopt); co_return StepEnd{StepResult::GivenUp};
    }
  }
}

asio::awaitable<void> meeting_sync_task(MeetingHandle meeting, SyncContext sync) {
  // The pause follows its schedule; the wait is the pause, or longer when the server asked.
  auto pause = sync.pauses.base;
  auto wait = pause;
  auto reader = meeting->finish_deadline.reader();
  Deadline deadline = reader.get_and_mark();
  while (!deadline) {
    auto watch = deadline_set(reader);
    auto timed = runtime::with_timeout(*sync.clock, wait, std::move(watch));
    auto waited = co_await std::move(timed);
    if (waited) {
      deadline = *waited;
      if (!deadline) break;  // the cell closed: the record is going away
      // Mark what the waiting copy saw, so the step's watch starts after it.
      (void)reader.get_and_mark();
      break;
    }
    if (is_stopped(*meeting)) {
      pause = wait = sync.pauses.longest;
      continue;
    }
    auto one_step = upload_meeting(sync, meeting);
    auto raced = unless_deadline(std::move(one_step), reader);
    const auto step = co_await std::move(raced);
    if (!step) {
      deadline = reader.get_and_mark();
      break;
    }
    switch (step->result) {
      case StepResult::Drained:
        set_save_trouble(*meeting, std::nullopt);
        pause = wait = sync.pauses.base;
        break;
      case StepResult::Retry:
        set_save_trouble(*meeting, SaveTrouble::Retrying);
        pause = std::clamp(pause * 2, sync.pauses.base, sync.pauses.longest);
        wait = runtime::wait_before_retry(pause, step->retry_after_secs, sync.pauses.longest);
        break;
      case StepResult::GivenUp: pause = wait = sync.pauses.longest; break;
    }
  }
  if (deadline) {
    auto phase = final_phase(sync, meeting, *deadline);
    co_await std::move(phase);
  } else {
    stop(*meeting);
  }
  report_loss(sync, *meeting);
  if (sync.state) {
    final_upload_done(*sync.state, meeting);
  } else {
    meeting->uploaded.set(true);
  }
}

}  // namespace olvarn::meetings
