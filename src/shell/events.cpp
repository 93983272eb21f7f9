/*
 * Keeps the table of page subscriptions and fans an emitted event out to the callbacks registered
 * for its name. Both delivery routes first take a snapshot from `targets_of` under the mutex and
 * send after it is released, so no send runs with the table locked. A listener removed after the
 * snapshot can therefore still receive that one event.
 */
#include "shell/events.hpp"

#include <algorithm>

#include "shell/ipc.hpp"

namespace olvarn::shell {

std::uint64_t EventHub::listen(std::string event, const std::shared_ptr<Webview>& webview, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  // The raw pointer is only a key for `forget`, which can still match it once the weak pointer has
  // expired.
  listeners_.push_back(Listener{std::move(event), id, webview, webview.get(), handler});
  return id;
}

void EventHub::unlisten(std::string_view event, std::uint64_t event_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == event_id && l.event == event; });
}

void EventHub::forget(const Webview* webview) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.key == webview; });
}

std::size_t EventHub::emit(std::string_view event, const nlohmann::json& payload) {
  return deliver({}, true, event, payload);
}

std::size_t EventHub::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  return deliver(label, false, event, payload);
}

std::size_t EventHub::emit_text(std::string_view event, std::string_view payload_json) {
  return deliver_text(event, payload_json);
}

std::vector<EventHub::Target> EventHub::targets_of(std::string_view event) {
  std::vector<Target> targets;
  std::lock_guard lock(mutex_);
  // An emit of any name clears out the listeners whose web view is gone.
  std::erase_if(listeners_, [](const Listener& l) { return l.webview.expired(); });
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    // The strong pointer keeps the web view alive until its message has been handed over, outside
    // the lock.
    if (auto webview = l.webview.lock()) targets.push_back(Target{std::move(webview), l.id, l.handler});
  }
  return targets;
}

std::size_t EventHub::deliver_text(std::string_view event, std::string_view payload_json) {
  std::size_t reached = 0;
  // Invalid UTF-8 in the name is replaced, where the default `dump` would throw.
  const std::string name = nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (auto& t : targets_of(event)) {
    std::string message = "{\"event\":" + name + ",\"id\":" + std::to_string(t.id) + ",\"payload\":";
    // The payload goes in unparsed, so it must already be valid JSON: `null` for "vyr:open" and id
    // 3 gives {"event":"vyr:open","id":3,"payload":null}.
    message.append(payload_json);
    message.push_back('}');
    t.webview->send_to_callback(t.handler, std::move(message));
    ++reached;
  }
  return reached;
}

std::size_t EventHub::deliver(std::string_view label, bool any_label, std::string_view event,
                              const nlohmann::json& payload) {
  std::size_t reached = 0;
  for (auto& t : targets_of(event)) {
    // Subscribers in other windows are skipped and not counted.
    if (!any_label && t.webview->label() != label) continue;
    nlohmann::json message = {{"event", event}, {"id", t.id}, {"payload", payload}};
    t.webview->send_to_callback(t.handler, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ++reached;
  }
  return reached;
}

bool EventHub::valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  return std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

}  // namespace olvarn::shell
