// A device layer that plays a script, in virtual time, for the capture-thread tests.
//
//   ScriptedPlatform p;
//   p.add(OpenFails{CaptureIssueKind::NoDevice});
//   p.add(open_ok(kStereo48k));
//   p.add(pass({packet_of(480)}));
//   auto handle = start_capture_thread(p.shared(), Speaker::You, {}, std::move(sender), stop);
//   ASSERT_TRUE(p.wait_until_idle());       // the thread has played the whole script
//
// Every device call takes the next step of the script; a call that finds a step of the wrong kind
// fails the test. A `Gate` step holds the next call until the test opens it. Once the script is
// played out, calls block until the test calls `finish()`, after which opens fail and streams
// stay empty, so the thread only waits; then the test stops it.
//
// Time is virtual: sleeps and stream waits advance the shared clock instantly, so a 3 s retry
// costs nothing. Flags scheduled with `raise_*_at` are raised when the clock passes their instant.
//
// Thread safety: all members may be called from the test thread and the capture thread.
#pragma once

#include "audio/capture.hpp"
#include "audio/capture_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace olvarn::audio::testing {

using namespace std::chrono_literals;

inline constexpr CaptureFormat kMono16k{16'000, 1, true};
inline constexpr CaptureFormat kStereo48k{48'000, 2, true};

struct ScriptPacket {
  std::vector<std::byte> bytes;
  std::uint32_t frames = 0;
  bool silent = false;
  std::optional<std::chrono::nanoseconds> age;
};

// A packet of 16-bit frames all holding `value` on every channel.
inline ScriptPacket packet_of(std::uint32_t frames, std::int16_t value = 1000, std::uint16_t channels = 1,
                              std::optional<std::chrono::nanoseconds> age = std::nullopt) {
  ScriptPacket p;
  p.frames = frames;
  p.age = age;
  p.bytes.resize(std::size_t{frames} * channels * 2);
  for (std::size_t i = 0; i < std::size_t{frames} * channels; ++i) std::memcpy(p.bytes.data() + i * 2, &value, 2);
  return p;
}

struct OpenFails {
  CaptureIssueKind kind = CaptureIssueKind::Other;
};
struct OpenOk {
  CaptureFormat format = kMono16k;
  bool native = false;
  std::optional<CaptureIssueKind> start_fails;
  std::deque<bool> echo_points;  // answers of point_echo_reference, in order
};
// One pass of the packet loop: the wait, then the packets, then the end of the drain.
struct Pass {
  std::vector<ScriptPacket> packets;
  std::optional<PacketFailure> failure;  // instead of the end of the drain
  bool app_exit = false;                 // the wait reports the application's exit
  bool raise_render = false;             // raised while the pass is read
  bool raise_capture = false;
  std::chrono::milliseconds wait = 20ms;  // how long the wait takes
};
struct Gate {
  int id = 0;
};
using Step = std::variant<OpenFails, OpenOk, Pass, Gate>;

inline OpenOk open_ok(CaptureFormat format = kMono16k) {
  OpenOk o;
  o.format = format;
  return o;
}
// A microphone with its own echo cancellation; `echo_points` answers the reference moves.
inline OpenOk open_native(std::deque<bool> echo_points) {
  OpenOk o;
  o.native = true;
  o.echo_points = std::move(echo_points);
  return o;
}
inline OpenOk open_start_fails(CaptureIssueKind kind) {
  OpenOk o;
  o.start_fails = kind;
  return o;
}
inline Pass pass(std::vector<ScriptPacket> packets = {}) {
  Pass p;
  p.packets = std::move(packets);
  return p;
}
inline Pass pass_failing(PacketFailure failure, std::vector<ScriptPacket> packets = {}) {
  Pass p;
  p.packets = std::move(packets);
  p.failure = failure;
  return p;
}
inline Pass pass_app_exit() {
  Pass p;
  p.app_exit = true;
  return p;
}
inline Pass pass_raising(bool render, bool capture) {
  Pass p;
  p.raise_render = render;
  p.raise_capture = capture;
  return p;
}

class ScriptedPlatform {
 public:
  ScriptedPlatform() : state_(std::make_shared<State>()) {}

  void add(Step step) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(step));
    state_->changed.notify_all();
  }
  // Device access fails (kind other) this many times before it works.
  void fail_devices(int times) {
    std::lock_guard lock(state_->mutex);
    state_->device_failures = times;
  }
  void without_notifications() {
    std::lock_guard lock(state_->mutex);
    state_->notifications = false;
  }
  void raise_capture_at(std::chrono::nanoseconds t) { schedule(t, false); }
  void raise_render_at(std::chrono::nanoseconds t) { schedule(t, true); }

  // Lets the thread pass the gate with this id.
  void open_gate(int id) {
    std::lock_guard lock(state_->mutex);
    state_->opened_gates.push_back(id);
    state_->changed.notify_all();
  }
  // The thread is past the script: from now on opens fail and streams stay empty.
  void finish() {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    state_->changed.notify_all();
  }

  // Waits (real time, at most 10 s) until the thread has played the whole script and blocks.
  [[nodiscard]] bool wait_until_idle() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 10s, [&] { return state_->script.empty() && state_->blocked; });
  }
  // Waits (real time, at most 10 s) until the thread waits at the gate with this id.
  [[nodiscard]] bool wait_at_gate(int id) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 10s, [&] { return state_->waiting_gate == id; });
  }

  // Virtual instants (since the start) of every open attempt.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> open_times() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_times;
  }
  [[nodiscard]] SteadyTime now() const { return state_->clock->now(); }
  [[nodiscard]] static SteadyTime origin() { return SteadyTime{} + 100h; }
  // Waits (real time, at most 10 s) until `n` streams were stopped.
  [[nodiscard]] bool wait_for_stops(int n) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 10s, [&] { return state_->stopped >= n; });
  }
  [[nodiscard]] int streams_stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
  }

  [[nodiscard]] std::shared_ptr<CapturePlatform> shared() { return std::make_shared<Platform>(state_); }

 private:
  struct State;

  class Clock final : public CaptureClock {
   public:
    explicit Clock(State& s) : s_(s) {}
    SteadyTime now() override {
      std::lock_guard lock(s_.mutex);
      return origin() + s_.elapsed;
    }
    void sleep_for(std::chrono::nanoseconds d) override { s_.advance(d); }

   private:
    State& s_;
  };

  struct Scheduled {
    std::chrono::nanoseconds at;
    bool render;
  };

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Step> script;
    std::vector<int> opened_gates;
    std::optional<int> waiting_gate;
    bool finished = false;
    bool blocked = false;
    int device_failures = 0;
    bool notifications = true;
    bool render_flag = false;
    bool capture_flag = false;
    std::vector<Scheduled> scheduled;
    std::chrono::nanoseconds elapsed{0};
    std::vector<std::chrono::nanoseconds> open_times;
    int stopped = 0;
    std::shared_ptr<Clock> clock;

    State() : clock(std::make_shared<Clock>(*this)) {}

    void advance(std::chrono::nanoseconds d) {
      std::lock_guard lock(mutex);
      elapsed += d;
      for (auto it = scheduled.begin(); it != scheduled.end();) {
        if (it->at <= elapsed) {
          (it->render ? render_flag : capture_flag) = true;
          it = scheduled.erase(it);
        } else {
          ++it;
        }
      }
    }

    // The next step, once any gate at the front is opened; none once the script is finished.
    // Blocks while the script is empty and not finished.
    std::optional<Step> next(std::unique_lock<std::mutex>& lock) {
      for (;;) {
        if (!script.empty()) {
          if (std::holds_alternative<Gate>(script.front())) {
            const int id = std::get<Gate>(script.front()).id;
            waiting_gate = id;
            changed.notify_all();
            changed.wait(lock, [&] {
              return std::find(opened_gates.begin(), opened_gates.end(), id) != opened_gates.end();
            });
            waiting_gate.reset();
            script.pop_front();
            continue;
          }
          Step s = std::move(script.front());
          script.pop_front();
          changed.notify_all();
          return s;
        }
        if (finished) return std::nullopt;
        blocked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return finished || !script.empty(); });
        blocked = false;
      }
    }
  };

  void schedule(std::chrono::nanoseconds t, bool render) {
    std::lock_guard lock(state_->mutex);
    state_->scheduled.push_back({t, render});
  }

  class Stream final : public CaptureStream {
   public:
    Stream(std::shared_ptr<State> s, OpenOk spec) : s_(std::move(s)), spec_(std::move(spec)) {}
    CaptureFormat format() const override { return spec_.format; }
    bool native_echo_cancellation() const override { return spec_.native; }
    tl::expected<void, CaptureIssue> start() override {
      if (spec_.start_fails) return tl::unexpected(CaptureIssue{*spec_.start_fails, "start failed"});
      return {};
    }
    WaitOutcome wait(std::chrono::milliseconds limit) override {
      std::optional<Step> step;
      {
        std::unique_lock lock(s_->mutex);
        step = s_->next(lock);
      }
      if (!step) {
        s_->advance(limit);
        pass_.reset();
        return WaitOutcome::Ready;
      }
      auto* pass = std::get_if<Pass>(&*step);
      if (pass == nullptr) {
        ADD_FAILURE() << "the script expected an open, the thread waited on a stream";
        s_->advance(limit);
        return WaitOutcome::Ready;
      }
      s_->advance(std::min<std::chrono::nanoseconds>(pass->wait, limit));
      pass_ = std::move(*pass);
      next_ = 0;
      if (pass_->raise_render || pass_->raise_capture) {
        std::lock_guard lock(s_->mutex);
        s_->render_flag = s_->render_flag || pass_->raise_render;
        s_->capture_flag = s_->capture_flag || pass_->raise_capture;
      }
      return pass_->app_exit ? WaitOutcome::AppExited : WaitOutcome::Ready;
    }
    tl::expected<std::optional<CapturePacket>, PacketFailure> next_packet() override {
      if (!pass_) return std::nullopt;
      if (next_ < pass_->packets.size()) {
        const auto& p = pass_->packets[next_++];
        return CapturePacket{std::span<const std::byte>(p.bytes), p.frames, p.silent, p.age};
      }
      auto failure = pass_->failure;
      pass_.reset();
      if (failure) return tl::unexpected(*failure);
      return std::nullopt;
    }
    bool point_echo_reference() override {
      if (spec_.echo_points.empty()) {
        ADD_FAILURE() << "unexpected point_echo_reference";
        return false;
      }
      const bool ok = spec_.echo_points.front();
      spec_.echo_points.pop_front();
      return ok;
    }
    void stop() override {
      std::lock_guard lock(s_->mutex);
      ++s_->stopped;
      s_->changed.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
    OpenOk spec_;
    std::optional<Pass> pass_;
    std::size_t next_ = 0;
  };

  class Devices final : public CaptureDevices {
   public:
    explicit Devices(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool watch_default_devices() override {
      std::lock_guard lock(s_->mutex);
      return s_->notifications;
    }
    bool take_render_changed() override {
      std::lock_guard lock(s_->mutex);
      return std::exchange(s_->render_flag, false);
    }
    bool take_capture_changed() override {
      std::lock_guard lock(s_->mutex);
      return std::exchange(s_->capture_flag, false);
    }
    tl::expected<std::unique_ptr<CaptureStream>, CaptureIssue> open(Speaker role, const CaptureTarget& target) override {
      std::optional<Step> step;
      {
        std::unique_lock lock(s_->mutex);
        s_->open_times.push_back(s_->elapsed);
        step = s_->next(lock);
      }
      if (!step) return tl::unexpected(make_capture_issue(role, target, CaptureIssueKind::Other));
      if (auto* fails = std::get_if<OpenFails>(&*step)) return tl::unexpected(make_capture_issue(role, target, fails->kind));
      if (auto* ok = std::get_if<OpenOk>(&*step)) return std::make_unique<Stream>(s_, std::move(*ok));
      ADD_FAILURE() << "the script expected a stream pass, the thread opened a stream";
      return tl::unexpected(make_capture_issue(role, target, CaptureIssueKind::Other));
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Platform final : public CapturePlatform {
   public:
    explicit Platform(std::shared_ptr<State> s) : s_(std::move(s)) {}
    tl::expected<std::unique_ptr<CaptureDevices>, CaptureIssue> open_devices(Speaker role,
                                                                              const CaptureTarget& target) override {
      std::lock_guard lock(s_->mutex);
      if (s_->device_failures > 0) {
        --s_->device_failures;
        return tl::unexpected(make_capture_issue(role, target, CaptureIssueKind::Other));
      }
      return std::make_unique<Devices>(s_);
    }
    std::shared_ptr<CaptureClock> clock() override { return s_->clock; }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace olvarn::audio::testing
