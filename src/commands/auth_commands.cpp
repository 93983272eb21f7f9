/*
 * Binds one command name to one desktop_auth call: the shell supplies the shared sign-in state,
 * run passes it on by reference, and the void result leaves no outcome to report.
 */
#include "commands/auth_commands.hpp"

#include <array>

#include "desktop_auth/sign_in.hpp"

namespace olvarn::commands {
namespace {

struct CancelDesktopSignIn {
  static constexpr std::string_view name = "cancel_desktop_sign_in";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<desktop_auth::DesktopAuthState>>;

  static void run(const std::shared_ptr<desktop_auth::DesktopAuthState>& auth) {
    desktop_auth::cancel_desktop_sign_in(*auth);
  }
};

constexpr std::array kAuthRows{make_row<CancelDesktopSignIn>()};

}  // namespace

std::span<const CommandRow> auth_command_rows() { return kAuthRows; }

}  // namespace olvarn::commands
