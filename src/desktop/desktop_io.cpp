#include "desktop/desktop_io.hpp"

#include "logging/log.hpp"
#include "platform/encoding.hpp"
#include "settings/atomic_write.hpp"
#include "shell/gtk/window_ops.hpp"
#include "window/focus_behavior_state.hpp"
#include "desktop/main_thread.hpp"

namespace olvarn::desktop {
namespace {

constexpr std::string_view kClipboardTarget = "vyr_lib::clipboard";

}  // namespace

boost::asio::awaitable<tl::expected<void, std::string>> write_clipboard(shell::AppHandle& app, std::string text) {
  if (text.empty()) co_return tl::unexpected(std::string("There's nothing to copy."));
  if (platform::utf16_units(text) > kMaxClipboardUnits) co_return tl::unexpected(std::string("That's too long to copy."));
  // Only the raw UTF8_STRING target carries a NUL: the toolkit's other text targets, and every
  // program that pastes through the toolkit, end the text there. Refused rather than cut.
  if (text.find('\0') != std::string::npos) {
    co_return tl::unexpected(std::string("That text holds a null character, which can't be copied."));
  }
  const std::size_t chars = platform::code_points(text);
  auto put = [text = std::move(text)](shell::gtk::Window&) { return shell::gtk::window_ops::set_clipboard_text(text); };
  auto write = on_main_window(app, std::move(put));
  auto done = co_await std::move(write);
  if (!done) {
    OLVARN_WARN(kClipboardTarget, "clipboard.write status=failed chars={}", chars);
    co_return tl::unexpected(std::string("Couldn't copy. Select the text and copy it instead."));
  }
  OLVARN_INFO(kClipboardTarget, "clipboard.write status=ok chars={}", chars);
  co_return tl::expected<void, std::string>{};
}

boost::asio::awaitable<tl::expected<settings::FocusBehavior, std::string>> set_focus_behavior(
    shell::AppHandle& app, settings::FocusBehavior behavior) {
  auto state = app.states().try_get<window::FocusBehaviorState>();
  if (!state) co_return tl::unexpected(std::string("Could not save the focus shortcut behavior. Please retry."));
  // The lock is held across the write, so a reader never sees a value that is not on disk.
  auto save = [state, behavior]() -> tl::expected<settings::FocusBehavior, std::string> {
    std::lock_guard lock(state->mutex);
    if (!settings::write_settings_file(state->file, settings::settings_text(behavior))) {
      return tl::unexpected(state->save_error);
    }
    state->behavior = behavior;
    return behavior;
  };
  auto stored = co_await app.runtime().run_blocking(std::move(save));
  co_return stored;
}

settings::FocusBehavior get_focus_behavior(shell::AppHandle& app) {
  auto state = app.states().try_get<window::FocusBehaviorState>();
  if (!state) return settings::FocusBehavior::Hide;
  std::lock_guard lock(state->mutex);
  return state->behavior;
}

}  // namespace olvarn::desktop
