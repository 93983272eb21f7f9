// Helper coroutines owned by one task, cancelled together when the task ends, and the wake-up a
// helper gives its owner when it has stored a result.
//
//   ChildTasks children(co_await asio::this_coro::executor);
//   children.spawn(read_messages(inbox, wakeup));        // cancelled when `children` goes
//   wakeup.poke();                                       // from a helper; the owner watches reader()
//
// Thread safety: all on the owning task's strand.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/watch.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <utility>

namespace olvarn::runtime {

namespace asio = boost::asio;

// Wakes the owning task when a helper has stored something for it.
class Wakeup {
 public:
  void poke() { cell_.set(cell_.get() + 1); }
  [[nodiscard]] WatchReader<std::uint64_t> reader() const { return cell_.reader(); }

 private:
  Watch<std::uint64_t> cell_{0};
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

}  // namespace olvarn::runtime
