// The speech-to-text session of one audio channel: one task that fetches a provider token, opens the
// provider connection (Soniox or AssemblyAI v3, as the Olvarn server chose), streams the channel's
// audio in 50 ms frames, hands recognised words to the transcript engine with their capture and
// send times, reports its state in the listening status, survives dropped connections and rate
// limits, moves to a fresh connection before the lease runs out, and stops in an orderly way.
//
//   auto factory = make_stt_session(key_terms, metrics, token_source);          // per listening session
//   auto builder = factory(Speaker::Them, engine_queue, stream_state_queue);     // per channel
//   runtime::Watch<SttControl> control(SttControl::Run);                         // the supervisor's cell
//   auto [capture_in, session_in] = audio::make_capture_queue(1024);
//   auto task = rt.spawn(builder(SttSessionInputs{control.reader(), std::move(session_in), status}),
//                        "stt-them");
//   ... forward capture events into capture_in ...
//   control.set(SttControl::Stop);                                               // flush and end
//
// The task ends when the control value is no longer run (stop sends what is buffered first; quick
// stop and idle end promptly) or when the control cell is gone (as quick stop). Aborting the task
// closes any open connection at once and sends nothing more.
//
// Thread safety: the factory and builders may be used from any thread; each built task owns its
// state. Sessions of both channels share the token source, the metrics and the status cell.
#pragma once

#include "asr/listening_link.hpp"
#include "asr/timeline.hpp"
#include "asr/token.hpp"
#include "asr/types.hpp"
#include "audio/capture.hpp"
#include "platform/websocket/websocket.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::asr {

// The supervisor's instruction to the session (the watch cell's value).
enum class SttControl : std::uint8_t { Stop = 0, QuickStop = 1, Run = 2, Idle = 3 };

// The server refused more transcription time for this channel.
struct StreamStateUpdate {
  Speaker channel = Speaker::Them;
  TranscriptionLimit limit = TranscriptionLimit::TranscriptionUsedUp;
  friend bool operator==(const StreamStateUpdate&, const StreamStateUpdate&) = default;
};

using StreamStateSender = runtime::UnboundedQueue<StreamStateUpdate>;

inline constexpr std::string_view kDefaultAssemblyAiUrl = "wss://streaming.assemblyai.com/v3/ws";
inline constexpr std::string_view kDefaultSonioxUrl = "wss://stt-rt.soniox.com/transcribe-websocket";

// Fixed values of every session (durations as named; the builder sets them).
struct SttSessionConfig {
  std::vector<std::string> key_terms;
  bool diarization = false;  // true for "them"
  std::string assemblyai_url{kDefaultAssemblyAiUrl};
  std::string soniox_url{kDefaultSonioxUrl};
  std::optional<runtime::Clock::duration> rotation_interval;  // without a lease: 10200 s when absent
  runtime::Clock::duration reconnect_base = std::chrono::milliseconds(500);
  runtime::Clock::duration reconnect_cap = std::chrono::seconds(10);
  runtime::Clock::duration rate_limited_base = std::chrono::seconds(5);
  runtime::Clock::duration rate_limited_cap = std::chrono::seconds(30);
  bool reconnect_jitter = true;
  runtime::Clock::duration token_fetch_limit = std::chrono::seconds(25);
  runtime::Clock::duration connect_limit = std::chrono::seconds(10);
  runtime::Clock::duration send_limit = std::chrono::seconds(2);
  runtime::Clock::duration keepalive_after = std::chrono::seconds(10);
  runtime::Clock::duration silence_after = std::chrono::milliseconds(150);
  runtime::Clock::duration began_fallback = std::chrono::seconds(5);
  runtime::Clock::duration stable_connection = std::chrono::seconds(10);
  runtime::Clock::duration capture_unavailable_limit = std::chrono::seconds(30);
  runtime::Clock::duration flush_limit = std::chrono::seconds(2);
  runtime::Clock::duration flush_backlog = std::chrono::seconds(4);
  runtime::Clock::duration finalize_wait = std::chrono::milliseconds(2500);
  runtime::Clock::duration finalize_quiet = std::chrono::milliseconds(700);
  runtime::Clock::duration finalize_tail = std::chrono::milliseconds(600);
  runtime::Clock::duration end_wait = std::chrono::seconds(2);
  runtime::Clock::duration end_wait_quick = std::chrono::seconds(1);
  runtime::Clock::duration close_limit = std::chrono::milliseconds(500);
  runtime::Clock::duration proc_lag_interval = std::chrono::seconds(5);
  runtime::Clock::duration rotation_speech_grace = std::chrono::seconds(60);
  runtime::Clock::duration lease_lead = std::chrono::seconds(90);
  runtime::Clock::duration lease_margin = std::chrono::seconds(10);
  runtime::Clock::duration rotation_min_age = std::chrono::seconds(20);
  runtime::Clock::duration next_token_retry = std::chrono::seconds(5);
};

// What the supervisor hands over for one session.
struct SttSessionInputs {
  runtime::WatchReader<SttControl> control;  // the cell starts at run
  audio::CaptureReceiver input;              // 1024 capture events, forwarded by the supervisor
  ChannelStatusHandle status;
};

// The connection numbers of both channels (the first number of a turn id). Shared by every
// listening session built with it, the numbers go on from one session to the next, so that turn
// ids never repeat within one overlay session.
struct ConnectionNumbers {
  std::atomic<std::uint32_t> them{0};
  std::atomic<std::uint32_t> you{0};
};

// Where and how sessions run; the program keeps the defaults, tests replace them.
struct SttSessionSettings {
  runtime::Clock* clock = &runtime::system_clock();
  std::string assemblyai_url{kDefaultAssemblyAiUrl};
  std::string soniox_url{kDefaultSonioxUrl};
  websocket::OpenOptions websocket;
  // One random byte for the back-off jitter (default: the operating system's random source).
  std::function<std::uint8_t()> random_byte;
  // Where the connections are counted; none: every factory counts from 1 again.
  std::shared_ptr<ConnectionNumbers> connection_numbers;
};

using SttSessionTask = asio::awaitable<void>;
// Builds one session task per call; all tasks of a builder share its connection counter.
using SttSessionBuilder = std::function<SttSessionTask(SttSessionInputs)>;
// Turns a channel and the two queues into the channel's builder.
using SttSessionFactory = std::function<SttSessionBuilder(Speaker, SttEventSender, StreamStateSender)>;

// The factory of one listening session: key terms (copied), the metrics recorder and the token
// source (shared).
[[nodiscard]] SttSessionFactory make_stt_session(std::vector<std::string> key_terms, std::shared_ptr<SttMetrics> metrics,
                                                 std::shared_ptr<SttTokenSource> token_source,
                                                 SttSessionSettings settings = {});

// The configuration a builder gives a session of this channel.
[[nodiscard]] SttSessionConfig make_session_config(Speaker channel, const std::vector<std::string>& key_terms,
                                                   const SttSessionSettings& settings);

}  // namespace olvarn::asr
