/*
 * Pins the built-in command allowlist from both sides. A table of granted commands per plugin is
 * expanded into keys such as plugin:window|close, and the library's own list must match that set
 * exactly. The same keys then go through the access check for the window main with a local page.
 * The other tests cover keys, windows and non-local pages that must be refused, and commands
 * without the plugin prefix, which pass without being granted.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "app_config/capabilities.hpp"

namespace olvarn::app_config {
namespace {

// The granted commands per plugin, as the capability of the main window defines them.
const std::map<std::string, std::string> kGranted{
    {"app",
     "bundle_type identifier name register_listener remove_listener supports_multiple_windows version shell_version"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"resources", "close"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window",
     "activity_name available_monitors close current_monitor cursor_position get_all_windows inner_position "
     "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
     "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
     "monitor_from_point outer_position outer_size primary_monitor scale_factor scene_identifier set_size "
     "start_dragging theme title"},
};

// A command added to or dropped from the library fails here until the table, the count of its
// plugin and the total of 95 are changed to match.
TEST(Capabilities, TheAllowedSetIsExactlyTheGrantedCommands) {
  // Counted separately from the table, so a word lost or joined in the long string literals shows
  // up under its plugin. The counts add up to 95: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 31.
  const std::map<std::string, std::size_t> counts{{"app", 8},   {"event", 4},   {"image", 5},
                                                  {"menu", 22}, {"path", 8},    {"resources", 1},
                                                  {"tray", 12}, {"webview", 4}, {"window", 31}};
  std::set<std::string> expected;
  for (const auto& [plugin, commands] : kGranted) {
    std::istringstream in(commands);
    std::size_t n = 0;
    // Extraction splits on whitespace, so the pieces of a literal must keep the space at their
    // seams. n counts words while the set merges equal keys, so a command listed twice still
    // raises n.
    for (std::string command; in >> command; ++n) expected.insert("plugin:" + plugin + "|" + command);
    EXPECT_EQ(n, counts.at(plugin)) << plugin;
  }
  ASSERT_EQ(expected.size(), 95U);
  const auto allowed = allowed_builtin_commands();
  EXPECT_EQ(std::set<std::string>(allowed.begin(), allowed.end()), expected);
  // The comparison above goes through a set, which would hide a repeated key; equal sizes rule
  // that out.
  EXPECT_EQ(allowed.size(), expected.size());  // no key twice

  const AccessControl acl;
  for (const auto& key : expected) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(acl.check(key, "main", true).has_value());
    EXPECT_TRUE(check_builtin(key, "main", true).has_value());
  }
  EXPECT_EQ(acl.windows(), std::vector<std::string>{"main"});
  EXPECT_TRUE(acl.local_only());
}

// Each row differs from a granted call in the command, the plugin, the letter case, the window or
// the local flag. Close and Main show that matching is case-sensitive.
TEST(Capabilities, RefusedCallsNameTheCommand) {
  const AccessControl acl;
  struct Case {
    std::string_view key;
    std::string_view window;
    bool local;
  };
  const Case refused[] = {
      {"plugin:window|minimize", "main", true},
      {"plugin:window|hide", "main", true},
      {"plugin:window|show", "main", true},
      {"plugin:window|set_position", "main", true},
      {"plugin:window|set_focus", "main", true},
      {"plugin:window|set_always_on_top", "main", true},
      {"plugin:webview|create_webview", "main", true},
      {"plugin:webview|clear_all_browsing_data", "main", true},
      {"plugin:opener|open_url", "main", true},
      {"plugin:updater|check", "main", true},
      {"plugin:deep-link|get_current", "main", true},
      {"plugin:log|log", "main", true},
      {"plugin:global-shortcut|is_registered", "main", true},
      {"plugin:window|Close", "main", true},
      {"plugin:window|close", "overlay", true},  // another window
      {"plugin:window|close", "Main", true},
      {"plugin:window|close", "main", false},  // a page from an outside address
      {"plugin:event|listen", "main", false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.key) + " " + std::string(c.window));
    const auto result = acl.check(c.key, c.window, c.local);
    ASSERT_FALSE(result.has_value());
    // The message names the key alone, even when the window or the outside page is the reason for
    // the refusal.
    EXPECT_EQ(result.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    EXPECT_EQ(check_builtin(c.key, c.window, c.local).error(), result.error());
  }
}

// Keys without the plugin: prefix pass the check although is_granted says no, so a pass from check
// does not prove a grant. window|close is the telling case: it looks like a granted command but
// lacks the prefix.
TEST(Capabilities, ProgramCommandsNeedNoGrant) {
  const AccessControl acl;
  for (const std::string_view key : {"start_listening", "send_chat", "api_upload", "window|close"}) {
    SCOPED_TRACE(std::string(key));
    EXPECT_TRUE(acl.check(key, "main", true).has_value());
    EXPECT_FALSE(acl.is_granted(key));
  }
}

}  // namespace
}  // namespace olvarn::app_config
