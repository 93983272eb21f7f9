// The update plugin and the updater's start-up steps.
//
//   builder.plugin(std::make_unique<UpdatePlugin>());   // fifth plugin: reads the "updater" settings
//   manage_update_state(shell, auth->origin);           // in setup, after the sign-in state
//   updater::start_update_checks(shell);                // the last step of setup
//
// Threads: main thread only.
#pragma once

#include <string>

#include "shell/gtk/shell.hpp"
#include "updater/updater.hpp"

namespace olvarn::lib {

// Holds the update settings of the application configuration: the update-signing key and whether
// a signature must name its version. Writes nothing to its own log target.
class UpdatePlugin final : public shell::gtk::Plugin {
 public:
  static constexpr std::string_view kName = "updater";
  [[nodiscard]] std::string_view name() const override { return kName; }
  tl::expected<void, std::string> initialize(shell::gtk::Shell& shell) override;

  std::string pubkey;
  bool require_signed_version = true;
};

// Decides whether updates are on and registers the update state with what the update tasks use of
// the program (window mode, listening, meeting saves, the shell's restart).
void manage_update_state(shell::gtk::Shell& shell, const std::string& origin);

}  // namespace olvarn::lib
