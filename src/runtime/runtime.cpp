/*
 * Keeps a table of running coroutine tasks and drives them on one io_context, with a separate
 * thread pool for blocking jobs. A spawned task is entered in the table, started on its strand and
 * tied to a cancellation signal; its completion handler records how it ended, wakes joiners and
 * removes the entry. Shutdown requests aborts, waits for the table to empty, then stops the
 * context and joins the threads. A task's own mutex guards its end, the core's mutex guards the
 * table and hook, and the two are not held together.
 */
#include "runtime/runtime.hpp"

#include "runtime/wait_point.hpp"

#include "runtime/asio.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unordered_map>
#include <vector>

namespace olvarn::runtime {

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;

struct TaskState {
  TaskState(std::string task_name, Strand task_strand) : name(std::move(task_name)), strand(std::move(task_strand)) {}

  const std::string name;
  const Strand strand;
  asio::cancellation_signal signal;  // emitted only on `strand`
  // Raised on the requesting thread before the signal is emitted, so a task that returns normally
  // in between still counts as Aborted.
  std::atomic<bool> abort_requested{false};
  WaitPoint wait;               // its mutex guards `end`
  std::optional<TaskEnd> end;   // set once, when the task has ended
};

namespace {

void write_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Whether an exception is the cancellation an abort produces (possibly wrapped by Asio's
// awaitable operators, which report the first of several exceptions).
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& many) {
    // The wrapped exception may itself be a group, hence the recursion; a group without a first
    // exception does not count as a cancellation.
    return many.first_exception() != nullptr && is_cancellation(many.first_exception());
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& many) {
    if (many.first_exception() != nullptr) return describe(many.first_exception());
    return many.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

void request_abort(const std::shared_ptr<TaskState>& state) {
  // The exchange lets the first request through and makes repeats no-ops, so the signal is emitted
  // at most once per task.
  if (state->abort_requested.exchange(true)) return;
  // Emitting from the calling thread could race with the task installing its cancellation handler,
  // so the emission is posted to the strand. The lambda's copy of `state` keeps the signal alive
  // until then.
  asio::post(state->strand, [state] {
    bool ended = false;
    {
      std::lock_guard lock(state->wait.mutex);
      ended = state->end.has_value();
    }
    if (!ended) state->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

struct RuntimeCore {
  explicit RuntimeCore(RuntimeOptions opts)
      : options(opts), pool(std::max<std::size_t>(opts.blocking_threads, 1)) {
    // With workers the guard is taken even if `hold_work` is false: without it, run() would return
    // as soon as the context was idle and the worker would exit before later spawns.
    if (opts.hold_work || opts.worker_threads > 0) work.emplace(asio::make_work_guard(context));
  }

  const RuntimeOptions options;
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::thread_pool pool;
  std::vector<std::thread> workers;
  std::once_flag shutdown_once;

  mutable std::mutex mutex;  // guards the members below
  std::condition_variable all_ended;
  // Owns the states, so a task whose handles were all dropped can still be aborted at shutdown.
  std::unordered_map<const TaskState*, std::shared_ptr<TaskState>> tasks;
  bool stopping = false;
  std::function<void(std::string_view)> hook = write_stderr;

  void report(std::string_view line) {
    std::function<void(std::string_view)> sink;
    {
      std::lock_guard lock(mutex);
      // Copied so that the hook runs without the mutex and may itself call live_tasks() or
      // set_failure_hook().
      sink = hook;
    }
    if (!sink) return;
    try {
      sink(line);
    } catch (...) {
      // A failing hook must not take a worker thread down with it.
    }
  }

  void run_worker() {
    for (;;) {
      try {
        // An exception from a handler leaves run() without stopping the context, so the loop can
        // enter it again with no restart. A normal return means the context was stopped or ran out
        // of work.
        context.run();
        return;
      } catch (const std::exception& e) {
        report(std::string("Runtime: a handler failed: ") + e.what());
      } catch (...) {
        report("Runtime: a handler failed with an exception that is not a std::exception.");
      }
    }
  }

  void finished(const std::shared_ptr<TaskState>& state, const std::exception_ptr& error) {
    TaskEnd end = state->abort_requested.load() ? TaskEnd::Aborted : TaskEnd::Completed;
    // An abort excuses just its own cancellation: after abort(), operation_aborted gives Aborted
    // but a runtime_error gives Failed. operation_aborted without a requested abort is Failed too.
    if (error && !(end == TaskEnd::Aborted && is_cancellation(error))) {
      end = TaskEnd::Failed;
      report("Runtime: task \"" + state->name + "\" failed: " + describe(error));
    }
    Wakeups wake;
    {
      std::lock_guard lock(state->wait.mutex);
      state->end = end;
      wake = state->wait.notify();
    }
    wake.release();
    std::lock_guard lock(mutex);
    // Comes after the end is recorded, so a joiner may see the task finished while live_tasks()
    // still counts it.
    tasks.erase(state.get());
    if (tasks.empty()) all_ended.notify_all();
  }

  // Runs ready handlers on the calling thread until none are left (zero-worker runtimes).
  void drain_here() {
    for (int round = 0; round < 10'000; ++round) {
      // A context that ran out of work is stopped, and poll() on it would return 0 without running
      // the posted aborts.
      if (context.stopped()) context.restart();
      if (context.poll() == 0) return;
    }
  }

  void shutdown() {
    std::vector<std::shared_ptr<TaskState>> running;
    {
      std::lock_guard lock(mutex);
      // Set under the same lock as the snapshot: a concurrent spawn() is either in `running` or
      // sees `stopping` and does not start.
      stopping = true;
      running.reserve(tasks.size());
      for (const auto& entry : tasks) running.push_back(entry.second);
    }
    for (const auto& state : running) request_abort(state);
    running.clear();

    if (workers.empty()) {
      drain_here();
    } else {
      std::unique_lock lock(mutex);
      // The wait releases the mutex, which finished() needs to erase entries. If the grace period
      // runs out, the remaining tasks are left suspended and shutdown goes on.
      all_ended.wait_for(lock, options.shutdown_grace, [this] { return tasks.empty(); });
    }

    work.reset();
    context.stop();
    const auto self = std::this_thread::get_id();
    for (auto& worker : workers) {
      if (worker.get_id() == self) {
        assert(!"Runtime::shutdown called on one of its own workers");
        worker.detach();
      } else if (worker.joinable()) {
        worker.join();
      }
    }
    workers.clear();
    // Waits for jobs already on the pool, however long they take; the grace period does not limit
    // this.
    pool.join();
  }
};

}  // namespace detail

// ---- TaskHandle ----

void TaskHandle::abort() const {
  if (state_) detail::request_abort(state_);
}

std::optional<TaskEnd> TaskHandle::end() const {
  // An empty handle reports Completed, whereas nullopt means a real task is still running.
  if (!state_) return TaskEnd::Completed;
  std::lock_guard lock(state_->wait.mutex);
  return state_->end;
}

bool TaskHandle::is_finished() const { return end().has_value(); }

// The view points into the task's state, so it must not outlive the last reference to that state.
std::string_view TaskHandle::name() const { return state_ ? std::string_view(state_->name) : std::string_view(); }

asio::awaitable<TaskEnd> TaskHandle::join() const {
  // Once the join has started, this copy keeps the state alive even if the handle is destroyed.
  const std::shared_ptr<detail::TaskState> state = state_;
  if (!state) co_return TaskEnd::Completed;
  for (;;) {
    std::optional<TaskEnd> end;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state->wait.mutex);
      end = state->end;
      // Read under the same lock as `end`. Taken later, the epoch could already include the finish
      // that `end` missed, and the join would wait for a wake-up already given.
      seen = state->wait.epoch();
    }
    if (end) co_return *end;
    co_await state->wait.wait(seen);
  }
}

// ---- Runtime ----

Runtime::Runtime(RuntimeOptions options) : core_(std::make_shared<detail::RuntimeCore>(options)) {
  core_->workers.reserve(options.worker_threads);
  for (std::size_t i = 0; i < options.worker_threads; ++i) {
    core_->workers.emplace_back([core = core_.get()] {
      // Named so that a profile or the process's thread list tells the runtime's own workers apart.
      pthread_setname_np(pthread_self(), "vyr-runtime");
      core->run_worker();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return core_->context.get_executor(); }

asio::io_context& Runtime::context() const { return core_->context; }

asio::any_io_executor Runtime::blocking_executor() const { return core_->pool.get_executor(); }

TaskHandle Runtime::spawn(asio::awaitable<void> task, std::string name) {
  auto state = std::make_shared<detail::TaskState>(std::move(name), asio::make_strand(core_->context));
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) {
      state->abort_requested = true;
      // Written without the task's mutex because no other thread has this state yet.
      state->end = TaskEnd::Aborted;
      return TaskHandle(std::move(state));
    }
    // Must precede co_spawn: a worker may finish the task before spawn() returns, and an entry
    // added after that erase would never be removed.
    core_->tasks.emplace(state.get(), state);
  }
  // The completion handler holds the core by plain pointer: it only runs while the core's
  // context runs, and a shared pointer here would keep the core alive from inside its own queue.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [core = core_.get(), state](const std::exception_ptr& error) {
                                                core->finished(state, error);
                                              }));
  return TaskHandle(std::move(state));
}

void Runtime::spawn_detached(asio::awaitable<void> task, std::string name) {
  (void)spawn(std::move(task), std::move(name));
}

void Runtime::set_failure_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(core_->mutex);
  // A report already under way keeps using its copy of the old hook, which may therefore still run
  // after this returns.
  core_->hook = std::move(hook);
}

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(core_->mutex);
  return core_->tasks.size();
}

void Runtime::shutdown() {
  detail::RuntimeCore& core = *core_;
  // A second caller arriving during a shutdown blocks until it is done, so on return the workers
  // have been joined for both.
  std::call_once(core.shutdown_once, [&core] { core.shutdown(); });
}

}  // namespace olvarn::runtime
