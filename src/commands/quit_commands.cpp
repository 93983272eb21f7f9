#include "commands/quit_commands.hpp"

#include <array>

#include "session_quit/close_question.hpp"
#include "session_quit/end_session_and_quit.hpp"

namespace olvarn::commands {
namespace {

struct EndSessionAndQuit {
  static constexpr std::string_view name = "end_session_and_quit";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::AppArg, shell::WindowArg>;

  static boost::asio::awaitable<tl::expected<void, std::string>> run(shell::AppHandle& app,
                                                                    std::shared_ptr<shell::Webview> window) {
    auto quit = session_quit::end_session_and_quit(app, window->label(), session_quit::exit_control(),
                                                   runtime::system_clock());
    co_return co_await std::move(quit);
  }
};

// The page says whether it holds text that is not on disk yet; a close is then asked of it first.
struct SetUnsavedWork {
  static constexpr std::string_view name = "set_unsaved_work";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::Arg<"unsaved", bool>>;
  static tl::expected<void, std::string> run(bool unsaved) {
    session_quit::close_question().page_unsaved.store(unsaved);
    return {};
  }
};

// The page's answer to "vyr:close-requested": close its window now, or keep it while it asks.
struct AnswerCloseRequest {
  static constexpr std::string_view name = "answer_close_request";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, shell::WindowArg, shell::Arg<"close", bool>>;
  static tl::expected<void, std::string> run(shell::AppHandle& app, std::shared_ptr<shell::Webview> window, bool close) {
    session_quit::answer_close(app, session_quit::close_question(), window->label(), close);
    return {};
  }
};

// The page's copy of the text it holds unsaved, sent again whenever it changes (an empty list when
// nothing is unsaved), and given back to the page after it was reloaded.
struct KeepUnsavedText {
  static constexpr std::string_view name = "keep_unsaved_text";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::Arg<"documents", shell::Json>>;
  static tl::expected<void, std::string> run(const shell::Json& documents) {
    return session_quit::keep_unsaved_text(session_quit::close_question(), documents);
  }
};

struct KeptUnsavedText {
  static constexpr std::string_view name = "kept_unsaved_text";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<>;
  static shell::Json run() { return session_quit::kept_unsaved_text(session_quit::close_question()); }
};

constexpr std::array kQuitRows{make_row<EndSessionAndQuit>(), make_row<SetUnsavedWork>(), make_row<AnswerCloseRequest>(),
                               make_row<KeepUnsavedText>(), make_row<KeptUnsavedText>()};

}  // namespace

std::span<const CommandRow> quit_command_rows() { return kQuitRows; }

}  // namespace olvarn::commands
