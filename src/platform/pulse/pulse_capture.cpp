#include "platform/pulse/pulse_capture.hpp"

#include "logging/log.hpp"
#include "platform/pulse/process_tree.hpp"
#include "platform/pulse/pulse_connection.hpp"
#include "platform/pulse/stream_timeline.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace olvarn::platform::pulse {

namespace {

using audio::CaptureFormat;
using audio::CaptureIssue;
using audio::CaptureIssueKind;
using audio::CapturePacket;
using audio::CaptureTarget;
using audio::PacketFailure;
using audio::Speaker;
using audio::WaitOutcome;

constexpr std::string_view kLog = "vyr_lib::audio::pulse";
// A record stream that leaves the fragment size to the server gets about 2 s, which would delay
// every word by seconds: ask for 50 ms, one frame of the speech-to-text send step, and adjust the
// device latency to it. Each fragment wakes the sound server's thread, the capture thread and the
// channel's supervisor; at 20 ms a listening session's native CPU was a third higher, while audio
// reaches the provider at most one 50 ms send tick sooner.
constexpr pa_usec_t kFragmentUsec = 50'000;
// What the server may hold for us while the capture thread is busy, like a device buffer.
constexpr pa_usec_t kBufferUsec = 200'000;

CaptureIssueKind kind_from_pulse_error(int error) {
  switch (error) {
    case PA_ERR_ACCESS:
      return CaptureIssueKind::PermissionDenied;
    case PA_ERR_NOENTITY:
      return CaptureIssueKind::NoDevice;
    case PA_ERR_BUSY:
      return CaptureIssueKind::InUse;
    case PA_ERR_KILLED:
      return CaptureIssueKind::Disconnected;
    default:
      return CaptureIssueKind::Other;
  }
}

// One record stream on the connection, created corked.
class RecordStream {
 public:
  struct Read {
    std::uint32_t frames = 0;
    bool hole = false;  // the server had no data for this stretch: silence
    std::optional<std::chrono::nanoseconds> age;
    // When the output plays the first frame, counted from `measured_at` (negative: it has played).
    // A playback monitor carries audio before the output plays it, by the output's own latency.
    std::optional<std::chrono::nanoseconds> plays_in;
    std::chrono::steady_clock::time_point measured_at{};  // when `age` and `plays_in` were true
  };

  // The packet's age at this moment: the time since it was measured counts too, so that a
  // thread held up between the measurement and the hand-over does not shift the instant.
  static std::optional<std::chrono::nanoseconds> age_now(const Read& r) {
    if (!r.age) return std::nullopt;
    return *r.age + (std::chrono::steady_clock::now() - r.measured_at);
  }

  // The same for the instant the output plays the packet's first frame.
  static std::optional<std::chrono::nanoseconds> plays_in_now(const Read& r) {
    if (!r.plays_in) return std::nullopt;
    return *r.plays_in - (std::chrono::steady_clock::now() - r.measured_at);
  }

  static tl::expected<std::unique_ptr<RecordStream>, int> connect(std::shared_ptr<PulseConnection> conn,
                                                                  const char* media_name, const pa_sample_spec& spec,
                                                                  const pa_channel_map* map, const std::string& device,
                                                                  std::optional<std::uint32_t> monitor_input) {
    std::unique_ptr<RecordStream> rs(new RecordStream(conn, spec));
    {
      PulseConnection::Lock lock(conn->loop());
      pa_context* ctx = conn->context();
      if (ctx == nullptr) return tl::unexpected(PA_ERR_BADSTATE);
      pa_proplist* props = pa_proplist_new();
      pa_proplist_sets(props, PA_PROP_MEDIA_NAME, media_name);
      rs->stream_ = pa_stream_new_with_proplist(ctx, media_name, &spec, map, props);
      pa_proplist_free(props);
      if (rs->stream_ == nullptr) return tl::unexpected(pa_context_errno(ctx));
      pa_stream_set_state_callback(rs->stream_, &RecordStream::on_state, rs.get());
      pa_stream_set_read_callback(rs->stream_, &RecordStream::on_read, rs.get());
      pa_stream_set_overflow_callback(rs->stream_, &RecordStream::on_overflow, rs.get());
      if (monitor_input && pa_stream_set_monitor_stream(rs->stream_, *monitor_input) < 0) {
        return tl::unexpected(pa_context_errno(ctx));
      }
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferUsec, &spec));
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
      attr.tlength = std::numeric_limits<std::uint32_t>::max();
      attr.prebuf = std::numeric_limits<std::uint32_t>::max();
      attr.minreq = std::numeric_limits<std::uint32_t>::max();
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                        PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                                        PA_STREAM_AUTO_TIMING_UPDATE);
      if (pa_stream_connect_record(rs->stream_, device.c_str(), &attr, flags) < 0) {
        return tl::unexpected(pa_context_errno(ctx));
      }
    }
    auto& signal = conn->signal();
    {
      std::unique_lock sl(signal.mutex);
      signal.changed.wait_for(sl, kOperationLimit, [&] {
        return rs->state_ == PA_STREAM_READY || rs->state_ == PA_STREAM_FAILED || rs->state_ == PA_STREAM_TERMINATED ||
               signal.context_broken;
      });
    }
    PulseConnection::Lock lock(conn->loop());
    const pa_stream_state_t state = pa_stream_get_state(rs->stream_);
    if (state == PA_STREAM_READY) return rs;
    if (state == PA_STREAM_FAILED) {
      const int error = pa_context_errno(conn->context());
      return tl::unexpected(error != 0 ? error : PA_ERR_UNKNOWN);
    }
    return tl::unexpected(kTimedOut);
  }

  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;
  ~RecordStream() {
    if (stream_ == nullptr) return;
    PulseConnection::Lock lock(conn_->loop());
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
      pa_stream_disconnect(stream_);
    }
    pa_stream_unref(stream_);
  }

  [[nodiscard]] pa_stream* raw() const { return stream_; }

  // Whether the owner should look at the stream: data arrived or its state changed. Signal's
  // mutex held.
  [[nodiscard]] bool wants_attention() const { return readable_ || state_ != PA_STREAM_READY; }
  // Signal's mutex held.
  void clear_readable() { readable_ = false; }

  // Hands over one fragment the loop thread took, appending its bytes to `out` (nothing for a
  // hole). None when nothing waits. A stream the server ended (its device went away) is a lost
  // device.
  tl::expected<std::optional<Read>, PacketFailure> read(std::vector<std::byte>& out) {
    {
      auto& signal = conn_->signal();
      std::lock_guard lock(signal.mutex);
      if (signal.context_broken) return tl::unexpected(PacketFailure{false, CaptureIssueKind::Other});
      if (state_ != PA_STREAM_READY) return tl::unexpected(PacketFailure{true, CaptureIssueKind::Disconnected});
    }
    std::lock_guard lock(inbox_mutex_);
    if (inbox_.empty()) {
      if (failure_) return tl::unexpected(*failure_);
      return std::nullopt;
    }
    Taken taken = std::move(inbox_.front());
    inbox_.pop_front();
    inbox_bytes_ -= taken.bytes.size();
    if (out.empty()) {
      out.swap(taken.bytes);
    } else {
      out.insert(out.end(), taken.bytes.begin(), taken.bytes.end());
    }
    return taken.read;
  }

  // Whether the stream still flows (not ended by the server).
  [[nodiscard]] bool alive() {
    PulseConnection::Lock lock(conn_->loop());
    return pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

 private:
  RecordStream(std::shared_ptr<PulseConnection> conn, const pa_sample_spec& spec)
      : conn_(std::move(conn)),
        frame_bytes_(std::max<std::size_t>(pa_frame_size(&spec), 1)),
        inbox_limit_(pa_usec_to_bytes(kBufferUsec, &spec)),
        timeline_(spec.rate),
        played_(spec.rate) {}

  static void on_state(pa_stream* s, void* self) {
    auto* rs = static_cast<RecordStream*>(self);
    const pa_stream_state_t state = pa_stream_get_state(s);
    {
      std::lock_guard lock(rs->conn_->signal().mutex);
      rs->state_ = state;
    }
    rs->conn_->notify();
  }

  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* rs = static_cast<RecordStream*>(self);
    rs->take_fragments(s);
    {
      std::lock_guard lock(rs->conn_->signal().mutex);
      rs->readable_ = true;
    }
    rs->conn_->notify();
  }

  // Takes what the server has sent out of the stream, on the loop thread that announced it: the
  // capture thread then never takes the loop's lock to read, and the loop thread is not woken
  // again to release what was read.
  void take_fragments(pa_stream* s) {
    for (;;) {
      // For a record stream the latency is the age of the oldest sample not yet read; the
      // stream's timeline turns these estimates into a steady line. A playback monitor's latency
      // is negative while that sample is still to be played: the capture instant is then not
      // known, and the played line follows the signed reports.
      std::optional<std::chrono::nanoseconds> age;
      std::optional<std::chrono::nanoseconds> signed_age;
      pa_usec_t usec = 0;
      int negative = 0;
      const auto measured_at = std::chrono::steady_clock::now();
      if (pa_stream_get_latency(s, &usec, &negative) == 0) {
        const std::chrono::nanoseconds latency = std::chrono::microseconds(static_cast<std::int64_t>(usec));
        signed_age = negative != 0 ? -latency : latency;
        if (negative == 0) age = latency;
      }
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        std::lock_guard lock(inbox_mutex_);
        failure_ = PacketFailure{false, kind_from_pulse_error(pa_context_errno(conn_->context()))};
        return;
      }
      if (bytes == 0) return;
      const auto frames = static_cast<std::uint32_t>(bytes / frame_bytes_);
      const auto played = played_.read_signed(measured_at, signed_age, frames);
      Taken taken{Read{frames, data == nullptr, timeline_.read(measured_at, age, frames),
                       played ? std::optional(-*played) : std::nullopt, measured_at},
                  {}};
      if (data != nullptr) {
        const auto* p = static_cast<const std::byte*>(data);
        taken.bytes.assign(p, p + bytes);
      }
      pa_stream_drop(s);
      std::lock_guard lock(inbox_mutex_);
      // As much as the server itself would hold for us; beyond that the oldest goes, as in the
      // server's own overflow.
      while (!inbox_.empty() && inbox_bytes_ + taken.bytes.size() > inbox_limit_) {
        inbox_bytes_ -= inbox_.front().bytes.size();
        inbox_.pop_front();
        timeline_.broken();
      }
      inbox_bytes_ += taken.bytes.size();
      inbox_.push_back(std::move(taken));
    }
  }

  // The server dropped audio we had not read yet: the frames counted no longer meet the clock.
  // Runs on the loop thread, which holds the loop lock, as `take_fragments` does.
  static void on_overflow(pa_stream*, void* self) {
    auto* rs = static_cast<RecordStream*>(self);
    rs->timeline_.broken();
    rs->played_.broken();
  }

  // One fragment taken from the server.
  struct Taken {
    Read read;
    std::vector<std::byte> bytes;  // empty for a hole
  };

  std::shared_ptr<PulseConnection> conn_;
  std::size_t frame_bytes_;
  std::size_t inbox_limit_;
  StreamTimeline timeline_;  // under the loop lock
  StreamTimeline played_;    // when the output plays the frames (a monitor's), under the loop lock
  pa_stream* stream_ = nullptr;
  // Guarded by the connection's Signal mutex.
  bool readable_ = false;
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;
  // Fragments waiting for the capture thread, and a failed read; guarded by `inbox_mutex_`.
  std::mutex inbox_mutex_;
  std::deque<Taken> inbox_;
  std::size_t inbox_bytes_ = 0;
  std::optional<PacketFailure> failure_;
};
// The sample spec we ask for: the device's rate and channels, as 16-bit integers when the device
// works in them and as 32-bit floats otherwise (the server converts).
pa_sample_spec stream_spec(const pa_sample_spec& device) {
  pa_sample_spec spec{};
  spec.format = device.format == PA_SAMPLE_S16LE ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
  spec.rate = device.rate;
  spec.channels = device.channels;
  return spec;
}

tl::expected<CaptureFormat, CaptureIssue> check_format(Speaker role, const CaptureTarget& target,
                                                       const pa_sample_spec& spec) {
  const bool i16 = spec.format == PA_SAMPLE_S16LE;
  const bool f32 = spec.format == PA_SAMPLE_FLOAT32LE;
  const auto encoding = i16 ? audio::SampleEncoding::Pcm : f32 ? audio::SampleEncoding::Float : audio::SampleEncoding::Other;
  return audio::accept_device_format(role, target, encoding, i16 ? 16U : 32U, spec.rate, spec.channels);
}

// A microphone or a sink monitor.
class DeviceStream final : public audio::CaptureStream {
 public:
  DeviceStream(std::shared_ptr<PulseConnection> conn, std::unique_ptr<RecordStream> stream, CaptureFormat format,
               Speaker role, CaptureTarget target, std::optional<std::uint32_t> echo_module)
      : conn_(std::move(conn)), stream_(std::move(stream)), format_(format), role_(role), target_(std::move(target)),
        echo_module_(echo_module) {}

  CaptureFormat format() const override { return format_; }
  bool native_echo_cancellation() const override { return echo_module_.has_value(); }

  tl::expected<void, CaptureIssue> start() override {
    if (auto r = conn_->cork(stream_->raw(), false); !r) {
      return tl::unexpected(audio::make_capture_issue(role_, target_, kind_from_pulse_error(r.error())));
    }
    return {};
  }

  WaitOutcome wait(std::chrono::milliseconds limit) override {
    auto& signal = conn_->signal();
    std::unique_lock sl(signal.mutex);
    signal.changed.wait_for(sl, limit, [&] { return stream_->wants_attention() || signal.context_broken; });
    stream_->clear_readable();
    return WaitOutcome::Ready;
  }

  tl::expected<std::optional<CapturePacket>, PacketFailure> next_packet() override {
    buffer_.clear();
    auto r = stream_->read(buffer_);
    if (!r) return tl::unexpected(r.error());
    if (!*r) return std::nullopt;
    // Only the system audio's monitor plays through the output; a microphone's line says nothing.
    const auto plays_in = role_ == Speaker::Them ? RecordStream::plays_in_now(**r) : std::nullopt;
    return CapturePacket{std::span<const std::byte>(buffer_), (*r)->frames, (*r)->hole, RecordStream::age_now(**r), plays_in};
  }

  // The canceller hears what plays only through its own sink: the reference is right when that
  // sink is the default playback device.
  bool point_echo_reference() override {
    if (!echo_module_) return false;
    auto defaults = conn_->server_defaults();
    if (!defaults || defaults->sink.empty()) return false;
    auto sink = conn_->sink_by_name(defaults->sink);
    return sink && sink->owner_module == *echo_module_;
  }

  void stop() override { (void)conn_->cork(stream_->raw(), true); }

 private:
  std::shared_ptr<PulseConnection> conn_;
  std::unique_ptr<RecordStream> stream_;
  CaptureFormat format_;
  Speaker role_;
  CaptureTarget target_;
  std::optional<std::uint32_t> echo_module_;  // the module-echo-cancel instance behind the source
  std::vector<std::byte> buffer_;
};

// One application's audio: a monitor stream per playing stream of its process tree, mixed.
class AppLoopbackStream final : public audio::CaptureStream {
 public:
  AppLoopbackStream(std::shared_ptr<PulseConnection> conn, CaptureTarget target, std::uint32_t pid,
                    std::optional<std::uint64_t> started)
      : conn_(std::move(conn)), target_(std::move(target)), pid_(pid), started_(started) {
    spec_.format = PA_SAMPLE_S16LE;
    spec_.rate = 48'000;
    spec_.channels = 2;
    pa_channel_map_init_stereo(&map_);
  }

  // Matches the monitor streams to the application's playing streams now.
  tl::expected<void, CaptureIssue> reconcile() {
    auto inputs = conn_->sink_inputs();
    if (!inputs) return tl::unexpected(issue(kind_from_pulse_error(inputs.error())));
    const auto snapshot = snapshot_processes();
    const std::set<std::uint32_t> members =
        snapshot ? process_tree_members(*snapshot, pid_) : std::set<std::uint32_t>{pid_};
    std::map<std::uint32_t, std::uint32_t> wanted;  // sink input -> sink
    for (const auto& input : *inputs) {
      if (input.process_id && members.count(*input.process_id) != 0) wanted[input.index] = input.sink;
    }
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      const auto w = wanted.find(it->first);
      if (w == wanted.end() || w->second != it->second.sink || !it->second.stream->alive()) {
        it = monitors_.erase(it);
      } else {
        ++it;
      }
    }
    pin_sinks(wanted);
    for (const auto& [input, sink_index] : wanted) {
      if (monitors_.count(input) != 0) continue;
      auto sink = conn_->sink_by_index(sink_index);
      if (!sink) continue;  // gone meanwhile
      auto stream = RecordStream::connect(conn_, "Olvarn app audio", spec_, &map_, sink->monitor_source, input);
      if (!stream) {
        OLVARN_DEBUG(kLog, "Audio them: cannot follow stream {} ({})", input, pa_strerror(stream.error()));
        continue;
      }
      if (running_ && !conn_->cork((*stream)->raw(), false)) continue;
      monitors_.emplace(input, Monitor{sink_index, std::move(*stream), {}});
    }
    return {};
  }

  CaptureFormat format() const override { return CaptureFormat{spec_.rate, spec_.channels, true}; }
  bool native_echo_cancellation() const override { return false; }

  tl::expected<void, CaptureIssue> start() override {
    running_ = true;
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      it = conn_->cork(it->second.stream->raw(), false) ? std::next(it) : monitors_.erase(it);
    }
    for (auto it = pins_.begin(); it != pins_.end();) {
      it = conn_->cork(it->second->raw(), false) ? std::next(it) : pins_.erase(it);
    }
    return {};
  }

  WaitOutcome wait(std::chrono::milliseconds limit) override {
    if (!app_alive()) return WaitOutcome::AppExited;
    if (conn_->take_sink_inputs_changed() && !reconcile()) broken_ = true;
    {
      auto& signal = conn_->signal();
      std::unique_lock sl(signal.mutex);
      signal.changed.wait_for(sl, limit, [&] {
        if (signal.context_broken || signal.sink_inputs_changed) return true;
        return std::any_of(monitors_.begin(), monitors_.end(),
                           [](const auto& m) { return m.second.stream->wants_attention(); });
      });
      for (auto& [input, m] : monitors_) m.stream->clear_readable();
    }
    return app_alive() ? WaitOutcome::Ready : WaitOutcome::AppExited;
  }

  // Everything the monitors hold now, mixed into one packet. Each stream's audio stays
  // continuous; streams are summed from the start of the packet.
  tl::expected<std::optional<CapturePacket>, PacketFailure> next_packet() override {
    if (broken_) return tl::unexpected(PacketFailure{false, CaptureIssueKind::Other});
    for (auto it = pins_.begin(); it != pins_.end();) {
      bool lost = false;
      for (;;) {
        scratch_.clear();
        auto r = it->second->read(scratch_);
        if (!r) {
          if (!r.error().device_lost) return tl::unexpected(r.error());
          lost = true;
          break;
        }
        if (!*r) break;
      }
      it = lost ? pins_.erase(it) : std::next(it);
    }
    std::optional<RecordStream::Read> first;
    std::size_t mixed_frames = 0;
    mix_.clear();
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      auto& m = it->second;
      m.bytes.clear();
      bool lost = false;
      for (;;) {
        const std::size_t before = m.bytes.size();
        auto r = m.stream->read(m.bytes);
        if (!r) {
          if (!r.error().device_lost) return tl::unexpected(r.error());
          lost = true;  // that stream ended; the application may still play others
          break;
        }
        if (!*r) break;
        if (!first) first = **r;
        if ((*r)->hole) m.bytes.resize(before + std::size_t{(*r)->frames} * 4, std::byte{0});
      }
      const std::size_t frames = m.bytes.size() / 4;
      if (mix_.size() < frames * 2) mix_.resize(frames * 2, 0);
      for (std::size_t k = 0; k < frames * 2; ++k) {
        std::int16_t v = 0;
        std::memcpy(&v, m.bytes.data() + k * 2, sizeof v);
        mix_[k] += v;
      }
      mixed_frames = std::max(mixed_frames, frames);
      it = lost ? monitors_.erase(it) : std::next(it);
    }
    if (mixed_frames == 0) return std::nullopt;
    out_.resize(mixed_frames * 4);
    for (std::size_t k = 0; k < mixed_frames * 2; ++k) {
      const auto v = static_cast<std::int16_t>(std::clamp<std::int32_t>(mix_[k], -32768, 32767));
      std::memcpy(out_.data() + k * 2, &v, sizeof v);
    }
    return CapturePacket{std::span<const std::byte>(out_), static_cast<std::uint32_t>(mixed_frames), false,
                         first ? RecordStream::age_now(*first) : std::nullopt};
  }

  bool point_echo_reference() override { return false; }

  void stop() override {
    running_ = false;
    for (auto& [input, m] : monitors_) (void)conn_->cork(m.stream->raw(), true);
    for (auto& [sink, pin] : pins_) (void)conn_->cork(pin->raw(), true);
  }

 private:
  struct Monitor {
    std::uint32_t sink = PA_INVALID_INDEX;
    std::unique_ptr<RecordStream> stream;
    std::vector<std::byte> bytes;
  };

  [[nodiscard]] CaptureIssue issue(CaptureIssueKind kind) const {
    return audio::make_capture_issue(Speaker::Them, target_, kind);
  }

  // A sink that nobody listens to at low latency renders up to 2 s ahead; a stream that the
  // application starts then would be heard only from 2 s in, because a monitor of one stream only
  // sees what is rendered after it connects. A small listener on the default sink and on every
  // sink the application plays to keeps them rendering in 20 ms steps. Its audio is discarded.
  void pin_sinks(const std::map<std::uint32_t, std::uint32_t>& wanted) {
    std::set<std::uint32_t> sinks;
    for (const auto& [input, sink] : wanted) sinks.insert(sink);
    if (auto defaults = conn_->server_defaults(); defaults && !defaults->sink.empty()) {
      if (auto sink = conn_->sink_by_name(defaults->sink)) sinks.insert(sink->index);
    }
    for (auto it = pins_.begin(); it != pins_.end();) {
      it = sinks.count(it->first) == 0 || !it->second->alive() ? pins_.erase(it) : std::next(it);
    }
    for (const std::uint32_t index : sinks) {
      if (pins_.count(index) != 0) continue;
      auto sink = conn_->sink_by_index(index);
      if (!sink) continue;
      pa_sample_spec spec{};
      spec.format = PA_SAMPLE_S16LE;
      spec.rate = sink->spec.rate;
      spec.channels = 1;
      pa_channel_map mono{};
      pa_channel_map_init_mono(&mono);
      auto pin = RecordStream::connect(conn_, "Olvarn app audio timing", spec, &mono, sink->monitor_source, std::nullopt);
      if (!pin || (running_ && !conn_->cork((*pin)->raw(), false))) continue;
      pins_.emplace(index, std::move(*pin));
    }
  }

  // The chosen process still runs (the same one: a reused id has another start time).
  [[nodiscard]] bool app_alive() const {
    const auto now = process_start_time(pid_);
    return now.has_value() && (!started_ || *now == *started_);
  }

  std::shared_ptr<PulseConnection> conn_;
  CaptureTarget target_;
  std::uint32_t pid_;
  std::optional<std::uint64_t> started_;
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  std::map<std::uint32_t, Monitor> monitors_;  // by sink input
  std::map<std::uint32_t, std::unique_ptr<RecordStream>> pins_;  // by sink
  std::vector<std::byte> scratch_;
  bool running_ = false;
  bool broken_ = false;
  std::vector<std::int32_t> mix_;
  std::vector<std::byte> out_;
};

class PulseDevices final : public audio::CaptureDevices {
 public:
  explicit PulseDevices(std::shared_ptr<PulseConnection> conn) : conn_(std::move(conn)) {}

  bool watch_default_devices() override { return conn_->watch_changes(); }
  bool take_render_changed() override { return conn_->take_render_changed(); }
  bool take_capture_changed() override { return conn_->take_capture_changed(); }

  tl::expected<std::unique_ptr<audio::CaptureStream>, CaptureIssue> open(Speaker role,
                                                                          const CaptureTarget& target) override {
    if (auto ok = conn_->ensure_connected(); !ok) return tl::unexpected(issue(role, target, ok.error()));
    if (role == Speaker::Them && target.app) return open_app(target);
    if (role == Speaker::Them) return open_monitor(target);
    return open_microphone(target);
  }

 private:
  static CaptureIssue issue(Speaker role, const CaptureTarget& target, int error) {
    return audio::make_capture_issue(role, target, kind_from_pulse_error(error));
  }
  static CaptureIssue issue(Speaker role, const CaptureTarget& target, CaptureIssueKind kind) {
    return audio::make_capture_issue(role, target, kind);
  }

  tl::expected<std::unique_ptr<audio::CaptureStream>, CaptureIssue> open_monitor(const CaptureTarget& target) {
    constexpr Speaker role = Speaker::Them;
    auto defaults = conn_->server_defaults();
    if (!defaults) return tl::unexpected(issue(role, target, defaults.error()));
    if (defaults->sink.empty()) return tl::unexpected(issue(role, target, CaptureIssueKind::NoDevice));
    auto sink = conn_->sink_by_name(defaults->sink);
    if (!sink) return tl::unexpected(issue(role, target, sink.error()));
    const pa_sample_spec spec = stream_spec(sink->spec);
    auto format = check_format(role, target, spec);
    if (!format) return tl::unexpected(format.error());
    auto stream = RecordStream::connect(conn_, "Olvarn system audio", spec, &sink->map, sink->monitor_source, std::nullopt);
    if (!stream) return tl::unexpected(issue(role, target, stream.error()));
    return std::make_unique<DeviceStream>(conn_, std::move(*stream), *format, role, target, std::nullopt);
  }

  tl::expected<std::unique_ptr<audio::CaptureStream>, CaptureIssue> open_microphone(const CaptureTarget& target) {
    constexpr Speaker role = Speaker::You;
    auto defaults = conn_->server_defaults();
    if (!defaults) return tl::unexpected(issue(role, target, defaults.error()));
    if (defaults->source.empty()) return tl::unexpected(issue(role, target, CaptureIssueKind::NoDevice));
    auto source = conn_->source_by_name(defaults->source);
    if (!source) return tl::unexpected(issue(role, target, source.error()));
    // With no microphone at all the server makes a playback monitor the default source;
    // capturing it would put the other side's voice on the user's channel.
    if (source->monitor_of_sink != PA_INVALID_INDEX) return tl::unexpected(issue(role, target, CaptureIssueKind::NoDevice));

    std::optional<std::uint32_t> echo_module;
    const auto module_name = [this](std::uint32_t module) -> std::optional<std::string> {
      auto name = conn_->module_name(module);
      if (!name) return std::nullopt;
      return std::move(*name);
    };
    if (is_echo_canceller(*source, module_name)) {
      echo_module = source->owner_module;
    } else {
      OLVARN_WARN(kLog, "Audio you: native echo cancellation unavailable on this device ({})", source->name);
    }
    const pa_sample_spec spec = stream_spec(source->spec);
    auto format = check_format(role, target, spec);
    if (!format) return tl::unexpected(format.error());
    auto stream = RecordStream::connect(conn_, "Olvarn microphone", spec, &source->map, source->name, std::nullopt);
    if (!stream) return tl::unexpected(issue(role, target, stream.error()));
    auto opened = std::make_unique<DeviceStream>(conn_, std::move(*stream), *format, role, target, echo_module);
    if (echo_module && !opened->point_echo_reference()) {
      OLVARN_WARN(kLog, "Audio you: echo cancellation reference could not be set; using the default");
    }
    return opened;
  }

  tl::expected<std::unique_ptr<audio::CaptureStream>, CaptureIssue> open_app(const CaptureTarget& target) {
    const auto snapshot = snapshot_processes();
    if (!snapshot) return tl::unexpected(issue(Speaker::Them, target, CaptureIssueKind::AppNotRunning));
    const auto pid = choose_app_process(*snapshot, target.app->exe_name);
    if (!pid) return tl::unexpected(issue(Speaker::Them, target, CaptureIssueKind::AppNotRunning));
    auto stream = std::make_unique<AppLoopbackStream>(conn_, target, *pid, process_start_time(*pid));
    if (auto r = stream->reconcile(); !r) return tl::unexpected(r.error());
    return stream;
  }

  std::shared_ptr<PulseConnection> conn_;
};

class PulsePlatform final : public audio::CapturePlatform {
 public:
  tl::expected<std::unique_ptr<audio::CaptureDevices>, CaptureIssue> open_devices(Speaker role,
                                                                                 const CaptureTarget& target) override {
    auto conn = PulseConnection::start(role == Speaker::Them ? "vyr-pulse-them" : "vyr-pulse-you");
    if (!conn) return tl::unexpected(audio::make_capture_issue(role, target, CaptureIssueKind::Other));
    // A server that is not there yet is retried by every open.
    (void)conn->ensure_connected();
    return std::make_unique<PulseDevices>(std::move(conn));
  }
};

}  // namespace

std::shared_ptr<audio::CapturePlatform> make_pulse_capture_platform() { return std::make_shared<PulsePlatform>(); }

}  // namespace olvarn::platform::pulse
