// Announcing the end of a stretch of speech-to-text use to the server: at most one settle notice
// per stretch, sent when a pause or a stop ends it and a token was issued or a channel switched on
// since the last notice; and the count of notices under way, which the wind-down and sign-out
// wait for a short while.
//
//   auto hook = std::make_shared<SettleHook>(settle_call, owed_flag);
//   owed_flag->store(true);                                   // a token was issued
//   announce_session_end(rt, hook, SettleReason::Pause);      // one request
//   announce_session_end(rt, hook, SettleReason::End);        // nothing owed: nothing sent
//   co_await wait_for_session_end(hook, clock, 1500ms);
//
// Thread safety: any thread; the owed flag is exchanged atomically, so racing announcements send
// one request.
#pragma once

#include "runtime/asio.hpp"

#include "asr/settle.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace olvarn::listening {

using asr::SettleReason;

struct SettleHook {
  // Returns the settle request for a reason, not yet started.
  using SettleCall = std::function<boost::asio::awaitable<void>(SettleReason)>;
  SettleHook(SettleCall call_, std::shared_ptr<std::atomic<bool>> owed_)
      : call(std::move(call_)), owed(std::move(owed_)) {}
  SettleCall call;  // empty: nothing is ever sent
  std::shared_ptr<std::atomic<bool>> owed;
  runtime::Watch<std::uint64_t> in_flight{0};
};

// When a settle is owed: clears the flag and runs the request as a detached task counted in
// flight. Never blocks.
void announce_session_end(runtime::Runtime& rt, const std::shared_ptr<SettleHook>& hook, SettleReason reason);
// Completes when nothing is in flight or `limit` has passed. Never fails.
boost::asio::awaitable<void> wait_for_session_end(std::shared_ptr<SettleHook> hook, runtime::Clock& clock,
                                                  runtime::Clock::duration limit);

}  // namespace olvarn::listening
