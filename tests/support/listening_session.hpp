// A running listening session reduced to what the exit, quit and sign-out paths act on: one
// channel supervisor (that ends when the session ends, or never), a status cell and a settle hook.
//
//   auto status = test_support::install_bare_session(*listening_state, rt, clock, {.stuck = false});
//   ... run the stop ...
//   EXPECT_EQ(status->snapshot().stopReason, listening::StopReason::signOut);
//
// Header-only; its users link olvarn_listening.
#pragma once

#include "runtime/runtime.hpp"  // before any other Asio header

#include <chrono>
#include <memory>

#include "listening/listening_state.hpp"

namespace olvarn::test_support {

struct BareSessionOptions {
  bool stuck = false;                            // the supervisor never ends by itself
  std::shared_ptr<listening::SettleHook> settle;  // none: nothing is ever settled
};

inline boost::asio::awaitable<void> bare_channel(runtime::WatchReader<std::uint8_t> end, runtime::Clock* clock,
                                                 bool stuck) {
  if (stuck) {
    (void)co_await clock->sleep_for(std::chrono::hours(1));
    co_return;
  }
  while (end.get() == 2) {
    auto next = co_await end.changed();
    if (!next) co_return;
  }
}

inline std::shared_ptr<listening::StatusCell> install_bare_session(listening::ListeningState& state,
                                                                   runtime::Runtime& rt, runtime::Clock& clock,
                                                                   BareSessionOptions options = {}) {
  state.services.clock = &clock;
  auto session = std::make_unique<listening::RunningSession>();
  session->clock = &clock;
  session->started_at = clock.now();
  session->generation = state.generation_counter.fetch_add(1) + 1;
  state.current_generation->store(session->generation);
  session->session_end = std::make_unique<runtime::Watch<std::uint8_t>>(2);
  session->status = std::make_shared<listening::StatusCell>(nullptr);
  session->settle = options.settle;
  session->supervisors.push_back(
      rt.spawn(bare_channel(session->session_end->reader(), &clock, options.stuck), "supervisor-them"));
  auto status = session->status;
  std::lock_guard lock(state.session_mutex);
  listening::install_listening_session_locked(state, std::move(session));
  return status;
}

// A hook whose settle is owed and whose call is `call`.
inline std::shared_ptr<listening::SettleHook> owed_settle_hook(listening::SettleHook::SettleCall call) {
  return std::make_shared<listening::SettleHook>(std::move(call), std::make_shared<std::atomic<bool>>(true));
}

}  // namespace olvarn::test_support
