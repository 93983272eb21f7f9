#include "commands/quit_commands.hpp"

#include <array>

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

constexpr std::array kQuitRows{make_row<EndSessionAndQuit>()};

}  // namespace

std::span<const CommandRow> quit_command_rows() { return kQuitRows; }

}  // namespace olvarn::commands
