#include "support/net_loop.hpp"

namespace olvarn::asr::testing {

NetLoop::~NetLoop() {
  work_.reset();
  context.stop();
}

void NetLoop::spawn(asio::awaitable<void> task, bool* done, asio::cancellation_signal* abort) {
  auto finished = [this, done](const std::exception_ptr& error) {
    if (done != nullptr) *done = true;
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) failures.emplace_back(e.what());
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
    } catch (...) {
      failures.emplace_back("unknown exception");
    }
  };
  if (abort != nullptr) {
    asio::co_spawn(context, std::move(task), asio::bind_cancellation_slot(abort->slot(), std::move(finished)));
  } else {
    asio::co_spawn(context, std::move(task), std::move(finished));
  }
}

bool NetLoop::until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (std::size_t round = 0; round < 10'000'000; ++round) {
    clock.run_until_idle();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    if (context.stopped()) context.restart();
    context.run_one_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Every socket of these tests is on this loop and on 127.0.0.1, where a write is in the peer's
// receive queue and a connect is complete by the time the call returns: polling the loop until
// nothing is ready sees every consequence of what ran, and nothing arrives later on its own, so no
// real time needs to pass. (The WebSocket client connects to an address given as such without the
// resolver's thread; a test that opens a name waits with `until`.)
void NetLoop::settle() { clock.run_until_idle(); }

void NetLoop::advance(runtime::Clock::duration d) {
  clock.advance(d);
  settle();
}

void NetLoop::advance_in_steps(runtime::Clock::duration d, runtime::Clock::duration step) {
  for (runtime::Clock::duration done{}; done < d; done += step) {
    clock.advance(std::min(step, d - done));
    settle();
  }
}

}  // namespace olvarn::asr::testing
