/*
 * Holds the common ground between audio capture and its reader: words and sentences for capture
 * issues, the check of a device's format, the two ends of the event queue and the backend that
 * starts live capture. The backend moves a CaptureSender into the capture it starts, and the
 * reader takes events from the matching CaptureReceiver. Both ends share one bounded queue, and
 * each closes it when destroyed, so the other can learn that its partner is gone. The issue tables
 * are indexed by the number of the kind, so their order must follow the enum.
 */
#include "audio/capture.hpp"

#include "audio/capture_device.hpp"
#include "logging/log.hpp"

#include <array>
#include <utility>

namespace olvarn::audio {

std::string_view sample_type_word(const CaptureFormat& format) { return format.is_i16 ? "i16" : "f32"; }

std::string_view open_cause_word(OpenCause cause) {
  switch (cause) {
    case OpenCause::Opened:
      return "opened";
    case OpenCause::DefaultDeviceChanged:
      return "default_device_changed";
    case OpenCause::AecReferenceChanged:
      return "aec_reference_changed";
    case OpenCause::Resumed:
      return "resumed";
  }
  // Reached only by a value outside the enumerators.
  return "opened";
}

namespace {

struct KindWords {
  CaptureIssueKind kind;
  std::string_view json;
  std::string_view log;
};

// words_of goes by position and does not look at the kind field, while
// capture_issue_kind_from_json returns that field. An entry out of place would therefore break the
// round trip from kind to word and back.
constexpr std::array<KindWords, 6> kKindWords{{
    {CaptureIssueKind::PermissionDenied, "permissionDenied", "permission_denied"},
    {CaptureIssueKind::NoDevice, "noDevice", "no_device"},
    {CaptureIssueKind::InUse, "inUse", "in_use"},
    {CaptureIssueKind::Disconnected, "disconnected", "disconnected"},
    {CaptureIssueKind::AppNotRunning, "appNotRunning", "app_not_running"},
    {CaptureIssueKind::Other, "other", "other"},
}};

const KindWords& words_of(CaptureIssueKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A number past the table reads as the last entry, so Other must stay last.
  return index < kKindWords.size() ? kKindWords[index] : kKindWords.back();
}

// The user's sentences, by kind (in the order of CaptureIssueKind), for what is captured.
constexpr std::array<std::string_view, 6> kSystemAudioTexts{
    "The sound server is blocking system audio capture. Check the sound settings; Olvarn keeps trying.",
    "No playback device is available. Olvarn will capture system audio when one is connected.",
    "Another app is using the playback device exclusively. Close it and Olvarn will retry.",
    "The playback device was disconnected. Olvarn will resume when one is available.",
    "Olvarn can't capture system audio right now. It keeps trying.",  // no app to miss: as other
    "Olvarn can't capture system audio right now. It keeps trying.",
};
// The only one of the three tables with a sentence of its own for AppNotRunning, at index 4.
constexpr std::array<std::string_view, 6> kOneAppTexts{
    "The sound server is blocking audio capture. Check the sound settings; Olvarn keeps trying.",
    "Olvarn can't hear that app right now. It keeps trying.",
    "Another app is using the playback device exclusively. Close it and Olvarn will retry.",
    "Olvarn stopped hearing that app. It will resume when the app plays again.",
    "That app isn't running, so there's nothing to hear. Open it, or pick another app, and Olvarn will pick it up.",
    "Olvarn can't hear that app right now. It keeps trying.",
};
// The first two literals have no comma between them and form the single entry for
// PermissionDenied.
constexpr std::array<std::string_view, 6> kMicrophoneTexts{
    "The sound server refused the microphone. Allow microphone access in the desktop's privacy or sound settings, "
    "and Olvarn will pick it up.",
    "No microphone is available. Connect one and Olvarn will pick it up.",
    "Another app is using the microphone exclusively. Close it and Olvarn will retry.",
    "The microphone was disconnected. Olvarn will resume when a microphone is available.",
    "Olvarn can't capture the microphone right now. It keeps trying.",  // no app to miss: as other
    "Olvarn can't capture the microphone right now. It keeps trying.",
};

}  // namespace

std::string_view json_word(CaptureIssueKind kind) { return words_of(kind).json; }
std::string_view log_word(CaptureIssueKind kind) { return words_of(kind).log; }

// Accepts the JSON spelling only, and case counts: "noDevice" is found, while the log word
// "no_device" gives nothing.
std::optional<CaptureIssueKind> capture_issue_kind_from_json(std::string_view word) {
  for (const auto& w : kKindWords) {
    if (w.json == word) return w.kind;
  }
  return std::nullopt;
}

std::string_view capture_issue_text(Speaker role, bool one_app, CaptureIssueKind kind) {
  // The same fallback as in words_of: kinds 0 to 5 index directly, and a number such as 9 becomes
  // 5, the entry for Other.
  const auto index = std::min(static_cast<std::size_t>(kind), kKindWords.size() - 1);
  if (role == Speaker::You) return kMicrophoneTexts[index];
  return one_app ? kOneAppTexts[index] : kSystemAudioTexts[index];
}

CaptureIssue make_capture_issue(Speaker role, const CaptureTarget& target, CaptureIssueKind kind) {
  // An app in the target changes the sentence only for the other side's audio; for the microphone
  // it is ignored.
  const bool one_app = role == Speaker::Them && target.app.has_value();
  return CaptureIssue{kind, std::string(capture_issue_text(role, one_app, kind))};
}

// Lets only 16-bit integer and 32-bit float samples through. The first check that fails names the
// reason, which goes to the log alone; the caller gets the general issue Other. Pcm with 16 bits
// at 48000 Hz and 2 channels becomes {48000, 2, true}, while Pcm with 24 bits is refused.
tl::expected<CaptureFormat, CaptureIssue> accept_device_format(Speaker role, const CaptureTarget& target,
                                                              SampleEncoding encoding, unsigned bits_per_sample,
                                                              std::uint32_t sample_rate, std::uint32_t channels) {
  std::string_view refusal;
  if (encoding == SampleEncoding::Other) {
    refusal = "the device uses an unsupported format";
  } else if ((encoding == SampleEncoding::Pcm && bits_per_sample != 16) ||
             (encoding == SampleEncoding::Float && bits_per_sample != 32)) {
    refusal = "the device uses an unsupported sample size";
  } else if (channels == 0 || channels > 0xFFFF || sample_rate == 0) {
    refusal = "the device reported an invalid format";
  }
  if (!refusal.empty()) {
    OLVARN_WARN("vyr_lib::audio::capture", "Audio {}: {}", speaker_word(role), refusal);
    return tl::unexpected(make_capture_issue(role, target, CaptureIssueKind::Other));
  }
  // The bound of 0xFFFF above keeps this cast exact; 65536 channels would otherwise turn into 0.
  return CaptureFormat{sample_rate, static_cast<std::uint16_t>(channels), encoding == SampleEncoding::Pcm};
}

// ---- queue ends ----

CaptureSender::CaptureSender(CaptureSender&& other) noexcept : queue_(std::move(other.queue_)) {
  // The other end must be left empty, or its destructor would close the queue that now belongs to
  // this one.
  other.queue_.reset();
}

CaptureSender& CaptureSender::operator=(CaptureSender&& other) noexcept {
  // Without this check a self-move would close and drop the sender's own queue.
  if (this != &other) {
    // The old queue is closed before it is replaced, so its receiver is told that no more events
    // come from this sender.
    release();
    queue_ = std::move(other.queue_);
    other.queue_.reset();
  }
  return *this;
}

CaptureSender::~CaptureSender() { release(); }

runtime::PushResult CaptureSender::try_send(CaptureEvent event) {
  // A sender that was moved from has no queue and answers as if the queue were closed.
  if (!queue_) return runtime::PushResult::Closed;
  return queue_->try_push(std::move(event));
}

// Compares size with capacity and does not ask whether the queue is closed; that is left to
// is_closed.
bool CaptureSender::has_room() const { return queue_ && queue_->size() < queue_->capacity(); }

bool CaptureSender::is_closed() const { return !queue_ || queue_->is_closed(); }

// Closes before letting go, because the receiver shares the queue and is told of the end by the
// close. A second call finds no queue and does nothing.
void CaptureSender::release() {
  if (!queue_) return;
  queue_->close();
  queue_.reset();
}

CaptureReceiver::CaptureReceiver(CaptureReceiver&& other) noexcept : queue_(std::move(other.queue_)) {
  other.queue_.reset();
}

CaptureReceiver& CaptureReceiver::operator=(CaptureReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
    other.queue_.reset();
  }
  return *this;
}

CaptureReceiver::~CaptureReceiver() { close(); }

runtime::asio::awaitable<tl::expected<CaptureEvent, runtime::Closed>> CaptureReceiver::pop() {
  if (!queue_) co_return tl::unexpected(runtime::Closed{});
  // The copy refers to the same queue, as the two ends in make_capture_queue do, and lives in the
  // coroutine frame, so the wait does not depend on queue_ staying in place when this receiver is
  // moved from.
  auto queue = *queue_;
  auto got = co_await queue.pop();
  // Whatever ended the wait is reported as Closed; pop_quietly and try_pop pass the queue's own
  // error on instead.
  if (!got) co_return tl::unexpected(runtime::Closed{});
  co_return std::move(got->item);
}

runtime::asio::awaitable<tl::expected<CaptureEvent, runtime::WaitEnd>> CaptureReceiver::pop_quietly() {
  if (!queue_) co_return tl::unexpected(runtime::WaitEnd(runtime::Closed{}));
  auto queue = *queue_;
  auto got = co_await queue.pop_quietly();
  if (!got) co_return tl::unexpected(got.error());
  co_return std::move(got->item);
}

tl::expected<CaptureEvent, runtime::TryPopError> CaptureReceiver::try_pop() {
  if (!queue_) return tl::unexpected(runtime::TryPopError(runtime::Closed{}));
  auto got = queue_->try_pop();
  if (!got) return tl::unexpected(got.error());
  return std::move(got->item);
}

// Keeps the handle, unlike CaptureSender::release, so size and the pops still ask the closed queue
// rather than taking the path for a missing one.
void CaptureReceiver::close() {
  if (queue_) queue_->close();
}

std::size_t CaptureReceiver::size() const { return queue_ ? queue_->size() : 0; }

// Without a queue the bell is not registered anywhere, so this receiver never causes a ring.
void CaptureReceiver::ring_on_change(const runtime::Doorbell& bell) {
  if (queue_) queue_->ring_on_change(bell);
}

// Both ends are built from one queue handle, so they share its events and its closed state after
// the local handle is gone.
CaptureQueue make_capture_queue(std::size_t capacity) {
  runtime::BoundedQueue<CaptureEvent> queue(capacity);
  return CaptureQueue{CaptureSender(queue), CaptureReceiver(queue)};
}

// Copies of the pointer share one flag, so a store made through one copy is seen by whoever reads
// another.
StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// ---- the live backend ----

namespace {

class LiveCaptureBackend final : public CaptureBackend {
 public:
  explicit LiveCaptureBackend(std::shared_ptr<CapturePlatform> platform) : platform_(std::move(platform)) {}

  tl::expected<CaptureHandle, std::string> start(Speaker role, CaptureTarget target, CaptureSender sender,
                                                 StopFlag stop) const override {
    // The platform pointer is copied, so one backend can start several captures. The sender is
    // given away for good: wherever it ends its life, after a failed start too, its destructor
    // closes the queue.
    return start_capture_thread(platform_, role, std::move(target), std::move(sender), std::move(stop));
  }
  std::vector<Speaker> channels() const override { return {Speaker::Them, Speaker::You}; }
  bool is_replay() const override { return false; }
  std::vector<std::pair<Speaker, std::string>> unavailable() const override { return {}; }

 private:
  std::shared_ptr<CapturePlatform> platform_;
};

}  // namespace

std::shared_ptr<const CaptureBackend> make_live_capture_backend(std::shared_ptr<CapturePlatform> platform) {
  return std::make_shared<const LiveCaptureBackend>(std::move(platform));
}

}  // namespace olvarn::audio
