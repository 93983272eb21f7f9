/*
 * Parks coroutines until an epoch counter moves, then wakes them by posting their completion
 * handlers. A waiter reads the epoch under the mutex and later hands it to wait or woken; start
 * then either posts the handler at once, because the epoch has moved, or stores it under a fresh
 * key. notify and cancel both take a waiter off the list under the mutex, so whichever comes first
 * completes it and the other finds nothing.
 */
#include "runtime/wait_point.hpp"

#include "runtime/asio.hpp"

#include <algorithm>
#include <utility>

namespace olvarn::runtime::detail {

namespace asio = boost::asio;

void post_completion(const asio::any_io_executor& executor, WaitHandler handler, boost::system::error_code ec) {
  asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

// Posts the waiters already held before taking over the new ones; overwriting them would destroy
// their handlers without a completion.
Wakeups& Wakeups::operator=(Wakeups&& other) noexcept {
  if (this != &other) {
    release();
    waiters_ = std::move(other.waiters_);
    other.waiters_.clear();
  }
  return *this;
}

Wakeups::~Wakeups() { release(); }

void Wakeups::take(std::vector<ParkedWaiter>& more) {
  for (auto& waiter : more) waiters_.push_back(std::move(waiter));
  more.clear();
}

// The list goes to a local first, so a second call, or the destructor after an explicit release,
// finds nothing to post.
void Wakeups::release() {
  std::vector<ParkedWaiter> waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) post_completion(waiter.executor, std::move(waiter.handler), {});
}

// Lives in the waiting coroutine's cancellation slot. It may outlast its wait (the slot is only
// cleared when the coroutine resumes), so it finds the wait by key and does nothing when the
// wait has already been completed.
struct WaitPoint::Canceller {
  WaitPoint* point;
  std::uint64_t key;
  void operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) point->cancel(key);
  }
};

Wakeups WaitPoint::notify() {
  // Moves on even with nobody parked: a coroutine that read epoch 7 and has not reached start yet
  // finds 8 there and completes instead of sleeping through this change.
  ++epoch_;
  Wakeups wake;
  wake.waiters_ = std::move(waiters_);
  waiters_.clear();
  // Ringing goes one level deep: a bell's own bells are not followed.
  for (const auto& weak : bells_) {
    const auto bell = weak.lock();
    if (!bell) continue;
    std::lock_guard lock(bell->mutex);
    ++bell->epoch_;
    wake.take(bell->waiters_);
  }
  return wake;
}

void WaitPoint::add_bell(const std::shared_ptr<WaitPoint>& bell) {
  std::lock_guard lock(mutex);
  std::erase_if(bells_, [&](const std::weak_ptr<WaitPoint>& known) { return known.expired(); });
  const bool known = std::any_of(bells_.begin(), bells_.end(),
                                 [&](const std::weak_ptr<WaitPoint>& b) { return b.lock() == bell; });
  if (!known) bells_.push_back(bell);
}

void WaitPoint::remove_bell(const WaitPoint* bell) {
  std::lock_guard lock(mutex);
  std::erase_if(bells_, [&](const std::weak_ptr<WaitPoint>& known) {
    const auto alive = known.lock();
    return !alive || alive.get() == bell;
  });
}

asio::awaitable<void> WaitPoint::wait(std::uint64_t seen) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The initiation captures only trivially destructible values: g++ 12 can destroy a lambda
  // temporary inside a co_await expression twice, which would drop a reference to the
  // executor's strand that was never taken.
  const asio::any_io_executor* home = &executor;
  // The pointer to the executor stays valid because this frame is suspended, not gone, while start
  // runs; start takes its own copy.
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [this, seen, home](auto handler) { start(seen, *home, WaitHandler(std::move(handler))); }, asio::use_awaitable);
}

asio::awaitable<bool> WaitPoint::woken(std::uint64_t seen) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::any_io_executor* home = &executor;  // see wait
  constexpr auto quiet = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(quiet), void(boost::system::error_code)>(
      [this, seen, home](auto handler) { start(seen, *home, WaitHandler(std::move(handler))); }, quiet);
  co_return !ec;
}

void WaitPoint::start(std::uint64_t seen, asio::any_io_executor executor, WaitHandler handler) {
  std::unique_lock lock(mutex);
  if (epoch_ != seen) {
    lock.unlock();
    post_completion(executor, std::move(handler), {});
    return;
  }
  // Keys are not reused, so a canceller left over from an earlier wait cannot hit a later one.
  const std::uint64_t key = next_key_++;
  // The slot has to be read before the handler is moved into the list.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{this, key});
  waiters_.push_back(ParkedWaiter{key, std::move(executor), std::move(handler)});
}

void WaitPoint::cancel(std::uint64_t key) {
  ParkedWaiter taken;
  {
    std::lock_guard lock(mutex);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [key](const ParkedWaiter& w) { return w.key == key; });
    if (it == waiters_.end()) return;
    taken = std::move(*it);
    waiters_.erase(it);
  }
  post_completion(taken.executor, std::move(taken.handler), asio::error::operation_aborted);
}

}  // namespace olvarn::runtime::detail
