// Waiting tools of the speech-to-text session (internal): a time limit that reports which side won,
// a wake-up signal for results that arrive from helper coroutines, and a group of helper coroutines
// that are cancelled together when their owner ends.
//
//   auto opened = co_await within(clock, 10s, websocket::open(url));   // TimedOut when the timer won
//   children.spawn(read_messages(inbox, signal));                       // stops with `children`
//   signal.poke();                                                      // from a helper
//
// Thread safety: all on the session task's strand.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/outcomes.hpp"
#include "runtime/watch.hpp"
#include <tl/expected.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace olvarn::asr::detail {

namespace asio = boost::asio;

template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

inline asio::awaitable<bool> wrap_void(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// The operation's result, or TimedOut when `limit` passed on `clock` first. Unlike a plain
// time-out, an operation that reports its own cancellation as a value still counts as timed out
// when the timer won: the caller learns that the limit ran out, not how the operation reacted.
template <class T>
asio::awaitable<tl::expected<T, runtime::TimedOut>> within(runtime::Clock& clock, runtime::Clock::duration limit,
                                                           asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto first = asio::co_spawn(executor, wrap_void(std::move(op)), asio::deferred);
    auto second = asio::co_spawn(executor, clock.sleep_for(limit), asio::deferred);
    auto [order, op_error, done, sleep_error] =
        co_await asio::experimental::make_parallel_group(std::move(first), std::move(second))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)done;
    if (order[0] == 1 && !sleep_error) co_return tl::unexpected(runtime::TimedOut{});
    if (op_error) std::rethrow_exception(op_error);
    co_return tl::expected<void, runtime::TimedOut>{};
  } else {
    auto first = asio::co_spawn(executor, wrap_optional(std::move(op)), asio::deferred);
    auto second = asio::co_spawn(executor, clock.sleep_for(limit), asio::deferred);
    auto [order, op_error, result, sleep_error] =
        co_await asio::experimental::make_parallel_group(std::move(first), std::move(second))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1 && !sleep_error) co_return tl::unexpected(runtime::TimedOut{});
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(*result);
  }
}

// Wakes the session when a helper has stored something for it.
class Signal {
 public:
  void poke() { cell_.set(cell_.get() + 1); }
  [[nodiscard]] runtime::WatchReader<std::uint64_t> reader() const { return cell_.reader(); }

 private:
  runtime::Watch<std::uint64_t> cell_{0};
};

// Helper coroutines owned by one task: all are cancelled when the group is destroyed.
class ChildTasks {
 public:
  explicit ChildTasks(asio::any_io_executor executor)
      : executor_(std::move(executor)), live_(std::make_shared<Live>()) {}
  ChildTasks(const ChildTasks&) = delete;
  ChildTasks& operator=(const ChildTasks&) = delete;
  ~ChildTasks() { cancel_all(); }

  // Starts the coroutine on the owner's executor; returns its number.
  std::uint64_t spawn(asio::awaitable<void> task) {
    const std::uint64_t id = next_++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    live_->emplace(id, signal);
    std::weak_ptr<Live> live = live_;
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [live, id, signal](const std::exception_ptr&) {
                     if (auto still = live.lock()) still->erase(id);
                   }));
    return id;
  }
  // Cancels one child (nothing when it has ended).
  void cancel(std::uint64_t id) {
    const auto it = live_->find(id);
    if (it == live_->end()) return;
    const auto signal = it->second;
    signal->emit(asio::cancellation_type::terminal);
  }
  void cancel_all() {
    const auto live = *live_;  // emitting may end children and edit the map
    for (const auto& [id, signal] : live) signal->emit(asio::cancellation_type::terminal);
  }
  [[nodiscard]] std::size_t running() const { return live_->size(); }

 private:
  using Live = std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>>;
  asio::any_io_executor executor_;
  std::shared_ptr<Live> live_;
  std::uint64_t next_ = 1;
};

}  // namespace olvarn::asr::detail
