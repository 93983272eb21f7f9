// GTK/WebKit implementation of the desktop shell: the application, its windows and their page
// server. Each window's page channel is in page_channel.cpp, the restart in restart.cpp.
// Everything here runs on the main thread unless a comment says otherwise.
#include "shell/gtk/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "logging/log.hpp"
#include "platform/opener.hpp"
#include "shell/gtk/builtins.hpp"
#include "shell/gtk/page_channel.hpp"
#include "shell/gtk/restart.hpp"
#include "shell/gtk/window_ops.hpp"
#include "platform/paths.hpp"
#include "shell/gtk/startup_trace.hpp"
#include "shell/gtk/web_tuning.hpp"
#include "shell/runtime_checks.hpp"

namespace olvarn::shell::gtk {
namespace {

constexpr std::string_view kTarget = kWindowLogTarget;
constexpr std::string_view kStartupTarget = "vyr_lib::startup";
constexpr std::string_view kExitTarget = "vyr_lib::exit";

void log_startup_milestone(std::string_view name, std::int64_t after_ms, std::int64_t at_unix_ms) {
  OLVARN_INFO(kStartupTarget, "startup.{} after_ms={} at_unix_ms={}", name, after_ms, at_unix_ms);
}

class ShellImpl;

// One web-view window. Also the `Window` seen by handlers, and the host of its page's channel.
class WindowImpl final : public Window, public PageHost {
 public:
  // Stores the options and makes the channel; the widgets come with `create`. Before that, and
  // again once the window is destroyed, `window_` and `view_` are null, so the methods test them
  // and fall back to neutral answers such as 0 by 0 or an empty text.
  WindowImpl(ShellImpl& shell, WindowOptions options);
  ~WindowImpl() override;

  void create(WebKitWebContext* context, bool automation);

  // Window
  [[nodiscard]] Shell& shell() override;
  [[nodiscard]] std::string label() const override { return options_.label; }
  // The web view is a child that was not shown by itself, so the whole tree is shown, not just the
  // toplevel.
  void show() override {
    if (window_) gtk_widget_show_all(GTK_WIDGET(window_));
  }
  void hide() override {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  }
  // Covers a window that is hidden, minimised or behind others: it is mapped, restored and then
  // raised, in that order.
  void present() override {
    if (!window_) return;
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
  }
  void set_title(std::string_view title) override {
    if (window_) gtk_window_set_title(window_, std::string(title).c_str());
  }
  // Takes the same path as the user's close button: GTK sends a delete event, so `on_delete` can
  // still refuse.
  void close() override {
    if (window_) gtk_window_close(window_);
  }
  [[nodiscard]] bool is_visible() const override { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }
  [[nodiscard]] bool is_focused() const override { return window_ && gtk_window_is_active(window_); }
  [[nodiscard]] bool is_maximized() const override { return window_ && gtk_window_is_maximized(window_); }
  [[nodiscard]] std::string title() const override {
    const char* t = window_ ? gtk_window_get_title(window_) : nullptr;
    return t ? t : "";
  }
  // GTK allocates in logical pixels; the result is in device pixels. A view of 800 by 600 at scale
  // 2 gives 1600 by 1200. `set_size` takes logical pixels, so this result must be divided by the
  // scale before it is passed there.
  [[nodiscard]] std::pair<int, int> inner_size() const override {
    if (!view_) return {0, 0};
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
    return {gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * scale,
            gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * scale};
  }
  [[nodiscard]] double scale_factor() const override {
    return window_ ? static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1.0;
  }
  // Sizes are logical pixels and are raised to the current minimum: a width of 200 with a minimum
  // of 320 becomes 320. A maximised window is restored first, since its size is otherwise the
  // window manager's.
  void set_size(int width, int height) override {
    if (!window_) return;
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    const int w = std::max(width, min_width_);
    const int h = std::max(height, min_height_);
    // A size asked for now wins over a placement still being watched, and a window that is not
    // resizable (the meeting overlay) keeps its default size: set both.
    g_object_set_data(G_OBJECT(window_), window_ops::kPendingBoundsKey, nullptr);
    gtk_window_set_default_size(window_, w, h);
    gtk_window_resize(window_, w, h);
  }
  // Two values of zero or less bring back the minimum from the options. Otherwise each one stands
  // by itself, with negatives taken as 0: (0, 200) removes the width limit and sets the height
  // limit to 200.
  void set_min_size(int width, int height) override {
    const bool own = width <= 0 && height <= 0;
    min_width_ = own ? options_.min_width : std::max(width, 0);
    min_height_ = own ? options_.min_height : std::max(height, 0);
    if (!window_) return;
    GdkGeometry hints{};
    hints.min_width = min_width_;
    hints.min_height = min_height_;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // A window smaller than its new smallest size grows to it.
    int w = 0;
    int h = 0;
    // `set_size` does the growing through its own clamp: a 300 by 500 window with a new minimum of
    // 400 by 200 becomes 400 by 500.
    gtk_window_get_size(window_, &w, &h);
    if (w < min_width_ || h < min_height_) set_size(w, h);
  }
  // Text scale relative to 96 dots per inch: 120 gives 1.25. GDK reports -1 when no resolution is
  // set, which counts as 1.0, as does a missing screen.
  [[nodiscard]] double text_scale() const override {
    GdkScreen* screen = window_ ? gtk_widget_get_screen(GTK_WIDGET(window_)) : gdk_screen_get_default();
    const double dpi = screen ? gdk_screen_get_resolution(screen) : -1.0;
    return dpi > 0.0 ? dpi / 96.0 : 1.0;
  }
  void toggle_maximize() override {
    if (!window_) return;
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
  }
  void start_dragging() override;
  // Empty once the view is gone, which also makes `page_is_local` false for a destroyed window.
  [[nodiscard]] std::string url() const override {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }

  [[nodiscard]] void* native_window() const override { return window_; }
  [[nodiscard]] void* native_view() const override { return view_; }

  [[nodiscard]] WebKitWebView* view() const { return view_; }
  [[nodiscard]] GtkWindow* gtk_window() const { return window_; }

  // PageHost
  [[nodiscard]] bool page_is_local() const override;
  void handle_call(InvokeCall&& call) override;

 private:
  // The signal handlers below get the window as their last argument, the pointer given when they
  // were connected. The destructor disconnects by that same pointer.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);

  ShellImpl& shell_;
  // Kept for the window's whole life: the icon's pixels are read from here in place, and
  // `set_min_size` returns to these limits.
  WindowOptions options_;
  // The smallest inner size now kept to: the options' own unless set_min_size changed it.
  int min_width_ = 0;
  int min_height_ = 0;
  // Owned by GTK as a toplevel; `on_destroy` sets both pointers to null when the widgets go away.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The last button press on the view, kept for `start_dragging`. The defaults stand for the left
  // button at the origin with no event time.
  int last_button_ = 1;
  int last_root_x_ = 0;
  int last_root_y_ = 0;
  guint32 last_button_time_ = 0;
  std::shared_ptr<PageChannel> channel_;
};

// Owns the windows, the plugins and the main loop. `Builder::build` fills in the handlers,
// initialises the plugins and creates the windows; `run` then drives the loop until an exit is
// accepted and winds everything down. Calls from pages arrive through a window's channel and
// `WindowImpl::handle_call`, and end in the built-in commands or in `invoke_handler_`.
class ShellImpl final : public Shell {
 public:
  ShellImpl(ShellContext context, std::shared_ptr<StateRegistry> states, std::vector<std::string> args)
      : context_(std::move(context)), states_(std::move(states)), args_(std::move(args)) {}

  ~ShellImpl() override {
    plugins_.clear();  // first: a plugin's thread may still reach the shell
    // `run` normally clears the windows itself; this covers a failed build or setup. The views go
    // before the shell's reference on their web context.
    windows_.clear();
    if (web_context_) g_object_unref(web_context_);
    if (loop_) g_main_loop_unref(loop_);
  }

  tl::expected<void, std::string> create_windows();

  // AppHandle
  StateRegistry& states() override { return *states_; }
  boost::asio::any_io_executor task_executor() override { return context_.runtime->executor(); }
  runtime::Runtime& runtime() override { return *context_.runtime; }
  // The label is copied because the caller's text may be gone when the posted function runs. A
  // label without a window does nothing.
  void present_window(std::string_view label) override {
    post([this, name = std::string(label)] {
      if (auto* w = window(name)) w->present();
    });
  }
  void emit(std::string_view event, const Json& payload) override { events_.emit(event, payload); }
  void emit_text(std::string_view event, std::string payload_json) override { events_.emit_text(event, payload_json); }
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> log_dir() const override;
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> resource_dir() const override;
  tl::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    return platform::open_path(path);
  }
  tl::expected<void, std::string> open_url(std::string_view url) override { return platform::open_url(url); }
  // Posted, so the caller gets control back before the run handler is asked whether the exit may
  // go ahead.
  void request_exit(int code) override {
    post([this, code] { exit_requested(code); });
  }

  // Shell
  Window* window(std::string_view label) override {
    check_main_thread("the window lookup");
    // The pointer still belongs to `windows_` and is invalid once that window is destroyed, so
    // look it up again by label rather than keep it.
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  EventHub& events() override { return events_; }
  void post(std::function<void()> fn) override {
    // Always queued, never run in place: g_main_context_invoke would run the function on the
    // calling thread whenever the main context happens to be unowned (before the loop runs).
    auto* boxed = new std::function<void()>(std::move(fn));
    // Default priority instead of the idle one, so posted work is not held back behind redraws;
    // functions posted in turn run in that order. The boxed function is deleted by the source's
    // destroy notification, whether it ran or the source was removed first.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  [[nodiscard]] const ShellContext& context() const override { return context_; }
  int run(RunEventHandler on_run_event) override;
  [[nodiscard]] const std::vector<std::string>& args() const override { return args_; }
  // Takes effect only if the loop ends with the restart exit code; a later call replaces the
  // earlier list.
  void set_restart_args(std::vector<std::string> args) override { restart_args_ = std::move(args); }
  Plugin* plugin(std::string_view name) override {
    for (auto& p : plugins_) {
      if (p->name() == name) return p.get();
    }
    return nullptr;
  }

  // Called by windows.
  void handle_call(WindowImpl& window, InvokeCall&& call);
  // The event goes by reference so that the handler can answer through its `prevent` pointer
  // before this returns.
  void window_event(Window& window, WindowEvent& event) {
    if (window_handler_) window_handler_(window, event);
  }
  // Erasing drops the shell's reference, which may delete the window, so the pointer must not be
  // used after it. Closing the last window asks for exit code 0, which the run handler can still
  // prevent, leaving the loop running without windows.
  void window_destroyed(WindowImpl* window) {
    std::erase_if(windows_, [&](const std::shared_ptr<WindowImpl>& w) { return w.get() == window; });
    if (windows_.empty()) exit_requested(0);
  }
  [[nodiscard]] WindowImpl* window_for_view(WebKitWebView* view) {
    for (auto& w : windows_) {
      if (w->view() == view) return w.get();
    }
    return nullptr;
  }

  std::vector<std::unique_ptr<Plugin>> plugins_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;

 private:
  void exit_requested(int code);
  void watch_signals();
  void signalled(int number);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  ShellContext context_;
  std::shared_ptr<StateRegistry> states_;
  std::vector<std::string> args_;
  // Unset means the start-up arguments are used again. A list that was set but is empty still
  // counts as set.
  std::optional<std::vector<std::string>> restart_args_;
  EventHub events_;
  // In the order of the context's window list; the front one is the window handed to an automation
  // session.
  std::vector<std::shared_ptr<WindowImpl>> windows_;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  RunEventHandler run_handler_;
  int exit_code_ = 0;
  // Set once an exit is accepted and not cleared again; from then on the exit code no longer
  // changes.
  bool exiting_ = false;
  int signals_ = 0;  // exit signals received while the loop ran
  // Source ids to remove after the loop, which also frees the data each one carries.
  std::vector<guint> signal_sources_;
};

Shell& WindowImpl::shell() { return shell_; }

// The channel reads the label from `options_`, not from the parameter, which has been moved from
// by then. This relies on `options_` being declared before `channel_`.
WindowImpl::WindowImpl(ShellImpl& shell, WindowOptions options)
    : shell_(shell),
      options_(std::move(options)),
      channel_(std::make_shared<PageChannel>(shell, options_.label, *this)) {}

// Handlers are disconnected before the widget is destroyed; otherwise `on_destroy` would run and
// call back into the shell about an object that is half gone. The channel must disconnect while
// the view exists, because it reaches its content manager through it. If GTK destroyed the window
// first, `window_` is null and nothing is left to do.
WindowImpl::~WindowImpl() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) {
      g_signal_handlers_disconnect_by_data(view_, this);
      channel_->disconnect();
    }
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

// Builds from the inside out: the channel's scripts and handlers go onto the content manager, the
// view is made with that manager, the window is set up around the view, and the page is loaded
// last. The scripts have to be in place before the load, since they run at the start of the
// document.
void WindowImpl::create(WebKitWebContext* context, bool automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  channel_->install(content);

  // The context, the content manager and the automation flag can be given only at construction,
  // hence `g_object_new` with properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference on the manager.
  g_object_unref(content);
  channel_->set_view(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  apply_view_settings(settings);
  webkit_settings_set_enable_developer_extras(settings, options_.devtools ? TRUE : FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (g_getenv("OLVARN_WEB_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (options_.transparent) {
    // Clears the view's own background; the window behind it needs its share of the work further
    // down.
    const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  min_width_ = options_.min_width;
  min_height_ = options_.min_height;
  if (options_.min_width > 0 || options_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, options_.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window_, options_.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(window_, options_.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window_, options_.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(window_, options_.focus ? TRUE : FALSE);
  // The visual with an alpha channel has to be chosen before the window is realised, so this comes
  // before showing it. If the screen has none, the default visual stays. Marking the window as
  // app-paintable keeps the theme from filling in its background.
  if (options_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // `on_delete` comes first and may refuse; `on_destroy` follows when the window really goes.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // After the toolkit's own handler, so that the window reports the new focus state to handlers.
  g_signal_connect_after(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect_after(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  if (options_.maximized) gtk_window_maximize(window_);
  // The icon is used only if the data holds exactly four bytes for each pixel: 32 by 32 needs 4096
  // bytes. Any other length would make the pixbuf read past the data or show a skewed picture, so
  // the window keeps its default icon.
  if (!options_.icon_rgba.empty() &&
      options_.icon_rgba.size() == static_cast<std::size_t>(options_.icon_width) * static_cast<std::size_t>(options_.icon_height) * 4u) {
    // The pixbuf does not copy the pixels and has no release function; they stay in `options_`,
    // which lives longer than the window.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(options_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, options_.icon_width,
                                               options_.icon_height, options_.icon_width * 4, nullptr, nullptr);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }

  // Gives the window a page identity before anything loads, so `page()` is not null in the
  // meantime. The commit of the first load replaces it.
  channel_->new_page();
  std::string url = options_.url;
  // A text without "://" is a path on the application's own host. "index.html" and "/index.html"
  // both become "<scheme>://localhost/index.html", and an empty text becomes the root.
  if (url.find("://") == std::string::npos) {
    url = shell_.context().scheme + "://localhost/" + (url.empty() || url[0] != '/' ? url : url.substr(1));
  }
  webkit_web_view_load_uri(view_, url.c_str());
  // Shown last, when size, decorations and visual are settled.
  if (options_.visible) show();
}

// Judged by the view's current address at the moment of the call. The slash after the host belongs
// to the prefix, so a longer host name that merely starts with "localhost" does not match.
bool WindowImpl::page_is_local() const {
  const std::string prefix = shell_.context().scheme + "://localhost/";
  return url().rfind(prefix, 0) == 0;
}

void WindowImpl::handle_call(InvokeCall&& call) { shell_.handle_call(*this, std::move(call)); }

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves other kinds, such
// as response decisions, to its default. New windows are refused even for the application's own
// addresses, since the first test accepts navigations only.
gboolean WindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  const std::string own = self->shell_.context().scheme + "://localhost/";
  // Only the application's own pages, in any frame: an empty page ("about:blank") in the window
  // would leave the application as surely as a foreign site. (The page's policy already keeps
  // frames to its own origin.)
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(own, 0) == 0) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything else leaves the application's pages: hand it to the system when a user asked for it.
  webkit_policy_decision_ignore(decision);
  // A mailto link the user clicks goes to the system. The same address set by a script without a
  // click is ignored and logged.
  if (webkit_navigation_action_is_user_gesture(action) && is_external_scheme(uri)) {
    if (auto opened = self->shell_.open_url(uri); !opened) {
      OLVARN_WARN(kTarget, "opener.open status=failed error={}", opened.error());
    }
  } else {
    // Logs the part before the first colon only, which keeps paths and queries out of the log.
    OLVARN_WARN(kTarget, "navigation.refused url_scheme={}", uri.substr(0, uri.find(':')));
  }
  return TRUE;
}

void WindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Commit is the moment the new document replaces the old one. Changing the identity earlier
  // would cut off a page that is still showing.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowImpl*>(data)->channel_->new_page();
}

// The page died with its web process: what is sent to it from now on is refused at once rather
// than queued for a page that will never read it, until the reloaded page commits.
void WindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<WindowImpl*>(data)->channel_->new_page();
}

// TRUE stops GTK from destroying the window, FALSE lets it go on to `on_destroy`. `prevent` lives
// on this stack frame, so the handler has to decide before it returns.
gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  bool prevent = false;
  WindowEvent event{WindowEventKind::CloseRequested, false, &prevent};
  self->shell_.window_event(*self, event);
  return prevent ? TRUE : FALSE;
}

void WindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  // The pointers are cleared before the handlers hear of it, so whatever they ask of this window
  // gets the neutral answers. The window is still in the shell's list during the event and can be
  // found by label.
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->channel_->set_view(nullptr);
  WindowEvent event{WindowEventKind::Destroyed, false, nullptr};
  self->shell_.window_event(*self, event);
  // May destroy `self`: last.
  self->shell_.window_destroyed(self);
}

// Serves both focus-in and focus-out. The native handler is told first, then the event hub gets
// true or false under this window's label. FALSE lets other handlers run.
gboolean WindowImpl::on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  WindowEvent event{WindowEventKind::Focused, focus->in != 0, nullptr};
  self->shell_.window_event(*self, event);
  self->shell_.events().emit_to(self->label(), kFocusChangedEvent, Json(event.focused));
  return FALSE;
}

// Only records the press; returning FALSE lets the view handle the click as usual.
gboolean WindowImpl::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  self->last_button_ = static_cast<int>(event->button);
  self->last_root_x_ = static_cast<int>(event->x_root);
  self->last_root_y_ = static_cast<int>(event->y_root);
  self->last_button_time_ = event->time;
  return FALSE;
}

// The page's request to drag arrives as a message after the press, but the window manager needs
// the button, root position and time of the press itself, so the recorded values are passed on.
void WindowImpl::start_dragging() {
  if (!window_) return;
  gtk_window_begin_move_drag(window_, last_button_, last_root_x_, last_root_y_, last_button_time_);
}

// Logs are the program's own state ($XDG_STATE_HOME); versions before kept them with its data, and
// the first start that finds no log folder takes the old one over.
tl::expected<std::filesystem::path, std::string> ShellImpl::log_dir() const {
  // Computes the path only; nothing is created or moved here.
  auto state = platform::state_dir();
  if (!state) return tl::make_unexpected(std::string("The folder for the program's logs is unknown."));
  return *state / context_.identifier / "logs";
}

// Installed as <prefix>/bin/olvarn, the program finds its files in <prefix>/share/<identifier>.
tl::expected<std::filesystem::path, std::string> ShellImpl::resource_dir() const {
  std::error_code error;
  // Going up twice turns "/usr/bin/olvarn" into "/usr". If the file was replaced while running,
  // Linux adds " (deleted)" to the link's text, but that changes only the last component, which is
  // dropped.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || program.empty()) return tl::make_unexpected(std::string("The program's resource folder is unknown."));
  return program.parent_path().parent_path() / "share" / context_.identifier;
}

// Answers each load of the application's own scheme: checks the host, decodes the path, asks the
// context's `serve_page` and hands the bytes to WebKit. Every way out finishes the request, with
// an error or a response; one left unfinished would keep the page waiting.
void ShellImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<ShellImpl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string own = self->context_.scheme + "://localhost";
  const std::string text = uri ? uri : "";
  // The prefix has no slash, so the next character is checked separately: "<scheme>://localhost"
  // and "<scheme>://localhost/a" pass, "<scheme>://localhostx/" does not.
  if (text.rfind(own, 0) != 0 || (text.size() > own.size() && text[own.size()] != '/')) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // `serve_page` gets decoded text: "/a%20b.js" arrives as "/a b.js". GLib returns null for a
  // malformed escape, and then the raw path is used.
  char* decoded = raw_path ? g_uri_unescape_string(raw_path, nullptr) : nullptr;
  const std::string path = decoded ? decoded : (raw_path ? raw_path : "");
  g_free(decoded);
  // Without a `serve_page` hook every path ends as not found.
  std::optional<PageResponse> page = self->context_.serve_page ? self->context_.serve_page(path) : std::nullopt;
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the served bytes in place: a script of several hundred kilobytes is not copied
  // again on the main thread.
  auto* body = new Bytes(std::move(page->body));
  const gsize size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer owned) { delete static_cast<Bytes*>(owned); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content type is repeated among the headers because the header set given below is a fresh
  // one that holds just what is added here.
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  if (page->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", page->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Gives the session the product's name and answers its request for a view with the first window
// instead of opening another. That works because `create` marks the views as controlled by
// automation; without any window the request gets null.
void ShellImpl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<ShellImpl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->context_.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     auto* shell = static_cast<ShellImpl*>(d);
                     if (shell->windows_.empty()) return nullptr;
                     shell->windows_.front()->present();
                     return shell->windows_.front()->view();
                   }),
                   self);
}

// Sets up one web context shared by all windows, then creates them. The scheme must be registered
// before the first window, because `create` already starts loading a page from it.
tl::expected<void, std::string> ShellImpl::create_windows() {
  WebKitWebsiteDataManager* data = nullptr;
  // With no data folder the session is ephemeral, so cookies and storage end with the process.
  // With one, a missing cache folder falls back to "cache" inside it.
  if (!context_.web_data_dir.empty()) {
    const std::string base = (context_.web_data_dir / "data").string();
    const std::string cache =
        (context_.web_cache_dir.empty() ? context_.web_data_dir / "cache" : context_.web_cache_dir).string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = new_web_context(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web_context_, context_.scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Marked secure, so that pages of this scheme are not treated as insecure content, and open to
  // CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, context_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context_.scheme.c_str());
  if (context_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  for (const auto& options : context_.windows) {
    auto window = std::make_shared<WindowImpl>(*this, options);
    // Added to the list before `create`, so code that runs during creation can already find the
    // window by label.
    windows_.push_back(window);
    window->create(web_context_, context_.automation);
    // Start-up is traced for the first window alone.
    if (windows_.size() == 1) trace_startup(window->gtk_window(), window->view(), log_startup_milestone);
  }
  return {};
}

// Routes a page's call. Names starting with "plugin:" go through `check_builtin` and then to the
// shell's built-in commands, from any window the check lets through. Other names need a local page
// in the window labelled "main" and go to `invoke_handler_`. Calls refused or not recognised here
// are rejected with a text, so that the page's promise settles.
void ShellImpl::handle_call(WindowImpl& window, InvokeCall&& call) {
  const bool local = window.page_is_local();
  // Name and reply are copied because `call` is moved into the handler, yet both are needed
  // afterwards for the rejections and in the catch block.
  const std::string name = call.command;
  Reply reply = call.reply;
  // Runs inside a GLib signal handler: nothing may unwind through it, and the page waits for an answer.
  try {
    if (name.rfind("plugin:", 0) == 0) {
      // Without this hook built-in commands run unchecked.
      if (context_.check_builtin) {
        if (auto allowed = context_.check_builtin(name, window.label(), local); !allowed) {
          reply.reject(allowed.error());
          return;
        }
      }
      if (!dispatch_builtin(*this, window, std::move(call))) reply.reject("Command " + name + " not found");
      return;
    }
    // The program's commands are only for the application's own pages in its main window.
    if (!local || window.label() != "main") {
      reply.reject("Command " + name + " not allowed by ACL");
      return;
    }
    if (!invoke_handler_ || !invoke_handler_(std::move(call))) reply.reject("Command " + name + " not found");
  } catch (...) {
    answer_unexpected_failure(reply, name, std::current_exception());
  }
}

// The orderly way out, shared by `request_exit`, the last window's closing and a first signal. The
// run handler may prevent it; `exiting_` then stays false and a later request asks again. After
// one is accepted, further requests return at once and the first code stands.
void ShellImpl::exit_requested(int code) {
  if (exiting_) return;
  bool prevent = false;
  RunEvent event{RunEventKind::ExitRequested, code, &prevent};
  if (run_handler_) run_handler_(*this, event);
  if (prevent) return;
  exiting_ = true;
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_);
}

struct ExitSignal {
  int number;
  const char* name;
};
// The signals that end the program; `watch_signals` and `signal_name` both walk this table, so an
// entry added here is both watched and named.
constexpr std::array<ExitSignal, 3> kExitSignals{{{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}};

std::string_view signal_name(int number) {
  for (const auto& s : kExitSignals) {
    if (s.number == number) return s.name;
  }
  return "unknown";
}

// GLib delivers these from the main loop, not from the signal context, so the handler may log and
// call ordinary code. High priority puts them ahead of posted functions. The source stays
// installed after the first signal so that a second one is noticed.
void ShellImpl::watch_signals() {
  for (const auto& s : kExitSignals) {
    signal_sources_.push_back(g_unix_signal_add_full(
        G_PRIORITY_HIGH, s.number,
        [](gpointer data) -> gboolean {
          auto* watch = static_cast<std::pair<ShellImpl*, int>*>(data);
          watch->first->signalled(watch->second);
          return G_SOURCE_CONTINUE;
        },
        new std::pair<ShellImpl*, int>(this, s.number),
        [](gpointer data) { delete static_cast<std::pair<ShellImpl*, int>*>(data); }));
  }
}

// The first signal asks for an orderly exit with code 0, which the run handler may prevent. Any
// later one skips the question and quits the loop.
void ShellImpl::signalled(int number) {
  if (++signals_ == 1 && !exiting_) {
    OLVARN_INFO(kExitTarget, "exit.signal name={} status=requested", signal_name(number));
    exit_requested(0);
    return;
  }
  // The second one: the user or the desktop will not wait for the orderly end.
  OLVARN_WARN(kExitTarget, "exit.signal name={} status=at_once", signal_name(number));
  if (exiting_) return;
  exiting_ = true;
  // The shell convention for death by signal: SIGINT, number 2, gives 130 and SIGTERM, number 15,
  // gives 143.
  exit_code_ = 128 + number;
  if (loop_) g_main_loop_quit(loop_);
}

// Order matters throughout: the signals are watched before the loop starts, setup runs as a
// function of the loop, and after the loop come the plugins' `loop_ended`, the Exit event, the
// windows' destruction and finally the restart. Returns the process's exit code.
int ShellImpl::run(RunEventHandler on_run_event) {
  mark_main_thread();
  run_handler_ = std::move(on_run_event);
  loop_ = g_main_loop_new(nullptr, FALSE);
  watch_signals();
  bool setup_failed = false;
  std::string setup_error;
  // Posted so that setup runs with the loop already turning and can quit it. The references to
  // locals hold because this frame stays in place while the loop runs.
  post([&] {
    if (setup_) {
      if (auto done = setup_(*this); !done) {
        setup_failed = true;
        setup_error = done.error();
        g_main_loop_quit(loop_);
        return;
      }
    }
    // Ready is sent only after setup succeeded.
    RunEvent ready{RunEventKind::Ready, 0, nullptr};
    if (run_handler_) run_handler_(*this, ready);
  });
  g_main_loop_run(loop_);
  // Removing the last source of a signal gives it back its default effect.
  for (const guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();
  for (auto& plugin : plugins_) plugin->loop_ended();
  // A failed setup ends with code 101 and without an Exit event, since Ready was not sent either.
  // The plugins have been told that the loop ended in both cases.
  if (setup_failed) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", setup_error.c_str());
    return 101;
  }
  // Sent while the windows still exist, so the handler can read their size or state one last time.
  RunEvent exit{RunEventKind::Exit, exit_code_, nullptr};
  if (run_handler_) run_handler_(*this, exit);
  windows_.clear();
  if (exit_code_ == kRestartExitCode) {
    // The list from `set_restart_args` wins, even when empty. A `relaunch` hook in the context
    // takes over the restart completely; otherwise it is left to the exit hook, which runs after
    // main has returned.
    const std::vector<std::string>& again = restart_args_ ? *restart_args_ : args_;
    if (context_.relaunch) {
      context_.relaunch(again);
    } else {
      restart_at_exit(again);
    }
  }
  return exit_code_;
}

}  // namespace

// Plugins are initialised in the order they are added here.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
// This and the setters below keep one value each: a second call replaces the first.
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

// Moves the handlers, plugins and arguments out of the builder, so one builder makes one shell.
// Any failure returns a text, and the shell made so far is destroyed with its plugins.
tl::expected<std::unique_ptr<Shell>, std::string> Builder::build(ShellContext context) {
  auto shell = std::make_unique<ShellImpl>(std::move(context), states_, std::move(args_));
  shell->window_handler_ = std::move(window_handler_);
  shell->invoke_handler_ = std::move(invoke_handler_);
  shell->setup_ = std::move(setup_);
  // All plugins are in place before the first is initialised, so one can look up another by name.
  // No window exists yet at that point, and `window` returns null.
  shell->plugins_ = std::move(plugins_);
  // The single-instance plugin comes first and may end a second copy of the program here,
  // before a display is opened.
  for (auto& plugin : shell->plugins_) {
    if (auto ok = plugin->initialize(*shell); !ok) {
      return tl::make_unexpected("plugin " + std::string(plugin->name()) + " failed: " + ok.error());
    }
  }
  prepare_toolkit_rendering();
  // The desktop side is X11 throughout (placement, key grabs, screen grabs, focus hand-over), so
  // the toolkit takes its X11 backend: under Wayland that is XWayland. Without any X11 display
  // the program says so, once, and does not start.
  // A GDK_BACKEND the desktop sets for its Wayland programs would rule out the X11 display the
  // program can still use; the web process takes the same value from this environment.
  if (const char* backend = std::getenv("GDK_BACKEND"); backend != nullptr && std::string_view(backend) != "x11") {
    OLVARN_INFO(kTarget, "display.backend status=replaced used=x11");
    ::setenv("GDK_BACKEND", "x11", 1);
  }
  // Has to come before GTK is initialised, because that is when the display is opened.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return tl::make_unexpected(std::string(kNoX11Display));
  // The windows exist, and their pages start loading, before `run` is called; setup follows inside
  // the loop.
  if (auto created = shell->create_windows(); !created) return tl::make_unexpected(created.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace olvarn::shell::gtk
