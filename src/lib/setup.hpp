// The setup hook: runs once on the main thread when the event loop starts, before the run-event
// handler sees its first event. Fails with the text that ends start-up.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "shell/gtk/shell.hpp"

namespace olvarn::lib {

[[nodiscard]] tl::expected<void, std::string> setup(shell::gtk::Shell& shell);
// The same for a server origin other than the build's (tests).
[[nodiscard]] tl::expected<void, std::string> setup_with_origin(shell::gtk::Shell& shell, std::string_view origin);

}  // namespace olvarn::lib
