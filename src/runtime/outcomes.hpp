// The small value types the runtime's channels hand back instead of throwing.
//
//   auto r = co_await receiver.recv();            // tl::expected<Event, RecvError>
//   if (!r && std::holds_alternative<Lagged>(r.error())) log_lag(std::get<Lagged>(r.error()).missed);
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <variant>

namespace olvarn::runtime {

// Nothing is waiting right now (non-blocking calls only).
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
// The channel was closed and everything sent before the close has been taken.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
// A broadcast receiver fell more than the bus's capacity behind; `missed` events were skipped and
// the next receive continues from the oldest event still kept.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
// A one-shot sender went away without sending.
struct Dropped {
  friend bool operator==(const Dropped&, const Dropped&) = default;
};
// A wait ended because the waiting task was cancelled (sleeps, and the channels' quiet waits).
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
// `with_timeout` gave up waiting.
struct TimedOut {
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};

using RecvError = std::variant<Lagged, Closed>;            // BroadcastReceiver::recv
using TryRecvError = std::variant<Empty, Lagged, Closed>;  // BroadcastReceiver::try_recv
using TryPopError = std::variant<Empty, Closed>;           // queues' try_pop
using TryGetError = std::variant<Empty, Dropped>;          // OneShotReceiver::try_get
using WaitEnd = std::variant<Closed, Cancelled>;           // the queues' and watch readers' quiet waits

// Throws system_error(operation_aborted): how a coroutine whose callers tell a cancellation from a
// result ends after a quiet wait or a sleep was cancelled.
[[noreturn]] void throw_cancelled();

}  // namespace olvarn::runtime
