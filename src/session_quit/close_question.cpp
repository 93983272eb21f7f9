#include "session_quit/close_question.hpp"

#include <utility>

#include "logging/log.hpp"
#include "runtime/timeout.hpp"
#include "shell/gtk/shell.hpp"

namespace olvarn::session_quit {
namespace {

constexpr std::string_view kCloseTarget = "vyr_lib::close_question";

void close_window(shell::AppHandle& app, CloseQuestion& question, std::string label) {
  question.close_allowed.store(true);
  app.post([app = &app, name = std::move(label)] {
    if (auto* window = app->window(name)) window->close();
  });
}

boost::asio::awaitable<void> wait_for_answer(shell::AppHandle* app, CloseQuestion* question, std::string label,
                                             runtime::WatchReader<std::uint64_t> answers, runtime::Clock* clock) {
  const auto answered = co_await runtime::with_timeout(*clock, kCloseAnswerLimit, answers.changed_quietly());
  // A quiet wait that lost the race hands back its own cancellation, not a time-out.
  if (answered && answered->has_value()) co_return;
  OLVARN_WARN(kCloseTarget, "close.unanswered limit_s={}", kCloseAnswerLimit.count());
  close_window(*app, *question, std::move(label));
}

}  // namespace

CloseQuestion& close_question() {
  static CloseQuestion question;
  return question;
}

bool hold_close(shell::AppHandle& app, CloseQuestion& question, std::string label, runtime::Clock& clock,
                const std::function<bool()>& mark_input) {
  if (question.close_allowed.exchange(false)) return false;
  if (!question.page_unsaved.load()) return false;
  auto answers = question.answers.reader();
  auto asked = shell::Json::object();
  if (mark_input && mark_input()) asked["inputMark"] = true;
  app.emit("vyr:close-requested", asked);
  app.runtime().spawn_detached(wait_for_answer(&app, &question, std::move(label), std::move(answers), &clock),
                               "close-question");
  return true;
}

void answer_close(shell::AppHandle& app, CloseQuestion& question, std::string label, bool close) {
  question.answers.update([](std::uint64_t& n) { ++n; });
  if (close) close_window(app, question, std::move(label));
}

}  // namespace olvarn::session_quit
