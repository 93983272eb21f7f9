// Waiting tools of the speech-to-text session (internal): a time limit that reports which side won.
// (Its helper coroutines and their wake-up signal are runtime/child_tasks.hpp.)
//
//   auto opened = co_await within(clock, 10s, websocket::open(url));   // TimedOut when the timer won
//
// Thread safety: all on the session task's strand.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/outcomes.hpp"
#include <tl/expected.hpp>

#include <exception>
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
    auto [order, op_error, done, sleep_error, slept] =
        co_await asio::experimental::make_parallel_group(std::move(first), std::move(second))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1 && !sleep_error && slept) co_return tl::unexpected(runtime::TimedOut{});
    if (op_error) std::rethrow_exception(op_error);
    if (!done) throw boost::system::system_error(asio::error::operation_aborted);  // the caller was cancelled
    co_return tl::expected<void, runtime::TimedOut>{};
  } else {
    auto first = asio::co_spawn(executor, wrap_optional(std::move(op)), asio::deferred);
    auto second = asio::co_spawn(executor, clock.sleep_for(limit), asio::deferred);
    auto [order, op_error, result, sleep_error, slept] =
        co_await asio::experimental::make_parallel_group(std::move(first), std::move(second))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1 && !sleep_error && slept) co_return tl::unexpected(runtime::TimedOut{});
    if (op_error) std::rethrow_exception(op_error);
    if (!result) throw boost::system::system_error(asio::error::operation_aborted);  // the caller was cancelled
    co_return std::move(*result);
  }
}

}  // namespace olvarn::asr::detail
