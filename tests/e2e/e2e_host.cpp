// The program as it ships, with one extra command for the end-to-end tests:
// "e2e_emit_from_worker" {count} answers at once and then emits "vyr:e2e-worker" `count` times
// from a task on the runtime's worker threads, so the tests can watch events cross from a
// worker thread to the page; "e2e_throw_sync" and "e2e_throw_async" are bodies that throw, on
// the main thread and in a task; "e2e_use_stt" {url} points the listening sessions started later at
// a speech-to-text stand-in instead of the provider's own address; "e2e_meeting_slot" answers
// whether the meetings state holds an overlay session's slot; "e2e_emit_then_answer" {index} emits
// "vyr:e2e-ordered" {index} on the main thread and then answers with `index`, so the tests can
// check that an event a call sent reaches the page before the call's answer; "e2e_window_resizable"
// {on} and "e2e_maximize" make the main window resizable or fixed-size and ask it to maximize, as
// the window modes do; "e2e_screenshot_png" {id} answers the base64 of a kept screenshot's PNG, the
// picture exactly as the program took it. With OLVARN_E2E_SERVER_ORIGIN set
// it talks to that server instead of the build's.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <gtk/gtk.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "commands/command_table.hpp"
#include "commands/commands.hpp"
#include "lib/app.hpp"
#include "listening/listening_state.hpp"
#include "listening/session_stop.hpp"
#include "meetings/meetings_state.hpp"
#include "platform/encoding.hpp"
#include "desktop/screenshot_capture.hpp"
#include "shell/gtk/window_ops.hpp"
#include "desktop/main_thread.hpp"

namespace {

using namespace olvarn;

struct EmitFromWorker {
  static constexpr std::string_view name = "e2e_emit_from_worker";
  static constexpr commands::RunForm form = commands::RunForm::asynchronous;
  using Args = shell::ArgList<shell::AppArg, shell::Arg<"count", std::uint8_t>>;

  static boost::asio::awaitable<tl::expected<void, std::string>> run(shell::AppHandle& app, std::uint8_t count) {
    // Runs on a worker thread; the main thread owns the GLib main context.
    for (std::uint8_t i = 0; i < count; ++i) {
      const bool on_main = g_main_context_is_owner(g_main_context_default()) != 0;
      app.emit("vyr:e2e-worker", shell::Json{{"index", i}, {"onMainThread", on_main}});
    }
    co_return tl::expected<void, std::string>{};
  }
};

struct EmitThenAnswer {
  static constexpr std::string_view name = "e2e_emit_then_answer";
  static constexpr commands::RunForm form = commands::RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, shell::Arg<"index", std::uint32_t>>;
  static tl::expected<std::uint32_t, std::string> run(shell::AppHandle& app, std::uint32_t index) {
    app.emit("vyr:e2e-ordered", shell::Json{{"index", index}});
    return index;
  }
};

struct ThrowSync {
  static constexpr std::string_view name = "e2e_throw_sync";
  static constexpr commands::RunForm form = commands::RunForm::synchronous;
  using Args = shell::ArgList<>;
  static tl::expected<void, std::string> run() { throw std::runtime_error("e2e sync body broke"); }
};

struct ThrowAsync {
  static constexpr std::string_view name = "e2e_throw_async";
  static constexpr commands::RunForm form = commands::RunForm::asynchronous;
  using Args = shell::ArgList<>;
  static boost::asio::awaitable<tl::expected<void, std::string>> run() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    throw std::runtime_error("e2e async body broke");
  }
};

struct UseStt {
  static constexpr std::string_view name = "e2e_use_stt";
  static constexpr commands::RunForm form = commands::RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<listening::ListeningState>, shell::Arg<"url", std::string>>;
  static tl::expected<void, std::string> run(std::shared_ptr<listening::ListeningState> state, std::string url) {
    if (listening::is_listening_busy(*state)) return tl::unexpected(std::string("A session is listening."));
    state->services.stt.soniox_url = std::move(url);
    return {};
  }
};

struct MeetingSlotOpen {
  static constexpr std::string_view name = "e2e_meeting_slot";
  static constexpr commands::RunForm form = commands::RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<meetings::MeetingsState>>;
  static tl::expected<bool, std::string> run(std::shared_ptr<meetings::MeetingsState> state) {
    std::lock_guard lock(state->mutex);
    return state->slot != nullptr;
  }
};

struct WindowResizable {
  static constexpr std::string_view name = "e2e_window_resizable";
  static constexpr commands::RunForm form = commands::RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg, shell::Arg<"on", bool>>;
  static tl::expected<void, std::string> run(shell::AppHandle& app, bool on) {
    auto* window = desktop::main_window(app);
    if (!window) return tl::unexpected(std::string(desktop::kNoMainWindow));
    return shell::gtk::window_ops::set_resizable(*window, on);
  }
};

struct Maximize {
  static constexpr std::string_view name = "e2e_maximize";
  static constexpr commands::RunForm form = commands::RunForm::synchronous;
  using Args = shell::ArgList<shell::AppArg>;
  static tl::expected<void, std::string> run(shell::AppHandle& app) {
    auto* window = desktop::main_window(app);
    if (!window) return tl::unexpected(std::string(desktop::kNoMainWindow));
    return shell::gtk::window_ops::maximize(*window);
  }
};

struct ScreenshotPng {
  static constexpr std::string_view name = "e2e_screenshot_png";
  static constexpr commands::RunForm form = commands::RunForm::synchronous;
  using Args = shell::ArgList<shell::StateArg<screenshot::ScreenshotState>, shell::Arg<"id", std::string>>;
  static tl::expected<std::string, std::string> run(std::shared_ptr<screenshot::ScreenshotState> state,
                                                    std::string id) {
    const auto found = desktop::resolve_screenshots(*state, {id});
    if (found.empty() || !found.front()) return tl::unexpected("No screenshot " + id + " is kept.");
    return platform::base64_encode(*found.front());
  }
};

constexpr std::array kExtra{commands::make_row<EmitFromWorker>(), commands::make_row<ThrowSync>(),
                            commands::make_row<ThrowAsync>(), commands::make_row<UseStt>(),
                            commands::make_row<MeetingSlotOpen>(), commands::make_row<EmitThenAnswer>(),
                            commands::make_row<WindowResizable>(), commands::make_row<Maximize>(),
                            commands::make_row<ScreenshotPng>()};

}  // namespace

int main(int argc, char** argv) {
  static const commands::CommandTable table = commands::program_commands().with(kExtra);
  // The window tests with a stand-in server name its origin here.
  if (const char* origin = std::getenv("OLVARN_E2E_SERVER_ORIGIN"); origin && *origin) {
    return lib::run(argc, argv, &table, std::string(origin));
  }
  return lib::run(argc, argv, &table);
}
