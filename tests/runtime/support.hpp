// Test support for the runtime: a single-threaded loop in virtual time, and bounded waits for
// results that come from other threads.
#pragma once

#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace olvarn::runtime::testing {

inline std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// One io_context driven by the test thread, with a virtual clock on it. Coroutines started with
// `start` record how they ended.
struct Loop {
  asio::io_context context;
  VirtualClock clock{context};
  int finished = 0;
  std::vector<std::string> failures;

  void start(asio::awaitable<void> task) {
    asio::co_spawn(context, std::move(task), [this](const std::exception_ptr& error) {
      ++finished;
      if (error) failures.push_back(describe(error));
    });
  }
  std::size_t idle() { return run_until_idle(context); }
};

// Waits up to 20 s for a result another thread promises; fails the test (and returns nothing)
// when it does not come.
template <class T>
std::optional<T> wait_for_result(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no result within 20 s";
    return std::nullopt;
  }
  return future.get();
}

// Runs `body` on a new thread and joins it; fails (and leaves the thread detached) when it does
// not finish within 20 s, which is how a call that blocks shows up.
template <class F>
bool run_on_thread(F body) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread worker([body = std::move(body), done]() mutable {
    body();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    worker.detach();
    ADD_FAILURE() << "the thread did not finish within 20 s";
    return false;
  }
  worker.join();
  return true;
}

}  // namespace olvarn::runtime::testing
