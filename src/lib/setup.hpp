// The setup hook: runs once on the main thread when the event loop starts, before the run-event
// handler sees its first event. Fails with the text that ends start-up.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "shell/gtk/shell.hpp"

namespace olvarn::lib {

[[nodiscard]] tl::expected<void, std::string> setup(shell::gtk::Shell& shell);

}  // namespace olvarn::lib
