// The floor of the program's stack: the smallest GTK 3 + WebKitGTK 4.1 program that does what the
// program's window does at start-up, for the shell benchmark to measure beside the program in the
// same run. One window, one web view, a page of four lines served from memory under a scheme of its
// own, the shell's own rendering and memory switches (web_tuning.cpp, compiled in), the shell's
// start-up milestones (startup_trace.cpp) and a script message handler that answers each message
// at once through its reply, the channel the program's bridge uses.
//
//   olvarn_floor [--automation]
//
// Prints the milestones on standard output in the program's own words:
//
//   startup.window_mapped after_ms=230 at_unix_ms=1797388780478
//   startup.first_paint after_ms=850 at_unix_ms=1797388781098
//
// With --automation the web view is created for WebKitWebDriver, as the program's is, so that the
// benchmark can time the page -> native -> page trip of a message ("olvarnIpc", answered with
// the string "null") in both programs alike. The web view keeps its data under
// $XDG_DATA_HOME/olvarn-floor and $XDG_CACHE_HOME/olvarn-floor.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "shell/gtk/startup_trace.hpp"
#include "shell/gtk/web_tuning.hpp"

namespace {

constexpr const char* kScheme = "floor";
constexpr std::string_view kPage =
    "<!doctype html>\n"
    "<title>Floor</title>\n"
    "<h1>Floor</h1>\n"
    "<p>The smallest page of the program's stack.</p>\n";

struct Floor {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

void print_milestone(std::string_view name, std::int64_t after_ms, std::int64_t at_unix_ms) {
  std::printf("startup.%.*s after_ms=%lld at_unix_ms=%lld\n", static_cast<int>(name.size()), name.data(),
              static_cast<long long>(after_ms), static_cast<long long>(at_unix_ms));
  std::fflush(stdout);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage.data(), static_cast<gssize>(kPage.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kPage.size()), "text/html");
  g_object_unref(stream);
}

// Answers every message at once, without reading it.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "null");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     return static_cast<Floor*>(d)->view;
                   }),
                   data);
}

WebKitWebsiteDataManager* data_manager() {
  gchar* base = g_build_filename(g_get_user_data_dir(), "olvarn-floor", "webview", nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), "olvarn-floor", "webview", nullptr);
  auto* data = webkit_website_data_manager_new("base-data-directory", base, "base-cache-directory", cache, nullptr);
  g_free(base);
  g_free(cache);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;

  olvarn::shell::gtk::prepare_toolkit_rendering();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "The floor program could not open an X11 display.\n");
    return 1;
  }

  Floor floor;
  WebKitWebsiteDataManager* data = data_manager();
  WebKitWebContext* context = olvarn::shell::gtk::new_web_context(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &floor);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::olvarnIpc", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "olvarnIpc", nullptr);
  floor.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  olvarn::shell::gtk::apply_view_settings(webkit_web_view_get_settings(floor.view));

  floor.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(floor.window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(floor.window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(floor.window), GTK_WIDGET(floor.view));
  g_signal_connect(floor.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // WebKitWebDriver ends its session by closing the page.
  g_signal_connect_swapped(floor.view, "close", G_CALLBACK(gtk_widget_destroy), floor.window);
  olvarn::shell::gtk::trace_startup(GTK_WINDOW(floor.window), floor.view, print_milestone);

  webkit_web_view_load_uri(floor.view, "floor://localhost/index.html");
  gtk_widget_show_all(floor.window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
