/*
 * Keeps the record of whether the overlay is left out of captures in step with the exclusion
 * model, and brings the overlay to the front. The model holds native window ids, while
 * CaptureExclusionState holds the outcome shown to the user; code that changes or reads that
 * outcome holds the state's mutex. set_capture_exclusion changes both, show_overlay renews an
 * exclusion that was in force or lost, and apply_capture_exclusion only reports what is stored.
 * Without a registered state, showing the overlay still works, while the two commands answer with
 * an error.
 */
#include "desktop/capture_exclusion.hpp"

#include "logging/log.hpp"
#include "shell/gtk/window_ops.hpp"
#include "desktop/overlay_park.hpp"
#include "window/capture_model.hpp"
#include "window/window_states.hpp"
#include "window/withdrawal.hpp"
#include "session_state/overlay_session.hpp"

namespace olvarn::desktop {
namespace {

namespace ops = shell::gtk::window_ops;

// The model is keyed by native window id, so a window without one can be neither added nor
// removed.
tl::expected<std::uint64_t, std::string> handle_of(shell::gtk::Window& window) {
  auto handle = ops::native_handle(window);
  if (!handle) return tl::unexpected("Could not retrieve Olvarn's window id: " + handle.error());
  return *handle;
}

// Shows, unminimizes and focuses the window; while a screenshot has it off the screen, it is to
// come back that way instead.
tl::expected<void, std::string> bring_forward(shell::gtk::Window& window) {
  // True means a screenshot has the window off the screen and the wish for focus has been noted,
  // so showing it now would put it into the grab.
  if (window::focus_withdrawn(true)) return {};
  if (auto done = ops::show(window); !done) return done;
  auto minimized = ops::is_minimized(window);
  if (!minimized) return tl::unexpected(minimized.error());
  if (*minimized) {
    if (auto done = ops::unminimize(window); !done) return done;
  }
  return ops::focus(window);
}

}  // namespace

// Adds the window to the model and still returns a failure, since other programs' captures are not
// affected. The first flag says an earlier exclusion was lost, the second that only Olvarn's own
// captures leave the window out; with no window id both are false.
window::CaptureOutcome exclude_from_capture(shell::gtk::Window& window) {
  auto id = handle_of(window);
  if (!id) return window::CaptureFailed{id.error(), false, false};
  window::exclude_window(*id);
  return window::CaptureFailed{std::string(kCaptureSeenText), false, true};
}

tl::expected<void, std::string> include_in_capture(shell::gtk::Window& window) {
  auto id = handle_of(window);
  if (!id) return tl::unexpected(id.error());
  window::include_window(*id);
  return {};
}

std::string capture_lost_text(shell::AppHandle& app) {
  // Starts from the default binding, so the message names a key even when no shortcut state is
  // registered.
  std::string toggle = window::default_global_bindings().toggleVyr;
  if (auto keys = app.states().try_get<window::FocusShortcutState>()) {
    std::lock_guard lock(keys->mutex);
    toggle = keys->bindings.toggleVyr;
  }
  return "Olvarn may show in screen share. Press " + toggle + " twice, or end the session and start it again.";
}

// Unparking comes first, so the window is back at its own position when it is shown. An error is
// returned only if bringing it forward fails; a failed renewal is stored and logged.
tl::expected<void, std::string> show_overlay(shell::AppHandle& app, shell::gtk::Window& window) {
  unpark_overlay(window);
  if (auto done = bring_forward(window); !done) return done;
  auto capture = app.states().try_get<window::CaptureExclusionState>();
  if (!capture) return {};
  // Built before the capture mutex is taken, because it locks the shortcut state's mutex; the two
  // are never held together here.
  const std::string lost_text = capture_lost_text(app);
  std::lock_guard lock(capture->mutex);
  const auto* hidden = std::get_if<window::CaptureHidden>(&capture->outcome);
  const auto* failed = std::get_if<window::CaptureFailed>(&capture->outcome);
  // Goes on for CaptureHidden{true} and for a failure marked lost. CaptureHidden{false} is the
  // user's choice to be visible, and a failure not marked lost is left as it stands.
  if (!(hidden && hidden->hidden) && !(failed && failed->lost)) return {};
  // Past the check above, a failure can only be a lost one. The value is taken now because
  // assigning a new outcome below ends the life of what hidden and failed point to.
  const bool was_lost = failed != nullptr;
  // Renew the exclusion and read it back from the model.
  tl::expected<void, std::string> result;
  auto id = handle_of(window);
  if (!id) {
    result = tl::unexpected(id.error());
  } else {
    window::exclude_window(*id);
    if (!window::is_window_excluded(*id)) result = tl::unexpected(std::string("The window is not in the capture exclusion."));
  }
  OLVARN_INFO(kCaptureTarget, "capture.refresh status={} was={}", result ? "ok" : "lost", was_lost ? "lost" : "ok");
  if (result) {
    // A successful renewal also clears an earlier loss; a failed one is marked lost, so the next
    // call tries again.
    capture->outcome = window::CaptureHidden{true};
  } else {
    OLVARN_WARN(kCaptureTarget, "Capture exclusion could not be set again: {}", result.error());
    capture->outcome = window::CaptureFailed{lost_text, true, false};
  }
  return {};
}

tl::expected<void, std::string> set_alt_tab_hidden(shell::gtk::Window& window, bool hidden) {
  // Stores the new value and gets the old one in a single step, so a repeated request ends without
  // touching the window.
  const bool old = alt_tab_hidden.exchange(hidden);
  if (old == hidden) return {};
  if (auto done = ops::set_skip_taskbar(window, hidden); !done) {
    // Without this the flag would claim a change that didn't happen, and a retry with the same
    // value would return early as done.
    alt_tab_hidden.store(old);
    return tl::unexpected("Could not update Alt+Tab visibility: " + done.error());
  }
  return {};
}

tl::expected<bool, std::string> set_capture_exclusion(shell::AppHandle& app, shell::gtk::Window& window, bool hidden) {
  if (!session::overlay_session_on(app)) {
    return tl::unexpected(std::string("Screen share protection applies during a session."));
  }
  auto capture = app.states().try_get<window::CaptureExclusionState>();
  if (!capture) return tl::unexpected(std::string("Screen share protection applies during a session."));
  // Held across the model change and the stored outcome, so apply_capture_exclusion can't read one
  // without the other.
  std::lock_guard lock(capture->mutex);
  if (hidden) {
    capture->outcome = exclude_from_capture(window);
    const auto* failed = std::get_if<window::CaptureFailed>(&capture->outcome);
    OLVARN_INFO(kCaptureTarget, "capture.switch hidden=1 status={}", failed ? "error" : "ok");
    // The stored outcome keeps its flags, while the caller gets only the text.
    if (failed) return tl::unexpected(failed->text);
    return true;
  }
  auto included = include_in_capture(window);
  // On failure the outcome stays untouched, which is why the message can say that the window stays
  // hidden.
  if (!included) {
    OLVARN_WARN(kCaptureTarget, "capture.switch hidden=0 status=error");
    return tl::unexpected("Couldn't show Olvarn in screen share. It stays hidden. " + included.error());
  }
  OLVARN_INFO(kCaptureTarget, "capture.switch hidden=0 status=ok");
  capture->outcome = window::CaptureHidden{false};
  return false;
}

tl::expected<bool, std::string> apply_capture_exclusion(shell::AppHandle& app) {
  auto capture = app.states().try_get<window::CaptureExclusionState>();
  if (!capture) return tl::unexpected(std::string("Capture exclusion applies during a session."));
  std::lock_guard lock(capture->mutex);
  if (const auto* hidden = std::get_if<window::CaptureHidden>(&capture->outcome)) return hidden->hidden;
  if (const auto* failed = std::get_if<window::CaptureFailed>(&capture->outcome)) return tl::unexpected(failed->text);
  // Reached when the outcome is neither hidden nor failed, so nothing has been decided yet.
  return tl::unexpected(std::string("Capture exclusion applies during a session."));
}

}  // namespace olvarn::desktop
