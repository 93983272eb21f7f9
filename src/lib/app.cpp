#include "lib/app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "app_config/app_context.hpp"
#include "app_config/assets.hpp"
#include "app_config/serve.hpp"
#include "commands/commands.hpp"
#include "lib/handlers.hpp"
#include "lib/setup.hpp"
#include "lib/update_setup.hpp"
#include "listening/listening_state.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"
#include "screenshot/screenshot_state.hpp"
#include "session_state/overlay_session.hpp"
#include "shell/gtk/deep_link.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/gtk/single_instance.hpp"
#include "voice_follow/voice_follow_state.hpp"
#include "window/window_states.hpp"

namespace olvarn::lib {
namespace {

constexpr std::size_t kContextStackBytes = 8'388'608;

// Configures the log when the application is built: standard error and the log file.
class LogPlugin final : public shell::gtk::Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return "log"; }
  tl::expected<void, std::string> initialize(shell::gtk::Shell& shell) override {
    auto dir = shell.log_dir();
    auto settings = log_settings(dir ? dir->string() : std::string());
    if (!dir) settings.file.reset();
    if (auto ok = log::init(settings); !ok) {
      // The program runs on with its standard-error output.
      OLVARN_WARN(kLogTarget, "{}", ok.error());
    }
    return {};
  }
};

// The URL opener: links meant for a new window go to the system's handler. The shell's pages carry
// its link-click script; this plugin only marks the opener's place in the start-up order.
class OpenerPlugin final : public shell::gtk::Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return "opener"; }
  tl::expected<void, std::string> initialize(shell::gtk::Shell&) override { return {}; }
};

struct ContextJob {
  std::optional<app_config::AppContext> context;
  bool failed = false;
};

// The generated context is large constant data: build it on a thread with a deep stack and wait.
std::optional<app_config::AppContext> build_context_on_deep_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  const int error = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<ContextJob*>(data);
        pthread_setname_np(pthread_self(), "app-context");
        try {
          j->context.emplace(app_config::build_app_context(app_config::EmbeddedAssetSet(app_config::embedded_asset_table())));
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::exit(101);
  }
  return std::move(job.context);
}

shell::gtk::WindowOptions window_options(const app_config::WindowConfig& w) {
  shell::gtk::WindowOptions o;
  o.label = w.label;
  o.url = w.url;
  o.title = w.title;
  o.width = w.width;
  o.height = w.height;
  o.min_width = w.min_width.value_or(0);
  o.min_height = w.min_height.value_or(0);
  o.resizable = w.resizable;
  o.maximized = w.maximized;
  o.visible = w.visible;
  o.decorations = w.decorations;
  o.transparent = w.transparent;
  o.focus = w.focus;
  o.always_on_top = w.always_on_top;
  o.skip_taskbar = w.skip_taskbar;
  o.devtools = w.devtools;
  o.zoom_hotkeys = w.zoom_hotkeys_enabled;
  return o;
}

}  // namespace

log::Settings log_settings(const std::string& log_dir) {
  log::Settings s;
  s.to_stderr = true;
  s.file = std::filesystem::path(log_dir) / "vyr.log";
  s.default_level = log::Level::Warn;
  s.rules = {{std::string(kLogTarget), log::Level::Info}, {std::string(kUpdaterLogTarget), log::Level::Off}};
  s.max_file_bytes = 5'242'880;
  return s;
}

int run(int argc, char** argv, const commands::CommandTable* extra_commands) {
  return run(argc, argv, extra_commands, std::nullopt);
}

int run(int argc, char** argv, const commands::CommandTable* extra_commands, std::optional<std::string> server_origin) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (const auto& a : args) automation = automation || a == "--automation";

  // The builder and its plugins, in their order.
  shell::gtk::Builder builder;
  builder.args(args);
  builder.plugin(shell::gtk::make_single_instance_plugin({.socket_path = {}, .on_second_launch = on_second_launch}));
  builder.plugin(std::make_unique<LogPlugin>());
  builder.plugin(std::make_unique<shell::gtk::DeepLinkPlugin>());
  builder.plugin(std::make_unique<OpenerPlugin>());
  builder.plugin(std::make_unique<UpdatePlugin>());

  // The seven states that exist before any window.
  builder.manage(std::make_shared<session::OverlaySessionState>());
  builder.manage(std::make_shared<window::CaptureExclusionState>());
  builder.manage(std::make_shared<window::FocusShortcutState>());
  builder.manage(std::make_shared<window::WindowControlsState>());
  builder.manage(std::make_shared<listening::ListeningState>());
  builder.manage(std::make_shared<screenshot::ScreenshotState>());
  builder.manage(std::make_shared<voice_follow::VoiceFollowState>());

  // Handlers.
  builder.on_window_event(on_window_event);
  if (extra_commands) {
    builder.invoke_handler([extra_commands](shell::InvokeCall&& call) {
      return commands::dispatch(*extra_commands, std::move(call));
    });
  } else {
    builder.invoke_handler(commands::invoke_handler);
  }
  if (server_origin) {
    builder.setup([origin = std::move(*server_origin)](shell::gtk::Shell& shell) { return setup_with_origin(shell, origin); });
  } else {
    builder.setup(setup);
  }

  // The application context.
  auto context = build_context_on_deep_stack();

  runtime::Runtime tasks;
  auto shared = std::make_shared<app_config::AppContext>(std::move(*context));
  shell::gtk::ShellContext shell_context;
  shell_context.identifier = shared->config.identity.identifier;
  shell_context.product_name = shared->config.identity.product_name;
  shell_context.version = shared->config.identity.version;
  for (const auto& w : shared->config.windows) {
    auto options = window_options(w);
    options.icon_rgba = shared->default_window_icon.rgba;
    options.icon_width = static_cast<int>(shared->default_window_icon.width);
    options.icon_height = static_cast<int>(shared->default_window_icon.height);
    shell_context.windows.push_back(std::move(options));
  }
  shell_context.serve_page = [shared](std::string_view path) -> std::optional<shell::gtk::PageResponse> {
    auto response = app_config::serve(shared->assets, shared->config.security.csp, path,
                                      [](std::string_view line) { OLVARN_DEBUG("shell::assets", "{}", line); });
    if (!response) return std::nullopt;
    return shell::gtk::PageResponse{std::move(response->bytes), std::move(response->content_type),
                                    std::move(response->csp_header)};
  };
  shell_context.check_builtin = [shared](std::string_view key, std::string_view label, bool local) {
    return shared->access_control.check(key, label, local);
  };
  shell_context.plugin_settings = shared->config.plugins;
  shell_context.runtime = &tasks;
  shell_context.automation = automation;
  if (auto data = platform::local_data_dir()) shell_context.web_data_dir = *data / shell_context.identifier / "webview";
  // The logs go with the user's other state; an earlier version's folder is taken over before
  // the log opens its file there.
  if (auto state = platform::state_dir(), data = platform::local_data_dir(); state && data) {
    platform::adopt_old_folder(*data / shell_context.identifier / "logs", *state / shell_context.identifier / "logs");
  }
  // The web view's caches go with the user's other caches; an earlier version's are taken over.
  if (auto cache = platform::cache_dir()) {
    shell_context.web_cache_dir = *cache / shell_context.identifier / "webview";
    if (!shell_context.web_data_dir.empty()) {
      platform::adopt_old_folder(shell_context.web_data_dir / "cache", shell_context.web_cache_dir);
    }
  }

  // Build.
  auto app = builder.build(std::move(shell_context));
  if (!app) {
    // Said on standard error and kept in the log, where a program started from the desktop's
    // menu leaves its only trace.
    OLVARN_ERROR(kLogTarget, "start.failed {}", app.error());
    std::fprintf(stderr, "error while building Olvarn: %s\n", app.error().c_str());
    return 101;
  }
  // Run the event loop; its exit code ends the process.
  const int code = (*app)->run(on_run_event);
  // Tasks first: a task still running may reach the shell through the application handle.
  tasks.shutdown();
  app->reset();
  return code;
}

int run(int argc, char** argv) { return run(argc, argv, nullptr); }

}  // namespace olvarn::lib
