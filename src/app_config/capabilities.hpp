// Access control for the shell's built-in commands ("plugin:<plugin>|<command>").
//
//   AccessControl acl;                                        // the main window's capability
//   if (auto ok = acl.check("plugin:window|close", "main", true); !ok) reject(ok.error());
//
// The program's own commands (no "plugin:" prefix) need no grant and are always allowed. A
// built-in command is allowed only when its key is granted, the calling window is "main" and
// the page is one of the program's own (served from the embedded files); any other call fails
// with "Command <key> not allowed by ACL" and must not run.
//
// Thread safety: immutable after construction; any thread.
#pragma once

#include <tl/expected.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::app_config {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kBuiltinPrefix = "plugin:";

// The granted built-in command keys, sorted.
[[nodiscard]] std::span<const std::string_view> allowed_builtin_commands();

class AccessControl {
 public:
  // The capability of the main window: the granted keys, window pattern "main", local pages only.
  AccessControl();

  // Succeeds for program commands and for granted built-in commands called from a local page of
  // a matching window; otherwise fails with "Command <key> not allowed by ACL". Never allocates
  // on success.
  [[nodiscard]] tl::expected<void, std::string> check(std::string_view key, std::string_view window_label,
                                                      bool page_is_local) const;

  // Whether the key is one of the granted built-in commands (ignores window and page).
  [[nodiscard]] bool is_granted(std::string_view key) const;
  // The windows the grants apply to.
  [[nodiscard]] const std::vector<std::string>& windows() const { return windows_; }
  // True: pages from outside addresses get nothing.
  [[nodiscard]] bool local_only() const { return local_only_; }

 private:
  std::vector<std::string> windows_;
  bool local_only_ = true;
};

// The check of the configured capability (same as `AccessControl{}.check(...)`).
[[nodiscard]] tl::expected<void, std::string> check_builtin(std::string_view key, std::string_view window_label,
                                                            bool page_is_local);

}  // namespace olvarn::app_config
