// A time limit around any awaitable, measured on an injectable clock.
//
//   auto r = co_await with_timeout(clock, std::chrono::seconds(9), task.join());
//   if (!r) task.abort();                                  // r.error() is TimedOut
//
// The operation and a sleep on `clock` run side by side on the caller's executor; whichever ends
// first wins and the other is cancelled and awaited before with_timeout returns, so nothing of the
// loser keeps running. An operation that did complete is never thrown away: when the time-out and
// the operation end in the same turn (a queue item taken as the sleep fires), the result is
// returned. When the operation fails first, its exception is rethrown (a failure is never turned
// into a time-out). When the caller itself is cancelled, both are cancelled and with_timeout
// throws operation_aborted. The losing sleep ends quietly; so does a losing operation that waits
// quietly (a channel's `*_quietly` wait), so a race decided in the normal way throws nothing.
//
// Thread safety: as for the operation and the clock; the clock must outlive the call.
#pragma once

#include "runtime/asio.hpp"
#include <tl/expected.hpp>

#include "runtime/clock.hpp"
#include "runtime/outcomes.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <variant>
#include <type_traits>
#include <utility>

namespace olvarn::runtime {

namespace detail {

// co_spawn needs a default-constructible result; std::optional gives every T one.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// What ends a race that the operation did not win: a time-out when the sleep ran out, else the
// operation's own failure, else the caller's cancellation.
inline void rethrow_unless_timed_out(std::size_t first, const std::exception_ptr& op_error,
                                     const std::exception_ptr& sleep_error, const Clock::Slept& slept) {
  if (first == 0 && op_error) std::rethrow_exception(op_error);
  if (sleep_error) std::rethrow_exception(sleep_error);
  if (slept) return;
  if (op_error) std::rethrow_exception(op_error);
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

// The operation's result, or TimedOut when `limit` passed first on `clock`. An operation that
// reports its own cancellation as a value (a `*_quietly` wait) hands that value back.
template <class T>
asio::awaitable<tl::expected<T, TimedOut>> with_timeout(Clock& clock, Clock::duration limit, asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, sleep_error, slept] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                         asio::co_spawn(executor, clock.sleep_for(limit), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (!op_error) co_return tl::expected<void, TimedOut>{};
    detail::rethrow_unless_timed_out(order[0], op_error, sleep_error, slept);
    co_return tl::unexpected(TimedOut{});
  } else {
    auto [order, op_error, result, sleep_error, slept] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, detail::as_optional(std::move(op)), asio::deferred),
            asio::co_spawn(executor, clock.sleep_for(limit), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (!op_error) co_return std::move(*result);
    detail::rethrow_unless_timed_out(order[0], op_error, sleep_error, slept);
    co_return tl::unexpected(TimedOut{});
  }
}

// Whichever of two operations completes first (the other is cancelled and awaited); when both
// complete in the same turn the first one's result is returned. A failure is rethrown.
template <class A, class B>
asio::awaitable<std::variant<A, B>> first_of(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, a_error, a_result, b_error, b_result] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::as_optional(std::move(a)), asio::deferred),
          asio::co_spawn(executor, detail::as_optional(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (!a_error && a_result) co_return std::variant<A, B>(std::in_place_index<0>, std::move(*a_result));
  if (!b_error && b_result) co_return std::variant<A, B>(std::in_place_index<1>, std::move(*b_result));
  std::rethrow_exception(order[0] == 0 ? a_error : b_error);
}

}  // namespace olvarn::runtime
