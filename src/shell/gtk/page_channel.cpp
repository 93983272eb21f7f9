// The page channel of a window: the page's identity, the queue of entries to it, and the page's messages.
#include "shell/gtk/page_channel.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "logging/log.hpp"
#include "platform/encoding.hpp"
#include "platform/json_read.hpp"
#include "shell/gtk/scripts.hpp"

namespace olvarn::shell::gtk {

std::optional<PageMessage> read_page_message(std::string_view text) {
  const Json message = platform::parse_json(text);
  // [id, command, argsText, base64Body | null, [[name, value], ...]]
  if (!message.is_array() || message.size() != 5 || !message[0].is_number_unsigned() || !message[1].is_string()) {
    return std::nullopt;
  }
  PageMessage out;
  out.id = message[0].get<std::uint64_t>();
  out.command = message[1].get<std::string>();
  if (message[3].is_string()) {
    auto bytes = platform::base64_decode(message[3].get_ref<const std::string&>());
    if (!bytes) {
      out.body_unreadable = true;
      bytes.emplace();
    }
    out.payload = Bytes(bytes->begin(), bytes->end());
  } else {
    out.payload = ArgsPayload::parse(message[2].is_string() ? message[2].get_ref<const std::string&>() : "{}");
  }
  if (message[4].is_array()) {
    for (const auto& h : message[4]) {
      if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string()) {
        out.headers.push_back(Header{h[0].get<std::string>(), h[1].get<std::string>()});
      }
    }
  }
  return out;
}

namespace {

// Answers a page's message once: with the entry's JSON text, or with null when the answer travels
// through the page's queue instead (or there is none).
void answer_message(WebKitScriptMessageReply* reply, JSCValue* message, const std::string* entry) {
  JSCContext* context = jsc_value_get_context(message);
  JSCValue* value = entry ? jsc_value_new_string(context, entry->c_str()) : jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// A call's answer given while its message handler still runs: the handler hands it back as the
// message's reply, which spares the page a script evaluation and the main loop a turn.
struct InlineAnswer {
  std::mutex mutex;
  bool open = true;  // the handler has not returned yet
  std::optional<std::string> entry;
};

}  // namespace

bool is_external_scheme(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.size() > scheme.size() && g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

// The IPC identity of one loaded page. A new page (navigation, reload) gets a new one, so
// replies and channel messages meant for the old page are never handed to the new one.
class PageChannel::Page final : public Webview {
 public:
  Page(std::weak_ptr<PageChannel> channel, Shell& shell, std::string label, std::uint64_t generation)
      : channel_(std::move(channel)), shell_(shell), label_(std::move(label)), generation_(generation) {}
  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] bool is_window() const override { return true; }
  [[nodiscard]] AppHandle& app() const override { return shell_; }
  void send_to_callback(std::uint64_t callback_id, std::string json_text) override {
    if (auto channel = channel_.lock()) {
      channel->enqueue(generation_, "[\"c\"," + std::to_string(callback_id) + "," + json_text + "]");
    }
  }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }

 private:
  std::weak_ptr<PageChannel> channel_;
  Shell& shell_;
  std::string label_;
  std::uint64_t generation_;
};

// The handlers of the page's messages; each gets the channel as its data.
struct PageChannel::Signals {
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_open_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
};

void PageChannel::install(WebKitUserContentManager* content) {
  g_signal_connect(content, "script-message-with-reply-received::olvarnIpc", G_CALLBACK(Signals::on_message), this);
  g_signal_connect(content, "script-message-received::olvarnOpen", G_CALLBACK(Signals::on_open_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "olvarnIpc", nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "olvarnOpen");
  for (const char* source : {bridge_shim_script(), link_click_script()}) {
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
}

void PageChannel::disconnect() {
  if (view_) g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  view_ = nullptr;
}

void PageChannel::new_page() {
  std::shared_ptr<Webview> old;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    old = std::move(page_);
    page_ = std::make_shared<Page>(weak_from_this(), shell_, label_, generation_);
    queue_.clear();
  }
  if (old) shell_.events().forget(old.get());
}

void PageChannel::enqueue(std::uint64_t generation, std::string entry) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    queue_.push_back(std::move(entry));
    if (!flush_scheduled_) {
      flush_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) {
    std::weak_ptr<PageChannel> weak = weak_from_this();
    shell_.post([weak] {
      if (auto self = weak.lock()) self->flush();
    });
  }
}

void PageChannel::flush() {
  std::vector<std::string> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(queue_);
    flush_scheduled_ = false;
  }
  if (entries.empty() || !view_) return;
  std::string script = "window.__OLVARN_IPC__&&window.__OLVARN_IPC__.__deliver([";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) script += ',';
    script += entries[i];
  }
  script += "]);";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool PageChannel::may_answer_inline(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return generation == generation_ && queue_.empty() && !flush_scheduled_;
}

gboolean PageChannel::Signals::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer data) {
  auto* self = static_cast<PageChannel*>(data);
  if (!jsc_value_is_string(value)) {
    answer_message(reply, value, nullptr);
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::optional<PageMessage> message = read_page_message(text);
  g_free(text);
  if (!message) {
    answer_message(reply, value, nullptr);
    return TRUE;
  }
  const std::uint64_t id = message->id;
  auto page = std::static_pointer_cast<Page>(self->page());
  if (!page) {
    answer_message(reply, value, nullptr);
    return TRUE;
  }
  const std::uint64_t generation = page->generation();
  std::weak_ptr<PageChannel> weak = self->weak_from_this();

  InvokeCall call;
  call.command = std::move(message->command);
  call.payload = std::move(message->payload);
  call.headers = std::move(message->headers);
  call.webview = page;
  auto inline_answer = std::make_shared<InlineAnswer>();
  call.reply = Reply([weak, generation, id, inline_answer](bool ok, std::string json_text) {
    std::string entry = "[\"r\"," + std::to_string(id) + (ok ? ",true," : ",false,") + json_text + "]";
    {
      std::lock_guard lock(inline_answer->mutex);
      if (inline_answer->open) {
        inline_answer->entry = std::move(entry);
        return;
      }
    }
    if (auto channel = weak.lock()) channel->enqueue(generation, std::move(entry));
  });
  if (message->body_unreadable) {
    // The page's bridge writes every body in base64: one that is not cannot be the page's call.
    call.reply.reject(Json(std::string(kUnreadableBody)));
  } else {
    self->host_.handle_call(std::move(call));
  }
  std::optional<std::string> entry;
  {
    std::lock_guard lock(inline_answer->mutex);
    inline_answer->open = false;
    entry.swap(inline_answer->entry);
  }
  // Entries queued before the answer (events the call emitted, among others) reach the page first.
  if (entry && !self->may_answer_inline(generation)) {
    self->enqueue(generation, std::move(*entry));
    entry.reset();
  }
  answer_message(reply, value, entry ? &*entry : nullptr);
  return TRUE;
}

void PageChannel::Signals::on_open_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<PageChannel*>(data);
  if (!self->host_.page_is_local()) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string url = text;
  g_free(text);
  if (!is_external_scheme(url)) return;
  if (auto opened = self->shell_.open_url(url); !opened) {
    OLVARN_WARN(kWindowLogTarget, "opener.open status=failed error={}", opened.error());
  }
}

}  // namespace olvarn::shell::gtk
