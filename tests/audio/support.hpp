// Test support for audio: reading a capture queue from a plain test thread.
#pragma once

#include "audio/capture.hpp"
#include "runtime/clock.hpp"
#include "runtime/timeout.hpp"

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

namespace olvarn::audio::testing {

namespace asio = boost::asio;

// Every event that can be taken without waiting.
inline std::vector<CaptureEvent> drain(CaptureReceiver& rx) {
  std::vector<CaptureEvent> out;
  for (int i = 0; i < 100'000; ++i) {
    auto next = rx.try_pop();
    if (!next) break;
    out.push_back(std::move(*next));
  }
  return out;
}

struct QueueEnded {};
struct NothingInTime {};
using NextEvent = std::variant<CaptureEvent, QueueEnded, NothingInTime>;

// The next event, the end of the queue, or nothing within `limit` (real time).
inline NextEvent next_event(CaptureReceiver& rx, std::chrono::milliseconds limit) {
  asio::io_context io;
  NextEvent result = NothingInTime{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto got = co_await runtime::with_timeout(runtime::system_clock(), limit, rx.pop());
        if (!got) co_return;
        if (!*got) {
          result = QueueEnded{};
        } else {
          result = std::move(**got);
        }
      },
      asio::detached);
  io.run();
  return result;
}

template <class T>
const T* as(const CaptureEvent& e) {
  return std::get_if<T>(&e);
}

}  // namespace olvarn::audio::testing
