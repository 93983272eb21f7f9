// The desktop shell on GTK 3 and WebKitGTK: the main-thread event loop, the application's one
// web-view window, its page server under the application's own URI scheme, the command bridge
// between page and native side, events to the page, plugins and the run and window events.
//
//   Builder builder;
//   builder.plugin(make_single_instance_plugin(...)).plugin(make_log_plugin(...));
//   builder.manage(std::make_shared<ListeningState>());
//   builder.invoke_handler(commands::invoke_handler).setup(setup);
//   auto shell = builder.build(std::move(context));   // plugins initialise here, windows are created
//   return (*shell)->run(on_run_event);               // the setup hook runs first thing in the loop
//
// No GTK or WebKit type appears in this header: subsystem code talks to the shell only through
// `AppHandle` (shell/ipc.hpp) and the small interfaces below.
//
// Restart: when the event loop ends with kRestartExitCode, the program starts itself again with
// the same arguments, or those given to `set_restart_args`, once the process has finished its
// clean-up (`ShellContext::relaunch` replaces that for tests).
//
// Signals: SIGTERM, SIGINT and SIGHUP (a desktop log-out, a service stop, `kill`, Ctrl+C in a
// terminal) are exit requests while the loop runs, logged with the signal's name: the first takes
// the orderly way out (it is an exit request with code 0, which the run-event handler may hold
// back); a second ends the loop at once, with code 128 plus the signal's number. Once the loop has
// ended they have their default effect again.
//
// Threads: the shell, its windows and every handler run on the main thread. `emit`, `post`,
// `request_exit`, `Reply` and callback sends may be called from any thread; they queue work for
// the main thread and return at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "shell/state_registry.hpp"

namespace olvarn::shell::gtk {

// The exit code with which the program asks to end and start again (the largest signed 32-bit value).
inline constexpr int kRestartExitCode = 2147483647;
// Why `Builder::build` fails when no X11 display can be opened (under Wayland, none without XWayland).
inline constexpr std::string_view kNoX11Display =
    "Olvarn needs an X11 display and could not open one. Under Wayland, turn on XWayland.";

// What the page server answers for one request of the application's scheme.
struct PageResponse {
  Bytes body;
  std::string content_type;
  std::optional<std::string> content_security_policy;
};

struct WindowOptions {
  std::string label = "main";
  std::string url = "index.html";  // a page of the application's scheme
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool devtools = false;
  bool zoom_hotkeys = false;
  // The window's icon as RGBA pixels, rows top to bottom; empty for none.
  Bytes icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
};

struct ShellContext {
  std::string identifier;  // "com.vyr.app": data folders, instance socket
  std::string product_name;
  std::string version;
  // The application's own pages are served as <scheme>://localhost/<path>.
  std::string scheme = "olvarn";
  std::vector<WindowOptions> windows;
  // Serves one request path of the application's scheme; nothing means not found.
  std::function<std::optional<PageResponse>(std::string_view path)> serve_page;
  // Access check for the shell's built-in commands ("plugin:..." keys); fails with the refusal text.
  std::function<tl::expected<void, std::string>(std::string_view key, std::string_view window_label,
                                                bool local_page)>
      check_builtin;
  // Where the web view keeps its browsing data (local storage, caches).
  std::filesystem::path web_data_dir;
  // Where it keeps what it may lose (its caches); empty: a "cache" folder in web_data_dir.
  std::filesystem::path web_cache_dir;
  // The asynchronous task runtime, for asynchronous commands and background work.
  runtime::Runtime* runtime = nullptr;
  // Settings of the shell's plugins, keyed by plugin name.
  nlohmann::json plugin_settings = nlohmann::json::object();
  // Started by a WebDriver: the web view is created under automation control.
  bool automation = false;
  // Called with the process's arguments when the event loop has ended with kRestartExitCode.
  // Empty: the process executes itself again (/proc/self/exe) when it exits, after its clean-up.
  std::function<void(const std::vector<std::string>& args)> relaunch;
};

class Shell;

// A window of the shell. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  // The application the window belongs to.
  [[nodiscard]] virtual Shell& shell() = 0;
  [[nodiscard]] virtual std::string label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Un-minimises, shows and focuses the window.
  virtual void present() = 0;
  virtual void set_title(std::string_view title) = 0;
  virtual void close() = 0;
  [[nodiscard]] virtual bool is_visible() const = 0;
  [[nodiscard]] virtual bool is_focused() const = 0;
  [[nodiscard]] virtual bool is_maximized() const = 0;
  [[nodiscard]] virtual std::string title() const = 0;
  // Inner size in physical pixels.
  [[nodiscard]] virtual std::pair<int, int> inner_size() const = 0;
  [[nodiscard]] virtual double scale_factor() const = 0;
  // Sets the inner size in logical pixels, at least the smallest size.
  virtual void set_size(int width, int height) = 0;
  // Sets the smallest inner size in logical pixels, which the window manager and set_size keep to;
  // 0 by 0 gives the window back the smallest size it was made with.
  virtual void set_min_size(int width, int height) {
    (void)width;
    (void)height;
  }
  // The desktop's text scale: the font resolution over 96 dots per inch, 1 when it is not set. The
  // web view zooms its page by it.
  [[nodiscard]] virtual double text_scale() const { return 1.0; }
  virtual void toggle_maximize() = 0;
  // Starts a window move driven by the pointer (the button must be held).
  virtual void start_dragging() = 0;
  // The web view's current address.
  [[nodiscard]] virtual std::string url() const = 0;
  // The toolkit's window and web view (GtkWindow*, WebKitWebView*) for the window operations of
  // window_ops.hpp; null once the window is destroyed.
  [[nodiscard]] virtual void* native_window() const { return nullptr; }
  [[nodiscard]] virtual void* native_view() const { return nullptr; }
};

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  // ExitRequested: the requested exit code (0 for a plain exit).
  int code = 0;
  // ExitRequested: set to true to keep running.
  bool* prevent_exit = nullptr;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused };

// Emitted to the pages of a window each time it gains (payload true) or loses (false) the
// keyboard focus; `plugin:window|is_focused` answers the current state.
inline constexpr std::string_view kFocusChangedEvent = "window://focus-changed";

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  bool focused = false;          // Focused
  bool* prevent_close = nullptr;  // CloseRequested: set to true to keep the window
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Runs while the application is built, in the order the plugins were added.
  [[nodiscard]] virtual tl::expected<void, std::string> initialize(Shell& shell) = 0;
  // The event loop has ended (right before the Exit run event): nothing handed to the main thread
  // from now on runs.
  virtual void loop_ended() {}
};

using SetupHook = std::function<tl::expected<void, std::string>(Shell&)>;
using RunEventHandler = std::function<void(Shell&, RunEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

// The running application.
class Shell : public AppHandle {
 public:
  // (`window` and `post` are the application handle's.)
  [[nodiscard]] virtual EventHub& events() = 0;
  [[nodiscard]] virtual const ShellContext& context() const = 0;
  // Runs the event loop until the application exits; returns the exit code.
  virtual int run(RunEventHandler on_run_event) = 0;
  // The arguments the process was started with.
  [[nodiscard]] virtual const std::vector<std::string>& args() const = 0;
  // The arguments a restart starts the program with, in place of `args()` (argv[0] first).
  virtual void set_restart_args(std::vector<std::string> args) = 0;
  // The plugin with this name, or null.
  [[nodiscard]] virtual Plugin* plugin(std::string_view name) = 0;
  template <class T>
  [[nodiscard]] T* plugin() {
    return dynamic_cast<T*>(plugin(T::kName));
  }
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_->manage(std::move(state));
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& args(std::vector<std::string> args);
  // Opens the display, initialises the plugins in order and creates the configured windows
  // (hidden when so configured). Fails with a sentence.
  [[nodiscard]] tl::expected<std::unique_ptr<Shell>, std::string> build(ShellContext context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  std::vector<std::string> args_;
};

}  // namespace olvarn::shell::gtk
