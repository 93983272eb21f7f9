// Scripts the shell injects into the pages of its windows.
#pragma once

namespace olvarn::shell::gtk {

// Defines window.__OLVARN_IPC__ and window.__OLVARN_DESKTOP__ (see docs/BRIDGE.md).
const char* bridge_shim_script();
// Sends links meant for a new window to the system's default handler.
const char* link_click_script();

}  // namespace olvarn::shell::gtk
