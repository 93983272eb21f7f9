// Internal to the speech-to-text client: the session task's state and steps. The main loop, the
// streaming wait and rotation are in session.cpp; flushing and ending a connection in flush.cpp.
//
// Thread safety: one instance per task, used only on that task's strand. Helper coroutines (the
// connection reader, the connect, the next-token fetch, the pre-open) write only into `Shared`
// and poke its signal.
#pragma once

#include "asr/close.hpp"
#include "asr/connect.hpp"
#include "asr/framing.hpp"
#include "asr/listening_link.hpp"
#include "asr/recognition.hpp"
#include "asr/session.hpp"
#include "asr/timeline.hpp"
#include "asr/wait.hpp"
#include "runtime/child_tasks.hpp"
#include "runtime/doorbell.hpp"
#include "logging/log.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace olvarn::asr::detail {

inline constexpr std::string_view kLogTarget = "vyr_lib::asr::session";

using runtime::whole_ms;

enum class FlushMode : std::uint8_t { Stop = 0, QuickStop = 1, Rotate = 2, Idle = 3 };
[[nodiscard]] std::string_view flush_mode_word(FlushMode mode);

using ConnectResult = tl::expected<OpenedConnection, ConnectFailure>;
using ReadResult = tl::expected<websocket::Message, std::string>;

// What the connection's reader has received, oldest first.
struct Inbox {
  std::deque<ReadResult> items;
};

// Results that helper coroutines hand to the session.
struct Shared {
  runtime::Wakeup signal;
  std::optional<ConnectResult> connect_result;
  std::optional<tl::expected<SttToken, SttTokenError>> prefetch_result;
  std::optional<ConnectResult> preconnect_result;
};

struct LiveConnection {
  std::optional<websocket::Sender> sender;
  std::shared_ptr<Inbox> inbox;
  std::uint64_t reader_task = 0;
  bool reader_done = false;  // the stream ended, broke or closed
  SttProvider provider = SttProvider::AssemblyAi;
  std::string model;  // requested
  std::uint32_t number = 0;
  Instant connected_at;
  std::optional<Instant> began_at;
  Instant last_send_at;
  Instant last_proc_lag;
  Instant next_tick;
  double credit = 0.0;
  SentLog sent;
  bool finished = false;
  RotationDeadlines deadlines;
  [[nodiscard]] bool is_soniox() const { return provider == SttProvider::Soniox; }
};

// The pre-opened next connection of a rotation.
struct NextSocket {
  enum class State : std::uint8_t { None, Opening, Open } state = State::None;
  std::uint64_t task = 0;  // the running preconnect
  std::optional<OpenedConnection> connection;
  Instant opened_at;
  Instant last_keepalive;
};

// How a pass of the main loop goes on.
enum class Next : std::uint8_t { Continue, End };

class SttSession {
 public:
  struct Parts {
    Speaker channel = Speaker::Them;
    SttSessionConfig config;
    SttEventSender engine;
    StreamStateSender stream_state;
    std::shared_ptr<SttMetrics> metrics;
    std::shared_ptr<SttTokenSource> tokens;
    std::shared_ptr<std::atomic<std::uint32_t>> connections;
    runtime::Clock* clock = nullptr;
    websocket::OpenOptions websocket;
    std::function<std::uint8_t()> random_byte;
  };

  SttSession(Parts parts, SttSessionInputs inputs, asio::any_io_executor executor);
  SttSession(const SttSession&) = delete;
  SttSession& operator=(const SttSession&) = delete;

  asio::awaitable<void> run();

 private:
  // ---- small helpers ----
  [[nodiscard]] Instant now() const { return clock_.now(); }
  [[nodiscard]] SttControl control_value() const;
  [[nodiscard]] bool audio_waiting();
  [[nodiscard]] std::string_view word() const { return speaker_word(parts_.channel); }
  void record(std::string_view event, nlohmann::ordered_json fields);
  // Takes one input item (the looked-ahead one first) into the buffer; false when none is waiting.
  bool take_input();
  void push_capture_event(audio::CaptureEvent event);
  // Waits for the first of: a control change, an input item, a helper's result, the deadline.
  asio::awaitable<void> wait_any(std::optional<Instant> deadline);
  // Waits until the control is no longer run, taking input meanwhile.
  asio::awaitable<SttControl> wait_control_change();

  // ---- the main loop's steps ----
  asio::awaitable<Next> capture_wait();
  asio::awaitable<std::optional<ConnectResult>> connect_step();
  asio::awaitable<Next> handle_connect_failure(ConnectFailure failure);
  asio::awaitable<Next> stream(OpenedConnection opened, bool preconnected, std::optional<std::uint64_t> spare_idle_ms);
  asio::awaitable<Next> reconnect_backoff(const SttCloseInfo& info, bool immediate);
  asio::awaitable<void> fail_and_wait(const std::string& message);
  void report_limit(TranscriptionLimit limit, std::string_view phase);
  void send_limit_notice();

  // ---- streaming ----
  void start_reader(LiveConnection& c, websocket::Receiver receiver);
  asio::awaitable<std::optional<ConnectionEnd>> tick_work(LiveConnection& c, std::optional<SttCloseInfo>& close);
  // One tick's send: credit added, frames sent while it lasts, else silence or a keep-alive.
  asio::awaitable<bool> send_step(LiveConnection& c);
  // Sends whole frames while the credit is at least one (counted in `sent` when given); false
  // when a send failed.
  asio::awaitable<bool> send_on_credit(LiveConnection& c, int* sent = nullptr);
  std::optional<ConnectionEnd> handle_message(LiveConnection& c, ReadResult item, std::optional<SttCloseInfo>& close);
  ConnectionEnd stream_lost(LiveConnection& c, std::optional<SttCloseInfo>& close);
  // A send failed: takes what the reader still brings (messages, the close frame) within a short
  // bound before counting the connection as lost.
  asio::awaitable<ConnectionEnd> send_failed(LiveConnection& c, std::optional<SttCloseInfo>& close);
  void report_dropped_samples();
  asio::awaitable<std::optional<ConnectionEnd>> rotation_checks(LiveConnection& c);
  void handle_prefetch_result(tl::expected<SttToken, SttTokenError> result);
  void handle_preconnect_result(ConnectResult result);
  void start_prefetch();
  void record_stt_begin(std::string_view model);
  void record_provider_error(SttProvider provider, const SttCloseInfo& info);
  void report_termination(const Finished& finished);

  // ---- sending (flush.cpp) ----
  asio::awaitable<bool> send_audio_frame(LiveConnection& c, AudioFrame frame);
  asio::awaitable<bool> send_message_within(websocket::Sender& sender, std::string message);

  // ---- ending a connection (flush.cpp) ----
  asio::awaitable<void> flush_connection(LiveConnection& c, FlushMode mode);
  asio::awaitable<void> end_connection(LiveConnection& c, ConnectionEnd end, bool close_first);
  asio::awaitable<void> discard_next_connection();
  asio::awaitable<void> close_within(websocket::Sender& sender);
  void release_connection(LiveConnection& c);

  struct FlushWatch;
  // Serves input and provider messages until `until` or until `done()` says the wait is over.
  asio::awaitable<void> serve_flush(LiveConnection& c, Instant until, FlushWatch& watch);
  void flush_message(LiveConnection& c, ReadResult item, FlushWatch& watch);

  Parts parts_;
  runtime::Clock& clock_;
  runtime::WatchReader<SttControl> control_;
  audio::CaptureReceiver input_;
  ChannelStatusHandle status_;
  std::shared_ptr<Shared> shared_;
  // The session's one wake-up: the control cell, the input, the helpers' results and the alarm
  // of the wait's deadline ring it.
  runtime::Doorbell bell_;
  runtime::Alarm alarm_;
  runtime::ChildTasks children_;

  SttAudioBuffer buffer_;
  std::uint64_t dropped_reported_ = 0;
  Instant last_audio_;
  std::optional<Instant> issue_since_;
  bool input_open_ = true;
  TokenPurpose purpose_ = TokenPurpose::Start;
  std::uint32_t attempts_ = 0;
  bool immediate_spent_ = false;  // the last reconnect at once has not been followed by a stable connection
  bool drain_attempted_ = false;
  std::optional<Instant> drain_deadline_;
  std::optional<TranscriptionLimit> limit_;
  bool limit_notice_sent_ = false;
  ProviderReaderState reader_;

  // Rotation.
  std::optional<HeldToken> held_token_;
  bool prefetch_running_ = false;
  std::uint64_t prefetch_task_ = 0;
  Instant prefetch_started_;
  std::optional<Instant> next_token_retry_;
  bool next_token_refused_ = false;
  NextSocket next_;
  bool preopen_failed_ = false;
  std::optional<Instant> rotation_start_;
  std::uint64_t connect_task_ = 0;
};

}  // namespace olvarn::asr::detail
