#include "shell/gtk/startup_trace.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace olvarn::shell::gtk {
namespace {

// Resolves with the wall-clock time (Unix milliseconds) of the page's first contentful paint.
constexpr const char* kFirstPaint = R"js(
return await new Promise(resolve => {
  const done = entry => resolve(performance.timeOrigin + entry.startTime);
  const [seen] = performance.getEntriesByName('first-contentful-paint');
  if (seen) return done(seen);
  new PerformanceObserver((list, observer) => {
    const [entry] = list.getEntriesByName('first-contentful-paint');
    if (entry) { observer.disconnect(); done(entry); }
  }).observe({type: 'paint', buffered: true});
});
)js";

std::int64_t unix_ms() { return g_get_real_time() / 1000; }

// Milliseconds since this process started, from its start time in /proc; -1 when unknown.
std::int64_t process_age_ms() {
  gchar* contents = nullptr;
  if (!g_file_get_contents("/proc/self/stat", &contents, nullptr, nullptr)) return -1;
  const std::string text = contents;
  g_free(contents);
  // Field 22 (start time in clock ticks since boot) counts from the field after the command's ')'.
  auto pos = text.rfind(')');
  if (pos == std::string::npos) return -1;
  std::size_t field = 2;
  for (++pos; pos < text.size() && field < 22; ++pos) {
    if (text[pos] == ' ') ++field;
  }
  const long long ticks = std::atoll(text.c_str() + pos);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return -1;
  const std::int64_t now_ms = static_cast<std::int64_t>(boot.tv_sec) * 1000 + boot.tv_nsec / 1'000'000;
  return now_ms - static_cast<std::int64_t>(ticks) * 1000 / per_second;
}

// The one sink of this process: the milestones are watched for the first window only.
MilestoneSink g_sink = nullptr;

void report_milestone(std::string_view name, std::int64_t at_unix_ms) {
  const std::int64_t age = process_age_ms();
  const std::int64_t after = age < 0 ? -1 : age - (unix_ms() - at_unix_ms);
  if (g_sink) g_sink(name, after, at_unix_ms);
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer) {
  report_milestone("window_mapped", unix_ms());
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_map), nullptr);
  return FALSE;
}

void on_first_paint(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    if (error) g_error_free(error);
    return;  // the page went before it painted
  }
  if (jsc_value_is_number(value)) report_milestone("first_paint", static_cast<std::int64_t>(jsc_value_to_double(value)));
  g_object_unref(value);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load), nullptr);
  webkit_web_view_call_async_javascript_function(view, kFirstPaint, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_first_paint, nullptr);
}

}  // namespace

void trace_startup(GtkWindow* window, WebKitWebView* view, MilestoneSink sink) {
  g_sink = sink;
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
}

}  // namespace olvarn::shell::gtk
