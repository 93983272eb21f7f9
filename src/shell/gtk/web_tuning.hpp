// How the shell sets up WebKit for a program that shows one page of its own in one window:
// small caches, early memory release and, where the machine renders in software anyway, no
// accelerated compositing (it would only add a software GL stack to each process).
//
//   prepare_toolkit_rendering();                                 // before gtk_init
//   WebKitWebContext* context = new_web_context(data_manager);   // before any web view
//   apply_view_settings(webkit_web_view_get_settings(view));
//
// Main thread only.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;
typedef struct _WebKitSettings WebKitSettings;

namespace olvarn::shell::gtk {

// Before the toolkit starts and before any thread: where rendering is in software, keeps GTK and
// WebKit from bringing up a software GL stack in this process that they would not use (none of
// the shell's widgets draws with GL, and the page's pictures arrive in shared memory).
void prepare_toolkit_rendering();

// A web context for the application's one page: document-viewer caches and memory-pressure
// limits for its web and network processes. Call before the first web view exists.
[[nodiscard]] WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data);

// Per-view settings that go with that context.
void apply_view_settings(WebKitSettings* settings);

// True when no GPU render node is available, so that any GL would be a software rasteriser.
[[nodiscard]] bool renders_in_software();

}  // namespace olvarn::shell::gtk
