// The request transport of the cards: one detect-or-answer request to the agents endpoint per
// call, run as a task of its own, reporting what happens as VyrTransportEvent values over a channel
// of its own, with the five deadlines (accept, detect, first delta, idle, total).
//
//   VyrTransport transport{agent_cell, client, sign_in, VyrTransportConfig{}, runtime};
//   auto [events, handle] = start_vyr_request(transport, std::move(request));   // never waits
//   while (auto event = co_await events.next()) {     // AcceptedEvent, DetectedData, DeltaData, ...
//     if (is_terminal(*event)) break;                 // SkippedData, DoneData or VyrFailure
//   }
//   handle.abort();                                   // nothing more arrives, not even a failure
//
// The transport keeps no state between requests: the agent id is read when a request starts, the
// sign-in when its job starts. It never retries, pauses or logs; every failure is exactly one
// VyrFailure event (failures.hpp), and a successful reply head is AcceptedEvent followed by the
// answer stream's events (answer_stream.hpp) up to one terminal event. Dropping the receiver makes
// the job end at its next send.
//
// Thread safety: start_vyr_request may be called from any thread; the agent cell's lock is held
// only to copy the id. A receiver and a handle each belong to one task; abort may be called from
// any thread.
#pragma once

#include "runtime/asio.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "chat/reply_read.hpp"
#include "http/http.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "server_stream/server_client.hpp"
#include "vyrs/orchestrator_types.hpp"
#include "vyrs/stream_records.hpp"

namespace olvarn::vyrs {

namespace asio = boost::asio;

inline constexpr std::string_view kVyrsPath = "/api/agents/vyrs";
// The most bytes read of an error reply's body; a longer one counts as unreadable.
inline constexpr std::size_t kErrorBodyLimit = 262'144;
inline constexpr std::string_view kNotConfiguredMessage = "Vyrs are not configured on the server.";

struct VyrTransportConfig {
  std::chrono::milliseconds accept_deadline{10'000};       // request start → reply head (and error body)
  std::chrono::milliseconds detect_deadline{6'000};        // reply head → detected or skipped
  std::chrono::milliseconds first_delta_deadline{15'000};  // detected → first answer text (or done)
  std::chrono::milliseconds idle_deadline{20'000};         // answer text → the next, or done
  std::chrono::milliseconds total_deadline{60'000};        // request start → the stream's end
};

// The agent chosen for the listening session, shared with the card commands.
struct AgentCell {
  std::mutex mutex;
  std::optional<std::string> agent_id;  // behind mutex
};

// The server session of a request: origin, saved token and device id, or why there is none.
// May block briefly (a credential-store read); called on the blocking pool.
using SignInSource = std::function<tl::expected<server_stream::ServerAuth, std::string>()>;

struct VyrTransport {
  std::shared_ptr<AgentCell> session_agent;
  http::Client http_client;
  SignInSource sign_in;
  VyrTransportConfig config;
  runtime::Runtime* runtime = nullptr;              // where request jobs run; must outlive them
  runtime::Clock* clock = &runtime::system_clock();  // the deadlines' clock
};

// The receiving end of one request's events. Dropping it closes the channel.
class VyrEventReceiver {
 public:
  explicit VyrEventReceiver(runtime::UnboundedQueue<VyrTransportEvent> queue) : queue_(std::move(queue)) {}
  VyrEventReceiver(VyrEventReceiver&& other) noexcept : queue_(std::exchange(other.queue_, std::nullopt)) {}
  VyrEventReceiver& operator=(VyrEventReceiver&& other) noexcept;
  VyrEventReceiver(const VyrEventReceiver&) = delete;
  VyrEventReceiver& operator=(const VyrEventReceiver&) = delete;
  ~VyrEventReceiver();

  // The next event; none once the request has ended and everything it sent was taken (at once for
  // a moved-from receiver).
  asio::awaitable<std::optional<VyrTransportEvent>> next();
  // The next event without waiting; none when nothing is queued.
  std::optional<VyrTransportEvent> try_next();

 private:
  std::optional<runtime::UnboundedQueue<VyrTransportEvent>> queue_;
};

// Stops one request. Dropping the handle leaves the request running to its own end.
class VyrRequestHandle {
 public:
  VyrRequestHandle(runtime::TaskHandle task, runtime::UnboundedQueue<VyrTransportEvent> queue)
      : task_(std::move(task)), queue_(std::move(queue)) {}
  // Ends the request at its next suspension point; no event is sent after this call. Never blocks.
  void abort();
  [[nodiscard]] const runtime::TaskHandle& task() const { return task_; }

 private:
  runtime::TaskHandle task_;
  runtime::UnboundedQueue<VyrTransportEvent> queue_;
};

struct StartedRequest {
  VyrEventReceiver events;
  VyrRequestHandle handle;
};

// Starts the request job; does not wait for the network and cannot fail.
[[nodiscard]] StartedRequest start_vyr_request(const VyrTransport& transport, VyrRequest request);

// The request body: {"mode","action","triggerTurnId","turns","recentVyrs"[,"agentId"]}, compact.
[[nodiscard]] std::string vyr_request_body(const VyrRequest& request, const std::optional<std::string>& agent_id);

// The failure an error reply stands for: status, the Retry-After header and the body's "message"
// and "reason" (none when the body is unreadable, not JSON or not an object).
[[nodiscard]] VyrFailure error_reply_failure(std::uint16_t status, std::optional<std::uint64_t> retry_after_secs,
                                             std::string_view body, bool body_readable);

// Whole seconds of a failed reply's Retry-After header (the answer streams' shared reader).
using chat::retry_after_secs;

}  // namespace olvarn::vyrs
