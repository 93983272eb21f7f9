/*
 * Answers the commands a page can call without the program registering them: event subscriptions,
 * facts about the app, and control of the calling window. `dispatch_builtin` looks the command up
 * in `table()` and turns the body's result into a resolved or rejected reply. Bodies that take
 * arguments are wrapped by `with_args`, which decodes them first, so a body sees only typed
 * values. The event commands work on the shell's one `EventHub`, where an id handed out by
 * `listen` is what `unlisten` later takes.
 */
#include "shell/gtk/builtins.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace olvarn::shell::gtk {
// A logical size, as the page's set_size sends it.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
}  // namespace olvarn::shell::gtk

namespace olvarn::shell {
// Maps the JSON keys to the fields so that `Arg<"value", Size>` can be decoded. The specialisation
// has to stand in the namespace of the primary template, hence the break between the two `gtk`
// blocks.
template <>
struct JsonRecord<gtk::Size> {
  static constexpr std::string_view name = "Size";
  static constexpr auto members = std::tuple{member("width", &gtk::Size::width), member("height", &gtk::Size::height)};
};
}  // namespace olvarn::shell

namespace olvarn::shell::gtk {
namespace {

using Body = std::function<tl::expected<Json, std::string>(Shell&, Window&, CallContext&)>;

// Adapts a function with typed parameters to the common `Body` shape. `list` carries the argument
// names and types, and their order must match the parameters that follow `ctx` in `body`. If
// decoding fails, `body` is not run and the decoding error becomes the result.
template <class... A, class F>
Body with_args(ArgList<A...> list, F body) {
  return [list, body](Shell& shell, Window& window, CallContext& ctx) -> tl::expected<Json, std::string> {
    auto args = decode_args(list, ctx);
    if (!args) return tl::make_unexpected(std::move(args.error()));
    // The decoded tuple is used once, so its strings and JSON values are moved into the body.
    return std::apply([&](auto&&... a) { return body(shell, window, ctx, std::move(a)...); }, std::move(*args));
  };
}

// `target` keeps its place in the argument list but does not narrow the subscription, which is
// held by event name and web view.
tl::expected<Json, std::string> listen(Shell& shell, Window&, CallContext& ctx, std::string event, Json /*target*/,
                                       std::uint64_t handler) {
  if (!EventHub::valid_event_name(event)) {
    return tl::make_unexpected(detail::wrap_error(
        ctx, "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  // The subscription belongs to the web view that made the call; the page needs the returned id to
  // unsubscribe.
  return Json(shell.events().listen(std::move(event), ctx.call.webview, handler));
}

tl::expected<Json, std::string> unlisten(Shell& shell, Window&, CallContext&, std::string event,
                                         std::uint64_t event_id) {
  // Needs no name check: a name or id that matches nothing removes nothing, and the page still
  // gets null.
  shell.events().unlisten(event, event_id);
  return Json(nullptr);
}

tl::expected<Json, std::string> emit(Shell& shell, Window&, CallContext& ctx, std::string event,
                                     std::optional<Json> payload) {
  if (!EventHub::valid_event_name(event)) {
    return tl::make_unexpected(detail::wrap_error(
        ctx, "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  // A missing payload reaches the subscribers as null. The number reached is dropped, so an emit
  // nobody listens to also succeeds.
  shell.events().emit(event, payload.value_or(Json(nullptr)));
  return Json(nullptr);
}

// The target is a window label, as text or as {"label": ...}.
tl::expected<Json, std::string> emit_to(Shell& shell, Window&, CallContext& ctx, Json target, std::string event,
                                        std::optional<Json> payload) {
  std::string label;
  // Both "main" and {"label": "main"} give the label `main`; a number, or an object without a text
  // label, is rejected.
  if (target.is_string()) label = target.get<std::string>();
  else if (target.is_object() && target.contains("label") && target["label"].is_string()) label = target["label"];
  else return tl::make_unexpected(detail::wrap_error(ctx, "target", "expected a window label"));
  if (!EventHub::valid_event_name(event)) {
    return tl::make_unexpected(detail::wrap_error(
        ctx, "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  // A label that matches no subscriber's window is no error; the event just reaches nobody.
  shell.events().emit_to(label, event, payload.value_or(Json(nullptr)));
  return Json(nullptr);
}

// Built on the first call and shared afterwards; the language makes that initialisation
// thread-safe. The keys are views of string literals, so they stay valid for the whole run.
const std::vector<std::pair<std::string_view, Body>>& table() {
  static const std::vector<std::pair<std::string_view, Body>> rows = [] {
    std::vector<std::pair<std::string_view, Body>> r;
    using Event = Arg<"event", std::string>;
    r.emplace_back("plugin:event|listen",
                   with_args(ArgList<Event, Arg<"target", Json>, Arg<"handler", std::uint64_t>>{}, listen));
    r.emplace_back("plugin:event|unlisten", with_args(ArgList<Event, Arg<"eventId", std::uint64_t>>{}, unlisten));
    r.emplace_back("plugin:event|emit", with_args(ArgList<Event, OptArg<"payload", Json>>{}, emit));
    r.emplace_back("plugin:event|emit_to",
                   with_args(ArgList<Arg<"target", Json>, Event, OptArg<"payload", Json>>{}, emit_to));

    r.emplace_back("plugin:app|name", [](Shell& s, Window&, CallContext&) -> tl::expected<Json, std::string> {
      return Json(s.context().product_name);
    });
    r.emplace_back("plugin:app|version", [](Shell& s, Window&, CallContext&) -> tl::expected<Json, std::string> {
      return Json(s.context().version);
    });
    r.emplace_back("plugin:app|identifier", [](Shell& s, Window&, CallContext&) -> tl::expected<Json, std::string> {
      return Json(s.context().identifier);
    });
    r.emplace_back("plugin:app|shell_version", [](Shell&, Window&, CallContext&) -> tl::expected<Json, std::string> {
      // These functions report the library loaded at run time, which can differ from the headers
      // the program was built with.
      return Json(fmt::format("webkitgtk-{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                              webkit_get_micro_version()));
    });
    r.emplace_back("plugin:app|supports_multiple_windows",
                   [](Shell&, Window&, CallContext&) -> tl::expected<Json, std::string> { return Json(false); });

    // Wraps a plain getter on the calling window as a `Body`; whatever the getter returns must
    // convert to `Json`.
    auto window_query = [](auto f) {
      return [f](Shell&, Window& w, CallContext&) -> tl::expected<Json, std::string> { return Json(f(w)); };
    };
    r.emplace_back("plugin:window|is_focused", window_query([](Window& w) { return w.is_focused(); }));
    r.emplace_back("plugin:window|is_maximized", window_query([](Window& w) { return w.is_maximized(); }));
    r.emplace_back("plugin:window|is_visible", window_query([](Window& w) { return w.is_visible(); }));
    r.emplace_back("plugin:window|title", window_query([](Window& w) { return w.title(); }));
    r.emplace_back("plugin:window|scale_factor", window_query([](Window& w) { return w.scale_factor(); }));
    // Two name and value pairs make a JSON object, so 800 by 600 is answered as
    // {"width":800,"height":600}.
    r.emplace_back("plugin:window|inner_size", window_query([](Window& w) {
                     auto [width, height] = w.inner_size();
                     return Json{{"width", width}, {"height", height}};
                   }));
    r.emplace_back("plugin:window|close", [](Shell& s, Window& w, CallContext&) -> tl::expected<Json, std::string> {
      // Closed after the answer has been queued, so the page still gets it.
      const std::string label = w.label();
      // The label is captured, not the window, because the window may be gone by the time the task
      // runs; the lookup then finds null and nothing happens. `s` is held by reference, so the
      // shell must outlive its queued tasks.
      s.post([&s, label] {
        if (auto* window = s.window(label)) window->close();
      });
      return Json(nullptr);
    });
    r.emplace_back("plugin:window|set_size",
                   with_args(ArgList<Arg<"value", Size>>{},
                             [](Shell&, Window& w, CallContext&, Size size) -> tl::expected<Json, std::string> {
                               w.set_size(static_cast<int>(size.width), static_cast<int>(size.height));
                               return Json(nullptr);
                             }));
    r.emplace_back("plugin:window|start_dragging",
                   [](Shell&, Window& w, CallContext&) -> tl::expected<Json, std::string> {
                     w.start_dragging();
                     return Json(nullptr);
                   });
    r.emplace_back("plugin:window|internal_toggle_maximize",
                   [](Shell&, Window& w, CallContext&) -> tl::expected<Json, std::string> {
                     w.toggle_maximize();
                     return Json(nullptr);
                   });
    return r;
  }();
  return rows;
}

}  // namespace

// True means the call was answered, even if with an error. False means no key matched: `call` is
// then unchanged and its reply still open, so the caller can handle it another way.
bool dispatch_builtin(Shell& shell, Window& window, InvokeCall&& call) {
  const auto& rows = table();
  for (const auto& [name, body] : rows) {
    if (name != call.command) continue;
    // The shell's texts name a built-in command by its own name ("listen"), not by its key.
    const auto bar = call.command.find('|');
    // For "plugin:event|listen" the bar is at index 12, so the text from 13 on, "listen", remains.
    // This comes after the match, which needs the full key, and before the body runs, so that its
    // error texts see the short name.
    call.command = call.command.substr(bar + 1);
    CallContext ctx{call};
    auto result = body(shell, window, ctx);
    if (result) call.reply.resolve(*result);
    else call.reply.reject(Json(result.error()));
    return true;
  }
  return false;
}

}  // namespace olvarn::shell::gtk
