// Calls from the page to the native side, as the desktop shell hands them over.
//
// A page calls a command by name with one JSON object of arguments (or, for uploads, a raw
// byte body with request headers). The shell wraps the call in an `InvokeCall` and gives it to
// the program's command handler, which answers through the call's `Reply` exactly once — at once
// on the main thread, or later from a task on a worker thread.
//
// Thread safety: `Reply`, `Webview::send_to_callback` and `AppHandle::emit` may be used from any
// thread and never block; everything else on `Webview`/`AppHandle` says where it runs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/args.hpp"
#include "shell/state_registry.hpp"

namespace olvarn::shell {

namespace gtk {
class Window;  // the desktop shell's window (shell/gtk/shell.hpp)
}

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

struct Header {
  std::string name;
  std::string value;
};

// The call's payload: JSON arguments, or the raw body of an upload.
using Payload = std::variant<ArgsPayload, Bytes>;

class AppHandle;

// The web view a call came from. Owned by the shell; lives as long as any reference to it.
class Webview {
 public:
  virtual ~Webview() = default;
  // The label of the window the web view belongs to ("main").
  [[nodiscard]] virtual std::string label() const = 0;
  // True when the web view is the content of a web-view window (every web view of ours is).
  [[nodiscard]] virtual bool is_window() const = 0;
  // The application this web view belongs to.
  [[nodiscard]] virtual AppHandle& app() const = 0;
  // Hands a JSON message to a callback the page registered (event listeners, reply channels).
  // Any thread; never blocks; delivered in the order sent. Dropped when the page has gone.
  virtual void send_to_callback(std::uint64_t callback_id, std::string json_text) = 0;
};

// What commands and tasks may ask of the running application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The process-wide managed states.
  [[nodiscard]] virtual StateRegistry& states() = 0;
  // Executor of the asynchronous task runtime (worker threads).
  [[nodiscard]] virtual boost::asio::any_io_executor task_executor() = 0;
  // The task runtime itself: tasks with abort handles, the blocking pool.
  [[nodiscard]] virtual runtime::Runtime& runtime() = 0;
  // Shows the window with this label, restores it from minimised and focuses it; nothing when
  // there is no such window. Any thread; never blocks.
  virtual void present_window(std::string_view label) = 0;
  // Emits an event to every listener of every page. Any thread; never blocks.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // The same with a payload already serialised as JSON, whose key order is kept. Any thread.
  virtual void emit_text(std::string_view event, std::string payload_json) {
    emit(event, Json::parse(payload_json, nullptr, false));
  }
  // The application's log folder; fails with the resolver's text.
  [[nodiscard]] virtual tl::expected<std::filesystem::path, std::string> log_dir() const = 0;
  // The folder of the files installed with the program (the speaker model among them); fails with
  // a finished sentence when it is unknown.
  [[nodiscard]] virtual tl::expected<std::filesystem::path, std::string> resource_dir() const {
    return tl::make_unexpected(std::string("The program's resource folder is unknown."));
  }
  // Opens a folder or file in the system's file manager. Any thread.
  [[nodiscard]] virtual tl::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  // Opens an address with the system's default handler (browser, mail program). Any thread.
  [[nodiscard]] virtual tl::expected<void, std::string> open_url(std::string_view url) = 0;
  // Asks the event loop to end with this exit code. Any thread.
  virtual void request_exit(int code) = 0;
  // Runs `fn` on the main thread, where windows may be touched. Any thread; never blocks. An
  // application without an event loop (a test's) drops it.
  virtual void post(std::function<void()> fn) { (void)fn; }
  // The window with this label, or null (always null without a desktop shell). Main thread only.
  [[nodiscard]] virtual gtk::Window* window(std::string_view label) {
    (void)label;
    return nullptr;
  }
};

// Takes exactly one answer for a call. Copies share the one answer; the first one wins.
// Any thread; never blocks.
class Reply {
 public:
  // `sink(ok, json_text)` is called once, with the answer's JSON text.
  using Sink = std::function<void(bool ok, std::string json_text)>;
  Reply() = default;
  explicit Reply(Sink sink);

  // Success: the result encoded as JSON text ("null" for commands without a result).
  void resolve_json_text(std::string json_text) const;
  void resolve(const Json& value) const;
  // Failure: the error value (for the program's own failures, one JSON string).
  void reject(const Json& value) const;
  // Whether an answer has been given.
  [[nodiscard]] bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The sentence a page receives when handling its call failed in a way the command does not
// describe (an exception escaped the command's code).
inline constexpr std::string_view kUnexpectedFailure = "Something went wrong. Please retry.";

// Answers a call whose handling threw: writes one log line naming the command and the failure,
// and rejects with `kUnexpectedFailure` (nothing when the call was already answered). Any thread.
void answer_unexpected_failure(const Reply& reply, std::string_view command, std::exception_ptr failure) noexcept;

// One command invocation from a page.
struct InvokeCall {
  std::string command;
  Payload payload;
  std::vector<Header> headers;
  std::shared_ptr<Webview> webview;
  Reply reply;
};

// The program's command handler: returns true when it took the call (and will answer it),
// false when the name is not one of its commands (the shell then answers "Command {name} not found").
using InvokeHandler = std::function<bool(InvokeCall&& call)>;

}  // namespace olvarn::shell
