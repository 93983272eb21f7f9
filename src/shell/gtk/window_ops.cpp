// GTK 3 / X11 form of the window operations. Positions cross GTK in logical pixels and leave here
// in physical pixels (times the window's scale factor).
#include "shell/gtk/window_ops.hpp"
#include "shell/runtime_checks.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xatom.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <source_location>

namespace olvarn::shell::gtk::window_ops {
namespace {

constexpr const char* kGone = "The window is not available.";
constexpr const char* kAboveKey = "olvarn-keep-above";
constexpr char kAboveMark = 1;
constexpr const char* kBoundsKey = kPendingBoundsKey;
constexpr const char* kMaximizeKey = "olvarn-pending-maximize";
constexpr const char* kMaximizeWatchKey = "olvarn-maximize-watch";

// Every window operation reaches its window through here, on the main thread only.
GtkWindow* toplevel(Window& w, std::source_location where = std::source_location::current()) {
  check_main_thread("a window operation", where);
  return static_cast<GtkWindow*>(w.native_window());
}

tl::unexpected<std::string> gone() { return tl::unexpected(std::string(kGone)); }

// The realised GDK window; null before the window was first shown.
GdkWindow* gdk_of(GtkWindow* win) { return gtk_widget_get_window(GTK_WIDGET(win)); }

int scale_of(GtkWindow* win) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(win))); }

Box scaled(const GdkRectangle& r, int scale) { return Box{r.x * scale, r.y * scale, r.width * scale, r.height * scale}; }

MonitorInfo info_of(GdkMonitor* monitor) {
  MonitorInfo info;
  const char* model = gdk_monitor_get_model(monitor);
  info.name = model ? model : "";
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  info.geometry = scaled(geometry, scale);
  info.work_area = scaled(work, scale);
  info.scale = static_cast<double>(scale);
  return info;
}

template <class F>
Done with_window(Window& w, F&& f) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  f(win);
  return {};
}

void on_process_end(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& handler = **static_cast<std::shared_ptr<std::function<void(ProcessEnd)>>*>(data);
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: handler(ProcessEnd::crashed); return;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: handler(ProcessEnd::exceeded_memory); return;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: handler(ProcessEnd::terminated_by_api); return;
  }
  handler(ProcessEnd::crashed);
}

void on_responsive_change(WebKitWebView* view, GParamSpec*, gpointer data) {
  if (webkit_web_view_get_is_web_process_responsive(view)) return;
  (**static_cast<std::shared_ptr<std::function<void(ProcessEnd)>>*>(data))(ProcessEnd::unresponsive);
}

}  // namespace

Done set_always_on_top(Window& w, bool on) {
  return with_window(w, [on](GtkWindow* win) {
    gtk_window_set_keep_above(win, on ? TRUE : FALSE);
    g_object_set_data(G_OBJECT(win), kAboveKey, on ? const_cast<char*>(&kAboveMark) : nullptr);
  });
}

Result<bool> is_always_on_top(Window& w) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  return g_object_get_data(G_OBJECT(win), kAboveKey) != nullptr;
}

Done set_decorations(Window& w, bool on) {
  return with_window(w, [on](GtkWindow* win) { gtk_window_set_decorated(win, on ? TRUE : FALSE); });
}

Done set_resizable(Window& w, bool on) {
  return with_window(w, [on](GtkWindow* win) { gtk_window_set_resizable(win, on ? TRUE : FALSE); });
}

Done set_background(Window& w, Rgba colour) {
  auto* view = static_cast<WebKitWebView*>(w.native_view());
  if (!toplevel(w) || !view) return gone();
  const GdkRGBA rgba{colour.red, colour.green, colour.blue, colour.alpha};
  webkit_web_view_set_background_color(view, &rgba);
  return {};
}

Done set_skip_taskbar(Window& w, bool skip) {
  return with_window(w, [skip](GtkWindow* win) {
    gtk_window_set_skip_taskbar_hint(win, skip ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(win, skip ? TRUE : FALSE);
  });
}

Done set_ignore_cursor_events(Window& w, bool ignore) {
  return with_window(w, [ignore](GtkWindow* win) {
    if (ignore) {
      cairo_region_t* nothing = cairo_region_create();
      gtk_widget_input_shape_combine_region(GTK_WIDGET(win), nothing);
      cairo_region_destroy(nothing);
    } else {
      gtk_widget_input_shape_combine_region(GTK_WIDGET(win), nullptr);
    }
  });
}

Result<bool> is_focused(Window& w) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  return gtk_window_is_active(win) != FALSE;
}

Result<bool> is_active_window(Window& w) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  GdkWindow* gdk = gdk_of(win);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return gtk_window_is_active(win) != FALSE;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
  const int status = XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type,
                                        &format, &items, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
  if (status != Success || !data || items == 0 || format != 32) {
    if (data) XFree(data);
    return gtk_window_is_active(win) != FALSE;
  }
  unsigned long id = 0;
  std::memcpy(&id, data, sizeof id);
  XFree(data);
  return id == gdk_x11_window_get_xid(gdk);
}

Result<bool> is_minimized(Window& w) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  GdkWindow* gdk = gdk_of(win);
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> is_maximized(Window& w) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  return gtk_window_is_maximized(win) != FALSE;
}

Done show(Window& w) {
  return with_window(w, [](GtkWindow* win) { gtk_widget_show_all(GTK_WIDGET(win)); });
}
Done show_unfocused(Window& w) {
  return with_window(w, [](GtkWindow* win) {
    // The map then carries a user time of 0, which tells the window manager not to focus it.
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_widget_show_all(GTK_WIDGET(win));
    gtk_window_set_focus_on_map(win, TRUE);
  });
}
Done hide(Window& w) {
  return with_window(w, [](GtkWindow* win) { gtk_widget_hide(GTK_WIDGET(win)); });
}
Done minimize(Window& w) {
  return with_window(w, [](GtkWindow* win) { gtk_window_iconify(win); });
}
Done unminimize(Window& w) {
  return with_window(w, [](GtkWindow* win) { gtk_window_deiconify(win); });
}
namespace {

// A maximize waiting for its idle turn, and the watch on it, are dropped by a later unmaximize or
// placement, which would otherwise be undone by them.
void cancel_maximize(GtkWindow* win) {
  if (const guint id = GPOINTER_TO_UINT(g_object_steal_data(G_OBJECT(win), kMaximizeKey)); id != 0) {
    g_source_remove(id);
  }
  if (const guint id = GPOINTER_TO_UINT(g_object_steal_data(G_OBJECT(win), kMaximizeWatchKey)); id != 0) {
    g_source_remove(id);
  }
}

// The window manager ignores a maximize it receives while the window still looks fixed-size to it:
// the toolkit may send the size hints of a window made resizable a moment ago only with its next
// frame, after the request. The request goes out again five times a second until the window
// reports itself maximized, for ten seconds at most; that report, or a later maximize, unmaximize
// or placement, ends the watch, so a user who then leaves the maximized state is not overruled.
struct MaximizeWatch {
  GtkWindow* win;  // a reference of its own
  gint64 give_up_us = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
};

gboolean on_maximize_tick(gpointer data) {
  const auto* watch = static_cast<const MaximizeWatch*>(data);
  GtkWindow* win = watch->win;
  // A newer request has its own watch.
  if (GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(win), kMaximizeWatchKey)) != g_source_get_id(g_main_current_source())) {
    return G_SOURCE_REMOVE;
  }
  GdkWindow* gdk = gdk_of(win);
  const bool maximized = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (maximized || g_get_monotonic_time() > watch->give_up_us) {
    g_object_steal_data(G_OBJECT(win), kMaximizeWatchKey);
    return G_SOURCE_REMOVE;
  }
  // The first request may still wait for its idle turn.
  if (g_object_get_data(G_OBJECT(win), kMaximizeKey) == nullptr) gtk_window_maximize(win);
  return G_SOURCE_CONTINUE;
}

gboolean on_maximize_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  if ((event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    if (const guint id = GPOINTER_TO_UINT(g_object_steal_data(G_OBJECT(widget), kMaximizeWatchKey)); id != 0) {
      g_source_remove(id);
    }
  }
  return FALSE;
}

}  // namespace

Done maximize(Window& w) {
  return with_window(w, [](GtkWindow* win) {
    cancel_maximize(win);
    g_object_set_data(G_OBJECT(win), kBoundsKey, nullptr);  // a later maximize wins over a placement
    static constexpr const char* kStateWatched = "olvarn-maximize-state-watched";
    if (!g_object_get_data(G_OBJECT(win), kStateWatched)) {
      g_signal_connect(win, "window-state-event", G_CALLBACK(on_maximize_state), nullptr);
      g_object_set_data(G_OBJECT(win), kStateWatched, const_cast<char*>(&kAboveMark));
    }
    // After the toolkit's pending size-hint update (a window made resizable a moment ago), which
    // runs at a higher priority: the window manager refuses to maximize a fixed-size window.
    const guint id = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          g_object_steal_data(G_OBJECT(data), kMaximizeKey);
          gtk_window_maximize(GTK_WINDOW(data));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(win), g_object_unref);
    g_object_set_data(G_OBJECT(win), kMaximizeKey, GUINT_TO_POINTER(id));
    // A window maximized already needs no watch, which would only stand in the way of the user
    // leaving that state.
    if (gtk_window_is_maximized(win)) return;
    const guint watch = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 200, on_maximize_tick, new MaximizeWatch{GTK_WINDOW(g_object_ref(win))},
        [](gpointer data) {
          auto* done = static_cast<MaximizeWatch*>(data);
          g_object_unref(done->win);
          delete done;
        });
    g_object_set_data(G_OBJECT(win), kMaximizeWatchKey, GUINT_TO_POINTER(watch));
  });
}
Done unmaximize(Window& w) {
  return with_window(w, [](GtkWindow* win) {
    cancel_maximize(win);
    gtk_window_unmaximize(win);
  });
}

Done focus(Window& w) {
  return with_window(w, [](GtkWindow* win) {
    GdkWindow* gdk = gdk_of(win);
    // A current server time lets the window manager accept the activation.
    const guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(win, time);
  });
}

Result<Box> outer_bounds(Window& w) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  const int scale = scale_of(win);
  GdkWindow* gdk = gdk_of(win);
  if (!gdk) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &width, &height);
    return Box{x * scale, y * scale, width * scale, height * scale};
  }
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return scaled(frame, scale);
}

Done set_outer_position(Window& w, int x, int y) {
  return with_window(w, [x, y](GtkWindow* win) {
    g_object_set_data(G_OBJECT(win), kBoundsKey, nullptr);  // a later move wins
    const int scale = scale_of(win);
    gtk_window_move(win, x / scale, y / scale);
  });
}

namespace {

void apply_bounds(GtkWindow* win, const Box& bounds) {
  const int scale = scale_of(win);
  // The frame adds the window manager's border around the client area.
  int frame_dw = 0, frame_dh = 0;
  GdkWindow* gdk = gdk_of(win);
  if (gdk && gtk_window_get_decorated(win)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    frame_dw = std::max(0, frame.width - gdk_window_get_width(gdk));
    frame_dh = std::max(0, frame.height - gdk_window_get_height(gdk));
  }
  const int width = std::max(1, bounds.width / scale - frame_dw);
  const int height = std::max(1, bounds.height / scale - frame_dh);
  gtk_window_move(win, bounds.x / scale, bounds.y / scale);
  // A window that is not resizable keeps its default size: set both.
  gtk_window_set_default_size(win, width, height);
  gtk_window_resize(win, width, height);
}

// The window manager may answer later with a geometry of its own: an unmaximize restores the size
// from before the maximize, and a window mapped maximized a moment ago may be maximized again after
// the first unmaximize while the toolkit still reports it unmaximized. Bounds asked for are checked whenever the
// window reports a change and five times a second, and applied again, leaving the maximized state
// first, until they have held for two seconds (a late answer may follow one that matched), for ten
// seconds at most. A move or maximize asked for later ends this.
struct PendingBounds {
  Box bounds;
  gint64 give_up_us = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  gint64 held_since_us = 0;  // 0 while the window is elsewhere
  guint timer = 0;
};

// False once the watch is over.
bool recheck_bounds(GtkWindow* win) {
  auto* pending = static_cast<PendingBounds*>(g_object_get_data(G_OBJECT(win), kBoundsKey));
  GdkWindow* gdk = gdk_of(win);
  if (!pending) return false;
  if (!gdk) return true;
  const gint64 now_us = g_get_monotonic_time();
  const bool settled = pending->held_since_us != 0 && now_us - pending->held_since_us > 2 * G_USEC_PER_SEC;
  if (settled || now_us > pending->give_up_us) {
    g_object_set_data(G_OBJECT(win), kBoundsKey, nullptr);
    return false;
  }
  const bool maximized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const Box now = scaled(frame, scale_of(win));
  const Box want = pending->bounds;
  if (!maximized && now.x == want.x && now.y == want.y && now.width == want.width && now.height == want.height) {
    if (pending->held_since_us == 0) pending->held_since_us = now_us;
    return true;
  }
  pending->held_since_us = 0;
  // The window manager ignores a size asked of a maximized window, and the toolkit's idea of the
  // maximized state can lag behind the window manager's: the request to leave it goes out either way.
  gtk_window_unmaximize(win);
  apply_bounds(win, want);
  return true;
}

gboolean on_geometry_change(GtkWidget* widget, GdkEvent*, gpointer) {
  recheck_bounds(GTK_WINDOW(widget));
  return FALSE;
}

gboolean on_bounds_tick(gpointer data) {
  auto* win = static_cast<GtkWindow*>(data);
  auto* pending = static_cast<PendingBounds*>(g_object_get_data(G_OBJECT(win), kBoundsKey));
  // A newer placement has its own timer.
  if (!pending || pending->timer != g_source_get_id(g_main_current_source())) return G_SOURCE_REMOVE;
  return recheck_bounds(win) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

Done set_outer_bounds(Window& w, Box bounds) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  static constexpr const char* kWatched = "olvarn-bounds-watched";
  if (!g_object_get_data(G_OBJECT(win), kWatched)) {
    g_signal_connect_after(win, "window-state-event", G_CALLBACK(on_geometry_change), nullptr);
    g_signal_connect_after(win, "configure-event", G_CALLBACK(on_geometry_change), nullptr);
    g_object_set_data(G_OBJECT(win), kWatched, const_cast<char*>(&kAboveMark));
  }
  cancel_maximize(win);
  auto* pending = new PendingBounds{bounds};
  g_object_set_data_full(G_OBJECT(win), kBoundsKey, pending, [](gpointer p) { delete static_cast<PendingBounds*>(p); });
  pending->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, 200, on_bounds_tick, g_object_ref(win), g_object_unref);
  apply_bounds(win, bounds);
  return {};
}

Result<double> scale_factor(Window& w) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  return static_cast<double>(scale_of(win));
}

Result<std::optional<MonitorInfo>> current_monitor(Window& w) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  GdkWindow* gdk = gdk_of(win);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) return std::optional<MonitorInfo>{};
  return std::optional<MonitorInfo>(info_of(monitor));
}

Result<std::optional<MonitorInfo>> primary_monitor(Window& w) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::optional<MonitorInfo>{};
  return std::optional<MonitorInfo>(info_of(monitor));
}

Result<std::vector<MonitorInfo>> all_monitors(Window& w) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  std::vector<MonitorInfo> out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(info_of(m));
  }
  return out;
}

Result<std::uint64_t> native_handle(Window& w) {
  GtkWindow* win = toplevel(w);
  if (!win) return gone();
  gtk_widget_realize(GTK_WIDGET(win));
  GdkWindow* gdk = gdk_of(win);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return tl::unexpected(std::string("The window has no X11 window."));
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
}

Done watch_web_process(Window& w, std::function<void(ProcessEnd)> on_end) {
  auto* view = static_cast<WebKitWebView*>(w.native_view());
  if (!view) return gone();
  auto handler = std::make_shared<std::function<void(ProcessEnd)>>(std::move(on_end));
  const auto release = [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::function<void(ProcessEnd)>>*>(data); };
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_process_end),
                        new std::shared_ptr<std::function<void(ProcessEnd)>>(handler), release, GConnectFlags{});
  g_signal_connect_data(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_change),
                        new std::shared_ptr<std::function<void(ProcessEnd)>>(handler), release, GConnectFlags{});
  return {};
}

Done reload(Window& w) {
  auto* view = static_cast<WebKitWebView*>(w.native_view());
  if (!view) return gone();
  webkit_web_view_reload(view);
  return {};
}

Done send_input_mark(Window& w) {
  auto* view = static_cast<GtkWidget*>(w.native_view());
  if (!view) return gone();
  GdkWindow* surface = gtk_widget_get_window(view);
  if (!surface) return tl::unexpected(std::string("The web view is not shown."));
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
  guint16 keycode = 0;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_F24, &keys, &count) && count > 0) {
    keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(surface));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = GDK_KEY_F24;
    event->key.hardware_keycode = keycode;
    if (keyboard) gdk_event_set_device(event, keyboard);
    gtk_widget_event(view, event);
    gdk_event_free(event);
  }
  return {};
}

Done set_clipboard_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return tl::unexpected(std::string("The clipboard is not available."));
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* owned = new std::string(text);
  const gboolean taken = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      [](GtkClipboard*, GtkSelectionData* data, guint, gpointer self) {
        const auto* t = static_cast<const std::string*>(self);
        gtk_selection_data_set_text(data, t->data(), static_cast<gint>(t->size()));
      },
      [](GtkClipboard*, gpointer self) { delete static_cast<std::string*>(self); }, owned);
  gtk_target_table_free(targets, count);
  if (!taken) {
    delete owned;
    return tl::unexpected(std::string("The clipboard refused the text."));
  }
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

}  // namespace olvarn::shell::gtk::window_ops
