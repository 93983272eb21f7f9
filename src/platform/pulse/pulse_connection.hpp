// One client connection to the PulseAudio server (or PipeWire's pulse server): a threaded main
// loop, its context, bounded blocking queries and the default-device watch.
//
//   auto conn = PulseConnection::start("vyr-pulse-you");          // the loop's own thread
//   if (auto ok = conn->ensure_connected(); !ok) fail(ok.error()); // a PA_ERR_* code
//   auto info = conn->server_info();                              // waits at most 2 s
//   RecordStream::connect(conn, ...);
//
// libpulse runs every callback on the loop's thread with the loop's lock held. The owner's calls
// take that lock only to start an operation or read state, and wait for completions on a mutex
// and condition variable of their own (`Signal`), so every wait has a time limit and a timed-out
// operation is cancelled under the lock, after which its callback can no longer run.
//
// Thread safety: one owner thread makes the calls below; callbacks touch only what the Signal's
// mutex guards. Lock order: the loop's lock, then the Signal's mutex (never the other way round).
#pragma once

#include <pulse/pulseaudio.h>
#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::platform::pulse {

inline constexpr auto kOperationLimit = std::chrono::seconds(2);
// What a wait reports when the server did not answer within kOperationLimit.
inline constexpr int kTimedOut = PA_ERR_TIMEOUT;

struct ServerDefaults {
  std::string sink;    // empty when the server has no default playback device
  std::string source;  // empty when it has no default source
};

struct SourceDesc {
  std::string name;
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t monitor_of_sink = PA_INVALID_INDEX;  // a sink's monitor rather than a microphone
  std::uint32_t owner_module = PA_INVALID_INDEX;
  std::string driver;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

struct SinkDesc {
  std::string name;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string monitor_source;
  std::uint32_t owner_module = PA_INVALID_INDEX;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// What the server says about itself and its devices, apart from the queries: each name as the
// server gave it (none becomes empty), every index and format as it came.
[[nodiscard]] ServerDefaults describe(const pa_server_info& info);
[[nodiscard]] SourceDesc describe(const pa_source_info& info);
[[nodiscard]] SinkDesc describe(const pa_sink_info& info);

// Whether a default device moved: its name was known and the server now names another (or none).
[[nodiscard]] bool default_moved(const std::optional<std::string>& known, std::string_view now);

// Whether the source is one that module-echo-cancel made. PulseAudio names the driver after the
// module's file ("module-echo-cancel.c"); PipeWire's pulse server reports the owner module by its
// name, which `module_name` looks up: asked only then, and only for a source that has an owner
// module.
using ModuleNameLookup = std::function<std::optional<std::string>(std::uint32_t module)>;
[[nodiscard]] bool is_echo_canceller(const SourceDesc& source, const ModuleNameLookup& module_name);

// The process that a stream's client names in its property list ("application.process.id": only
// decimal digits, 1 to 4294967295); none without one.
[[nodiscard]] std::optional<std::uint32_t> client_process_id(const pa_proplist* props);

struct SinkInputDesc {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::optional<std::uint32_t> process_id;  // the playing client's "application.process.id"
};

class PulseConnection {
 public:
  // What callbacks report to the owner. Guarded by `mutex`.
  struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    bool context_ready = false;
    bool context_broken = false;
    bool render_changed = false;
    bool capture_changed = false;
    bool sink_inputs_changed = false;
    std::optional<std::string> known_sink;
    std::optional<std::string> known_source;
  };

  // Holds the loop's lock for its lifetime.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // A started main loop whose thread carries `loop_name`; null when libpulse cannot start one.
  [[nodiscard]] static std::shared_ptr<PulseConnection> start(const std::string& loop_name);
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection();

  // Connects the context, or replaces one that failed, within 2 s. Never starts a server.
  [[nodiscard]] tl::expected<void, int> ensure_connected();
  // Subscribes to server, device and playing-stream changes now (when connected) and after every
  // reconnect. False when the server refused the subscription.
  [[nodiscard]] bool watch_changes();

  [[nodiscard]] bool take_render_changed();
  [[nodiscard]] bool take_capture_changed();
  [[nodiscard]] bool take_sink_inputs_changed();

  // Bounded queries (2 s each); a PA_ERR_* code on failure (PA_ERR_NOENTITY for a missing name).
  [[nodiscard]] tl::expected<ServerDefaults, int> server_defaults();
  [[nodiscard]] tl::expected<SourceDesc, int> source_by_name(const std::string& name);
  [[nodiscard]] tl::expected<SinkDesc, int> sink_by_name(const std::string& name);
  [[nodiscard]] tl::expected<SinkDesc, int> sink_by_index(std::uint32_t index);
  [[nodiscard]] tl::expected<std::string, int> module_name(std::uint32_t index);
  [[nodiscard]] tl::expected<std::vector<SinkInputDesc>, int> sink_inputs();
  // Corks (pauses) or uncorks a stream, waiting for the server's answer.
  [[nodiscard]] tl::expected<void, int> cork(pa_stream* stream, bool paused);

  // Whether the context is connected and usable right now.
  [[nodiscard]] bool connected();

  [[nodiscard]] pa_threaded_mainloop* loop() const { return loop_; }
  // The context; valid under the loop's lock while `connected()`.
  [[nodiscard]] pa_context* context() const { return context_; }
  [[nodiscard]] Signal& signal() { return signal_; }

  // A completion for the owner to wait on: callbacks end with `finish`.
  struct Completion {
    PulseConnection* conn = nullptr;
    bool done = false;  // guarded by the Signal's mutex
    int error = 0;
    void finish(int err);
  };
  // Waits for `op` (started under the loop's lock by the caller) within 2 s; cancels it when time
  // runs out or the context breaks. Takes ownership of `op`.
  [[nodiscard]] tl::expected<void, int> await(pa_operation* op, Completion& completion);
  // Wakes every waiter (callbacks, after changing guarded state).
  void notify();

 private:
  explicit PulseConnection(pa_threaded_mainloop* loop);
  void drop_context();  // loop's lock held
  bool subscribe();
  void observe_defaults(const pa_server_info* info, bool raise_flags);
  static void on_context_state(pa_context* c, void* self);
  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* self);
  static void on_event_defaults(pa_context* c, const pa_server_info* info, void* self);

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  bool watch_wanted_ = false;
  Signal signal_;
};

}  // namespace olvarn::platform::pulse
