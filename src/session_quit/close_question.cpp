/*
 * Holds back a window close in two stages, unsaved page text and unsent meeting records, and lets
 * it through later. Each hold function checks its flags, starts a detached wait and returns at
 * once, so the caller never blocks. The page's replies come in through answer_close, which moves
 * the `answers` counter to wake whichever wait is running. Both stages end the same way: a flag is
 * set first, then a new close is posted to the window, and that close finds the flag and passes.
 * The kept text is separate state behind its own mutex.
 */
#include "session_quit/close_question.hpp"

#include <utility>

#include <memory>
#include <optional>
#include <variant>

#include "logging/log.hpp"
#include "meetings/meeting_queue.hpp"
#include "runtime/timeout.hpp"
#include "shell/gtk/shell.hpp"

namespace olvarn::session_quit {
namespace {

constexpr std::string_view kCloseTarget = "vyr_lib::close_question";

// The permission is stored before the close is posted, since hold_close looks for it when that
// close arrives. The window is looked up inside the posted task because it may be gone by then.
void close_window(shell::AppHandle& app, CloseQuestion& question, std::string label) {
  question.close_allowed.store(true);
  app.post([app = &app, name = std::move(label)] {
    if (auto* window = app->window(name)) window->close();
  });
}

boost::asio::awaitable<void> wait_for_answer(shell::AppHandle* app, CloseQuestion* question, std::string label,
                                             runtime::WatchReader<std::uint64_t> answers, runtime::Clock* clock) {
  // Either answer ends this wait, because answer_close moves the counter for both and does any
  // closing itself. Only silence for the full limit reaches the close below.
  const auto answered = co_await runtime::with_timeout(*clock, kCloseAnswerLimit, answers.changed_quietly());
  // A quiet wait that lost the race hands back its own cancellation, not a time-out.
  if (answered && answered->has_value()) co_return;
  OLVARN_WARN(kCloseTarget, "close.unanswered limit_s={}", kCloseAnswerLimit.count());
  close_window(*app, *question, std::move(label));
}

void show_window(shell::AppHandle& app, const std::string& label, bool visible) {
  app.post([app = &app, label, visible] {
    if (auto* window = app->window(label)) {
      if (visible) window->present();
      else window->hide();
    }
  });
}

// The close waits for the records within the exit's bound, then asks; see the header.
boost::asio::awaitable<void> wait_for_meetings(shell::AppHandle* app, CloseQuestion* question, std::string label,
                                               std::shared_ptr<meetings::MeetingsState> state, runtime::Clock* clock) {
  // The label is copied here because it is moved into the posted close later. The result is
  // dropped: the close goes ahead whether the records were sent or not.
  auto settling = settle_meetings(*app, *question, std::move(state), *clock, MeetingWaitFor::close, label);
  (void)co_await std::move(settling);
  // The page was asked about its text before the wait began: the close that ends the wait passes.
  question->close_allowed.store(true);
  // Set before `meetings_holding` is cleared. In the other order a close arriving between the two
  // stores would find neither flag set and could start a second wait.
  question->meetings_waited.store(true);
  question->meetings_holding.store(false);
  app->post([app, name = std::move(label)] {
    if (auto* window = app->window(name)) window->close();
  });
}

}  // namespace

// Runs up to three waits in a row: 6 s before asking, 15 s for the question, and 15 s more after
// Wait, so 36 s at the longest. False covers both sent and given up; a caller that must tell them
// apart has to look at the records.
boost::asio::awaitable<bool> settle_meetings(shell::AppHandle& app, CloseQuestion& question,
                                             std::shared_ptr<meetings::MeetingsState> state, runtime::Clock& clock,
                                             MeetingWaitFor what, std::optional<std::string> hidden_window) {
  const std::string_view action = what == MeetingWaitFor::close ? "close" : "install";
  auto first = meetings::wait_meetings_flushed(state, clock, kCloseMeetingsWait);
  if (co_await std::move(first)) co_return false;
  OLVARN_WARN(kCloseTarget, "{}.meetings status=asking waited_s={}", action, kCloseMeetingsWait.count());
  // Taken before the event goes out, so an answer that comes back at once still counts as a change
  // for this reader.
  auto answers = question.answers.reader();
  // Clears the answer to an earlier question. This must come before `asking_meetings` is set,
  // because from then on answer_close may write here and a later reset would wipe out a quick
  // Close anyway.
  question.meetings_close_now.store(false);
  question.asking_meetings.store(true);
  if (hidden_window) show_window(app, *hidden_window, true);
  app.emit("vyr:close-requested", shell::Json{{"reason", "meeting"}, {"action", action}});
  // The first of: an answer, the records sent or given up, the quit's bound.
  auto answered = answers.changed_quietly();
  auto flushed = meetings::wait_meetings_flushed(state, clock, kCloseMeetingsQuitWait);
  auto first_of = co_await runtime::first_of(std::move(answered), std::move(flushed));
  // From here a late answer is treated by answer_close as one to the ordinary question, so `true`
  // closes the window directly.
  question.asking_meetings.store(false);
  // A wait for the answer that lost the race hands back its own cancellation, not an answer.
  const bool answered_now = first_of.index() == 0 && std::get<0>(first_of).has_value();
  // The flag counts only together with an answer. When the records or the bound come first, this
  // is false and the function returns false.
  const bool anyway = answered_now && question.meetings_close_now.load();
  if (answered_now && !anyway) {
    OLVARN_INFO(kCloseTarget, "{}.meetings status=waiting limit_s={}", action, kCloseMeetingsQuitWait.count());
    if (hidden_window) show_window(app, *hidden_window, false);
    auto more = meetings::wait_meetings_flushed(state, clock, kCloseMeetingsQuitWait);
    (void)co_await std::move(more);
  }
  // Asked of the records afresh, since the waits' own results were dropped. The log puts "sent"
  // first, even when the user chose to go ahead anyway.
  const bool sent = !meetings::has_unsaved_meetings(*state);
  OLVARN_INFO(kCloseTarget, "{}.meetings status={}", action, sent ? "sent" : anyway ? "anyway" : "unsent");
  co_return anyway;
}

CloseQuestion& close_question() {
  static CloseQuestion question;
  return question;
}

bool hold_close(shell::AppHandle& app, CloseQuestion& question, std::string label, runtime::Clock& clock,
                const std::function<bool()>& mark_input) {
  // The exchange spends the permission, so it covers one close: after an agreed close, the next
  // one with unsaved text is asked again. It is spent even when nothing is unsaved.
  if (question.close_allowed.exchange(false)) return false;
  if (!question.page_unsaved.load()) return false;
  auto answers = question.answers.reader();
  auto asked = shell::Json::object();
  // The mark is placed before the question is emitted, and the key is left out altogether when
  // there is no mark.
  if (mark_input && mark_input()) asked["inputMark"] = true;
  app.emit("vyr:close-requested", asked);
  // The wait outlives this call, so it owns the label and the reader but only points at the app,
  // question and clock, which must outlive it.
  app.runtime().spawn_detached(wait_for_answer(&app, &question, std::move(label), std::move(answers), &clock),
                               "close-question");
  return true;
}

bool hold_close_for_meetings(shell::AppHandle& app, CloseQuestion& question, std::string label,
                             runtime::Clock& clock) {
  if (question.meetings_waited.load()) return false;
  if (question.meetings_holding.load()) return true;
  auto state = app.states().try_get<meetings::MeetingsState>();
  if (!state || !meetings::has_unsaved_meetings(*state)) return false;
  // The load above is only a shortcut. If two closes get this far together, the exchange lets one
  // start the wait and the other just reports that it is held.
  if (question.meetings_holding.exchange(true)) return true;
  show_window(app, label, false);
  app.runtime().spawn_detached(wait_for_meetings(&app, &question, std::move(label), std::move(state), &clock),
                               "close-meetings");
  return true;
}

// All or nothing: the list is checked into a local vector, and the kept text is replaced only
// after the last entry passes. An empty array is valid and clears what was kept.
tl::expected<void, std::string> keep_unsaved_text(CloseQuestion& question, const nlohmann::json& documents) {
  const auto refused = [] { return tl::unexpected(std::string("The unsaved text could not be kept.")); };
  if (!documents.is_array() || documents.size() > kMaxKeptDocuments) return refused();
  std::vector<KeptDocument> kept;
  kept.reserve(documents.size());
  for (const auto& d : documents) {
    if (!d.is_object()) return refused();
    // Gives a pointer into the caller's JSON, so a large text is not copied before its entry is
    // accepted. Null stands for missing, not a string, or too long; the limit is inclusive, so a
    // version of 256 bytes passes and one of 257 is refused.
    const auto field = [&d](const char* key, std::size_t limit) -> const std::string* {
      const auto it = d.find(key);
      if (it == d.end() || !it->is_string()) return nullptr;
      const auto& text = it->get_ref<const std::string&>();
      return text.size() <= limit ? &text : nullptr;
    };
    const auto* kind = field("kind", 16);
    const auto* path = field("path", kMaxKeptPathBytes);
    const auto* text = field("text", kMaxKeptTextBytes);
    const auto* version = field("version", kMaxKeptVersionBytes);
    // Only the path must be non-empty. An empty text is a legitimate document, and an empty
    // version means none is known.
    if (!kind || !path || !text || !version || (*kind != "notes" && *kind != "scripts") || path->empty()) return refused();
    kept.push_back(KeptDocument{*kind, *path, *text, *version});
  }
  std::lock_guard lock(question.kept_mutex);
  question.kept = std::move(kept);
  return {};
}

nlohmann::json kept_unsaved_text(CloseQuestion& question) {
  std::lock_guard lock(question.kept_mutex);
  auto list = nlohmann::json::array();
  for (const auto& d : question.kept) {
    list.push_back({{"kind", d.kind}, {"path", d.path}, {"text", d.text}, {"version", d.version}});
  }
  return list;
}

std::size_t kept_count(CloseQuestion& question) {
  std::lock_guard lock(question.kept_mutex);
  return question.kept.size();
}

void answer_close(shell::AppHandle& app, CloseQuestion& question, std::string label, bool close) {
  if (question.asking_meetings.load()) {
    // The wait for the records closes the window itself, whichever the answer.
    question.meetings_close_now.store(close);
    // Moved after the answer is stored, because the woken wait reads `meetings_close_now` straight
    // away.
    question.answers.update([](std::uint64_t& n) { ++n; });
    return;
  }
  // Moved for `false` too: that ends the time limit, which would otherwise close the window while
  // the user is still deciding.
  question.answers.update([](std::uint64_t& n) { ++n; });
  if (close) close_window(app, question, std::move(label));
}

}  // namespace olvarn::session_quit
