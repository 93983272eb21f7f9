/*
 * Keeps in memory what a session reports, so a test can check it afterwards. Metrics go into an
 * ordered list of lines plus counters per channel; status updates go into one entry per channel
 * plus a list of real changes. Each recorder guards its data with its own mutex, and its readers
 * return copies, so a test may look while the session still writes. The log capture instead works
 * through the process's logger, which it stops and restarts to read the file.
 */
#include "support/recorders.hpp"

#include "logging/log.hpp"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

namespace olvarn::asr::testing {

void RecordingMetrics::record_metric(std::string_view event, nlohmann::ordered_json fields) {
  // The time is taken before the lock, so with several recording threads the stamps need not rise
  // in list order. Without a clock each line gets the default Instant.
  const Instant at = clock != nullptr ? clock->now() : Instant{};
  std::lock_guard lock(mutex_);
  lines_.push_back(MetricLine{std::string(event), std::move(fields), at});
}

// Uses the same filter and order as named(), so entry i here belongs to entry i there as long as
// nothing is recorded between the two calls.
std::vector<Instant> RecordingMetrics::times(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<Instant> out;
  for (const auto& line : lines_) {
    if (line.event == event) out.push_back(line.at);
  }
  return out;
}

void RecordingMetrics::start_connected_clock(Speaker channel, Instant now) {
  std::lock_guard lock(mutex_);
  // A second start without a stop replaces the start time, and the span before it is not counted.
  channels_[channel].connected_since = now;
}

void RecordingMetrics::stop_connected_clock(Speaker channel, Instant now) {
  std::lock_guard lock(mutex_);
  auto& c = channels_[channel];
  // A stop without a start adds nothing, so repeated stops are harmless. Each span is cut to whole
  // milliseconds on its own: two spans of 1.9 ms add up to 2, not 3.
  if (c.connected_since) {
    c.connected_ms += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *c.connected_since).count());
  }
  c.connected_since.reset();
}

void RecordingMetrics::set_provider(SttProvider provider, std::string model) {
  std::lock_guard lock(mutex_);
  provider_ = std::make_pair(provider, std::move(model));
}

void RecordingMetrics::add_audio_sent_ms(Speaker channel, std::uint64_t ms) {
  std::lock_guard lock(mutex_);
  channels_[channel].audio_sent_ms += ms;
}

void RecordingMetrics::add_reconnect(Speaker channel) {
  std::lock_guard lock(mutex_);
  ++channels_[channel].reconnects;
}

// Returns the running total, this call included: adding 3 and then 2 returns 3 and then 5.
std::uint64_t RecordingMetrics::add_capture_drops(Speaker channel, std::uint64_t chunks) {
  std::lock_guard lock(mutex_);
  return channels_[channel].capture_drops += chunks;
}

std::uint64_t RecordingMetrics::add_dropped_samples(Speaker channel, std::uint64_t samples) {
  std::lock_guard lock(mutex_);
  return channels_[channel].dropped_samples += samples;
}

// Sum and count are kept apart so that a reader can form the mean: lags of 100 and 300 give 400
// and 2, thus 200. Check the count for zero before dividing.
void RecordingMetrics::add_lag(Speaker channel, std::uint64_t lag_ms) {
  std::lock_guard lock(mutex_);
  channels_[channel].lag_sum += lag_ms;
  ++channels_[channel].lag_count;
}

std::vector<MetricLine> RecordingMetrics::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<nlohmann::ordered_json> RecordingMetrics::named(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : lines_) {
    if (line.event == event) out.push_back(line.fields);
  }
  return out;
}

std::vector<std::string> RecordingMetrics::events() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(line.event);
  return out;
}

RecordingMetrics::Channel RecordingMetrics::channel(Speaker speaker) const {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(speaker);
  // A channel that never reported reads as all zeros, and asking does not create an entry for it.
  return it == channels_.end() ? Channel{} : it->second;
}

std::optional<std::pair<SttProvider, std::string>> RecordingMetrics::provider() const {
  std::lock_guard lock(mutex_);
  return provider_;
}

void RecordingStatus::set_channel_state(std::uint64_t gen, Speaker channel, ChannelPhase phase,
                                        std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  // Reports from another generation are dropped before the entry is touched, so a session that has
  // been replaced cannot change what the current one shows.
  if (gen != generation) return;
  auto& entry = entries_[channel];
  // The stored phase starts empty, so the first report counts as a change whatever its phase. The
  // same phase with a different message is a change too.
  if (entry.phase == phase && entry.message == message) return;
  entry.phase = phase;
  // Copied here because the next statement moves the message into the change list; swapping the
  // two would store a moved-from text.
  entry.message = message;
  changes_.push_back(StatusChange{channel, phase, std::move(message)});
}

void RecordingStatus::set_capture_issue(std::uint64_t gen, Speaker channel, std::optional<audio::CaptureIssue> issue) {
  std::lock_guard lock(mutex_);
  if (gen != generation) return;
  // An empty issue clears the stored one. Issues and drops do not appear in changes().
  entries_[channel].issue = std::move(issue);
}

void RecordingStatus::add_drops(std::uint64_t gen, Speaker channel, std::uint64_t samples) {
  std::lock_guard lock(mutex_);
  if (gen != generation) return;
  entries_[channel].drops += samples;
}

std::vector<StatusChange> RecordingStatus::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::vector<ChannelPhase> RecordingStatus::phases(Speaker channel) const {
  std::lock_guard lock(mutex_);
  std::vector<ChannelPhase> out;
  for (const auto& change : changes_) {
    if (change.channel == channel) out.push_back(change.phase);
  }
  return out;
}

std::optional<ChannelPhase> RecordingStatus::phase(Speaker channel) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(channel);
  // Also empty when the channel has an entry made only by an issue or by drops, since those leave
  // the phase unset.
  return it == entries_.end() ? std::nullopt : it->second.phase;
}

std::optional<std::string> RecordingStatus::message(Speaker channel) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(channel);
  return it == entries_.end() ? std::nullopt : it->second.message;
}

std::optional<audio::CaptureIssue> RecordingStatus::issue(Speaker channel) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(channel);
  return it == entries_.end() ? std::nullopt : it->second.issue;
}

std::uint64_t RecordingStatus::drops(Speaker channel) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(channel);
  return it == entries_.end() ? 0 : it->second.drops;
}

LogCapture::LogCapture() {
  std::random_device random;
  // The random part keeps test processes that run at the same time from sharing a file.
  file_ = std::filesystem::temp_directory_path() / ("olvarn-asr-log-" + std::to_string(random()) + ".log");
  std::filesystem::remove(file_);
  start();
}

LogCapture::~LogCapture() {
  // The logger lets go of the file before it is removed, as some platforms refuse to delete an
  // open file. The error_code overload keeps a failed removal from throwing out of the destructor.
  log::shutdown();
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
}

void LogCapture::start() {
  log::Settings settings;
  settings.to_stderr = false;
  settings.file = file_;
  settings.default_level = log::Level::Warn;
  settings.rules = {{"vyr_lib", log::Level::Debug}};
  (void)log::init(settings);
}

std::string LogCapture::text() {
  log::shutdown();  // closes (and so flushes) the file
  std::ifstream in(file_);
  std::stringstream content;
  // An empty or unopened file only sets a fail bit on the stream, and the result is then an empty
  // string.
  content << in.rdbuf();
  start();
  return content.str();
}

}  // namespace olvarn::asr::testing
