/*
 * Gives the web views a set of window, capture, focus, shortcut, screenshot and clipboard commands
 * by wrapping functions of the desktop layer. Each command is a struct with a wire name, a run
 * form, an argument list and a static run whose parameters follow that list in order. A body that
 * acts on the calling window goes through on_window, which turns the web view's label into a shell
 * window or an error text. Results leave as plain values, as tl::expected with a string error, or
 * as RawJson around text the desktop layer has already built. The structs take effect only through
 * kWindowRows, which window_command_rows hands out.
 */
#include "commands/window_commands.hpp"

#include <array>

#include "desktop/screenshot_capture.hpp"
#include "settings/settings.hpp"
#include "shell/gtk/shell.hpp"
#include "desktop/capture_exclusion.hpp"
#include "desktop/desktop_io.hpp"
#include "desktop/shortcuts.hpp"
#include "desktop/window_controls.hpp"

namespace olvarn::shell {

// Pairs each word with its enumerator for the direction argument of jump_pinned_window. The words
// are matched to enumerators by these pairs and not by position, so a new direction needs its own
// pair.
template <>
struct JsonEnum<window::JumpDirection> {
  static constexpr std::array words{std::pair{std::string_view("left"), window::JumpDirection::left},
                                    std::pair{std::string_view("right"), window::JumpDirection::right},
                                    std::pair{std::string_view("up"), window::JumpDirection::up},
                                    std::pair{std::string_view("down"), window::JumpDirection::down}};
};

template <>
struct JsonEnum<settings::FocusBehavior> {
  // The word is camel case while the enumerator starts with a capital, so the word can't be
  // derived from the enumerator's name. set_focus_behavior takes this type and get_focus_behavior
  // answers with it.
  static constexpr std::array words{std::pair{std::string_view("keepVisible"), settings::FocusBehavior::KeepVisible},
                                    std::pair{std::string_view("hide"), settings::FocusBehavior::Hide}};
};

}  // namespace olvarn::shell

namespace olvarn::commands {
namespace {

using Done = tl::expected<void, std::string>;

// Local to this file; SetWindowMode reduces it to a bool before calling the desktop layer.
enum class WindowMode : std::uint8_t { main, overlay };

}  // namespace
}  // namespace olvarn::commands

namespace olvarn::shell {
// A specialization has to stand in the namespace of its template, so the commands namespace is
// closed and opened again around it. It must also come before SetWindowMode, whose argument list
// uses WindowMode.
template <>
struct JsonEnum<commands::WindowMode> {
  static constexpr std::array words{std::pair{std::string_view("main"), commands::WindowMode::main},
                                    std::pair{std::string_view("overlay"), commands::WindowMode::overlay}};
  static constexpr bool unit_objects = true;
};
}  // namespace olvarn::shell

namespace olvarn::commands {
namespace {

// The error text for a web view whose label has no window in the shell.
constexpr const char* kNotAWindow = "current webview is not a WebviewWindow";

// The shell's window of the calling web view.
tl::expected<shell::gtk::Window*, std::string> window_of(shell::AppHandle& app, const shell::Webview& view) {
  // The lookup goes by label at each call and keeps nothing, so a window that has gone gives an
  // error and not an old pointer.
  shell::gtk::Window* w = app.window(view.label());
  if (!w) return tl::unexpected(std::string(kNotAWindow));
  return w;
}

// Finds the calling window and runs f on it at once, so lambdas may capture the command's
// arguments by reference. The return type is that of f, which must be a tl::expected that accepts
// a std::string error, because a failed lookup returns through the same type. The view must not be
// null, since it is dereferenced before the lookup.
template <class F>
auto on_window(shell::AppHandle& app, const std::shared_ptr<shell::Webview>& view, F f) -> decltype(f(std::declval<shell::gtk::Window&>())) {
  auto w = window_of(app, *view);
  if (!w) return tl::unexpected(w.error());
  return f(**w);
}

using WindowArgs = shell::ArgList<shell::AppArg, shell::WindowArg>;

// Switches the calling window between the main and overlay modes. The mode goes down as a bool,
// true for overlay, and a missing assistant counts as true: mode "main" with no assistant calls
// desktop::set_window_mode with false and true.
struct SetWindowMode {
  static constexpr std::string_view name = "set_window_mode";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, shell::WindowArg, shell::Arg<"mode", WindowMode>,
                              shell::OptArg<"assistant", bool>>;
  static Done run(shell::AppHandle& app, std::shared_ptr<shell::Webview> view, WindowMode mode,
                  std::optional<bool> assistant) {
    return on_window(app, view, [&](shell::gtk::Window& w) {
      return desktop::set_window_mode(app, w, mode == WindowMode::overlay, assistant.value_or(true));
    });
  }
};

struct SetWindowPinned {
  static constexpr std::string_view name = "set_window_pinned";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, shell::WindowArg, shell::Arg<"pinned", bool>>;
  static Done run(shell::AppHandle& app, std::shared_ptr<shell::Webview> view, bool pinned) {
    return on_window(app, view, [&](shell::gtk::Window& w) { return desktop::set_window_pinned(app, w, pinned); });
  }
};

// Takes no web view, so the desktop layer gets only the application handle and the setting doesn't
// depend on which window asked. The argument type limits the value to 0 to 255; a narrower range
// would have to be enforced by desktop::set_window_opacity.
struct SetWindowOpacity {
  static constexpr std::string_view name = "set_window_opacity";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, shell::Arg<"opacity", std::uint8_t>>;
  static Done run(shell::AppHandle& app, std::uint8_t opacity) { return desktop::set_window_opacity(app, opacity); }
};

struct GetWindowControls {
  static constexpr std::string_view name = "get_window_controls";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = WindowArgs;
  // The desktop layer returns finished JSON as text. It is wrapped in RawJson, which marks it as
  // JSON already, while a lookup or desktop error is passed on unchanged.
  static tl::expected<RawJson, std::string> run(shell::AppHandle& app, std::shared_ptr<shell::Webview> view) {
    auto text = on_window(app, view, [&](shell::gtk::Window& w) { return desktop::get_window_controls(app, w); });
    if (!text) return tl::unexpected(text.error());
    return RawJson{std::move(*text)};
  }
};

// Moves by an offset and not to a position; dx and dy are signed, so one command serves both
// directions on each axis.
struct MovePinnedWindow {
  static constexpr std::string_view name = "move_pinned_window";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, shell::WindowArg, shell::Arg<"dx", std::int32_t>,
                              shell::Arg<"dy", std::int32_t>>;
  static Done run(shell::AppHandle& app, std::shared_ptr<shell::Webview> view, std::int32_t dx, std::int32_t dy) {
    return on_window(app, view, [&](shell::gtk::Window& w) { return desktop::move_pinned_window(app, w, dx, dy); });
  }
};

// Runs as a task, since the desktop function is awaited until it has finished. It works from the
// application handle alone, and a missing animate counts as true.
struct JumpPinnedWindow {
  static constexpr std::string_view name = "jump_pinned_window";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::AppArg, shell::Arg<"direction", window::JumpDirection>,
                              shell::OptArg<"animate", bool>>;
  static boost::asio::awaitable<Done> run(shell::AppHandle& app, window::JumpDirection direction,
                                          std::optional<bool> animate) {
    auto jump = desktop::jump_pinned_window(app, direction, animate.value_or(true));
    // An awaitable can be moved but not copied, so the named one has to be moved into co_await.
    // The same holds for the other asynchronous commands here.
    co_return co_await std::move(jump);
  }
};

// The bool in a successful answer is the new hidden state and not a success flag, so showing the
// window again answers false. Hiding on this desktop answers with an error text even when the
// window was put in the exclusion model, because other programs still see it.
struct SetCaptureExclusion {
  static constexpr std::string_view name = "set_capture_exclusion";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, shell::WindowArg, shell::Arg<"hidden", bool>>;
  static tl::expected<bool, std::string> run(shell::AppHandle& app, std::shared_ptr<shell::Webview> view, bool hidden) {
    return on_window(app, view, [&](shell::gtk::Window& w) { return desktop::set_capture_exclusion(app, w, hidden); });
  }
};

// Despite its name it changes nothing: the desktop function reads the outcome stored for the
// session and returns it as a state or an error.
struct ApplyCaptureExclusion {
  static constexpr std::string_view name = "apply_capture_exclusion";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg>;
  static tl::expected<bool, std::string> run(shell::AppHandle& app) { return desktop::apply_capture_exclusion(app); }
};

// Can't fail: when no focus state is registered, the desktop function answers Hide.
struct GetFocusBehavior {
  static constexpr std::string_view name = "get_focus_behavior";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg>;
  static settings::FocusBehavior run(shell::AppHandle& app) { return desktop::get_focus_behavior(app); }
};

// Saves first and answers with the behavior that was stored. It is a task because the file is
// written on the blocking pool, and a failed write leaves the earlier behavior in force.
struct SetFocusBehavior {
  static constexpr std::string_view name = "set_focus_behavior";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::AppArg, shell::Arg<"behavior", settings::FocusBehavior>>;
  static boost::asio::awaitable<tl::expected<settings::FocusBehavior, std::string>> run(shell::AppHandle& app,
                                                                                       settings::FocusBehavior b) {
    auto saved = desktop::set_focus_behavior(app, b);
    co_return co_await std::move(saved);
  }
};

// The desktop layer builds the JSON text, so the shape of the answer is settled there and not by
// this struct.
struct GetGlobalShortcuts {
  static constexpr std::string_view name = "get_global_shortcuts";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg>;
  static RawJson run(shell::AppHandle& app) { return RawJson{desktop::get_global_shortcuts(app)}; }
};

// Neither string is checked at this level; whatever desktop::set_global_shortcut refuses comes
// back as its error text.
struct SetGlobalShortcut {
  static constexpr std::string_view name = "set_global_shortcut";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, shell::Arg<"action", std::string>, shell::Arg<"binding", std::string>>;
  static Done run(shell::AppHandle& app, std::string action, std::string binding) {
    return desktop::set_global_shortcut(app, action, binding);
  }
};

struct ResetGlobalShortcuts {
  static constexpr std::string_view name = "reset_global_shortcuts";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg>;
  static Done run(shell::AppHandle& app) { return desktop::reset_global_shortcuts(app); }
};

// The status is carried by success or failure: success has no value, and an error holds the text.
struct GetFocusShortcutStatus {
  static constexpr std::string_view name = "get_focus_shortcut_status";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg>;
  static Done run(shell::AppHandle& app) { return desktop::get_focus_shortcut_status(app); }
};

// Needs no arguments, not even the application handle. The desktop result is copied into a
// std::string, so the answer owns its text.
struct GetTranscriptShortcutStatus {
  static constexpr std::string_view name = "get_transcript_shortcut_status";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<>;
  static std::string run() { return std::string(desktop::get_transcript_shortcut_status()); }
};

struct GetTakenShortcuts {
  static constexpr std::string_view name = "get_taken_shortcuts";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg>;
  static RawJson run(shell::AppHandle& app) { return RawJson{desktop::get_taken_shortcuts(app)}; }
};

// The web view is part of the argument list but is left unnamed, as the capture works from the
// application handle alone.
struct TakeScreenshot {
  static constexpr std::string_view name = "take_screenshot";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = WindowArgs;
  static boost::asio::awaitable<tl::expected<RawJson, std::string>> run(shell::AppHandle& app,
                                                                       std::shared_ptr<shell::Webview>) {
    // Names the button as the origin of this capture.
    auto capture = desktop::capture_screenshot(app, "button");
    auto shot = co_await std::move(capture);
    // Only the sentence of the error is passed on, so the caller gets readable text and none of
    // the error's other details.
    if (!shot) co_return tl::unexpected(std::string(shot.error().sentence));
    co_return RawJson{desktop::screenshot_json(*shot)};
  }
};

// Has no result to report, so the caller can't learn from the answer whether the id matched a
// screenshot. Like get_screenshot_status, it works on the shared screenshot state and needs no
// application handle.
struct DiscardScreenshot {
  static constexpr std::string_view name = "discard_screenshot";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<screenshot::ScreenshotState>, shell::Arg<"id", std::string>>;
  static void run(std::shared_ptr<screenshot::ScreenshotState> state, std::string id) {
    desktop::discard_screenshot(*state, id);
  }
};

struct GetScreenshotStatus {
  static constexpr std::string_view name = "get_screenshot_status";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<screenshot::ScreenshotState>>;
  static RawJson run(std::shared_ptr<screenshot::ScreenshotState> state) {
    return RawJson{desktop::screenshot_status_json(*state)};
  }
};

// The desktop function refuses empty text, text over 200,000 UTF-16 units and text with a null
// character, each with its own message. It is a task because it waits for the main thread to do
// the write.
struct WriteClipboard {
  static constexpr std::string_view name = "write_clipboard";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::AppArg, shell::Arg<"text", std::string>>;
  static boost::asio::awaitable<Done> run(shell::AppHandle& app, std::string text) {
    auto copied = desktop::write_clipboard(app, std::move(text));
    co_return co_await std::move(copied);
  }
};

// A command struct without a row here can't be reached through this table, so a new command needs
// both. Each row is made from the struct's type alone, with no instance.
constexpr std::array kWindowRows{
    make_row<SetWindowMode>(),         make_row<SetWindowPinned>(),       make_row<SetWindowOpacity>(),
    make_row<GetWindowControls>(),     make_row<MovePinnedWindow>(),      make_row<JumpPinnedWindow>(),
    make_row<SetCaptureExclusion>(),   make_row<ApplyCaptureExclusion>(), make_row<GetFocusBehavior>(),
    make_row<SetFocusBehavior>(),      make_row<GetGlobalShortcuts>(),    make_row<SetGlobalShortcut>(),
    make_row<ResetGlobalShortcuts>(),  make_row<GetFocusShortcutStatus>(), make_row<GetTranscriptShortcutStatus>(),
    make_row<TakeScreenshot>(),        make_row<DiscardScreenshot>(),     make_row<GetScreenshotStatus>(),
    make_row<WriteClipboard>(),        make_row<GetTakenShortcuts>()};

}  // namespace

// The span points at an array with static storage, so callers may keep it for the life of the
// program.
std::span<const CommandRow> window_command_rows() { return kWindowRows; }

}  // namespace olvarn::commands
