// The body of every capture thread: open the role's stream, read and convert its packets, and
// keep the capture alive across missing devices, refusals, device changes and applications that
// exit, reporting each problem once and retrying until told to stop.
#include "audio/capture.hpp"
#include "audio/capture_device.hpp"
#include "audio/convert.hpp"
#include "audio/thread_priority.hpp"
#include "logging/log.hpp"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace olvarn::audio {

namespace detail {

// What the caller and the thread share besides the stop flag: the first report and the end.
struct ThreadEnd {
  // Guards the three fields below, and `changed` is signalled whenever one of them is set.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<StartReport> report;
  // Lets the starter stop waiting when the thread ends without ever reporting.
  bool report_closed = false;  // the thread will report nothing (more)
  // Set after the `CaptureThread` object is destroyed, so a join that follows is short.
  bool finished = false;       // the thread has released everything and is about to return
};

}  // namespace detail

namespace {

constexpr std::string_view kLog = "vyr_lib::audio::capture";
constexpr std::size_t kMaxPendingNotices = 8;
// Bounds each wait in the packet loop, and so how late a stop request is noticed there.
constexpr auto kPassWait = std::chrono::milliseconds(100);
constexpr auto kRetryWait = std::chrono::seconds(3);
constexpr auto kWaitStep = std::chrono::milliseconds(100);
constexpr auto kSettle = std::chrono::milliseconds(300);
constexpr auto kSettleStep = std::chrono::milliseconds(25);
constexpr auto kMaxPacketAge = std::chrono::seconds(2);
// The longest an output may play after its monitor carries the audio for the echo reference to
// follow it (wireless speakers add up to about half a second); the reference keeps 2 s.
constexpr auto kMaxPlayLead = std::chrono::seconds(1);

class SteadyCaptureClock final : public CaptureClock {
 public:
  SteadyTime now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

// Everything the thread needs, moved or shared into it, so a detached thread never refers to the
// caller's objects.
struct ThreadArgs {
  Speaker role;
  CaptureTarget target;
  CaptureSender sender;
  StopFlag stop;
  std::shared_ptr<CapturePlatform> platform;
  std::shared_ptr<detail::ThreadEnd> end;
};

// Lives entirely on the capture thread, so its fields need no lock; only `a_.end`, the stop flag
// and the queue are shared.
class CaptureThread {
 public:
  explicit CaptureThread(ThreadArgs args)
      : a_(std::move(args)), clock_(a_.platform->clock()), word_(speaker_word(a_.role)) {}

  void run();

 private:
  enum class Next : std::uint8_t { Stop, GoOn };
  // Says what `run` does next: finish, reopen after a short settle, or raise an issue and wait. A
  // default-constructed value means End, which is what `return {}` relies on.
  struct PassEnd {
    enum class What : std::uint8_t { End, Reopen, Failed } what = What::End;
    OpenCause cause = OpenCause::Opened;              // Reopen
    CaptureIssueKind kind = CaptureIssueKind::Other;  // Failed
  };

  [[nodiscard]] bool stopping() const { return a_.stop->load(); }
  [[nodiscard]] CaptureIssue issue(CaptureIssueKind kind) const { return make_capture_issue(a_.role, a_.target, kind); }

  void report(StartReport r);
  void add_notice(CaptureEvent notice);
  bool flush();
  bool offer(AudioChunk chunk);
  Next wait_before_reopen(bool notifications);
  Next settle();
  void open_failed(const CaptureIssue& failure);
  PassEnd capture(CaptureStream& stream, bool notifications);
  SteadyTime capture_instant(const CapturePacket& packet, const CaptureFormat& format);
  std::optional<SteadyTime> play_instant(const CapturePacket& packet);
  void release();

  // Must stay declared before `clock_` and `word_`, whose initialisers read it.
  ThreadArgs a_;
  std::shared_ptr<CaptureClock> clock_;
  std::string_view word_;
  // Null until the audio service has been reached; until then `wait_before_reopen` must be called
  // with `notifications` false.
  std::unique_ptr<CaptureDevices> devices_;
  std::deque<CaptureEvent> pending_;
  std::uint32_t drops_ = 0;
  // Kind of the latest failure announced, so that retries failing the same way stay quiet. Cleared
  // when a stream ends in a reopen.
  std::optional<CaptureIssueKind> last_kind_;
};

// Keeps the first report and ignores later ones, so callers may report on every attempt and the
// starter still sees the outcome of the first.
void CaptureThread::report(StartReport r) {
  std::lock_guard lock(a_.end->mutex);
  if (a_.end->report || a_.end->report_closed) return;
  a_.end->report = std::move(r);
  a_.end->changed.notify_all();
}

void CaptureThread::add_notice(CaptureEvent notice) {
  assert(!std::holds_alternative<AudioChunk>(notice) && "audio never waits in the notice list");
  if (pending_.size() == kMaxPendingNotices) pending_.pop_front();
  pending_.push_back(std::move(notice));
}

// Moves waiting notices into the queue while it has room; false once the receiver is gone.
bool CaptureThread::flush() {
  // Checked even with nothing pending, so a vanished receiver ends the capture during silence and
  // between retries too.
  if (a_.sender.is_closed()) return false;
  while (!pending_.empty() && a_.sender.has_room()) {
    const auto pushed = a_.sender.try_send(std::move(pending_.front()));
    if (pushed == runtime::PushResult::Closed) return false;
    // Only this thread adds to the queue, so the room it saw is still there.
    assert(pushed == runtime::PushResult::Queued);
    pending_.pop_front();
  }
  return true;
}

// Offers a chunk after a flush; false once the receiver is gone.
bool CaptureThread::offer(AudioChunk chunk) {
  auto count_drop = [this] {
    // Stops at the maximum, because wrapping to 0 would hide the loss.
    if (drops_ < std::numeric_limits<std::uint32_t>::max()) ++drops_;
  };
  // Notices left after the flush mean the queue was full. The receiver may have freed a slot
  // since, but sending now would let this chunk overtake older notices.
  if (!pending_.empty()) {
    count_drop();
    return true;
  }
  // After three discarded chunks, the next one carries 3. If it is queued the count returns to 0;
  // if it is dropped as well, the count becomes 4 and the following chunk carries that.
  chunk.dropped_before = drops_;
  switch (a_.sender.try_send(std::move(chunk))) {
    case runtime::PushResult::Queued:
      drops_ = 0;
      return true;
    case runtime::PushResult::Dropped:
      count_drop();
      return true;
    case runtime::PushResult::Closed:
      return false;
  }
  return false;
}

// Up to 3 s: ends early (plus a 300 ms settle) when the role's default device changes.
CaptureThread::Next CaptureThread::wait_before_reopen(bool notifications) {
  const SteadyTime deadline = clock_->now() + kRetryWait;
  for (;;) {
    // Flushing at each step delivers waiting notices as soon as there is room, rather than after
    // the full wait.
    if (stopping() || !flush()) return Next::Stop;
    if (notifications) {
      // Taking the flag clears it, so one change shortens one wait. "You" follows the microphone,
      // "them" the playback device.
      const bool changed = a_.role == Speaker::You ? devices_->take_capture_changed() : devices_->take_render_changed();
      if (changed) return settle();
    }
    const SteadyTime now = clock_->now();
    if (now >= deadline) return Next::GoOn;
    // The last sleep is cut to the time left: with 30 ms to go it sleeps 30 ms, not 100.
    clock_->sleep_for(std::min<std::chrono::nanoseconds>(kWaitStep, deadline - now));
  }
}

// 300 ms for a changing device to settle, watching the stop flag every 25 ms.
CaptureThread::Next CaptureThread::settle() {
  // Twelve sleeps of 25 ms. Notices are not flushed here; they wait for the next flush.
  for (auto waited = std::chrono::milliseconds(0); waited < kSettle; waited += kSettleStep) {
    if (stopping()) return Next::Stop;
    clock_->sleep_for(kSettleStep);
  }
  // Catches a stop requested during the last sleep.
  return stopping() ? Next::Stop : Next::GoOn;
}

// An open or start failed: report it once per run of equal kinds, then wait to retry.
void CaptureThread::open_failed(const CaptureIssue& failure) {
  report(tl::unexpected(failure));
  // No device on ten retries in a row gives one notice; no device, in use, no device gives three.
  if (!last_kind_ || *last_kind_ != failure.kind) {
    OLVARN_WARN(kLog, "Audio {}: cannot open ({})", word_, log_word(failure.kind));
    add_notice(failure);
    last_kind_ = failure.kind;
  }
}

// Call right after reading the packet, since both ways of dating it count back from now. A
// reported age of 0 to 2 s is used as it is; otherwise the packet is assumed to have just ended.
// For example, 480 frames at 48,000 Hz last 10,000 µs, so the first frame is placed 10 ms ago.
SteadyTime CaptureThread::capture_instant(const CapturePacket& packet, const CaptureFormat& format) {
  const SteadyTime now = clock_->now();
  if (packet.age && *packet.age >= std::chrono::nanoseconds(0) && *packet.age <= kMaxPacketAge) {
    return now - std::chrono::duration_cast<SteadyTime::duration>(*packet.age);
  }
  const std::uint64_t rate = format.sample_rate == 0 ? 1 : format.sample_rate;
  // The product needs 64 bits: beyond 4294 frames it would overflow 32.
  const auto duration = std::chrono::microseconds(static_cast<std::int64_t>(std::uint64_t{packet.frames} * 1'000'000 / rate));
  // Avoids an instant before the clock's epoch.
  if (now.time_since_epoch() < duration) return now;
  return now - duration;
}

// Accepts from 2 s in the past to 1 s ahead, both inclusive. A value of 200 ms gives now plus 200
// ms, and -50 ms an instant already past. Anything outside gives none, not a clamped instant.
std::optional<SteadyTime> CaptureThread::play_instant(const CapturePacket& packet) {
  if (!packet.plays_in || *packet.plays_in > kMaxPlayLead || *packet.plays_in < -kMaxPacketAge) return std::nullopt;
  return clock_->now() + std::chrono::duration_cast<SteadyTime::duration>(*packet.plays_in);
}

// The packet loop of one started stream; returns why it ended.
CaptureThread::PassEnd CaptureThread::capture(CaptureStream& stream, bool notifications) {
  using What = PassEnd::What;
  const CaptureFormat format = stream.format();
  // Built for this stream's format and kept across passes; a reopened stream gets a new one.
  Resampler resampler(format);
  std::vector<std::int16_t> out;
  for (;;) {
    // Read before the wait, so that a stop request still gets one pass without waiting, which
    // takes what the stream already holds before the loop ends.
    const bool last_pass = stopping();
    if (!last_pass && stream.wait(kPassWait) == WaitOutcome::AppExited) {
      return {What::Failed, OpenCause::Opened, CaptureIssueKind::AppNotRunning};
    }

    out.clear();
    bool read_any = false;
    SteadyTime captured_at{};
    std::optional<SteadyTime> played_at;
    for (;;) {
      auto packet = stream.next_packet();
      if (!packet) {
        // Handled as a device change even without notifications, which is how the capture then
        // follows a lost device.
        if (packet.error().device_lost) return {What::Reopen, OpenCause::DefaultDeviceChanged, CaptureIssueKind::Other};
        return {What::Failed, OpenCause::Opened, packet.error().kind};
      }
      if (!*packet) break;
      const CapturePacket& p = **packet;
      // All packets of a pass join into one chunk, so the first one dates it: three 10 ms packets
      // make a 30 ms chunk stamped with the start of the first. The instants are taken before
      // conversion, so its cost does not shift them.
      if (!read_any) {
        captured_at = capture_instant(p, format);
        played_at = play_instant(p);
        read_any = true;
      }
      downmix_and_resample(resampler, p.data, p.frames, p.silent || p.data.empty(), out);
    }

    // Comes before the offer so notices precede the audio, and runs without audio too so that a
    // closed receiver is noticed.
    if (!flush()) return {};
    // A few input frames may convert to no output sample; then nothing is sent, which keeps
    // delivered chunks non-empty.
    if (read_any && !out.empty()) {
      if (!offer(AudioChunk{std::move(out), captured_at, 0, played_at})) return {};
      out = {};
    }
    if (last_pass) return {};

    if (!notifications) continue;
    if (a_.role == Speaker::You) {
      if (devices_->take_capture_changed()) return {What::Reopen, OpenCause::DefaultDeviceChanged, CaptureIssueKind::Other};
      // The flag is taken before the stream is asked, so a playback change that does not matter to
      // this microphone stream is consumed and ignored.
      if (devices_->take_render_changed() && stream.native_echo_cancellation()) {
        // Moving the reference in place keeps the stream running; reopening is the fallback.
        if (!stream.point_echo_reference()) return {What::Reopen, OpenCause::AecReferenceChanged, CaptureIssueKind::Other};
        add_notice(CaptureOpened{format, OpenCause::AecReferenceChanged, true});
      }
    } else if (devices_->take_render_changed()) {
      return {What::Reopen, OpenCause::DefaultDeviceChanged, CaptureIssueKind::Other};
    }
  }
}

// Reaches the audio service, then loops: open and start a stream, run `capture` on it, and choose
// between settling, waiting and ending from its result. Normal exits go through `release`; an
// exception leaves that to the destructor and the thread's outer function.
void CaptureThread::run() {
  name_capture_thread(a_.role);
  if (auto refused = raise_capture_priority(); !refused.empty()) {
    OLVARN_INFO(kLog, "Audio {}: real-time priority unavailable ({}); capturing at normal priority", word_, refused);
  }

  // Access to the audio service, retried every 3 s until it works or the capture is stopped.
  while (!devices_) {
    if (stopping()) return release();
    auto devices = a_.platform->open_devices(a_.role, a_.target);
    if (devices) {
      devices_ = std::move(*devices);
      break;
    }
    // Reported before the wait, so the starter gets its answer at once instead of after a retry.
    report(tl::unexpected(devices.error()));
    add_notice(devices.error());
    if (wait_before_reopen(false) == Next::Stop) return release();
  }

  const bool notifications = devices_->watch_default_devices();
  if (!notifications) {
    OLVARN_WARN(kLog, "Audio {}: device change notifications unavailable; capture follows only lost devices", word_);
  }

  OpenCause cause = OpenCause::Opened;
  while (!stopping()) {
    (void)devices_->take_render_changed();
    (void)devices_->take_capture_changed();

    // The change flags were cleared before opening, not after, so a change that happens during the
    // open is still seen by `capture` and leads to a reopen.
    auto opened = devices_->open(a_.role, a_.target);
    if (opened) {
      if (auto started = (*opened)->start(); !started) {
        // Joins both failures into one path, and replacing the value destroys the stream that
        // would not start.
        opened = tl::unexpected(started.error());
      }
    }
    if (!opened) {
      open_failed(opened.error());
      if (wait_before_reopen(notifications) == Next::Stop) break;
      // A retry that succeeds counts as a plain open, even if the first attempt followed a device
      // change.
      cause = OpenCause::Opened;
      continue;
    }

    std::unique_ptr<CaptureStream> stream = std::move(*opened);
    const CaptureFormat format = stream->format();
    const bool native = stream->native_echo_cancellation();
    report(CaptureStarted{native});
    OLVARN_INFO(kLog, "Audio {}: capturing {} Hz x{} {}{}", word_, format.sample_rate, format.channels,
                sample_type_word(format), native ? " with native echo cancellation" : "");
    // Flushed by the first pass of `capture`, ahead of its audio, so the format arrives before the
    // chunks it describes.
    add_notice(CaptureOpened{format, cause, native});

    const PassEnd end = capture(*stream, notifications);
    stream->stop();
    // Closes the old stream before any settling or waiting, so it is never held while the next one
    // opens.
    stream.reset();
    if (end.what == PassEnd::What::End) break;
    if (end.what == PassEnd::What::Reopen) {
      OLVARN_INFO(kLog, "Audio {}: reopening ({})", word_, open_cause_word(end.cause));
      if (settle() == Next::Stop) break;
      // A failure on the new device is announced even if its kind matches one from before the
      // switch.
      last_kind_.reset();
      cause = end.cause;
      continue;
    }
    OLVARN_WARN(kLog, "Audio {}: capture stopped ({})", word_, log_word(end.kind));
    add_notice(issue(end.kind));
    // When an application exits, this notice is the only one: the retries that fail with the same
    // kind add none.
    last_kind_ = end.kind;
    if (wait_before_reopen(notifications) == Next::Stop) break;
    cause = OpenCause::Opened;
  }
  release();
}

// Releases everything the thread holds; the receiver then sees the end of the queue.
void CaptureThread::release() {
  // Devices go before the sender, so they are already released when the receiver sees the end of
  // the queue. Notices still pending are discarded.
  devices_.reset();
  pending_.clear();
  a_.sender.release();
  std::lock_guard lock(a_.end->mutex);
  a_.end->report_closed = true;
  a_.end->changed.notify_all();
}

}  // namespace

std::shared_ptr<CaptureClock> steady_capture_clock() {
  static const auto clock = std::make_shared<SteadyCaptureClock>();
  return clock;
}

// Builds handles; the one place allowed to.
class CaptureThreadStarter {
 public:
  static CaptureHandle make(StartReport start, StopFlag stop, std::thread thread, std::shared_ptr<detail::ThreadEnd> end,
                            std::chrono::milliseconds join_limit) {
    return CaptureHandle(std::move(start), std::move(stop), std::move(thread), std::move(end), join_limit);
  }
};

CaptureHandle::CaptureHandle(StartReport start, StopFlag stop, std::thread thread,
                             std::shared_ptr<detail::ThreadEnd> end, std::chrono::milliseconds join_limit)
    : start_(std::move(start)), stop_(std::move(stop)), thread_(std::move(thread)), end_(std::move(end)),
      join_limit_(join_limit) {}

CaptureHandle::CaptureHandle(CaptureHandle&& other) noexcept
    : start_(std::move(other.start_)), stop_(std::move(other.stop_)), thread_(std::move(other.thread_)),
      end_(std::move(other.end_)), join_limit_(other.join_limit_) {
  // A moved-from optional still counts as holding a value. Without the reset, the old handle would
  // claim a thread and its destructor would use the `end_` it has given away.
  other.thread_.reset();
}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    // Ends the capture this handle already runs before taking the other, so assignment can block
    // for up to the join limit. Overwriting a joinable `std::thread` would terminate the program.
    stop_capture(*this);
    start_ = std::move(other.start_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
    other.thread_.reset();
    end_ = std::move(other.end_);
    join_limit_ = other.join_limit_;
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { stop_capture(*this); }

void stop_capture(CaptureHandle& handle) {
  // Null in a moved-from handle, which then returns at the next check.
  if (handle.stop_) handle.stop_->store(true);
  if (!handle.thread_) return;
  bool finished = false;
  {
    std::unique_lock lock(handle.end_->mutex);
    // Testing `finished` also covers a thread that ended before this call, whose signal nobody was
    // waiting for.
    finished = handle.end_->changed.wait_for(lock, handle.join_limit_, [&] { return handle.end_->finished; });
  }
  if (finished) {
    handle.thread_->join();
  } else {
    // Still inside a device call: it will see the flag on its own and ends touching only what it
    // shares through reference-counted state.
    handle.thread_->detach();
  }
  handle.thread_.reset();
}

tl::expected<CaptureHandle, std::string> start_capture_thread(std::shared_ptr<CapturePlatform> platform, Speaker role,
                                                              CaptureTarget target, CaptureSender sender, StopFlag stop,
                                                              CaptureThreadOptions options) {
  assert(platform && stop);
  auto end = std::make_shared<detail::ThreadEnd>();
  // Taken before the thread is created, so its creation counts towards the report limit. Real time
  // is used here, whatever clock the platform supplies.
  const auto created = std::chrono::steady_clock::now();
  std::thread thread;
  try {
    thread = std::thread(
        [end](ThreadArgs args) {
          // Copied first because `args` is moved away and the log lines below still need the role.
          const Speaker who = args.role;
          try {
            // The temporary is destroyed at the end of this statement, or while an exception
            // unwinds, so sender and devices are gone before `finished` is set. An exception
            // leaving the thread function would terminate the program, hence the handlers.
            CaptureThread(std::move(args)).run();
          } catch (const std::exception& e) {
            OLVARN_ERROR(kLog, "Audio {}: capture thread failed: {}", speaker_word(who), e.what());
          } catch (...) {
            OLVARN_ERROR(kLog, "Audio {}: capture thread failed", speaker_word(who));
          }
          std::lock_guard lock(end->mutex);
          // Repeated here for a run that threw before `release`, so the starter does not wait out
          // its limit.
          end->report_closed = true;
          end->finished = true;
          end->changed.notify_all();
        },
        ThreadArgs{role, std::move(target), std::move(sender), stop, std::move(platform), end});
  } catch (const std::system_error&) {
    return tl::unexpected(std::string(kCaptureThreadNotStarted));
  }

  // Stands when the limit passes or the thread ends without a report. A report arriving later does
  // not change the handle; the receiver learns of the opened stream from the queue.
  StartReport start = tl::unexpected(CaptureIssue{CaptureIssueKind::Other, std::string(kDeviceDidNotRespond)});
  {
    std::unique_lock lock(end->mutex);
    end->changed.wait_until(lock, created + options.report_limit, [&] { return end->report || end->report_closed; });
    if (end->report) start = *end->report;
  }
  return CaptureThreadStarter::make(std::move(start), std::move(stop), std::move(thread), std::move(end),
                                    options.join_limit);
}

}  // namespace olvarn::audio
