// The clipboard and the focus behaviour's file: the two small desktop commands with work off the
// command dispatch.
//
//   auto copied = co_await write_clipboard(app, text);
//   auto stored = co_await set_focus_behavior(app, settings::FocusBehavior::KeepVisible);
//
// Thread safety: tasks; the clipboard is written on the main thread (the toolkit's), the file on
// the blocking pool.
#pragma once

#include "runtime/asio.hpp"

#include <tl/expected.hpp>

#include <string>

#include "settings/settings.hpp"
#include "shell/ipc.hpp"

namespace olvarn::desktop {

inline constexpr std::size_t kMaxClipboardUnits = 200'000;

boost::asio::awaitable<tl::expected<void, std::string>> write_clipboard(shell::AppHandle& app, std::string text);

boost::asio::awaitable<tl::expected<settings::FocusBehavior, std::string>> set_focus_behavior(
    shell::AppHandle& app, settings::FocusBehavior behavior);
[[nodiscard]] settings::FocusBehavior get_focus_behavior(shell::AppHandle& app);

}  // namespace olvarn::desktop
