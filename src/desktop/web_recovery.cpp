#include "desktop/web_recovery.hpp"

#include "logging/log.hpp"
#include "shell/gtk/window_ops.hpp"
#include "desktop/capture_exclusion.hpp"
#include "desktop/main_thread.hpp"
#include "session_quit/close_question.hpp"

namespace olvarn::desktop {
namespace {

namespace ops = shell::gtk::window_ops;
constexpr std::string_view kPlatformTarget = "vyr_lib::window_recovery::platform";

std::string_view word_of(ops::ProcessEnd end) {
  switch (end) {
    case ops::ProcessEnd::crashed: return "render-exited";
    case ops::ProcessEnd::exceeded_memory: return "render-exited";
    case ops::ProcessEnd::unresponsive: return "render-unresponsive";
    case ops::ProcessEnd::terminated_by_api: return "other";
  }
  return "other";
}

}  // namespace

// WebKitGTK keeps one web process per view and starts it again on the next load, so each end the
// view reports is a renderer's, as is a process that stopped answering: reload and bring the
// window back. An end that we asked for (the API) needs nothing.
void watch_webview(shell::AppHandle& app, shell::gtk::Window& window) {
  auto watched = ops::watch_web_process(window, [&app](ops::ProcessEnd end) {
    const std::string_view word = word_of(end);
    if (end == ops::ProcessEnd::terminated_by_api) {
      OLVARN_WARN(kPlatformTarget, "webview.process_failed kind={} action=none", word);
      return;
    }
    // Text the page held unsaved is kept on this side (the page sends its copy as it changes) and
    // given back to the page that the reload brings.
    const std::size_t kept = session_quit::kept_count(session_quit::close_question());
    shell::gtk::Window* main = main_window(app);
    const bool reloaded = main != nullptr && ops::reload(*main).has_value();
    OLVARN_ERROR(kPlatformTarget, "webview.process_failed kind={} action={} unsaved_kept={}", word,
                 reloaded ? "reloaded" : "reload-failed", kept);
    if (main) (void)show_overlay(app, *main);
  });
  if (!watched) OLVARN_WARN(kRecoveryTarget, "webview.watch status=unavailable code=dispatch");
}

}  // namespace olvarn::desktop
