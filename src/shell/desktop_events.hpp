// The events the program sends its pages, by name: the one list the native side emits from and
// the page's event table (web/src/lib/events.ts) must match name for name, which a test checks.
// With the run-time checks on (runtime_checks.hpp), the shell aborts on an event this list does
// not name, so a renamed or new event cannot reach the page unlisted.
//
//   app.emit_text("vyr:transcript", payload);           // a name from kDesktopEvents
//   if (!is_desktop_event(name)) ...;
//
// Thread safety: constants and a pure lookup.
#pragma once

#include <array>
#include <string_view>

namespace olvarn::shell {

struct DesktopEvent {
  std::string_view name;
  std::string_view payload;  // what the page receives, in a few words
};

// Kept in name order.
inline constexpr std::array kDesktopEvents{
    DesktopEvent{"vyr:auth-completed", "the browser sign-in's outcome"},
    DesktopEvent{"vyr:close-requested", "{}: a close waits for the page's answer"},
    DesktopEvent{"vyr:copy-answer", "null: the copy shortcut was pressed"},
    DesktopEvent{"vyr:follow-up", "null: the follow-up shortcut was pressed"},
    DesktopEvent{"vyr:listening-status", "the listening status record"},
    DesktopEvent{"vyr:meeting-lost", "{dropped}: records that could not be saved"},
    DesktopEvent{"vyr:meeting-status", "the meeting's saving status"},
    DesktopEvent{"vyr:open", "{target}: a link asked for a page"},
    DesktopEvent{"vyr:screenshot", "{kind, screenshot | message}: a screenshot taken or failed"},
    DesktopEvent{"vyr:send-transcript", "null: the send-transcript shortcut was pressed"},
    DesktopEvent{"vyr:session-ended", "{reason}: the overlay session ended"},
    DesktopEvent{"vyr:show-panels", "null: the panels are to be shown"},
    DesktopEvent{"vyr:speech", "{channel, speaking}: speech started or stopped"},
    DesktopEvent{"vyr:status", "the cards' loop status"},
    DesktopEvent{"vyr:switch-view", "null: the switch-view shortcut was pressed"},
    DesktopEvent{"vyr:televyr-play", "null: the teleprompter's play shortcut was pressed"},
    DesktopEvent{"vyr:televyr-source", "null: the teleprompter's source shortcut was pressed"},
    DesktopEvent{"vyr:toggle-panels", "null: the panels shortcut was pressed"},
    DesktopEvent{"vyr:transcript", "a transcript turn"},
    DesktopEvent{"vyr:update-status", "the update record"},
    DesktopEvent{"vyr:voice-activity", "the teleprompter's voice level"},
    DesktopEvent{"vyr:vyr", "a card"},
    DesktopEvent{"window://focus-changed", "true or false: the window gained or lost the focus"},
};

// Whether `name` is one of the program's events.
[[nodiscard]] constexpr bool is_desktop_event(std::string_view name) {
  for (const auto& e : kDesktopEvents) {
    if (e.name == name) return true;
  }
  return false;
}

}  // namespace olvarn::shell
