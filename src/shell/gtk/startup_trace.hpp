// Start-up milestones of the first window. The shell writes them as log lines (target
// "vyr_lib::startup", Info):
//
//   startup.window_mapped after_ms=412 at_unix_ms=1797388780478
//   startup.first_paint after_ms=690 at_unix_ms=1797388780756
//
// `after_ms` counts from the start of the process (10 ms steps; -1 when unknown), `at_unix_ms`
// is wall-clock time, so that a launcher can measure from its own spawn. The first paint is the
// page's first contentful paint as its performance timeline reports it.
//
// Main thread only. Each milestone is reported once per process.
#pragma once

#include <cstdint>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace olvarn::shell::gtk {

// Receives a milestone: "window_mapped" or "first_paint", and the two times above.
using MilestoneSink = void (*)(std::string_view name, std::int64_t after_ms, std::int64_t at_unix_ms);

// Watches `window` and its `view` for the two milestones and hands each to `sink`.
void trace_startup(GtkWindow* window, WebKitWebView* view, MilestoneSink sink);

}  // namespace olvarn::shell::gtk
