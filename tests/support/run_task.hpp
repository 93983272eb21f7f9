// Running a coroutine on the task runtime from a test thread and waiting, bounded, for its result.
//
//   olvarn::runtime::Runtime rt;
//   auto reply = run_task(rt, client.fetch(request));     // std::optional<tl::expected<...>>
//   ASSERT_TRUE(reply);                                    // none: it did not finish in 20 s
//
//   auto started = start_task(rt, client.fetch(request));  // a handle to abort, and the result later
//   started.task.abort();
//   auto outcome = started.wait();                         // TaskOutcome<T>: value, aborted or failed
//
// Header-only; its users link olvarn_runtime.
//
// Thread safety: call from the test thread; the coroutine runs on the runtime's workers.
#pragma once

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace olvarn::test_support {

// How a started coroutine ended.
template <class T>
struct TaskOutcome {
  std::optional<T> value;  // it returned this
  bool aborted = false;    // it ended with operation_aborted (the task was aborted)
  std::string failure;     // it threw something else, or did not end in time
};

namespace detail {

// The outcome travels as a value: no exception object crosses threads.
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task,
                                     std::shared_ptr<std::promise<TaskOutcome<T>>> promise) {
  TaskOutcome<T> out;
  try {
    out.value.emplace(co_await std::move(task));
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) {
      out.aborted = true;
    } else {
      out.failure = error.what();
    }
  } catch (const std::exception& error) {
    out.failure = error.what();
  } catch (...) {
    out.failure = "an unknown exception";
  }
  promise->set_value(std::move(out));
}

}  // namespace detail

template <class T>
struct StartedTask {
  runtime::TaskHandle task;
  std::future<TaskOutcome<T>> result;

  // Waits up to `limit` for the end.
  TaskOutcome<T> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (result.wait_for(limit) != std::future_status::ready) {
      TaskOutcome<T> out;
      out.failure = "the task did not end in time";
      return out;
    }
    return result.get();
  }
};

// Spawns the coroutine as a task of its own.
template <class T>
StartedTask<T> start_task(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<TaskOutcome<T>>>();
  StartedTask<T> started{runtime::TaskHandle{}, promise->get_future()};
  started.task = rt.spawn(detail::deliver(std::move(task), promise), "test-task");
  return started;
}

// Runs the coroutine and returns its result; none (and a test failure) when it did not end within
// `limit` or threw.
template <class T>
std::optional<T> run_task(runtime::Runtime& rt, boost::asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto started = start_task(rt, std::move(task));
  auto outcome = started.wait(limit);
  if (!outcome.value) {
    ADD_FAILURE() << (outcome.aborted ? std::string("the task was aborted") : outcome.failure);
    started.task.abort();
  }
  return std::move(outcome.value);
}

}  // namespace olvarn::test_support
