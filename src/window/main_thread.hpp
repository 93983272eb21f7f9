// Running a window operation on the main thread from a task, and finding the main window.
//
//   auto pos = co_await on_main_window(app, [](shell::gtk::Window& w) { return window_ops::outer_bounds(w); });
//
// Thread safety: `main_window` on the main thread; `on_main_window` from a task on any executor.
#pragma once

#include "runtime/asio.hpp"

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <type_traits>

#include "runtime/oneshot.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/ipc.hpp"

namespace olvarn::window {

inline constexpr const char* kNoMainWindow = "Olvarn's main window is not available.";

// The web-view window labelled "main"; null when there is none (or no desktop shell).
[[nodiscard]] inline shell::gtk::Window* main_window(shell::AppHandle& app) {
  auto* desktop = dynamic_cast<shell::gtk::Shell*>(&app);
  return desktop ? desktop->window("main") : nullptr;
}

// Runs `f(main window)` on the main thread and awaits its result, a tl::expected<T, std::string>.
template <class F>
auto on_main_window(shell::AppHandle& app, F f)
    -> boost::asio::awaitable<std::invoke_result_t<F&, shell::gtk::Window&>> {
  using R = std::invoke_result_t<F&, shell::gtk::Window&>;
  auto* desktop = dynamic_cast<shell::gtk::Shell*>(&app);
  if (!desktop) co_return R(tl::unexpect, std::string(kNoMainWindow));
  auto channel = runtime::make_oneshot<R>();
  auto sender = std::make_shared<runtime::OneShotSender<R>>(std::move(channel.sender));
  desktop->post([desktop, sender, f = std::move(f)]() mutable {
    shell::gtk::Window* w = desktop->window("main");
    sender->send(w ? f(*w) : R(tl::unexpect, std::string(kNoMainWindow)));
  });
  auto answer = co_await channel.receiver.get();
  if (!answer) co_return R(tl::unexpect, std::string(kNoMainWindow));
  co_return std::move(*answer);
}

}  // namespace olvarn::window
