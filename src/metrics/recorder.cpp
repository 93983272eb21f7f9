// The metrics file and line writing, and the recording operations that only store figures.
#include "metrics/recorder.hpp"

#include "logging/log.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <system_error>

namespace olvarn::metrics {

namespace {

constexpr const char* kLogTarget = "vyr_lib::metrics";
constexpr const char* kDefaultModel = "universal-streaming-multilingual";

std::string errno_text(int error) { return std::system_category().message(error); }

void system_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop moves
    // on by what it got and asks again for the rest.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == out.size()) return;
  // getrandom is missing (very old kernels or a sandbox): the library's own source still gives
  // unpredictable digits, which is all a file name needs.
  std::random_device device;
  // Starts at the first byte still unfilled, keeping what the kernel already gave.
  for (std::size_t i = filled; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(device() & 0xFFU);
}

// Uses the reentrant call, which fills the caller's struct; plain localtime shares one static
// buffer between threads.
std::tm local_tm(std::time_t seconds) {
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return tm;
}

// Whole seconds and milliseconds of a wall-clock instant, the milliseconds in 0..999 also before 1970.
std::pair<std::time_t, int> split_ms(std::chrono::system_clock::time_point at) {
  // Floor rounds towards the past, where a plain cast would round towards zero. One millisecond
  // before the epoch is -1, which the steps below turn into second -1 and 999 ms.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
  auto seconds = ms / 1000;
  auto fraction = ms % 1000;
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  return {static_cast<std::time_t>(seconds), static_cast<int>(fraction)};
}

// A non-negative millisecond figure as an unsigned integer, rounded half away from zero; 0 for
// negative or non-finite input, saturated above.
std::uint64_t round_ms(double ms) {
  // Written as a negated comparison so that NaN, which fails every ordering test, also gives 0.
  if (!(ms > 0.0)) return 0;
  const double rounded = std::round(ms);
  // The literal becomes 2^64 as a double. Converting a value that large to 64 bits is undefined,
  // so it is caught before the cast; positive infinity ends here too.
  if (rounded >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace

// ---- MetricsFile ----

MetricsFile& MetricsFile::operator=(MetricsFile&& other) noexcept {
  // Without this test a self-move would close the file it is meant to keep. The old descriptor is
  // closed before the new one is taken over, and the source is left at -1 so that its destructor
  // does not close the same descriptor again.
  if (this != &other) {
    close();
    fd = std::exchange(other.fd, -1);
    path = std::move(other.path);
  }
  return *this;
}

MetricsFile::~MetricsFile() { close(); }

// May be called repeatedly: -1 marks an object that owns no descriptor.
void MetricsFile::close() {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

tl::expected<MetricsFile, std::string> create_metrics_file(const std::filesystem::path& sessions_folder,
                                                           std::chrono::system_clock::time_point started_at) {
  return create_metrics_file(sessions_folder, started_at, RandomBytes(system_random));
}

// Names the file after the local start time to the second plus six random hex digits: bytes 10, 27
// and 255 give 0a1bff. The digits keep apart sessions that start within the same second.
tl::expected<MetricsFile, std::string> create_metrics_file(const std::filesystem::path& sessions_folder,
                                                           std::chrono::system_clock::time_point started_at,
                                                           const RandomBytes& random) {
  std::error_code error;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(sessions_folder, error);
  if (error) return tl::unexpected(error.message());

  const std::tm tm = local_tm(split_ms(started_at).first);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);

  // Only a name that is already taken leads to a second try with new digits; any other failure is
  // returned at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::array<std::uint8_t, 3> bytes{};
    random(bytes);
    char digits[8] = {};
    std::snprintf(digits, sizeof digits, "%02x%02x%02x", bytes[0], bytes[1], bytes[2]);
    std::filesystem::path path = sessions_folder / (std::string(stamp) + "-" + digits + ".jsonl");
    // O_EXCL makes the open fail on an existing file instead of writing into it, O_CLOEXEC keeps
    // the descriptor out of programs started later, and the mode limits access to the owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return MetricsFile(fd, std::move(path));
    // Saved at once, because later calls may overwrite errno.
    const int failure = errno;
    if (failure != EEXIST) return tl::unexpected(errno_text(failure));
  }
  return tl::unexpected(std::string("could not create a session file"));
}

std::string local_rfc3339(std::chrono::system_clock::time_point at) {
  const auto [seconds, millis] = split_ms(at);
  const std::tm tm = local_tm(seconds);
  // Offsets stay within a day, so the minutes fit an int.
  const int offset_minutes = static_cast<int>(tm.tm_gmtoff / 60);
  // The sign is printed on its own, so hours and minutes must both be positive: an offset of -210
  // minutes gives -03:30.
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[96] = {};
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, offset_minutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text;
}

// ---- MetricsRecorder ----

MetricsRecorder::MetricsRecorder(std::optional<MetricsFile> file, std::chrono::system_clock::time_point started_at,
                                 runtime::Clock& clock)
    : clock_(clock),
      started_(clock.now()),
      started_at_(started_at),
      path_(file && file->fd >= 0 ? std::optional<std::filesystem::path>(file->path) : std::nullopt),
      writer_(std::move(file)) {
  // After this an engaged writer_ means an open descriptor, which record_metric and file_open rely
  // on.
  if (writer_ && writer_->fd < 0) writer_.reset();
}

void MetricsRecorder::record_metric(std::string_view event, nlohmann::ordered_json fields) {
  // Both times are read before any lock, so they tell when the event happened, not when the line
  // got its turn at the file.
  const std::string ts = local_rfc3339(std::chrono::system_clock::now());
  const asr::Instant now = clock_.now();
  // Counted on the recorder's own clock, so a change of the system time moves ts but not t_ms.
  const std::uint64_t t_ms = transcript::elapsed_ms(now, started_);

  {
    // Nobody writes any more: skip building the line.
    std::lock_guard lock(writer_mutex_);
    if (!writer_) return;
  }

  // nlohmann::json keeps its object keys in a std::map, which orders them byte by byte.
  nlohmann::json line = nlohmann::json::object();
  line["ts"] = ts;
  line["t_ms"] = t_ms;
  line["event"] = std::string(event);
  if (fields.is_object()) {
    // Added after the three fixed keys, so a field named ts, t_ms or event would replace the fixed
    // value.
    for (auto& [key, value] : fields.items()) line[key] = nlohmann::json(std::move(value));
  }
  // Compact output escapes line breaks inside strings, so the newline added below is the only one
  // and each event stays on one line. Invalid UTF-8 is replaced instead of throwing.
  std::string bytes = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  bytes.push_back('\n');

  std::string failure;
  {
    std::lock_guard lock(writer_mutex_);
    // Checked again because the lock was free while the line was built, and close_file or a failed
    // write may have dropped the file meanwhile.
    if (!writer_) return;
    // The descriptor is unbuffered: a completed write() is already the file's, nothing to flush.
    if (const int error = platform::write_all(writer_->fd, bytes); error != 0) {
      // One failed write closes the file for good; later calls return early, while the figures in
      // memory go on being collected.
      writer_.reset();
      failure = errno_text(error);
    }
  }
  // Logged after the lock is released, so other writers do not wait for the log. The exchange lets
  // a single warning through for the recorder's lifetime.
  if (!failure.empty() && !write_failure_logged_.exchange(true)) {
    OLVARN_WARN(kLogTarget, "Metrics file could not be written ({}); metrics are off for this session", failure);
  }
}

// A running clock must be stopped first: a second start replaces the start time, and the span
// before it is not counted.
void MetricsRecorder::start_connected_clock(Speaker channel, asr::Instant now) {
  std::lock_guard lock(stats_mutex_);
  stats_.channel(channel).connected_since = now;
}

void MetricsRecorder::stop_connected_clock(Speaker channel, asr::Instant now) {
  std::lock_guard lock(stats_mutex_);
  ChannelMetrics& c = stats_.channel(channel);
  // A stop without a start, or a second stop, adds nothing. A start at 1000 ms and a stop at 4000
  // ms add 3000.
  if (!c.connected_since) return;
  c.connected_ms += transcript::elapsed_ms(now, *c.connected_since);
  c.connected_since.reset();
}

// Both values change under one lock, so provider() cannot return the new provider with the old
// model.
void MetricsRecorder::set_provider(asr::SttProvider provider, std::string model) {
  std::lock_guard lock(provider_mutex_);
  provider_ = provider;
  model_ = std::move(model);
}

void MetricsRecorder::add_audio_sent_ms(Speaker channel, std::uint64_t ms) {
  std::lock_guard lock(stats_mutex_);
  stats_.channel(channel).audio_ms += ms;
}

void MetricsRecorder::add_reconnect(Speaker channel) {
  std::lock_guard lock(stats_mutex_);
  ++stats_.channel(channel).reconnects;
}

std::uint64_t MetricsRecorder::add_capture_drops(Speaker channel, std::uint64_t chunks) {
  std::lock_guard lock(stats_mutex_);
  // Returns the running total, not the amount just added: 5 chunks and then 3 give 8.
  return stats_.channel(channel).capture_drops += chunks;
}

std::uint64_t MetricsRecorder::add_dropped_samples(Speaker channel, std::uint64_t samples) {
  std::lock_guard lock(stats_mutex_);
  return stats_.channel(channel).drops += samples;
}

void MetricsRecorder::add_lag(Speaker channel, std::uint64_t lag_ms) {
  std::lock_guard lock(stats_mutex_);
  ChannelMetrics& c = stats_.channel(channel);
  c.proc_lag_total_ms += lag_ms;
  ++c.proc_lag_count;
}

std::pair<asr::SttProvider, std::string> MetricsRecorder::provider() const {
  std::lock_guard lock(provider_mutex_);
  // The model is unset until set_provider runs, and marks whether provider_ may be used.
  if (!model_) return {asr::SttProvider::AssemblyAi, kDefaultModel};
  return {provider_, *model_};
}

// Still returns the path after the file was closed or given up; file_open tells whether lines are
// being written.
std::optional<std::filesystem::path> MetricsRecorder::path() const { return path_; }

bool MetricsRecorder::file_open() const {
  std::lock_guard lock(writer_mutex_);
  return writer_.has_value();
}

runtime::Clock& MetricsRecorder::clock() const { return clock_; }

asr::Instant MetricsRecorder::started() const { return started_; }

std::chrono::system_clock::time_point MetricsRecorder::started_at() const { return started_at_; }

void MetricsRecorder::close_file() {
  std::optional<MetricsFile> closing;
  {
    std::lock_guard lock(writer_mutex_);
    // Swapping leaves writer_ empty, so later record_metric calls return early and a second close
    // does nothing.
    closing.swap(writer_);
  }
  // `closing` closes the descriptor here, outside the lock.
}

std::shared_ptr<MetricsRecorder> new_metrics_recorder(std::optional<MetricsFile> file,
                                                      std::chrono::system_clock::time_point started_at,
                                                      runtime::Clock& clock) {
  return std::make_shared<MetricsRecorder>(std::move(file), started_at, clock);
}

// ---- Recording operations ----

void set_aec_mode(MetricsRecorder& recorder, std::string mode) {
  recorder.with_stats([&](RecorderStats& s) { s.aec_mode = std::move(mode); });
}

void record_echo_stats(MetricsRecorder& recorder, std::uint64_t chunks, std::uint64_t late,
                       std::optional<double> erle_db, std::optional<std::int32_t> delay_ms) {
  std::optional<double> rounded;
  if (erle_db && std::isfinite(*erle_db)) {
    const double r = round_to(*erle_db, 1);
    // Tested again because scaling a very large finite value while rounding can overflow to
    // infinity.
    if (std::isfinite(r)) rounded = r;
  }
  recorder.with_stats([&](RecorderStats& s) {
    s.aec_chunks = chunks;
    s.aec_late_chunks = late;
    // A missing figure keeps the last known one in the totals, while the line written below shows
    // null. The chunk counts are totals and replace the earlier ones.
    if (rounded) s.aec_erle_db = rounded;
    if (delay_ms) s.aec_delay_ms = delay_ms;
  });
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["chunks"] = chunks;
  fields["late"] = late;
  fields["erle_db"] = rounded ? nlohmann::ordered_json(*rounded) : nlohmann::ordered_json(nullptr);
  fields["delay_ms"] = delay_ms ? nlohmann::ordered_json(*delay_ms) : nlohmann::ordered_json(nullptr);
  recorder.record_metric("aec.stats", std::move(fields));
}

void set_session_totals(MetricsRecorder& recorder, std::uint64_t active_ms, std::uint64_t paused_ms,
                        std::uint32_t pauses) {
  recorder.with_stats([&](RecorderStats& s) {
    s.active_ms = active_ms;
    s.paused_ms = paused_ms;
    s.pauses = pauses;
  });
}

void record_render_latency(MetricsRecorder& recorder, const std::vector<RenderSample>& samples) {
  for (const RenderSample& sample : samples) {
    // Each part is raised to 0 before adding, so -3 and 12.4 give 12 and not 9. A NaN passes
    // through max and becomes 0 in round_ms.
    const std::uint64_t final_to_render = round_ms(std::max(sample.ipcMs, 0.0) + std::max(sample.renderMs, 0.0));
    std::optional<std::uint64_t> capture_to_render;
    if (sample.isFinal) {
      recorder.with_stats([&](RecorderStats& s) {
        s.final_to_render_ms.push_back(final_to_render);
        // The turn may have no capture figure or may already have left the queue; then only the
        // render figure is stored and the line shows null. A stored 850 ms plus 12 ms gives 862.
        if (auto found = s.recent_finals.find(sample.turnId); found != s.recent_finals.end()) {
          capture_to_render = found->second + final_to_render;
          s.capture_to_render_ms.push_back(*capture_to_render);
        }
      });
    }
    const std::string_view id = sample.turnId;
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    // The part before the first hyphen: "you-12" gives "you". Without a hyphen, find returns npos
    // and the whole id is used.
    fields["channel"] = std::string(id.substr(0, id.find('-')));
    fields["is_final"] = sample.isFinal;
    fields["ipc_ms"] = round_to(sample.ipcMs, 1);
    fields["render_ms"] = round_to(sample.renderMs, 1);
    fields["capture_to_render_ms"] =
        capture_to_render ? nlohmann::ordered_json(*capture_to_render) : nlohmann::ordered_json(nullptr);
    recorder.record_metric("ui.render", std::move(fields));
  }
}

}  // namespace olvarn::metrics
