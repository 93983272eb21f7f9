// The channel between a window's page and the native side: the page's identity, its queue and its messages.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk/shell.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace olvarn::shell::gtk {

// Log target of the shell's windows and of their pages.
inline constexpr std::string_view kWindowLogTarget = "shell::window";

// One message the page posts: [id, command, argsText, base64Body | null, [[name, value], ...]].
// A body given in base64 is the call's bytes payload (one that is not base64 marks the message
// unreadable), else the arguments text is parsed; headers that are not pairs of texts are left out.
struct PageMessage {
  std::uint64_t id = 0;
  std::string command;
  Payload payload;
  std::vector<Header> headers;
  bool body_unreadable = false;  // the body was not base64: the call is refused with kUnreadableBody
};
// The refusal of a call whose body is not base64.
inline constexpr std::string_view kUnreadableBody = "The request's content could not be read.";
// None when the text is not such an array (the page is answered with nothing).
[[nodiscard]] std::optional<PageMessage> read_page_message(std::string_view text);

// Whether `url` is one the system opens (web pages, mail, telephone numbers) rather than the window.
[[nodiscard]] bool is_external_scheme(std::string_view url);

// What the channel asks of the window that shows its page. Main thread.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // Whether the window shows one of the application's own pages.
  [[nodiscard]] virtual bool page_is_local() const = 0;
  // Runs a command the page called; the call carries its reply and its page.
  virtual void handle_call(InvokeCall&& call) = 0;
};

// Owned by its window (held in a shared pointer: pages and replies keep weak references). Main
// thread unless a comment says otherwise.
class PageChannel final : public std::enable_shared_from_this<PageChannel> {
 public:
  PageChannel(Shell& shell, std::string label, PageHost& host) : shell_(shell), label_(std::move(label)), host_(host) {}

  // Listens to the page's messages on the content manager of the web view about to be made, and
  // adds the scripts that give the page its side of the channel.
  void install(WebKitUserContentManager* content);
  // The web view the queued entries are delivered to; null once it is gone.
  void set_view(WebKitWebView* view) { view_ = view; }
  // Stops listening to the page's messages and lets go of the web view.
  void disconnect();

  // A page has been committed (navigation, reload): it gets a new identity, and what was queued
  // for the old one is dropped.
  void new_page();
  [[nodiscard]] std::shared_ptr<Webview> page() const {
    std::lock_guard lock(mutex_);
    return page_;
  }
  // Queues one entry for the page of `generation`. Any thread; never blocks.
  void enqueue(std::uint64_t generation, std::string entry);

 private:
  class Page;
  struct Signals;
  void flush();
  // Whether an answer may go back as the message's own reply: nothing is queued ahead of it.
  bool may_answer_inline(std::uint64_t generation) const;

  Shell& shell_;
  std::string label_;
  PageHost& host_;
  WebKitWebView* view_ = nullptr;

  mutable std::mutex mutex_;  // guards the fields below; held only to swap queues
  std::shared_ptr<Webview> page_;
  std::uint64_t generation_ = 0;
  std::vector<std::string> queue_;
  bool flush_scheduled_ = false;
};

}  // namespace olvarn::shell::gtk
