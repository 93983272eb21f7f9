// A one-shot reply: one value from a sender to one receiver, or word that none will come.
//
//   auto [reply_tx, reply_rx] = make_oneshot<Answer>();
//   requests.push(Request{query, std::move(reply_tx)});  // the worker calls reply_tx.send(answer)
//   auto answer = co_await reply_rx.get();               // tl::expected<Answer, Dropped>
//
// The receiver gets the value once; if the sender is destroyed (or reset) without sending, the
// receiver gets Dropped. The sender can ask whether the receiver is still there before doing
// costly work.
//
// Thread safety: the sender and the receiver may live on different threads; each one is used by
// one thread or coroutine at a time.
#pragma once

#include "runtime/asio.hpp"
#include <tl/expected.hpp>

#include "runtime/outcomes.hpp"
#include "runtime/wait_point.hpp"

#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace olvarn::runtime {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct OneShotState {
  WaitPoint wait;  // its mutex guards the members below
  std::optional<T> value;
  bool sender_gone = false;    // sent or destroyed
  bool receiver_gone = false;
  bool taken = false;
};

}  // namespace detail

template <class T>
struct OneShot;
template <class T>
OneShot<T> make_oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  // Without a send, the receiver gets Dropped.
  ~OneShotSender() { reset(); }

  // Hands the value over and wakes the receiver. Never blocks. False when the receiver is gone (the
  // value is destroyed) or this sender was already used.
  bool send(T value) {
    if (!state_) return false;
    const auto state = std::move(state_);
    detail::Wakeups wake;
    std::lock_guard lock(state->wait.mutex);
    state->sender_gone = true;
    wake = state->wait.notify();
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    return true;
  }

  // Whether the receiver has gone away (the reply is no longer wanted).
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->wait.mutex);
    return state_->receiver_gone;
  }

  // Gives up without sending: the receiver gets Dropped.
  void reset() {
    if (!state_) return;
    const auto state = std::move(state_);
    detail::Wakeups wake;
    std::lock_guard lock(state->wait.mutex);
    state->sender_gone = true;
    wake = state->wait.notify();
  }

 private:
  template <class U>
  friend OneShot<U> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  // The value, or Dropped when the sender went away without sending. Suspends until one of the
  // two. Call it once. Throws operation_aborted when the awaiting task is cancelled.
  asio::awaitable<tl::expected<T, Dropped>> get() {
    const auto state = state_;
    assert(state && "get on a moved-from receiver");
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->wait.mutex);
        if (state->sender_gone) co_return take_locked(*state);
        seen = state->wait.epoch();
      }
      co_await state->wait.wait(seen);
    }
  }

  // The same without waiting: Empty while the sender has neither sent nor gone away.
  tl::expected<T, TryGetError> try_get() {
    assert(state_ && "try_get on a moved-from receiver");
    std::lock_guard lock(state_->wait.mutex);
    if (!state_->sender_gone) return tl::unexpected(TryGetError(Empty{}));
    auto got = take_locked(*state_);
    if (!got) return tl::unexpected(TryGetError(Dropped{}));
    return std::move(*got);
  }

 private:
  template <class U>
  friend OneShot<U> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  static tl::expected<T, Dropped> take_locked(detail::OneShotState<T>& state) {
    assert(!state.taken && "a one-shot value is taken once");
    if (!state.value) return tl::unexpected(Dropped{});
    state.taken = true;
    T out = std::move(*state.value);
    state.value.reset();
    return out;
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->wait.mutex);
    state_->receiver_gone = true;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShot {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

// A connected sender and receiver.
template <class T>
OneShot<T> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return OneShot<T>{OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace olvarn::runtime
