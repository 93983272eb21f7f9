/*
 * Runs the listening commands against one shared ListeningState. The two that change channels
 * follow one path: note stop_epoch, wait for the listening lock, give up if the epoch moved
 * meanwhile, choose the ChannelSteps under session_mutex, then run them with that mutex released.
 * A generation number ties the steps to the session they were planned for, so work meant for a
 * session that has since gone is skipped. The transcript and metric functions copy a shared_ptr
 * under its mutex and use it after unlocking, which keeps the object alive even if the state drops
 * it.
 */
#include "listening/transcription.hpp"

#include "listening/channel_steps.hpp"
#include "listening/pauses.hpp"
#include "listening/session_start.hpp"
#include "listening/session_stop.hpp"
#include "listening/sources/capture_sources.hpp"
#include "shell/ipc.hpp"
#include "transcript/store.hpp"

namespace olvarn::listening {
namespace {

// Lists the channels one request has to switch, the requested one first. Switching on with a
// replay backend while both channels are off brings in the backend's other channels too: You, with
// backend channels Them and You, gives You, Them. When either is already on, or when switching
// off, only the requested channel is returned. An outdated generation gives an empty list, so the
// caller's loop does nothing.
std::vector<Speaker> channels_to_switch(ListeningState& state, std::uint64_t generation, Speaker channel, bool on) {
  std::vector<Speaker> list;
  std::lock_guard lock(state.session_mutex);
  if (!state.session || state.session->generation != generation) return list;
  list.push_back(channel);
  RunningSession& session = *state.session;
  if (on && session.backend && session.backend->is_replay() && !session.plan.them && !session.plan.you) {
    for (Speaker s : session.backend->channels()) {
      if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
    }
  }
  return list;
}

// Keeps the state alive through its shared_ptr but holds the app by plain reference, so the app
// must outlive this object.
class ChatSource final : public transcript::ChatContextSource {
 public:
  ChatSource(shell::AppHandle& app, std::shared_ptr<ListeningState> state) : app_(app), state_(std::move(state)) {}
  [[nodiscard]] bool is_overlay_mode() const override { return listening::is_overlay_mode(app_, *state_); }
  [[nodiscard]] std::optional<std::uint64_t> running_session_generation() const override {
    return listening::running_session_generation(*state_);
  }
  [[nodiscard]] std::uint64_t current_generation() const override { return state_->current_generation->load(); }
  [[nodiscard]] std::optional<std::shared_ptr<transcript::TranscriptStore>> transcript_store() const override {
    std::lock_guard lock(state_->transcript_mutex);
    return state_->transcript;
  }
  void record_context_metric(std::uint64_t generation, const transcript::ContextMetric& metric) override {
    std::shared_ptr<metrics::MetricsRecorder> recorder;
    {
      std::lock_guard lock(state_->session_mutex);
      // A metric for an earlier generation is dropped rather than written into the current
      // session's records.
      if (state_->session && state_->session->generation == generation) recorder = state_->session->metrics;
    }
    if (!recorder) return;
    recorder->record_metric("chat.transcript_context", {{"excerpts", metric.excerpts},
                                                        {"chars", metric.chars},
                                                        {"truncated", metric.truncated},
                                                        {"selection_ms", metric.selection_ms}});
  }

 private:
  shell::AppHandle& app_;
  std::shared_ptr<ListeningState> state_;
};

}  // namespace

boost::asio::awaitable<tl::expected<ListeningStatus, std::string>> set_transcription(
    shell::AppHandle& app, std::shared_ptr<ListeningState> state, Speaker channel, bool on,
    std::vector<std::string> key_terms) {
  if (on && !is_overlay_mode(app, *state)) co_return tl::unexpected(std::string(kOverlayOnly));
  // Read before the wait: if the epoch changes while this call is queued for the lock, the request
  // is outdated and must not start a session.
  const std::uint64_t epoch = state->stop_epoch.load();
  auto acquire = state->listening_lock.acquire();
  // Optional so that the lock can be released before the coroutine returns.
  std::optional<AsyncLock::Guard> guard(co_await std::move(acquire));
  if (state->stop_epoch.load() != epoch) co_return listening_status_snapshot(*state);

  std::optional<std::uint64_t> generation = running_session_generation(*state);
  if (!generation) {
    // Switching off without a session needs no work. The mode is checked again because the window
    // may have left overlay mode during the wait.
    if (!on || !is_overlay_mode(app, *state)) co_return listening_status_snapshot(*state);
    auto setup = prepare_listening_session(app, state, std::move(key_terms));
    StartOutcome started = start_listening_session(state, std::move(setup), epoch, app);
    if (started.kind == StartOutcome::Kind::failed) co_return tl::unexpected(std::move(started.error));
    if (started.kind == StartOutcome::Kind::not_started) co_return listening_status_snapshot(*state);
    generation = started.generation;
  }

  std::optional<std::string> failure;
  for (Speaker d : channels_to_switch(*state, *generation, channel, on)) {
    std::vector<ChannelStep> steps;
    {
      std::lock_guard lock(state->session_mutex);
      // The session may have gone while an earlier channel's steps ran, so it is looked up again
      // on each pass.
      if (!state->session || state->session->generation != *generation) continue;
      RunningSession& session = *state->session;
      // Both flags start from the current plan and only the one for `d` is overwritten, so the
      // other channel keeps its setting: with them on and you off, switching You on plans for true
      // and true.
      bool them = session.plan.them;
      bool you = session.plan.you;
      (d == Speaker::Them ? them : you) = on;
      steps = plan_transcription_change(session.plan, them, you, SwitchCause::user, PauseReason::user,
                                        session.elapsed_ms());
    }
    auto run = run_channel_steps(state, app.runtime(), *generation, std::move(steps));
    auto failed = co_await std::move(run);
    // A failure does not stop the remaining channels; the first error is the one reported.
    if (failed && !failure) failure = std::move(failed);
  }
  // Taken while the lock is still held, so the reply shows this change before the next queued
  // command can make its own.
  ListeningStatus reply = listening_status_snapshot(*state);
  guard.reset();
  if (failure) co_return tl::unexpected(std::move(*failure));
  replay_check(app, state, *generation);
  co_return reply;
}

boost::asio::awaitable<tl::expected<ListeningStatus, std::string>> set_capture_source(
    shell::AppHandle& app, std::shared_ptr<ListeningState> state, std::optional<std::string> app_id) {
  if (!is_overlay_mode(app, *state)) co_return tl::unexpected(std::string(kOverlayOnly));
  // Stays empty when no app_id is given, which the metric below records as "endpoint".
  CaptureSource wanted;
  if (app_id) {
    auto id = normalize_app_id(*app_id);
    if (!id) co_return tl::unexpected(std::string(kUnknownApp));
    std::string name;
    try {
      // Runs before the listening lock is taken, so a slow lookup does not hold up other channel
      // commands. If it throws, the name is derived from the id instead.
      name = co_await app.runtime().run_blocking(find_capture_source, *id);
    } catch (const std::exception&) {
      name = app_name_from_id(*id);
    }
    wanted = std::make_pair(std::move(*id), std::move(name));
  }

  const std::uint64_t epoch = state->stop_epoch.load();
  auto acquire = state->listening_lock.acquire();
  std::optional<AsyncLock::Guard> guard(co_await std::move(acquire));
  std::optional<std::string> failure;
  bool proceed = state->stop_epoch.load() == epoch;
  if (proceed) {
    std::lock_guard lock(state->source_mutex);
    // Choosing the source already set skips the restart, but the status is still emitted and
    // returned.
    if (state->capture_source == wanted) {
      proceed = false;
    } else {
      state->capture_source = wanted;
    }
  }
  std::optional<std::uint64_t> generation;
  if (proceed) generation = running_session_generation(*state);
  bool restart = false;
  if (generation) {
    std::lock_guard lock(state->session_mutex);
    if (state->session && state->session->generation == *generation) {
      RunningSession& session = *state->session;
      session.capture_source = wanted;
      set_status_source(*session.status, wanted);
      session.metrics->record_metric("listen.source", {{"kind", wanted ? "process" : "endpoint"}});
      restart = static_cast<bool>(session.slot(Speaker::Them).stop);
    } else {
      generation.reset();
    }
  }
  if (generation && restart) {
    std::vector<ChannelStep> steps;
    {
      // The mutex was released after the last check, so the session and its plan are read again.
      // Without a running "them" capture no steps are made and only the stored source changes.
      std::lock_guard lock(state->session_mutex);
      if (state->session && state->session->generation == *generation && state->session->plan.themCaptureRunning) {
        steps = {StopCaptureStep{Speaker::Them}, StartCaptureStep{Speaker::Them}};
      }
    }
    if (!steps.empty()) {
      auto run = run_channel_steps(state, app.runtime(), *generation, std::move(steps));
      failure = co_await std::move(run);
    }
  }
  ListeningStatus reply = listening_status_snapshot(*state);
  guard.reset();
  if (failure) co_return tl::unexpected(std::move(*failure));
  emit_listening_status(app, reply);
  co_return reply;
}

boost::asio::awaitable<tl::expected<std::string, std::string>> list_capture_sources(std::shared_ptr<ListeningState> state,
                                                                                  runtime::Runtime& rt) {
  // The guard lives until the coroutine returns, across the blocking call, so enumerations run one
  // at a time.
  auto acquire = state->listing_lock.acquire();
  AsyncLock::Guard guard = co_await std::move(acquire);
  try {
    auto sources = co_await rt.run_blocking(enumerate_capture_sources);
    co_return capture_sources_json(sources);
  } catch (const std::exception&) {
    co_return tl::unexpected(std::string(kListingFailed));
  }
}

std::vector<transcript::TranscriptTurn> current_transcript(ListeningState& state) {
  std::shared_ptr<transcript::TranscriptStore> store;
  {
    std::lock_guard lock(state.transcript_mutex);
    store = state.transcript;
  }
  if (!store) return {};
  // The reader is kept while the turns are cloned, and the caller gets its own copy. A failed read
  // gives an empty list, just as a missing store does.
  auto reader = store->read();
  if (!reader) return {};
  return transcript::clone_turns((*reader)->turns());
}

tl::expected<std::size_t, std::string> clear_current_transcript(ListeningState& state) {
  std::shared_ptr<transcript::TranscriptStore> store;
  {
    std::lock_guard lock(state.transcript_mutex);
    store = state.transcript;
  }
  if (!store) return std::size_t{0};
  return transcript::clear_transcript(*store);
}

void record_render_latency(ListeningState& state, const std::vector<metrics::RenderSample>& samples) {
  std::shared_ptr<metrics::MetricsRecorder> recorder;
  {
    std::lock_guard lock(state.session_mutex);
    // The samples come without a generation, so they go to whichever session is current.
    if (state.session) recorder = state.session->metrics;
  }
  if (recorder) metrics::record_render_latency(*recorder, samples);
}

std::shared_ptr<transcript::ChatContextSource> make_chat_context_source(shell::AppHandle& app,
                                                                        std::shared_ptr<ListeningState> state) {
  return std::make_shared<ChatSource>(app, std::move(state));
}

}  // namespace olvarn::listening
