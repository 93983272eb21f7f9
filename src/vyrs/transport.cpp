/*
 * Runs one card request from start to finish and reports its course as events on a queue.
 * start_vyr_request captures everything in a Job, spawns it and returns a receiver and an abort
 * handle that share the job's queue. The job signs in, posts the turns as JSON, and then either
 * follows the event stream or turns an error reply into one failure. Closing the queue from the
 * receiving side makes the job's next push fail, which stops it. Every deadline is measured on the
 * job's clock.
 */
#include "vyrs/transport.hpp"

#include <algorithm>
#include <limits>

#include "asr/types.hpp"
#include "runtime/clock.hpp"
#include "runtime/timeout.hpp"
#include "server_stream/event_stream.hpp"
#include "vyrs/answer_stream.hpp"

namespace olvarn::vyrs {

namespace {

using Clock = runtime::Clock;
using Queue = runtime::UnboundedQueue<VyrTransportEvent>;

VyrFailure failure(VyrFailureKind kind) { return VyrFailure{kind, std::nullopt, 0}; }

// What one request job holds; everything is captured when the request starts.
struct Job {
  VyrRequest request;
  std::optional<std::string> agent_id;
  http::Client client;
  SignInSource sign_in;
  VyrTransportConfig config;
  // The runtime and the clock are borrowed, so both must outlive the job.
  runtime::Runtime* runtime;
  Clock* clock;
  // Copies of the queue refer to one channel: the job pushes here, and the receiver and the handle
  // hold the other copies.
  Queue queue;
};

VyrFailureKind kind_of_status(std::uint16_t status, const std::optional<std::string>& message) {
  switch (status) {
    case 400: return VyrFailureKind::Http400;
    case 401:
    case 403: return VyrFailureKind::Http401;
    case 404: return VyrFailureKind::AgentMissing;
    case 429: return VyrFailureKind::Http429;
    case 502: return VyrFailureKind::Http502;
    // Without a message the comparison is false, so a 503 with an unreadable body counts as
    // Http503.
    case 503: return message == kNotConfiguredMessage ? VyrFailureKind::NotConfigured : VyrFailureKind::Http503;
    default: return VyrFailureKind::HttpOther;
  }
}

// Reads the reply as an event stream until a terminal event, a deadline or the body's end.
asio::awaitable<void> read_answer_stream(Job& job, http::ReplyStream reply, Clock::time_point head_at,
                                         Clock::time_point total_end) {
  std::vector<std::string> turn_ids;
  turn_ids.reserve(job.request.turns.size());
  for (const auto& turn : job.request.turns) turn_ids.push_back(turn.id);
  // The last argument is true for a detect-only request, the same flag that picks the "action"
  // word in the request body.
  AnswerStream state(std::move(turn_ids), job.request.trigger_turn_id, !job.request.answer);
  server_stream::ServerEventStream stream(std::move(reply));
  Clock::time_point progress_at = head_at;
  for (;;) {
    // Recomputed on each round as the last progress plus the current phase's allowance. If the
    // allowance is 10 s and progress was made at 5 s, an event without progress at 12 s leaves the
    // deadline at 15 s.
    Clock::time_point deadline = progress_at;
    VyrFailureKind late = VyrFailureKind::TotalTimeout;
    switch (state.phase) {
      case StreamPhase::AwaitingDetection:
        deadline += job.config.detect_deadline;
        late = VyrFailureKind::DetectTimeout;
        break;
      case StreamPhase::AwaitingAnswer:
        deadline += job.config.first_delta_deadline;
        late = VyrFailureKind::FirstDeltaTimeout;
        break;
      case StreamPhase::Answering:
        deadline += job.config.idle_deadline;
        late = VyrFailureKind::IdleTimeout;
        break;
      case StreamPhase::Finished: co_return;
    }
    // The total limit caps every phase, and on a tie the failure is reported as TotalTimeout.
    if (total_end <= deadline) {
      deadline = total_end;
      late = VyrFailureKind::TotalTimeout;
    }
    auto next = co_await runtime::with_timeout(*job.clock, deadline - job.clock->now(),
                                               server_stream::next_server_event(stream));
    // Two layers of result: an empty outer one means the deadline passed, an error in the inner
    // one means the stream gave no further event.
    if (!next) {
      job.queue.push(failure(late));
      co_return;
    }
    if (!*next) {
      switch (next->error()) {
        case server_stream::EventStreamEnd::ended: job.queue.push(failure(VyrFailureKind::EndedEarly)); break;
        case server_stream::EventStreamEnd::readFailed: job.queue.push(failure(VyrFailureKind::Transport)); break;
        case server_stream::EventStreamEnd::tooLarge: job.queue.push(failure(VyrFailureKind::BadStream)); break;
      }
      co_return;
    }
    StreamStep step = apply_stream_event(state, dispatch_vyr_event(**next));
    // Events are pushed before the phase is checked, so the terminal event that finished the state
    // still reaches the receiver.
    for (auto& event : step.events)
      if (!job.queue.push(std::move(event))) co_return;  // the receiver is gone or the request aborted
    if (state.phase == StreamPhase::Finished) co_return;
    if (step.progress) progress_at = job.clock->now();
  }
}

// Closes the request's channel however the job ends (its end, an abort, a failure).
class ChannelCloser {
 public:
  // Owns its own copy of the queue. It cannot be copied, because a copy's destructor would close
  // the channel early.
  explicit ChannelCloser(Queue queue) : queue_(std::move(queue)) {}
  ChannelCloser(const ChannelCloser&) = delete;
  ChannelCloser& operator=(const ChannelCloser&) = delete;
  ~ChannelCloser() { queue_.close(); }

 private:
  Queue queue_;
};

asio::awaitable<void> request_job(Job job) {
  // Declared first so that it is destroyed after the other locals, once every push has been made.
  const ChannelCloser closer(job.queue);
  // Taken before signing in, so time spent there counts towards the accept and total deadlines and
  // is part of the reported AcceptedEvent time.
  const Clock::time_point start = job.clock->now();
  SignInSource sign_in = job.sign_in;
  auto auth = co_await job.runtime->run_blocking(std::move(sign_in));
  if (!auth) {
    job.queue.push(failure(VyrFailureKind::SignedOut));
    co_return;
  }
  const Clock::time_point total_end = start + job.config.total_deadline;
  // The accept limit never reaches past the total one: with 10 s to accept and 8 s in total, the
  // reply head must arrive within 8 s.
  const Clock::time_point accept_end = std::min(start + job.config.accept_deadline, total_end);

  auto request = server_stream::build_server_request(job.client, *auth, "POST", kVyrsPath);
  request.header("Accept", "text/event-stream");
  const std::string body = vyr_request_body(job.request, job.agent_id);
  request.set_body(http::Bytes(body.begin(), body.end()));
  request.header("Content-Type", "application/json");

  auto sent = co_await runtime::with_timeout(*job.clock, accept_end - job.clock->now(), std::move(request).send());
  if (!sent) {
    job.queue.push(failure(VyrFailureKind::AcceptTimeout));
    co_return;
  }
  if (!*sent) {
    job.queue.push(failure(VyrFailureKind::Unreachable));
    co_return;
  }
  http::ReplyStream reply = std::move(**sent);
  const Clock::time_point head_at = job.clock->now();
  const std::uint16_t status = reply.status();
  if (status >= 200 && status <= 299) {
    if (!job.queue.push(AcceptedEvent{runtime::whole_ms(head_at - start)})) co_return;
    co_await read_answer_stream(job, std::move(reply), head_at, total_end);
    co_return;
  }
  const auto retry = retry_after_secs(reply.headers());
  // The error body gets only what is left of the accept time, not a fresh allowance, and at most
  // kErrorBodyLimit is requested.
  auto read = co_await runtime::with_timeout(*job.clock, accept_end - job.clock->now(), reply.read_body(kErrorBodyLimit));
  if (!read) {
    job.queue.push(failure(VyrFailureKind::AcceptTimeout));
    co_return;
  }
  // A body that failed to read still leads to a failure based on the status. The text is a view
  // into `read`, which must stay alive until the call below returns.
  const bool readable = read->has_value();
  const std::string_view text =
      readable ? std::string_view(reinterpret_cast<const char*>((*read)->data()), (*read)->size()) : std::string_view{};
  job.queue.push(error_reply_failure(status, retry, text, readable));
}

void append_request_turn(std::string& out, const ContextTurn& turn) {
  out += "{\"id\":";
  append_json_string(out, turn.id);
  out += ",\"speaker\":";
  append_json_string(out, asr::speaker_word(turn.speaker));
  out += ",\"text\":";
  append_json_string(out, turn.text);
  out += ",\"startMs\":";
  append_json_u64(out, turn.start_ms);
  out += ",\"endMs\":";
  append_json_u64(out, turn.end_ms);
  out += '}';
}

}  // namespace

// Dropping the receiver is enough to stop the job: its next push is refused and it returns.
VyrEventReceiver::~VyrEventReceiver() {
  if (queue_) queue_->close();
}

VyrEventReceiver& VyrEventReceiver::operator=(VyrEventReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close();
    // The exchange empties `other`. Moving the optional alone would leave it engaged, and its
    // destructor would then close the channel taken over here.
    queue_ = std::exchange(other.queue_, std::nullopt);
  }
  return *this;
}

asio::awaitable<std::optional<VyrTransportEvent>> VyrEventReceiver::next() {
  if (!queue_) co_return std::nullopt;
  auto got = co_await queue_->pop();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// An empty result can mean that nothing is waiting or that there is no queue, so it must not be
// taken as the end of the request.
std::optional<VyrTransportEvent> VyrEventReceiver::try_next() {
  if (!queue_) return std::nullopt;
  auto got = queue_->try_pop();
  if (!got) return std::nullopt;
  return std::move(*got);
}

void VyrRequestHandle::abort() {
  // Closed before the task is aborted, so nothing the job still tries to push in between is
  // delivered.
  queue_.close();
  task_.abort();
}

StartedRequest start_vyr_request(const VyrTransport& transport, VyrRequest request) {
  Queue queue;
  std::optional<std::string> agent_id;
  if (transport.session_agent) {
    // The lock covers only the copy of the agent id. A later change of agent does not affect a
    // request already started.
    std::lock_guard lock(transport.session_agent->mutex);
    agent_id = transport.session_agent->agent_id;
  }
  // Aggregate initialisation: the values must follow the order of Job's members.
  Job job{std::move(request),  std::move(agent_id), transport.http_client, transport.sign_in,
          transport.config,    transport.runtime,   transport.clock,       queue};
  runtime::TaskHandle task = transport.runtime->spawn(request_job(std::move(job)), "vyr-request");
  return StartedRequest{VyrEventReceiver(queue), VyrRequestHandle(std::move(task), queue)};
}

// With no turns, no recent questions and no agent, an automatic detect-only request gives
// {"mode":"auto","action":"detect-only","triggerTurnId":"you-1-2","turns":[],"recentVyrs":[]}. The
// agentId member is left out, not written as null, when there is no agent.
std::string vyr_request_body(const VyrRequest& request, const std::optional<std::string>& agent_id) {
  std::string out;
  out.reserve(128);
  out += '{';
  serialize_vyr_mode(request.manual ? VyrMode::Manual : VyrMode::Auto, out);
  out += ",\"action\":";
  append_json_string(out, request.answer ? "detect-and-answer" : "detect-only");
  out += ",\"triggerTurnId\":";
  append_json_string(out, request.trigger_turn_id);
  out += ",\"turns\":[";
  for (std::size_t i = 0; i < request.turns.size(); ++i) {
    if (i) out += ',';
    append_request_turn(out, request.turns[i]);
  }
  out += "],\"recentVyrs\":[";
  for (std::size_t i = 0; i < request.recent_questions.size(); ++i) {
    if (i) out += ',';
    out += "{\"question\":";
    append_json_string(out, request.recent_questions[i]);
    out += '}';
  }
  out += ']';
  if (agent_id) {
    out += ",\"agentId\":";
    append_json_string(out, *agent_id);
  }
  out += '}';
  return out;
}

VyrFailure error_reply_failure(std::uint16_t status, std::optional<std::uint64_t> retry, std::string_view body,
                               bool body_readable) {
  chat::ErrorBody read;
  if (body_readable) read = chat::read_error_body(body);
  const auto& message = read.message;
  const auto& reason = read.reason;
  // A recognised limit reason outranks the status, so a 503 naming a known limit becomes that
  // limit's failure and keeps the retry time. 401 and 403 are exempt and end as Http401 whatever
  // the body says. An unfamiliar reason falls through to the status.
  if (reason && status != 401 && status != 403) {
    if (const auto limit = parse_limit_reason(*reason)) return VyrFailure{failure_of(*limit), retry, 0};
  }
  const VyrFailureKind kind = kind_of_status(status, message);
  VyrFailure out{kind, std::nullopt, 0};
  // The extra fields are filled only for the kinds that use them: 429 keeps the retry time, 500
  // becomes HttpOther with status 500, and 502 keeps neither.
  if (kind == VyrFailureKind::Http429) out.retry_after_secs = retry;
  if (kind == VyrFailureKind::HttpOther) out.status = status;
  return out;
}

}  // namespace olvarn::vyrs
