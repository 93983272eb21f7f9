// The metrics of one listening session: a JSON-lines file with one line per recorded event, and the
// running figures (turns, latencies, connection time, echo control, card counters, pauses) from
// which the listening status statistics and the closing "session.stop" summary are computed.
//
//   auto file = create_metrics_file(log_folder / "sessions", std::chrono::system_clock::now());
//   auto recorder = new_metrics_recorder(file ? std::optional(std::move(*file)) : std::nullopt, started_at);
//   recorder->record_metric("session.start", {{"keyterms", 3}, {"replay", false}});
//   // {"event":"session.start","keyterms":3,"replay":false,"t_ms":0,"ts":"2025-06-01T14:03:07.125+02:00"}
//   recorder->with_stats([](RecorderStats& s) { ++s.vyr_gated; });
//   ...
//   summarize_session_metrics(*recorder, "user");      // last line, then the file is closed
//
// A line holds "ts" (local time with a numeric offset, three fraction digits), "t_ms" (whole
// milliseconds on the recorder's clock since it was made), "event" and the fields, all keys in
// ascending byte order. Every line is one write() to an unbuffered descriptor, so the file on disk
// is complete up to the last event even when the process dies. The first failed write closes the
// file and logs one warning; the session goes on without metrics.
//
// Thread safety: every member and free function may be called from any thread. The recorder has
// three independent locks: the writer lock (the file), the statistics lock (`with_stats`) and the
// provider lock. Recording operations update the statistics first and write their line after
// releasing the statistics lock; no code holds the statistics lock while writing a line. The only
// nesting is the provider lock taken inside the statistics lock (`compute_session_stats`), never
// the other way round. `f` given to `with_stats` must not block, write a line or take the
// statistics lock again.
#pragma once

#include "asr/listening_link.hpp"
#include "asr/types.hpp"
#include "runtime/clock.hpp"
#include "transcript/turn.hpp"
#include "transcript/wer.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace olvarn::metrics {

using asr::Speaker;

// The listening status's running statistics.
struct SessionStats {
  std::int64_t startedAtMs = 0;  // Unix ms
  std::uint64_t turns_them = 0, turns_you = 0;
  std::optional<std::uint64_t> lagMsAvg;
  double connectedS = 0.0;  // one decimal
  double estCostUsd = 0.0;  // four decimals
  friend bool operator==(const SessionStats&, const SessionStats&) = default;
};

// The running figures of one channel.
struct ChannelMetrics {
  std::vector<std::uint64_t> capture_to_final_ms;          // one per closed turn that carries it
  std::vector<std::uint64_t> capture_to_first_partial_ms;  // one per closed turn that carries it
  std::optional<asr::Instant> connected_since;             // set while a provider connection runs
  std::uint64_t turns = 0;
  std::uint64_t words = 0;
  std::uint64_t lag_total_ms = 0;  // stream lag of the closed turns
  std::uint64_t lag_count = 0;
  std::uint64_t lag_max_ms = 0;
  std::uint64_t send_delay_max_ms = 0;
  double eot_confidence_sum = 0.0;
  std::uint64_t eot_confidence_count = 0;
  double word_confidence_sum = 0.0;  // per-turn average word confidences added
  std::uint64_t word_confidence_count = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t drops = 0;          // lost before the speech-to-text session sent them
  std::uint64_t capture_drops = 0;  // chunks the capture dropped
  std::uint64_t proc_lag_total_ms = 0;  // audio sent minus audio the provider reports processed
  std::uint64_t proc_lag_count = 0;
  std::uint64_t connected_ms = 0;  // finished connection intervals
  std::uint64_t audio_ms = 0;      // audio sent to the provider
};

// The last echo report of one microphone turn.
struct EchoTurn {
  std::uint64_t words = 0;
  bool removed = false;
  friend bool operator==(const EchoTurn&, const EchoTurn&) = default;
};

// How many final turns `recent_finals` remembers.
inline constexpr std::size_t kRecentFinalsLimit = 256;

// Everything guarded by the statistics lock.
struct RecorderStats {
  std::optional<double> aec_erle_db;  // last reported, one decimal
  std::optional<std::int32_t> aec_delay_ms;
  std::optional<std::string> aec_mode;  // "native" or "software"
  std::uint64_t aec_chunks = 0;         // software canceller's frames so far (set, not added)
  std::uint64_t aec_late_chunks = 0;
  std::array<ChannelMetrics, 2> channels;  // indexed by the Speaker byte (them 0, you 1)
  std::vector<std::uint64_t> final_to_render_ms;
  std::vector<std::uint64_t> capture_to_render_ms;
  std::unordered_map<std::string, std::uint64_t> recent_finals;  // turn id -> capture-to-final ms
  std::deque<std::string> recent_final_ids;                      // insertion order, duplicates kept
  std::vector<std::uint64_t> vyr_question_end_to_detected_ms;
  std::vector<std::uint64_t> vyr_question_end_to_first_delta_ms;
  std::vector<std::uint64_t> vyr_question_end_to_paint_ms;
  std::set<std::string> vyr_shown;  // card ids shown
  // The card pipeline's own records, keyed by card id: its timing table and its counted render
  // stages. Only the card code reads or writes them; `vyr_card_timing_ids` keeps the table's
  // insertion order for the card code's own bound.
  std::map<std::string, nlohmann::json> vyr_card_timings;
  std::map<std::string, nlohmann::json> vyr_counted_renders;
  std::deque<std::string> vyr_card_timing_ids;
  std::uint64_t vyr_gated = 0, vyr_candidates = 0, vyr_requests = 0, vyr_manual = 0, vyr_detected = 0,
                vyr_done = 0, vyr_dismissed = 0, vyr_skipped_local = 0, vyr_skipped_server = 0, vyr_errors = 0,
                vyr_capped = 0, vyr_cancelled = 0, vyr_superseded = 0;
  std::uint64_t vyr_detect_input_tokens = 0, vyr_detect_output_tokens = 0, vyr_answer_input_tokens = 0,
                vyr_answer_output_tokens = 0;
  std::map<std::string, EchoTurn> echo_turns;  // turn id -> last "echo.suppressed" report
  std::uint64_t active_ms = 0;  // set once by the wind-down
  std::uint64_t paused_ms = 0;
  std::uint32_t pauses = 0;

  [[nodiscard]] ChannelMetrics& channel(Speaker s) { return channels[static_cast<std::size_t>(s)]; }
  [[nodiscard]] const ChannelMetrics& channel(Speaker s) const { return channels[static_cast<std::size_t>(s)]; }
};

// An open metrics file: owns its descriptor (closed on destruction), written without buffering.
struct MetricsFile {
  int fd = -1;
  std::filesystem::path path;

  MetricsFile() = default;
  MetricsFile(int descriptor, std::filesystem::path file_path) : fd(descriptor), path(std::move(file_path)) {}
  MetricsFile(MetricsFile&& other) noexcept : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {}
  MetricsFile& operator=(MetricsFile&& other) noexcept;
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;
  ~MetricsFile();
  // Closes the descriptor now (idempotent).
  void close();
};

// Fills the span with random bytes (the file-name digits).
using RandomBytes = std::function<void(std::span<std::uint8_t>)>;

// Creates the folder with its parents, then "<folder>/<%Y%m%d-%H%M%S local start>-<6 hex>.jsonl"
// exclusively (mode 0600). A name that exists is drawn once more; when that one exists too the
// failure is "could not create a session file", any other failure the file system's error text.
// Blocks (file system).
tl::expected<MetricsFile, std::string> create_metrics_file(const std::filesystem::path& sessions_folder,
                                                           std::chrono::system_clock::time_point started_at);
// The same with the digits drawn from `random` (tests).
tl::expected<MetricsFile, std::string> create_metrics_file(const std::filesystem::path& sessions_folder,
                                                           std::chrono::system_clock::time_point started_at,
                                                           const RandomBytes& random);

// "2025-06-01T14:03:07.125+02:00": local time, three fraction digits (truncated), numeric offset.
[[nodiscard]] std::string local_rfc3339(std::chrono::system_clock::time_point at);

class MetricsRecorder final : public asr::SttMetrics {
 public:
  // Metrics off when `file` is none (or holds no descriptor). `started_at` is the session's start on
  // the wall clock; `clock` gives the "started" reading now and every later "t_ms".
  MetricsRecorder(std::optional<MetricsFile> file, std::chrono::system_clock::time_point started_at,
                  runtime::Clock& clock = runtime::system_clock());
  MetricsRecorder(const MetricsRecorder&) = delete;
  MetricsRecorder& operator=(const MetricsRecorder&) = delete;
  ~MetricsRecorder() override = default;

  // Builds the line ("ts", "t_ms", "event" and the fields of an object, sorted; a field named like
  // one of the three replaces it; a non-object is dropped) and writes it when the file is open.
  // Never fails; one write() under the writer lock.
  void record_metric(std::string_view event, nlohmann::ordered_json fields) override;

  // Sets the channel's connected-since instant.
  void start_connected_clock(Speaker channel, asr::Instant now) override;
  // Adds the running interval (whole ms) to the channel's connected_ms and clears it; no-op when none runs.
  void stop_connected_clock(Speaker channel, asr::Instant now) override;
  void set_provider(asr::SttProvider provider, std::string model) override;
  void add_audio_sent_ms(Speaker channel, std::uint64_t ms) override;
  void add_reconnect(Speaker channel) override;
  // Adds to capture_drops; returns the channel's new total.
  std::uint64_t add_capture_drops(Speaker channel, std::uint64_t chunks) override;
  // Adds to drops; returns the channel's new total.
  std::uint64_t add_dropped_samples(Speaker channel, std::uint64_t samples) override;
  // One processing-lag measurement: proc_lag_total_ms and proc_lag_count.
  void add_lag(Speaker channel, std::uint64_t lag_ms) override;

  // Runs f(RecorderStats&) under the statistics lock and returns its result.
  template <class F>
  decltype(auto) with_stats(F&& f) {
    std::lock_guard lock(stats_mutex_);
    return std::forward<F>(f)(stats_);
  }

  // (AssemblyAi, "universal-streaming-multilingual") when never set. Takes the provider lock.
  [[nodiscard]] std::pair<asr::SttProvider, std::string> provider() const;
  // The metrics file's path; none when metrics were off from the start.
  [[nodiscard]] std::optional<std::filesystem::path> path() const;
  // Whether lines are still written.
  [[nodiscard]] bool file_open() const;
  [[nodiscard]] runtime::Clock& clock() const;
  // The clock's reading when the recorder was made: base of "t_ms" and of "duration_s".
  [[nodiscard]] asr::Instant started() const;
  [[nodiscard]] std::chrono::system_clock::time_point started_at() const;
  // Closes the file (every later line is discarded). Idempotent.
  void close_file();

 private:
  runtime::Clock& clock_;
  const asr::Instant started_;
  const std::chrono::system_clock::time_point started_at_;
  const std::optional<std::filesystem::path> path_;

  mutable std::mutex writer_mutex_;
  std::optional<MetricsFile> writer_;
  std::atomic<bool> write_failure_logged_{false};

  std::mutex stats_mutex_;
  RecorderStats stats_;

  mutable std::mutex provider_mutex_;
  asr::SttProvider provider_ = asr::SttProvider::AssemblyAi;
  std::optional<std::string> model_;
};

// A shared recorder (see the constructor).
std::shared_ptr<MetricsRecorder> new_metrics_recorder(std::optional<MetricsFile> file,
                                                      std::chrono::system_clock::time_point started_at,
                                                      runtime::Clock& clock = runtime::system_clock());

// "native"/"software", stored for the summary only.
void set_aec_mode(MetricsRecorder&, std::string mode);
// Stores chunks and late, the echo return loss enhancement rounded to 0.1 dB and the delay (an
// absent or non-finite value keeps the stored one), then writes "aec.stats" {chunks, late, erle_db,
// delay_ms}, null for what is absent.
void record_echo_stats(MetricsRecorder&, std::uint64_t chunks, std::uint64_t late, std::optional<double> erle_db,
                       std::optional<std::int32_t> delay_ms);
// The wind-down's totals for the summary.
void set_session_totals(MetricsRecorder&, std::uint64_t active_ms, std::uint64_t paused_ms, std::uint32_t pauses);

// One render timing the window reports for a transcript line.
struct RenderSample {
  std::string turnId;
  bool isFinal = false;
  double ipcMs = 0;
  double renderMs = 0;
};
// Stores the samples (final turns only) and writes "ui.render" per sample.
void record_render_latency(MetricsRecorder&, const std::vector<RenderSample>& samples);

// The listening status statistics; takes the statistics lock and, inside it, the provider lock.
[[nodiscard]] SessionStats compute_session_stats(MetricsRecorder&);
// Writes "session.stop" with the stop reason word ("user", "window", ...), then closes the file.
void summarize_session_metrics(MetricsRecorder&, std::string_view stop_reason_word);
// Nearest-rank percentile `p` (0..100) of the samples; none for an empty list.
[[nodiscard]] std::optional<std::uint64_t> percentile(std::vector<std::uint64_t> samples, unsigned p);

// x rounded to `decimals` decimals, half away from zero.
[[nodiscard]] double round_to(double x, int decimals);

// The metrics task: records "stt.turn" and "stt.latency" per TurnClosed, "echo.suppressed" per
// EchoSuppressed and "bus.lagged" per lag notice; after each TurnClosed calls `publish` with
// compute_session_stats (no recorder lock held). Ends at End or when the bus closes.
boost::asio::awaitable<void> record_bus_metrics(transcript::SessionReceiver rx,
                                                std::shared_ptr<MetricsRecorder> recorder,
                                                std::function<void(const SessionStats&)> publish);

// One "accuracy.wer" line per reference, in order, then summarize_session_metrics. Blocks (the
// file writes): run it on the blocking pool.
void compute_word_error_rate(const std::vector<transcript::WerReference>& references,
                             const std::vector<transcript::TranscriptTurn>& turns, MetricsRecorder& recorder,
                             std::string_view stop_reason_word);

}  // namespace olvarn::metrics
