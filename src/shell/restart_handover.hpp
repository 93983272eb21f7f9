// What an updated program and the restart that starts it agree on, so that a new program that does
// not start is replaced by the one it replaced (shell/gtk/restart.hpp; the updater keeps it).
#pragma once

#include <string_view>

namespace olvarn::shell {

// An installed update keeps the program it replaced at the program's path plus this suffix until
// the new one has started.
inline constexpr std::string_view kPreviousSuffix = ".previous";
// Set in the new program's environment: the descriptor it writes one byte to once it runs.
inline constexpr std::string_view kStartedFdVariable = "OLVARN_STARTED_FD";
// Set in the previous program's environment when it was put back because the new one did not start.
inline constexpr std::string_view kRolledBackVariable = "OLVARN_UPDATE_ROLLED_BACK";

}  // namespace olvarn::shell
