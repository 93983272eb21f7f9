/*
 * Supplies the accelerators that FocusShortcutState starts with; all nine differ, so no two
 * actions begin on the same key combination.
 */
#include "window/window_states.hpp"

namespace olvarn::window {

GlobalBindings default_global_bindings() {
  return GlobalBindings{
      .toggleVyr = "Ctrl+Shift+Space",
      .screenshot = "Ctrl+Shift+X",
      .sendTranscript = "Ctrl+Shift+L",
      .televyrPlay = "Ctrl+Shift+U",
      .copyAnswer = "Ctrl+Shift+C",
      .followUp = "Ctrl+Shift+V",
      .switchView = "Ctrl+Shift+Comma",
      .televyrSource = "Ctrl+Shift+Period",
      .togglePanels = "Ctrl+Shift+A",
  };
}

}  // namespace olvarn::window
