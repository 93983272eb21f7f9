/*
 * Carries out the web view's card commands by pushing a command with a one-shot reply sender to
 * the running loop, and emits cards and statuses as JSON events. Without a loop to take them,
 * listings and statuses are built from the kept state, and a dismissal is applied to the shared
 * cards directly. Mode and agent choices are stored before the loop is told, so they stand even if
 * it does not reply. Render samples bypass the loop's queue: they are matched with the card
 * timings in its metrics recorder.
 */
#include "vyrs/commands.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include "logging/log.hpp"
#include "metrics/recorder.hpp"
#include "runtime/timeout.hpp"
#include "server_api/api_reply.hpp"
#include "settings/atomic_write.hpp"
#include "shell/ipc.hpp"
#include "vyrs/meeting_mirror.hpp"
#include "vyrs/policy.hpp"
#include "window/window_states.hpp"
#include "session_state/overlay_session.hpp"

namespace olvarn::vyrs {

namespace {

constexpr const char* kCommandsTarget = "vyr_lib::vyrs::commands";
constexpr std::size_t kRenderSamplesLimit = 50;

// Why a loop gave no reply.
enum class Silence : std::uint8_t { NoLoop, TimedOut };

// Sends one command carrying a fresh reply sender and waits at most 5 s for the reply. No lock is
// held while waiting.
template <class T, class Build>
asio::awaitable<tl::expected<T, Silence>> ask_loop(VyrsState& state, Build build) {
  // NoLoop covers three cases: no command queue, a queue that refuses the push, and a reply
  // channel that ends without a value. TimedOut means the command was queued, so the loop may
  // still carry it out later.
  auto commands = running_loop_commands(state);
  if (!commands) co_return tl::unexpected(Silence::NoLoop);
  auto channel = runtime::make_oneshot<T>();
  if (!commands->push(build(std::move(channel.sender)))) co_return tl::unexpected(Silence::NoLoop);
  auto got = co_await runtime::with_timeout(runtime::system_clock(), kLoopReplyLimit, channel.receiver.get());
  // The outer result is empty on timeout, the inner one when no reply came; test them in this
  // order before the double dereference.
  if (!got) co_return tl::unexpected(Silence::TimedOut);
  if (!*got) co_return tl::unexpected(Silence::NoLoop);
  co_return std::move(**got);
}

asio::awaitable<tl::expected<VyrStatus, Silence>> send_vyr_command(VyrsState& state, DetectionMode mode) {
  auto build = [mode](runtime::OneShotSender<VyrStatus> reply) -> VyrCommand {
    return SetDetectionModeCommand{mode, std::move(reply)};
  };
  co_return co_await ask_loop<VyrStatus>(state, build);
}

// A wall clock set before 1970 gives a negative count, which is clamped to 0 rather than wrapped.
std::uint64_t epoch_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Rounds halves away from zero, so 12.5 gives 13. The bound is 2^64, and casting a double at or
// above it would be undefined. The negated comparison also sends NaN to the maximum.
std::uint64_t round_ms(double value) {
  const double r = std::round(value);
  if (!(r < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return r <= 0 ? 0 : static_cast<std::uint64_t>(r);
}

// Yields nothing for a missing name, a non-integer such as 12.0, or a negative number. The
// unsigned case is read first because values above the int64 range would not survive the signed
// read.
std::optional<std::uint64_t> entry_ms(const nlohmann::json& entry, const char* name) {
  const auto found = entry.find(name);
  if (found == entry.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  return value < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
}

}  // namespace

void emit_vyr(shell::AppHandle& app, const Vyr& card) {
  std::string out;
  serialize_vyr(card, out);
  app.emit_text("vyr:vyr", std::move(out));
}

void announce_vyr_status(shell::AppHandle& app, const VyrStatus& status) {
  std::string out;
  serialize_vyr_status(status, out);
  app.emit_text("vyr:status", std::move(out));
}

bool window_in_overlay_mode(shell::AppHandle& app) { return session::overlay_session_on(app); }

// Both checks run before anything is stored, so a refused call changes nothing. Any missing reply,
// timeout included, is answered with the fallback status, and the status is announced in every
// case that passes the checks.
asio::awaitable<tl::expected<VyrStatus, std::string>> set_session_agent(std::shared_ptr<VyrsState> state,
                                                                        shell::AppHandle& app,
                                                                        std::optional<std::string> agent_id,
                                                                        std::optional<DetectionMode> mode,
                                                                        OverlayCheck overlay) {
  if (!overlay(app)) co_return tl::unexpected(std::string(kNoSession));
  if (agent_id && !server_api::is_uuid_v4(*agent_id)) co_return tl::unexpected(std::string(kBadAgent));
  store_session_agent(*state, std::move(agent_id), mode);
  // The mode sent is the one in force after storing, not the argument, which may be empty.
  const DetectionMode in_force = effective_detection_mode(*state);
  auto reply = co_await send_vyr_command(*state, in_force);
  const VyrStatus status = reply ? std::move(*reply) : fallback_vyr_status(in_force);
  announce_vyr_status(app, status);
  co_return status;
}

// Stores the mode for the session if one has its own mode, otherwise as the saved preference, and
// then tells the loop. The block ends before the co_await so that no mutex is held across a
// suspension.
asio::awaitable<tl::expected<VyrStatus, std::string>> set_vyr_mode(std::shared_ptr<VyrsState> state,
                                                                   shell::AppHandle& app, DetectionMode mode) {
  bool saved = true;
  {
    // Held over the whole choice so that session_mode cannot change between the test and the
    // write. mode_mutex is taken inside it; code needing both must keep this order to avoid a
    // deadlock.
    std::lock_guard session_lock(state->session_mode_mutex);
    if (state->session_mode) {
      state->session_mode = mode;  // for this session only
    } else {
      std::lock_guard mode_lock(state->mode_mutex);
      // The file is written first and the preference in memory follows only on success, so a
      // failed save leaves the old preference in both the reply and later reads.
      saved = settings::write_settings_file(state->settings_path, settings::settings_text(mode)).has_value();
      if (saved) state->mode_preference = mode;
    }
  }
  if (!saved) co_return tl::unexpected(std::string(VyrsState::save_failed_text));
  auto reply = co_await send_vyr_command(*state, mode);
  if (reply) co_return std::move(*reply);
  // A timeout is reported as an error although the mode is already stored. With no loop, the
  // stored mode is simply in force, so its fallback status is announced and returned.
  if (reply.error() == Silence::TimedOut) co_return tl::unexpected(std::string(kModeNotConfirmed));
  const VyrStatus status = fallback_vyr_status(mode);
  announce_vyr_status(app, status);
  co_return status;
}

// Returns the loop's list, or a copy of the shared cards when no reply comes, including after a
// timeout.
asio::awaitable<std::string> get_vyrs(std::shared_ptr<VyrsState> state) {
  auto build = [](runtime::OneShotSender<ListedVyrs> reply) -> VyrCommand { return ListVyrsCommand{std::move(reply)}; };
  auto listed = co_await ask_loop<ListedVyrs>(*state, build);
  if (!listed) {
    ListedVyrs kept;
    {
      // The lock covers only the copying; serialising happens after it is released.
      std::lock_guard lock(state->shared->mutex);
      kept.cards = state->shared->cards;
      kept.status = fallback_vyr_status(effective_detection_mode(*state));
    }
    listed = std::move(kept);
  }
  std::string out = "{\"vyrs\":[";
  for (std::size_t i = 0; i < listed->cards.size(); ++i) {
    if (i) out += ',';
    serialize_vyr(listed->cards[i], out);
  }
  out += "],\"status\":";
  serialize_vyr_status(listed->status, out);
  out += '}';
  co_return out;
}

asio::awaitable<tl::expected<std::string, std::string>> request_vyr(std::shared_ptr<VyrsState> state,
                                                                    std::optional<std::string> retry_of) {
  // A malformed id is dropped rather than refused, which turns the retry into an ordinary request.
  if (retry_of && !is_valid_vyr_id(*retry_of)) retry_of.reset();
  // The id is moved out when the command is built, so this builder may be called only once, as
  // ask_loop does.
  auto build = [retry = std::move(retry_of)](runtime::OneShotSender<AnswerResult> reply) mutable -> VyrCommand {
    return RequestAnswerCommand{std::move(retry), std::move(reply)};
  };
  auto answer = co_await ask_loop<AnswerResult>(*state, std::move(build));
  if (!answer) {
    co_return tl::unexpected(std::string(answer.error() == Silence::TimedOut ? kNoAnswer : kNoSystemAudio));
  }
  co_return std::move(*answer);
}

// A queued command leaves the whole change to the loop. Only when there is no loop or it refuses
// the push is the card changed here, and an unknown or already dismissed card then causes no
// event.
void dismiss_vyr(VyrsState& state, shell::AppHandle& app, const std::string& vyr_id) {
  if (!is_valid_vyr_id(vyr_id)) return;
  if (auto commands = running_loop_commands(state)) {
    if (commands->push(DismissVyrCommand{vyr_id})) return;
  }
  std::optional<Vyr> changed;
  {
    std::lock_guard lock(state.shared->mutex);
    auto& cards = state.shared->cards;
    // The new revision must exceed that of every kept card, not just this one: with revisions 4, 9
    // and 7, the dismissed card gets 10.
    std::uint64_t highest = 0;
    for (const auto& card : cards) highest = std::max(highest, card.revision);
    for (auto& card : cards) {
      if (card.vyr_id != vyr_id) continue;
      if (card.status != VyrCardStatus::Dismissed) {
        card.status = VyrCardStatus::Dismissed;
        card.revision = highest + 1;
        card.emitted_at_ms = epoch_ms_now();
        changed = card;
      }
      break;
    }
  }
  if (!changed) return;
  // Works on the copy, after the lock is released, and records the card in the current meeting, if
  // there is one, before the web view hears of it.
  if (auto meetings = current_meeting_handle(app)) record_vyr_in_meeting(*meetings, nullptr, *changed);
  emit_vyr(app, *changed);
}

// Waits for no reply: "cleared" means only that the command was queued, "idle" that no loop took
// it.
void refresh_usage_limits(VyrsState& state) {
  std::string_view result = "idle";
  if (auto commands = running_loop_commands(state)) {
    if (commands->push(RefreshUsageLimitsCommand{})) result = "cleared";
  }
  OLVARN_INFO(kCommandsTarget, "vyr.limits status={}", result);
}

std::string_view metric_word(VyrRenderStage stage) {
  switch (stage) {
    case VyrRenderStage::Shown: return "shown";
    case VyrRenderStage::FirstAnswer: return "first_answer";
    case VyrRenderStage::Done: break;
  }
  return "done";
}

// Too many samples refuse the whole batch, while a bad id or time skips only its own sample.
// Having no running loop counts as success.
tl::expected<void, std::string> record_vyr_render(VyrsState& state, const std::vector<VyrRenderSample>& samples) {
  if (samples.size() > kRenderSamplesLimit) return tl::unexpected(std::string(kTooManyRenderSamples));
  const auto in_range = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 60000.0; };
  std::shared_ptr<metrics::MetricsRecorder> recorder;
  {
    // The copied shared_ptr keeps the recorder alive if the loop ends meanwhile, and lets the
    // samples be handled without this lock.
    std::lock_guard lock(state.shared->mutex);
    if (state.shared->running) recorder = state.shared->running->metrics;
  }
  if (!recorder) return {};
  for (const auto& sample : samples) {
    if (!is_valid_vyr_id(sample.vyrId) || !in_range(sample.ipcMs) || !in_range(sample.renderMs)) continue;
    const std::string_view stage = metric_word(sample.stage);
    bool known = false;
    std::optional<std::uint64_t> to_paint;
    recorder->with_stats([&](metrics::RecorderStats& s) {
      const auto entry = s.vyr_card_timings.find(sample.vyrId);
      if (entry == s.vyr_card_timings.end()) return;
      known = true;
      // Rounds once, after adding: 12.3 + 4.4 = 16.7 gives 17, so a detected_ms of 850 becomes 867
      // to paint. Rounding each part would give 16.
      const std::uint64_t paint_ms = round_ms(std::max(sample.renderMs, 0.0) + std::max(sample.ipcMs, 0.0));
      const bool automatic = entry->second.value("auto", false);
      const auto detected = entry_ms(entry->second, "detected_ms");
      const auto first_delta = entry_ms(entry->second, "first_delta_ms");
      if (sample.stage == VyrRenderStage::Shown && automatic && detected) {
        to_paint = saturating_add(*detected, paint_ms);
      } else if (sample.stage == VyrRenderStage::FirstAnswer && first_delta) {
        to_paint = saturating_add(*first_delta, paint_ms);
      }
      // Lists the stages already counted for this card. A repeated stage leaves the lambda here,
      // before the latency list grows, but its metric is still recorded below because known is
      // already set.
      auto& counted = s.vyr_counted_renders[sample.vyrId];
      if (!counted.is_array()) counted = nlohmann::json::array();
      for (const auto& seen : counted)
        if (seen == stage) return;
      counted.push_back(stage);
      // Only the first answer of an automatic card enters the latency list; the value for Shown
      // goes into the metric alone.
      if (sample.stage == VyrRenderStage::FirstAnswer && to_paint && automatic)
        s.vyr_question_end_to_paint_ms.push_back(*to_paint);
    });
    if (!known) continue;
    nlohmann::ordered_json fields = {{"vyr_id", sample.vyrId},
                                     {"stage", stage},
                                     {"ipc_ms", metrics::round_to(sample.ipcMs, 1)},
                                     {"render_ms", metrics::round_to(sample.renderMs, 1)},
                                     {"question_end_to_paint_ms", nullptr}};
    // Stays null when the stage or the card's timings give no paint time, so the field is present
    // in every metric.
    if (to_paint) fields["question_end_to_paint_ms"] = *to_paint;
    recorder->record_metric("vyr.render", std::move(fields));
  }
  return {};
}

}  // namespace olvarn::vyrs
