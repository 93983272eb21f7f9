// Start-up milestones of the first window, as log lines (target "vyr_lib::startup", Info):
//
//   startup.window_mapped after_ms=412 at_unix_ms=1797388780478
//   startup.first_paint after_ms=690 at_unix_ms=1797388780756
//
// `after_ms` counts from the start of the process (10 ms steps), `at_unix_ms` is wall-clock
// time, so that a launcher can measure from its own spawn. The first paint is the page's first
// contentful paint as its performance timeline reports it.
//
// Main thread only. Each milestone is written once per process.
#pragma once

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace olvarn::shell::gtk {

// Watches `window` and its `view` for the two milestones.
void trace_startup(GtkWindow* window, WebKitWebView* view);

}  // namespace olvarn::shell::gtk
