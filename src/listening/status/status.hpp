// The listening status: the one record through which the native side tells the window how
// listening is going (overall state, transcribed channels, pauses and limits, each channel's state
// with latency, drops and device problems, echo-control mode, capture source, one message, one
// warning, why the session stopped and running statistics). It goes out as the event
// "vyr:listening-status" whenever its content changes, and `get_listening_status` answers it.
//
//   auto cell = std::make_shared<StatusCell>([app](const ListeningStatus& s) { emit(app, s); });
//   cell->update([](ListeningStatus& s, StatusCell::Internals&) { s.transcribe.them = true; });
//   std::string json = listening_status_json(cell->snapshot());
//
// Every writer follows one protocol (`StatusCell::update`): lock the cell, keep a copy, apply the
// change, derive the overall state, message and warning, compare with the copy, and only when they
// differ number the record from the process-wide revision counter and hand it to the sink. The
// sink runs under the cell's lock, so one cell's records leave in increasing revision order; it
// must not touch the cell again and must not block.
//
// The cell is also the speech-to-text sessions' view of their channel (`asr::ChannelStatusCell`):
// their writes carry the channel's status epoch and are ignored once the epoch has moved on.
//
// Thread safety: StatusCell members may be called from any thread; the lock is held only for one
// update. The free functions are pure.
#pragma once

#include "asr/listening_link.hpp"
#include "audio/capture.hpp"
#include "metrics/recorder.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace olvarn::listening {

using asr::ChannelPhase;
using asr::Speaker;
using audio::CaptureIssueKind;
using metrics::SessionStats;

enum class ListeningPhase : std::uint8_t { idle = 0, paused = 1, starting = 2, listening = 3, reconnecting = 4, stopping = 5, error = 6 };
enum class PauseReason : std::uint8_t { user = 0, silence = 1, limit = 2 };
using LimitReason = asr::TranscriptionLimit;
enum class AecMode : std::uint8_t { none = 0, native = 1, software = 2 };
// Why a session stopped; shown as stopReason.
enum class StopReason : std::uint8_t { user = 0, window = 1, exit = 2, signOut = 3, replay = 4 };
// Where the cell's session is in its life.
enum class StatusEnding : std::uint8_t { running = 0, stopping = 1, ended = 2 };

// "idle", "paused", ... as in the JSON form.
[[nodiscard]] std::string_view phase_word(ListeningPhase phase);
[[nodiscard]] std::string_view channel_phase_word(ChannelPhase phase);
[[nodiscard]] std::string_view pause_reason_word(PauseReason reason);
[[nodiscard]] std::string_view limit_reason_word(LimitReason reason);
[[nodiscard]] std::string_view aec_mode_word(AecMode mode);
[[nodiscard]] std::string_view stop_reason_word(StopReason reason);
// The sentence shown while listening is paused by the limit.
[[nodiscard]] std::string_view limit_message(LimitReason reason);

struct ChannelStatus {
  ChannelPhase state = ChannelPhase::Idle;
  std::optional<std::uint64_t> latencyMs;
  std::optional<std::string> captureIssueText;    // not serialised; feeds the warning
  std::optional<std::string> referenceIssueText;  // not serialised
  std::optional<std::string> message;             // the session's last failure sentence
  std::uint64_t dropsCount = 0;
  std::optional<CaptureIssueKind> captureIssue;
  std::optional<CaptureIssueKind> referenceIssue;
  friend bool operator==(const ChannelStatus&, const ChannelStatus&) = default;
};

struct StatusSource {
  enum class Kind : std::uint8_t { system = 0, app = 1 } kind = Kind::system;
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool gone = false;
  friend bool operator==(const StatusSource&, const StatusSource&) = default;
};

struct ChannelPair {
  bool them = false;
  bool you = false;
  [[nodiscard]] bool& operator[](Speaker s) { return s == Speaker::Them ? them : you; }
  [[nodiscard]] bool operator[](Speaker s) const { return s == Speaker::Them ? them : you; }
  friend bool operator==(const ChannelPair&, const ChannelPair&) = default;
};

struct ListeningStatus {
  ListeningPhase state = ListeningPhase::idle;
  ChannelPair transcribe;
  std::optional<PauseReason> pauseReason;
  std::optional<LimitReason> limit;
  std::uint64_t revision = 0;
  std::array<ChannelStatus, 2> channels;  // by speaker byte: them, you
  bool aec = false;
  AecMode aecMode = AecMode::none;
  StatusSource source;
  std::optional<std::string> message;
  std::optional<std::string> warning;
  std::optional<StopReason> stopReason;
  std::optional<SessionStats> session;

  [[nodiscard]] ChannelStatus& channel(Speaker s) { return channels[static_cast<std::size_t>(s)]; }
  [[nodiscard]] const ChannelStatus& channel(Speaker s) const { return channels[static_cast<std::size_t>(s)]; }
};

// Field-by-field equality, revision and unserialised texts included; a NaN statistic is never equal.
[[nodiscard]] bool listening_status_eq(const ListeningStatus& a, const ListeningStatus& b);

struct DerivedStatus {
  ListeningPhase state = ListeningPhase::idle;
  std::optional<std::string> message;
  std::optional<std::string> warning;
};
// The overall state, message and warning of a record. Pure.
[[nodiscard]] DerivedStatus derive_listening_status(const ListeningStatus& status, ChannelPair transcribe, AecMode mode,
                                                    StatusSource::Kind source, StatusEnding ending);

// The compact JSON text of the record, keys in their fixed order.
[[nodiscard]] std::string listening_status_json(const ListeningStatus& status);

// The one process-wide revision counter of the record (starts at 0; the first published record is 1).
std::uint64_t next_status_revision();

// The status of one listening session, with its publishing sink.
class StatusCell final : public asr::ChannelStatusCell {
 public:
  using Sink = std::function<void(const ListeningStatus&)>;
  // What the protocol's change may touch besides the record.
  struct Internals {
    std::array<std::uint64_t, 2> epochs{0, 0};  // per channel: raised at switch-off and each session open
    StatusEnding ending = StatusEnding::running;
  };

  explicit StatusCell(Sink sink) : sink_(std::move(sink)) {}

  // The update protocol around `change(status, internals)`; returns whether a record was published.
  template <class F>
  bool update(F&& change) {
    std::lock_guard lock(mutex_);
    ListeningStatus before = status_;
    change(status_, internals_);
    return finish_update(before);
  }
  // The same, where the change decides the state itself (the stop's "stopping"): nothing derived.
  template <class F>
  bool update_underived(F&& change) {
    std::lock_guard lock(mutex_);
    ListeningStatus before = status_;
    change(status_, internals_);
    return publish_if_changed(before);
  }

  [[nodiscard]] ListeningStatus snapshot() const;
  [[nodiscard]] std::uint64_t epoch(Speaker channel) const;
  [[nodiscard]] StatusEnding ending() const;

  // The speech-to-text sessions' writes, ignored when `epoch` is not the channel's current one.
  void set_channel_state(std::uint64_t epoch, Speaker channel, ChannelPhase phase,
                         std::optional<std::string> message) override;
  void set_capture_issue(std::uint64_t epoch, Speaker channel, std::optional<audio::CaptureIssue> issue) override;
  void add_drops(std::uint64_t epoch, Speaker channel, std::uint64_t samples) override;

 private:
  bool finish_update(const ListeningStatus& before);
  bool publish_if_changed(const ListeningStatus& before);

  Sink sink_;
  mutable std::mutex mutex_;
  ListeningStatus status_;
  Internals internals_;
};

// Status changes shared by several writers, each one whole protocol run.
void set_pause_reason(StatusCell& cell, std::optional<PauseReason> reason);
void set_limit_reason(StatusCell& cell, std::optional<LimitReason> reason);
// Kind app with the id and name, or kind system without them; gone cleared either way.
void set_status_source(StatusCell& cell, const std::optional<std::pair<std::string, std::string>>& source);
// Only while the source is one application.
void set_source_gone(StatusCell& cell, bool gone);
void set_echo_mode_status(StatusCell& cell, AecMode mode);
void set_session_stats(StatusCell& cell, const SessionStats& stats);

}  // namespace olvarn::listening
