// Event subscriptions of the pages and delivery of emitted events.
//
//   auto id = hub.listen("vyr:transcript", webview, handler_callback_id);
//   hub.emit("vyr:transcript", payload);          // any thread; never blocks
//   hub.unlisten("vyr:transcript", id);
//
// A page subscribes with a callback id of its own; every emit of that event name hands
// {"event", "id", "payload"} to that callback. Subscriptions of a page end when it unloads
// (`forget`) or when the web view goes away.
//
// Thread safety: any thread. The subscription table sits behind a mutex held only to copy the
// matching listeners; delivery goes through `Webview::send_to_callback`, which only queues.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace olvarn::shell {

class Webview;

class EventHub {
 public:
  // Subscribes a page callback to an event name; returns the event id.
  std::uint64_t listen(std::string event, const std::shared_ptr<Webview>& webview, std::uint64_t handler);
  // Ends one subscription; unknown ids are ignored.
  void unlisten(std::string_view event, std::uint64_t event_id);
  // Ends every subscription of a web view (its page unloaded).
  void forget(const Webview* webview);
  // Delivers an event to every subscriber of its name. Returns how many were reached.
  std::size_t emit(std::string_view event, const nlohmann::json& payload);
  // Delivers only to subscribers in windows with this label.
  std::size_t emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
  // The same with the payload already serialised (its key order is kept as written).
  std::size_t emit_text(std::string_view event, std::string_view payload_json);
  // Event names: non-empty, letters, digits and "-", "/", ":", "_".
  [[nodiscard]] static bool valid_event_name(std::string_view event);

 private:
  struct Listener {
    std::string event;
    std::uint64_t id;
    std::weak_ptr<Webview> webview;
    const Webview* key;
    std::uint64_t handler;
  };
  struct Target {
    std::shared_ptr<Webview> webview;
    std::uint64_t id;
    std::uint64_t handler;
  };
  std::vector<Target> targets_of(std::string_view event);
  std::size_t deliver_text(std::string_view event, std::string_view payload_json);
  std::size_t deliver(std::string_view label, bool any_label, std::string_view event, const nlohmann::json& payload);

  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace olvarn::shell
