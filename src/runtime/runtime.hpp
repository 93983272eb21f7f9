// The asynchronous task runtime: worker threads running coroutine tasks, and a blocking pool.
//
//   olvarn::runtime::Runtime rt;                                   // 2 workers, 4 blocking threads
//   rt.set_failure_hook([](std::string_view line) { OLVARN_WARN("vyr_lib::runtime", "{}", line); });
//   TaskHandle task = rt.spawn(engine_loop(queue), "transcript-engine");
//   ...
//   asio::awaitable<void> loader(Runtime& rt) {
//     auto model = co_await rt.run_blocking(load_model_file, path);   // on the pool
//   }
//   task.abort();                      // the task ends at its next co_await
//   co_await task.join();              // from another task: TaskEnd::Aborted
//   rt.shutdown();                     // or let the destructor do it
//
// Every task runs on a strand of its own, so a task never runs on two threads at once; code it
// spawns with `co_spawn(co_await this_coro::executor, ...)` shares that strand. Aborting emits a
// terminal cancellation on the task's strand: the operation it is waiting on (a timer, a channel
// receive, a `with_timeout`) ends with `operation_aborted`, and if it was not waiting its next
// co_await throws. From then on every co_await in that task throws again, so clean-up belongs in
// destructors (or in code that does not wait). A task that ends with an exception other than its
// own abort is reported through the failure hook as one line; no exception leaves a worker thread.
//
// With `worker_threads = 0` nothing runs until the caller drives `context()` (tests do this with
// `run_until_idle` and a VirtualClock for fully deterministic runs).
//
// Thread safety: every member may be called from any thread, except `shutdown` and the destructor,
// which must not run on a worker thread (they join the workers). `TaskHandle` copies may be used
// from any thread. `run_blocking` must be awaited from a coroutine.
#pragma once

#include "runtime/asio.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace olvarn::runtime {

namespace asio = boost::asio;

namespace detail {
struct TaskState;
struct RuntimeCore;
}  // namespace detail

// How a task ended.
enum class TaskEnd : std::uint8_t {
  Completed,  // returned normally
  Aborted,    // abort() or shutdown() was requested before it ended, and it did not fail otherwise
  Failed,     // ended with an exception (reported through the failure hook)
};

struct RuntimeOptions {
  std::size_t worker_threads = 2;    // 0: the caller drives context() (tests)
  std::size_t blocking_threads = 4;  // the pool behind run_blocking; at least 1
  // How long shutdown() waits for aborted tasks to unwind before it stops the workers anyway.
  std::chrono::milliseconds shutdown_grace{2000};
  // With no workers: false lets the caller's `context().run()` return once nothing is left to do.
  bool hold_work = true;
};

// A spawned task. Copies refer to the same task; dropping every copy does not stop it.
class TaskHandle {
 public:
  // An empty handle: finished, abort() does nothing, join() returns Completed.
  TaskHandle() = default;

  // Requests cancellation. Never blocks; a no-op once the task has ended.
  void abort() const;
  // Whether the task has ended (in any way).
  [[nodiscard]] bool is_finished() const;
  // How it ended, once it has.
  [[nodiscard]] std::optional<TaskEnd> end() const;
  // The name given to spawn().
  [[nodiscard]] std::string_view name() const;
  // Completes when the task has ended. Joining does not abort; cancelling the join leaves the task
  // running (the join then throws operation_aborted).
  [[nodiscard]] asio::awaitable<TaskEnd> join() const;

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the worker context (timers, sockets, co_spawn of short helpers).
  [[nodiscard]] asio::any_io_executor executor() const;
  // The worker context itself; with worker_threads = 0 the caller runs it.
  [[nodiscard]] asio::io_context& context() const;
  // The executor of the blocking pool.
  [[nodiscard]] asio::any_io_executor blocking_executor() const;

  // Starts a task on a strand of its own. Never blocks. After shutdown the task is not started
  // and the handle reports Aborted.
  TaskHandle spawn(asio::awaitable<void> task, std::string name = "task");
  // The same without a handle; the runtime still aborts it at shutdown and reports its failure.
  void spawn_detached(asio::awaitable<void> task, std::string name = "task");

  // Runs `f(args...)` on the blocking pool and resumes the awaiting coroutine on its own executor
  // with the result (an exception from f is rethrown there). f and args are moved in when the call
  // is made and destroyed on the pool before the caller resumes. Cancelling the awaiting task does not stop f: the task learns of the abort at its next
  // co_await after f has returned. f must end on its own; shutdown waits for it.
  //
  // g++ 12 destroys a lambda that captures objects with destructors (strings, shared pointers)
  // twice when the lambda is written inside the same statement as the co_await. Pass a function
  // and its arguments, or name such a lambda first:
  //   auto text = co_await rt.run_blocking(read_text_file, path);
  //   auto job = [path, limit] { return read_prefix(path, limit); };
  //   auto head = co_await rt.run_blocking(std::move(job));
  // Lambdas without captures, or capturing only references and plain numbers, are safe inline.
  template <class F, class... Args>
  asio::awaitable<std::invoke_result_t<F&, Args&...>> run_blocking(F f, Args... args);

  // Receives one line for every task that ends with an exception (default: standard error).
  // Called on a worker thread; must not block.
  void set_failure_hook(std::function<void(std::string_view)> hook);

  // Number of tasks started and not yet ended.
  [[nodiscard]] std::size_t live_tasks() const;

  // Aborts every task, waits up to shutdown_grace for them to unwind, stops and joins the workers,
  // then joins the blocking pool. Blocks. Idempotent.
  void shutdown();

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

// ---- implementation of the template member ----

namespace detail {

// Initiation of run_blocking: runs the job on the pool, then posts the result back to the
// handler's own executor (the awaiting coroutine's strand).
template <class F, class... Args>
class BlockingStart {
 public:
  using Result = std::invoke_result_t<F&, Args&...>;

  // A constructor of its own keeps this out of the aggregates g++ 12 mishandles in co_await.
  BlockingStart(asio::any_io_executor pool, F f, Args... args)
      : pool_(std::move(pool)), f_(std::move(f)), args_(std::move(args)...) {}

  template <class Handler>
  void operator()(Handler&& handler) {
    auto home = asio::get_associated_executor(handler);
    asio::post(pool_, [job = std::optional<Job>(std::in_place, std::move(f_), std::move(args_)),
                       handler = std::forward<Handler>(handler), home]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<Result>) {
        try {
          std::apply(job->f, job->args);
        } catch (...) {
          error = std::current_exception();
        }
        job.reset();  // the callable's captures go before the caller resumes
        asio::post(home, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      } else {
        std::optional<Result> result;
        try {
          result.emplace(std::apply(job->f, job->args));
        } catch (...) {
          error = std::current_exception();
        }
        job.reset();  // the callable's captures go before the caller resumes
        asio::post(home, [handler = std::move(handler), error, result = std::move(result)]() mutable {
          std::move(handler)(error, std::move(result));
        });
      }
    });
  }

 private:
  struct Job {
    Job(F fn, std::tuple<Args...> values) : f(std::move(fn)), args(std::move(values)) {}
    F f;
    std::tuple<Args...> args;
  };

  asio::any_io_executor pool_;
  F f_;
  std::tuple<Args...> args_;
};

}  // namespace detail

template <class F, class... Args>
asio::awaitable<std::invoke_result_t<F&, Args&...>> Runtime::run_blocking(F f, Args... args) {
  using R = std::invoke_result_t<F&, Args&...>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
  // Named, not a temporary inside the co_await (see above).
  detail::BlockingStart<F, Args...> start(blocking_executor(), std::move(f), std::move(args)...);
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(std::move(start),
                                                                                           asio::use_awaitable);
  } else {
    std::optional<R> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
            std::move(start), asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace olvarn::runtime
