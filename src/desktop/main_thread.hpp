// Running a window operation on the main thread from a task, and finding the main window,
// through the application handle's door to the main thread (no cast to the desktop shell).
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
#include "shell/ipc.hpp"

namespace olvarn::desktop {

inline constexpr const char* kNoMainWindow = "Olvarn's main window is not available.";

// The web-view window labelled "main"; null when there is none (or no desktop shell).
[[nodiscard]] inline shell::gtk::Window* main_window(shell::AppHandle& app) { return app.window("main"); }

// Runs `f(main window)` on the main thread and awaits its result, a tl::expected<T, std::string>.
template <class F>
auto on_main_window(shell::AppHandle& app, F f)
    -> boost::asio::awaitable<std::invoke_result_t<F&, shell::gtk::Window&>> {
  using R = std::invoke_result_t<F&, shell::gtk::Window&>;
  auto channel = runtime::make_oneshot<R>();
  auto sender = std::make_shared<runtime::OneShotSender<R>>(std::move(channel.sender));
  // The job holds the only sender: a job that is dropped (no event loop, or one that has ended)
  // ends the wait with no answer instead of holding it for ever.
  app.post([app = &app, sender = std::move(sender), f = std::move(f)]() mutable {
    shell::gtk::Window* w = app->window("main");
    sender->send(w ? f(*w) : R(tl::unexpect, std::string(kNoMainWindow)));
  });
  auto answer = co_await channel.receiver.get();
  if (!answer) co_return R(tl::unexpect, std::string(kNoMainWindow));
  co_return std::move(*answer);
}

}  // namespace olvarn::desktop
