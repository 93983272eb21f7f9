// The read-only application context from which the desktop shell is started: package identity,
// the one window, security settings, build settings, plugin settings, the default window icon,
// the access-control tables and the embedded front-end files.
//
//   EmbeddedAssetSet assets(embedded_asset_table());
//   AppContext context = build_app_context(std::move(assets));   // once, before the shell exists
//   const WindowConfig& main = context.config.windows.front();   // "main", hidden, maximized
//
// Every value is fixed when the program is built; at run time the context is only assembled.
//
// Thread safety: `build_app_context` touches nothing but its result. The finished context is
// shared read-only and may be read from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/assets.hpp"
#include "app_config/capabilities.hpp"
#include "app_config/csp.hpp"

namespace olvarn::app_config {

inline constexpr std::string_view kProductName = "Olvarn";
inline constexpr std::string_view kIdentifier = "com.vyr.app";
inline constexpr std::string_view kPackageName = "vyr";
inline constexpr std::string_view kDescription = "Olvarn desktop assistant workspace";
inline constexpr std::string_view kFrontendDist = "../web/dist";
// Passed to the web-view runtime when its environment is created. Beside the runtime's usual
// three, HideCursorWhileTyping is switched off so the pointer stays visible while the user types.
inline constexpr std::string_view kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,HideCursorWhileTyping";

// A semantic version: major.minor.patch with optional pre-release and build texts.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // after "-", without it
  std::string build;        // after "+", without it

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const Version&, const Version&) = default;
};

// Parses "1.5.0", "2.0.0-beta.1+abc"; fails with a sentence on anything else.
[[nodiscard]] tl::expected<Version, std::string> parse_version(std::string_view text);

// The program's version text ("1.5.0"), the one the updater sends and compares.
[[nodiscard]] std::string_view app_version();
// The commit the program was built from (40 hexadecimal digits; zeros when unknown).
[[nodiscard]] std::string_view build_commit();

struct PackageInfo {
  std::string name{kProductName};
  Version version;
  std::string authors;
  std::string description{kDescription};
  std::string package_name{kPackageName};
};

struct AppIdentity {
  std::string product_name{kProductName};
  std::string identifier{kIdentifier};
  std::string version;
};

struct BuildSettings {
  // The development server; only development builds load the front end from it.
  std::string dev_url;
  // The built front end embedded at build time, relative to the native project folder.
  std::string frontend_dist{kFrontendDist};
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class Theme : std::uint8_t { Light, Dark };

// The main window as the shell creates it at start-up. Sizes are logical pixels. Run-time
// changes (window mode, keep-on-top, capture exclusion) are made on the live window and never
// written back here.
struct WindowConfig {
  std::string label{kMainWindowLabel};
  bool create = true;
  std::string url = "index.html";  // a page of the embedded files
  std::string title{kProductName};
  int width = 1200;
  int height = 800;
  std::optional<int> min_width = 300;
  std::optional<int> min_height = 240;
  std::optional<int> max_width;
  std::optional<int> max_height;
  std::optional<int> x;  // none: placed by the system
  std::optional<int> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool focus = true;  // takes focus when shown
  bool focusable = true;
  bool transparent = true;
  Rgba background_color{};  // fully transparent black until the page paints
  bool maximized = true;
  bool visible = false;  // created hidden
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  Theme theme = Theme::Light;
  bool drag_drop_enabled = false;  // dropped files reach the page as ordinary drop events
  bool devtools = false;
  bool use_https_scheme = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  bool javascript_enabled = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  std::string additional_browser_args{kBrowserArgs};
  // Not set: the shell's defaults apply (also for window effects, overflow prevention and
  // background throttling, which have no field here).
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> parent;
};

struct SecuritySettings {
  Csp csp = production_csp();       // pages served from the embedded files
  Csp dev_csp = development_csp();  // pages loaded from the development server
};

struct AppConfig {
  AppIdentity identity;
  BuildSettings build;
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  nlohmann::json plugins;  // keyed by plugin name (app_config/plugin_config.hpp)
};

// The default window icon: 32 x 32 pixels, RGBA with 8 bits per channel, rows top to bottom.
struct WindowIcon {
  Bytes rgba;
  std::uint32_t width = 32;
  std::uint32_t height = 32;
};

struct AppContext {
  AppConfig config;
  EmbeddedAssetSet assets;
  WindowIcon default_window_icon;
  PackageInfo package_info;
  AccessControl access_control;
  // No plugin scripts are injected into pages, and the front end talks to the native side
  // directly (no isolation frame).
  std::vector<std::string> plugin_scripts;
  bool isolation = false;
};

// Assembles the complete context; the asset set is moved in. No other input, no side effect.
[[nodiscard]] AppContext build_app_context(EmbeddedAssetSet assets);

// The default window icon's pixels (4,096 bytes).
[[nodiscard]] WindowIcon default_window_icon();

}  // namespace olvarn::app_config
