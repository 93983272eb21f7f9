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

tl::expected<void, std::string> keep_unsaved_text(CloseQuestion& question, const nlohmann::json& documents) {
  const auto refused = [] { return tl::unexpected(std::string("The unsaved text could not be kept.")); };
  if (!documents.is_array() || documents.size() > kMaxKeptDocuments) return refused();
  std::vector<KeptDocument> kept;
  kept.reserve(documents.size());
  for (const auto& d : documents) {
    if (!d.is_object()) return refused();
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
  question.answers.update([](std::uint64_t& n) { ++n; });
  if (close) close_window(app, question, std::move(label));
}

}  // namespace olvarn::session_quit
