#include "shell/gtk/web_tuning.hpp"

#include <EGL/egl.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace olvarn::shell::gtk {
namespace {

// The memory-pressure handler releases caches once a process's footprint passes these fractions
// of the limit (about 85 MB, then 128 MB): well above what the idle page needs, so that a busy
// session is not purged over and over, and far below WebKit's default of the machine's memory.
// No kill threshold: a web process is never ended for its size. Each look at the footprint reads
// the process's whole memory map (/proc/self/smaps): every 10 s that was a
// twelfth of the web process's work while listening; every 30 s the caches still go well before
// a long meeting could fill the limit.
constexpr guint kMemoryLimitMb = 256;
constexpr double kConservativeThreshold = 0.33;
constexpr double kStrictThreshold = 0.5;
constexpr double kPollIntervalSeconds = 30.0;

WebKitMemoryPressureSettings* memory_pressure_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeThreshold);
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictThreshold);
  webkit_memory_pressure_settings_set_poll_interval(settings, kPollIntervalSeconds);
  return settings;
}

}  // namespace

bool renders_in_software() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return false;
  }
  return true;
}

void prepare_toolkit_rendering() {
  if (!renders_in_software()) return;
  // GTK's own switch; a value the user set is kept.
  g_setenv("GDK_GL", "disable", FALSE);
  // WebKit opens an EGL display in this process too, which loads the software rasteriser and
  // its compiler (a quarter of this process's memory, and 80 ms on the main thread before the
  // window shows), though the page's pictures arrive here in shared memory and are drawn by
  // cairo. The EGL dispatcher reads its list of drivers once, at its first call: reading it
  // here from an empty list leaves this process without an EGL display. The variable is taken
  // away again at once, because the web process, started from this environment, draws with
  // that driver. A driver list the user set is kept.
  constexpr const char* kDriverFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
  if (g_getenv(kDriverFiles) != nullptr || g_getenv("__EGL_VENDOR_LIBRARY_DIRS") != nullptr) return;
  g_setenv(kDriverFiles, "", TRUE);
  static_cast<void>(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS));
  g_unsetenv(kDriverFiles);
}

WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data) {
  if (renders_in_software()) {
    // Without a GPU the DMA-BUF renderer would bring up a software EGL display in this process
    // and in the web process (half a second and a GL stack each) only to draw in software. The
    // variable is WebKitGTK's own switch; a value the user set is kept.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  }
  WebKitMemoryPressureSettings* pressure = memory_pressure_settings();
  // The network process reads its settings when it starts, with the first web view.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  // One web process for the one page: navigation never swaps it for another.
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", pressure,
                                                  "process-swap-on-cross-site-navigation-enabled", FALSE, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // No page cache and the smallest memory cache: there is one page, loaded from memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void apply_view_settings(WebKitSettings* settings) {
  if (renders_in_software()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

}  // namespace olvarn::shell::gtk
