/*
 * Takes one decoded send through checks that return at the first refusal, then starts a run for
 * it. The context records are checked before the memory run is ended, so an invalid record leaves
 * that run alone, while later refusals come after it has gone. A transcript send meets the
 * cooldown twice, before and after its screenshots are resolved, and records its own wait on the
 * second pass. The chat slot is then emptied and refilled under one hold of its lock, which
 * cancel_chat also takes to remove a run by request id.
 */
#include "chat/chat_send.hpp"

#include <algorithm>
#include <chrono>

#include "logging/log.hpp"
#include "transcript/text.hpp"

namespace olvarn::chat {

namespace {

namespace text = transcript::text;
constexpr std::string_view kSendTarget = "vyr_lib::chat";
constexpr std::string_view kInvalidRequest = "Invalid chat request.";
constexpr std::string_view kTooLong = "That question is too long. Shorten it and retry.";

// The bare unexpected converts to the expected type of each caller, with or without a value.
tl::unexpected<std::string> refuse(std::string_view sentence) { return tl::unexpected(std::string(sentence)); }

// Accepts 1 to 64 ASCII letters, digits and hyphens; the explicit ranges keep the result
// independent of the locale.
bool request_id_form(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// The caller must hold the store's mutex during the scan. The returned pointer shares ownership,
// so the bytes stay valid after the lock is released; null means the id is not kept.
ImageBytes find_shot(const screenshot::ScreenshotState& shots, std::string_view id) {
  for (const auto& shot : shots.shots)
    if (shot.id == id) return shot.png;
  return nullptr;
}

}  // namespace

std::chrono::seconds transcript_wait(std::uint8_t seconds) {
  switch (seconds) {
    case 10: return std::chrono::seconds(3);
    case 20: return std::chrono::seconds(4);
    case 30: return std::chrono::seconds(5);
    case 60: return std::chrono::seconds(6);
    case 120: return std::chrono::seconds(8);
    default: return std::chrono::seconds(10);
  }
}

// All or nothing: one missing id refuses the whole list. An empty list succeeds even without a
// store, so plain questions do not depend on it.
tl::expected<std::vector<ImageBytes>, std::string> resolve_screenshots(screenshot::ScreenshotState* shots,
                                                                       const std::vector<std::string>& ids) {
  std::vector<ImageBytes> out;
  if (ids.empty()) return out;
  if (shots == nullptr) return refuse(kScreenshotGone);
  std::lock_guard lock(shots->mutex);
  for (const auto& id : ids) {
    ImageBytes image = find_shot(*shots, id);
    if (!image) return refuse(kScreenshotGone);
    out.push_back(std::move(image));
  }
  return out;
}

std::vector<EarlierScreenshot> collect_earlier_screenshots(screenshot::ScreenshotState* shots,
                                                           const std::optional<Context>& context,
                                                           const std::vector<HistoryMessage>& history) {
  // These views point into the context and history, which must stay unmoved until the ids are
  // copied into the result.
  std::vector<std::string_view> ids;
  auto walk = [&ids](const auto& messages) {
    for (auto m = messages.rbegin(); m != messages.rend(); ++m)
      for (auto id = m->screenshots.rbegin(); id != m->screenshots.rend(); ++id) ids.push_back(*id);
  };
  // Recent messages go first and so have first claim on the count and byte limits.
  if (context && context->recent) walk(*context->recent);
  walk(history);
  std::vector<EarlierScreenshot> kept;
  if (shots == nullptr || ids.empty()) return kept;
  std::size_t bytes = 0;
  std::lock_guard lock(shots->mutex);
  for (std::string_view id : ids) {
    if (kept.size() >= kEarlierScreenshots) break;
    // Comparing with the kept ones is enough: an id skipped earlier fails again, since the store
    // is locked and the byte total never shrinks.
    if (std::any_of(kept.begin(), kept.end(), [&](const EarlierScreenshot& s) { return s.id == id; })) continue;
    ImageBytes image = find_shot(*shots, id);
    // An image that does not fit is passed over without ending the search. After 1,500,000 bytes,
    // one of 700,000 would exceed 2,097,152 and is skipped, yet an older one of 500,000 still
    // fits.
    if (!image || bytes + image->size() > kEarlierBytes) continue;
    bytes += image->size();
    kept.push_back(EarlierScreenshot{std::string(id), std::move(image)});
  }
  return kept;
}

tl::expected<void, std::string> send_chat(const ChatServices& services, const std::shared_ptr<ChatState>& state,
                                          SendChat send, shell::ReplyChannel on_event) {
  // The records around the message.
  if (send.transcript_context && !transcript_context_valid(*send.transcript_context))
    return refuse("Invalid transcript context.");
  if (send.context && !context_valid(*send.context)) return refuse("Invalid chat context.");

  // A new message makes the memory run in progress pointless, whatever comes of this send.
  abort_slot(state->memory_mutex, state->memory_run);

  // The message and its ids.
  if (!send.input && !send.transcript) return refuse(kInvalidRequest);
  if (send.agent_id && !is_agent_id(*send.agent_id)) return refuse(kInvalidRequest);
  if (!request_id_form(send.request_id)) return refuse(kInvalidRequest);

  // The message itself.
  ChatInput input;
  // With a transcript, the input is an optional question about it; without one, the input is the
  // message and is known to be present from the check above.
  if (send.transcript) {
    if (!snapshot_valid(*send.transcript)) return refuse(kInvalidRequest);
    if (send.input) {
      if (text::is_blank(*send.input)) return refuse(kInvalidRequest);
      if (text::code_points(*send.input) > kMaxSendCharacters) return refuse(kTooLong);
    }
    input = TranscriptSend{std::move(send.transcript->text), send.transcript->seconds, std::move(send.input)};
  } else {
    if (text::is_blank(*send.input)) return refuse("Type a question first.");
    if (text::code_points(*send.input) > kMaxSendCharacters) return refuse(kTooLong);
    input = QuestionSend{std::move(*send.input)};
  }

  // History and screenshots.
  if (!history_valid(send.history)) return refuse(kInvalidRequest);
  // Checked before the loop, so the pairwise duplicate search below handles three ids at most.
  if (send.screenshots.size() > 3) return refuse("Send at most 3 screenshots with one message.");
  for (std::size_t i = 0; i < send.screenshots.size(); ++i) {
    if (!is_current_screenshot_id(send.screenshots[i])) return refuse(kInvalidRequest);
    for (std::size_t j = 0; j < i; ++j)
      if (send.screenshots[j] == send.screenshots[i]) return refuse(kInvalidRequest);
  }

  // The transcript cooldown: the wait set by the previous transcript send applies. Only a
  // send that is accepted starts a new wait, so the check is made again when it is taken.
  const auto* transcript = std::get_if<TranscriptSend>(&input);
  // Reads the shared cooldown without locking, so callers must hold cooldown_mutex. A clock
  // reading before the last send counts as zero elapsed time. After a 30-second transcript the
  // wait is 5 s: a send at 4.9 s is refused, one at exactly 5 s passes.
  auto cooling = [&state] {
    const TranscriptCooldown& cooldown = state->transcript_cooldown;
    if (!cooldown.last_sent) return false;
    const auto now = state->clock.now();
    const auto elapsed = now > *cooldown.last_sent ? now - *cooldown.last_sent : runtime::Clock::duration::zero();
    return elapsed < cooldown.wait;
  };
  auto refuse_cooling = [] {
    OLVARN_INFO(kSendTarget, "chat.run status=cooling-down kind=transcript");
    return refuse("You just sent the transcript. Try again in a few seconds.");
  };
  if (transcript) {
    // This early check refuses before the screenshots are looked up; its lock ends here so that it
    // is not held together with the store's.
    std::lock_guard lock(state->cooldown_mutex);
    if (cooling()) return refuse_cooling();
  }

  // The screenshots of this message must still be kept.
  auto images = resolve_screenshots(services.screenshots.get(), send.screenshots);
  if (!images) return tl::unexpected(std::move(images.error()));

  // Checking and recording under one lock hold stops two transcript sends from both passing. It
  // comes after the last refusal, so a missing screenshot costs no wait.
  if (transcript) {
    std::lock_guard lock(state->cooldown_mutex);
    if (cooling()) return refuse_cooling();
    state->transcript_cooldown.last_sent = state->clock.now();
    state->transcript_cooldown.wait = transcript_wait(transcript->seconds);
  }

  // Replace the run in progress with the new one.
  std::lock_guard lock(state->chat_mutex);
  if (state->chat_run) {
    // Moved out and aborted while chat_mutex is held. The abort sets the stopped flag first, so
    // the old run is silenced before the new one starts.
    RunningTask replaced = std::move(*state->chat_run);
    state->chat_run.reset();
    replaced.abort();
    OLVARN_INFO(kSendTarget, "chat.run status=replaced");
  }
  // Must run before the request below takes the context and history by move.
  auto earlier = collect_earlier_screenshots(services.screenshots.get(), send.context, send.history);
  ChatRunRequest request{std::move(send.history),
                         std::move(*images),
                         std::move(earlier),
                         std::move(input),
                         std::move(send.agent_id),
                         std::move(send.context),
                         std::move(send.transcript_context),
                         send.request_id,
                         state->client,
                         services.server,
                         services.runtime,
                         std::move(on_event)};
  request.clock = &state->clock;
  request.event_limit = state->event_limit;
  request.on_page_gone = std::move(send.on_page_gone);
  // Copied before the request is moved away: the run and its slot entry must share one flag, or an
  // abort would not silence the run.
  auto stopped = request.stopped;
  runtime::TaskHandle task = spawn_chat_run(std::move(request), state);
  // The slot is filled under the same lock hold that emptied it, so no cancel can slip in between
  // spawning and storing. The request received a copy of the id, which leaves the original free to
  // move here.
  state->chat_run = RunningTask{std::move(send.request_id), std::move(task), std::move(stopped)};
  return {};
}

// An id that does not match leaves the slot untouched and still succeeds, so a late cancel cannot
// stop a newer run. The abort happens after the lock is released.
tl::expected<void, std::string> cancel_chat(ChatState& state, std::string_view request_id) {
  std::optional<RunningTask> taken;
  {
    std::lock_guard lock(state.chat_mutex);
    if (state.chat_run && state.chat_run->request_id == request_id) taken.swap(state.chat_run);
  }
  if (taken) {
    taken->abort();
    OLVARN_INFO(kSendTarget, "chat.run status=cancelled");
  }
  return {};
}

}  // namespace olvarn::chat
