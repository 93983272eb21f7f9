/*
 * Registers the overlay's global keys for a session, acts on their presses, and lets the user
 * rebind or reset them. A mode change goes through `register_session_shortcuts` or
 * `release_session_shortcuts`, which flip each key's wanted flag and bring the X11 key service in
 * line with it. Presses come back through handlers that emit an event, start a screenshot task, or
 * post `toggle_overlay`. Editing holds the FocusShortcutState lock from the first check to the
 * file write, and takes a key's own lock only inside it. In-memory bindings change only once the
 * settings file is written; a failed edit tries to put the previous keys back.
 */
#include "desktop/shortcuts.hpp"

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "logging/log.hpp"
#include "platform/files.hpp"
#include "desktop/screenshot_capture.hpp"
#include "screenshot/clear_screenshots.hpp"
#include "settings/atomic_write.hpp"
#include "settings/settings.hpp"
#include "shell/gtk/window_ops.hpp"
#include "window/bindings.hpp"
#include "desktop/capture_exclusion.hpp"
#include "desktop/overlay_park.hpp"
#include "window/focus_behavior_state.hpp"
#include "desktop/main_thread.hpp"
#include "window/window_states.hpp"
#include "window/withdrawal.hpp"
#include "session_state/overlay_session.hpp"

namespace olvarn::desktop {
namespace {

namespace ops = shell::gtk::window_ops;
using screenshot::ShortcutRegistration;
using Done = tl::expected<void, std::string>;

constexpr const char* kNoService = "Global shortcuts are unavailable.";
constexpr const char* kCouldNotSave = "Could not save shortcuts.";
constexpr const char* kUnavailableSuffix = " is unavailable. Another app may be using it.";

// One action shortcut: the event a press emits and its registration.
struct EventKey {
  EventKey(std::string_view event_, std::string_view log_name_) : event(event_), log_name(log_name_) {}
  std::string_view event;
  std::string_view log_name;
  // What the window mode asks for, while `registration` is what the key service granted. They
  // differ when another program holds the key: wanted stays true and registration is unavailable,
  // which lets a later rebind try again.
  std::atomic<bool> wanted{false};
  std::mutex mutex;
  screenshot::ShortcutRegistration registration = screenshot::ShortcutRegistration::off;  // behind mutex
};

// The seven action keys, by session index 1..7 (index 0 is the screenshot).
std::array<EventKey, 7>& event_keys() {
  // A function-local static, so the `EventKey` pointers handed to slots and key handlers stay
  // valid until the program exits. The order must follow the kind constants below, because entries
  // are found by position alone.
  static std::array<EventKey, 7> keys{{{"vyr:send-transcript", "transcript"},
                                       {"vyr:televyr-play", "televyr"},
                                       {"vyr:copy-answer", "copy_answer"},
                                       {"vyr:follow-up", "follow_up"},
                                       {"vyr:switch-view", "switch_view"},
                                       {"vyr:televyr-source", "televyr_source"},
                                       {"vyr:toggle-panels", "toggle_panels"}}};
  return keys;
}

// A kind indexes three things at different offsets: its binding is field kind + 1, since field 0
// is the focus shortcut, and its EventKey is element kind - 1, since the screenshot has none. So
// `kCopyAnswer`, 3, uses binding field 4 and `event_keys()[2]`. Adding or reordering a kind means
// changing all of them together, along with the loops that stop at 8.
constexpr std::size_t kScreenshot = 0;
constexpr std::size_t kSendTranscript = 1;
constexpr std::size_t kTelevyrPlay = 2;
constexpr std::size_t kCopyAnswer = 3;
constexpr std::size_t kFollowUp = 4;
constexpr std::size_t kSwitchView = 5;
constexpr std::size_t kTelevyrSource = 6;
constexpr std::size_t kTogglePanels = 7;

// Null when `init_global_shortcuts` did not get as far as storing the service, so callers check
// it. The pointer is borrowed from the ShortcutService state, which owns the keys.
platform::x11::GlobalKeys* service(shell::AppHandle& app) {
  auto s = app.states().try_get<ShortcutService>();
  return s ? s->keys.get() : nullptr;
}

std::shared_ptr<screenshot::ScreenshotState> shots(shell::AppHandle& app) {
  return app.states().try_get<screenshot::ScreenshotState>();
}

// Returns a copy made under the FocusShortcutState lock, so it must not be called with that lock
// held. Without that state the default bindings answer.
std::string binding_of(shell::AppHandle& app, std::size_t field) {
  auto keys = app.states().try_get<window::FocusShortcutState>();
  if (!keys) return window::binding_at(window::default_global_bindings(), field);
  std::lock_guard lock(keys->mutex);
  return window::binding_at(keys->bindings, field);
}

std::string unavailable(std::string_view accelerator) { return std::string(accelerator) + kUnavailableSuffix; }

// --- handlers --------------------------------------------------------------------------------

platform::x11::GlobalKeys::Handler action_handler(shell::AppHandle* app, EventKey* key) {
  return [app, key](bool pressed) {
    if (!pressed) return;
    app->emit(key->event, nullptr);
  };
}

// A capture that was refused as busy or whose session ended leaves quietly: the overlay is not
// brought up and no event goes out. Any other outcome, failure included, shows the overlay first
// and then emits, so the picture or the error sentence arrives where the user can see it. A failed
// show is only logged and the event still goes out.
boost::asio::awaitable<void> screenshot_shortcut_task(shell::AppHandle* app) {
  auto capture = desktop::capture_screenshot(*app, "shortcut");
  auto taken = co_await std::move(capture);
  if (!taken && (taken.error().kind == "busy" || taken.error().kind == "ended")) co_return;
  auto bring = [app](shell::gtk::Window& w) { return show_overlay(*app, w); };
  auto show = on_main_window(*app, std::move(bring));
  auto shown = co_await std::move(show);
  if (!shown) OLVARN_WARN(kShortcutsTarget, "screenshot.focus status=failed");
  if (taken) {
    // Sent as ready text because `screenshot_json` already returns serialized JSON; the failure
    // branch builds its object instead, so that the message is escaped.
    app->emit_text("vyr:screenshot", "{\"kind\":\"taken\",\"screenshot\":" + desktop::screenshot_json(*taken) + "}");
  } else {
    app->emit("vyr:screenshot", shell::Json{{"kind", "failed"}, {"message", std::string(taken.error().sentence)}});
  }
}

platform::x11::GlobalKeys::Handler screenshot_handler(shell::AppHandle* app) {
  return [app](bool pressed) {
    if (pressed) app->runtime().spawn_detached(screenshot_shortcut_task(app), "screenshot-shortcut");
  };
}

platform::x11::GlobalKeys::Handler toggle_handler(shell::AppHandle* app) {
  // Shared by the copies of this one handler. Each registration makes a new latch that starts
  // open, so a key that was down when its old registration went away cannot swallow the first
  // press of the new one.
  auto latch = std::make_shared<std::atomic<bool>>(false);
  return [app, latch](bool pressed) {
    if (!pressed) {
      latch->store(false);
      return;
    }
    // Checked before the latch closes, so a press outside a session leaves it open. It is an
    // atomic and not a field behind the FocusShortcutState lock, so a key press never waits for an
    // edit that is writing the file.
    if (!window::session_toggle_active.load()) return;
    if (latch->exchange(true)) return;  // still held: the key repeats
    app->post([app] { toggle_overlay(*app); });
  };
}

// --- one session shortcut --------------------------------------------------------------------

// A session shortcut's wanted flag, registration and handler, for the screenshot or an action.
struct Slot {
  // The three pointers are either all set or all null; null means there is no screenshot state,
  // and callers test one of them before using the rest. They are borrowed: the EventKey ones point
  // into static storage, the screenshot ones need the app's state store to keep ScreenshotState
  // alive.
  std::atomic<bool>* wanted = nullptr;
  std::mutex* mutex = nullptr;
  screenshot::ShortcutRegistration* registration = nullptr;
  platform::x11::GlobalKeys::Handler handler;
  bool is_screenshot = false;
};

// Builds a fresh handler on every call, so a slot can give its handler to the key service by move
// and is then spent. `kind` must be 0 to 7; the array access does not check it.
Slot slot_of(shell::AppHandle& app, std::size_t kind) {
  if (kind == kScreenshot) {
    auto state = shots(app);
    if (!state) return {};
    return Slot{&state->shortcut_wanted, &state->shortcut_mutex, &state->shortcut_registration,
                screenshot_handler(&app), true};
  }
  EventKey& key = event_keys()[kind - 1];
  return Slot{&key.wanted, &key.mutex, &key.registration, action_handler(&app, &key), false};
}

std::string_view log_name_of(std::size_t kind) {
  return kind == kScreenshot ? std::string_view("screenshot") : event_keys()[kind - 1].log_name;
}

// Registers or releases one session shortcut as the window mode wants it.
void set_session_shortcut(shell::AppHandle& app, std::size_t kind, bool want) {
  Slot slot = slot_of(app, kind);
  if (!slot.wanted) return;
  // Only a change of the flag goes on, which makes repeated calls with the same mode harmless. It
  // also means that a key found unavailable is not tried again here until it has been released
  // once.
  if (slot.wanted->exchange(want) == want) return;
  // Runs on both edges of the flag: when screenshots become wanted and when they stop being so.
  if (slot.is_screenshot) screenshot::clear_screenshots(app);
  // Read before the slot's lock is taken. `binding_of` takes the FocusShortcutState lock, and
  // edits take that one first and the slot's second; the opposite order here could deadlock with
  // them.
  const std::string accelerator = binding_of(app, kind + 1);
  std::lock_guard lock(*slot.mutex);
  auto* keys = service(app);
  if (!keys) {
    *slot.registration = want ? screenshot::ShortcutRegistration::unavailable : screenshot::ShortcutRegistration::off;
    return;
  }
  const std::string_view name = log_name_of(kind);
  if (want) {
    // Possible although the flag has only just changed: it flips before any lock is taken, so an
    // edit running at that moment can see the key as wanted and register it first.
    if (*slot.registration == screenshot::ShortcutRegistration::registered) return;
    if (keys->register_key(window::normalize_shortcut(accelerator), std::move(slot.handler))) {
      OLVARN_INFO(kShortcutsTarget, "{}.shortcut status=registered", name);
      *slot.registration = screenshot::ShortcutRegistration::registered;
    } else {
      OLVARN_WARN(kShortcutsTarget, "{}.shortcut status=unavailable", name);
      *slot.registration = screenshot::ShortcutRegistration::unavailable;
    }
    return;
  }
  if (*slot.registration == screenshot::ShortcutRegistration::registered) {
    if (keys->unregister(window::normalize_shortcut(accelerator))) {
      OLVARN_INFO(kShortcutsTarget, "{}.shortcut status=unregistered", name);
    } else {
      OLVARN_WARN(kShortcutsTarget, "{}.shortcut status=unregister-failed", name);
    }
  }
  *slot.registration = screenshot::ShortcutRegistration::off;
}

// Registers without looking at the wanted flag, so the caller decides which kinds qualify. The
// recorded registration changes only on success; after a refusal it stays as it was.
Done register_session_shortcut(shell::AppHandle& app, std::size_t kind, std::string_view accelerator) {
  Slot slot = slot_of(app, kind);
  if (!slot.mutex) return tl::unexpected(std::string(kNoService));
  auto* keys = service(app);
  if (!keys) return tl::unexpected(std::string(kNoService));
  if (!keys->register_key(window::normalize_shortcut(accelerator), std::move(slot.handler))) {
    return tl::unexpected(unavailable(accelerator));
  }
  std::lock_guard lock(*slot.mutex);
  *slot.registration = screenshot::ShortcutRegistration::registered;
  return {};
}

// True means a registered key was released, false that there was nothing to release. The wanted
// flag is left alone, which is how `reset_global_shortcuts` still knows what to register after
// releasing everything.
tl::expected<bool, std::string> release_session_shortcut(shell::AppHandle& app, std::size_t kind,
                                                         std::string_view accelerator) {
  Slot slot = slot_of(app, kind);
  if (!slot.mutex) return false;
  std::lock_guard lock(*slot.mutex);
  if (*slot.registration != screenshot::ShortcutRegistration::registered) return false;
  auto* keys = service(app);
  if (!keys) return tl::unexpected(std::string(kNoService));
  if (!keys->unregister(window::normalize_shortcut(accelerator))) {
    return tl::unexpected(std::string(slot.is_screenshot ? "Could not release the screenshot shortcut."
                                                         : "Could not release the shortcut."));
  }
  *slot.registration = screenshot::ShortcutRegistration::off;
  return true;
}

// Moves a wanted key to a new accelerator and answers whether the old one was registered, which
// tells the caller how to undo the change. An unwanted key is left untouched and answers false.
// With equal texts a registered key stays as it is, while an unavailable one gets another try.
tl::expected<bool, std::string> rebind_session_shortcut(shell::AppHandle& app, std::size_t kind,
                                                        std::string_view old_text, std::string_view new_text) {
  Slot slot = slot_of(app, kind);
  if (!slot.wanted || !slot.wanted->load()) return false;
  std::lock_guard lock(*slot.mutex);
  const bool was = *slot.registration == screenshot::ShortcutRegistration::registered;
  if (was && old_text == new_text) return true;
  auto* keys = service(app);
  if (!keys) return tl::unexpected(std::string(kNoService));
  // The new key is taken before the old one is given up, so a refusal leaves the working shortcut
  // in place. If the old one then cannot be released, the new one is dropped again.
  if (!keys->register_key(window::normalize_shortcut(new_text), std::move(slot.handler))) {
    return tl::unexpected(unavailable(new_text));
  }
  if (was && !keys->unregister(window::normalize_shortcut(old_text))) {
    (void)keys->unregister(window::normalize_shortcut(new_text));
    return tl::unexpected(std::string(slot.is_screenshot ? "Could not release the previous screenshot shortcut."
                                                         : "Could not release the previous shortcut."));
  }
  *slot.registration = screenshot::ShortcutRegistration::registered;
  return was;
}

// Tests a key by registering it with a handler that does nothing and releasing it at once. Callers
// use it only while no session is active: the key would otherwise collide with its own live
// registration, and the fallback to `unregister_all` would take the session's other shortcuts with
// it.
Done probe_shortcut(shell::AppHandle& app, std::string_view accelerator) {
  auto* keys = service(app);
  if (!keys) return tl::unexpected(std::string(kNoService));
  const std::string normal = window::normalize_shortcut(accelerator);
  if (!keys->parse(normal) || !keys->register_key(normal, [](bool) {})) return tl::unexpected(unavailable(accelerator));
  if (!keys->unregister(normal)) {
    (void)keys->unregister_all();
    return tl::unexpected(std::string("Could not release the shortcut after checking it."));
  }
  return {};
}

// The focus shortcut, with a fresh latch.
Done register_shortcut(shell::AppHandle& app, std::string_view accelerator) {
  auto* keys = service(app);
  if (!keys) return tl::unexpected(std::string(kNoService));
  const std::string normal = window::normalize_shortcut(accelerator);
  if (auto parsed = keys->parse(normal); !parsed) {
    return tl::unexpected(std::string(accelerator) + " is unavailable. Another app may be using it: " + parsed.error());
  }
  if (auto taken = keys->register_key(normal, toggle_handler(&app)); !taken) {
    return tl::unexpected(std::string(accelerator) + " is unavailable. Another app may be using it: " + taken.error());
  }
  return {};
}

// With the FocusShortcutState lock held.
Done set_toggle_shortcut_locked(shell::AppHandle& app, window::FocusShortcutState& state, bool want) {
  // Recorded before the registration is tried and kept if it fails. `session_active` says that a
  // session runs, not that the key works, so `set_global_shortcut` can still register a
  // replacement during that session.
  state.session_active = want;
  window::session_toggle_active.store(want);
  if (want) {
    if (state.toggle_registered) return {};
    if (auto done = register_shortcut(app, state.bindings.toggleVyr); !done) return done;
    state.toggle_registered = true;
    return {};
  }
  if (!state.toggle_registered) return {};
  auto* keys = service(app);
  if (keys && keys->unregister(window::normalize_shortcut(state.bindings.toggleVyr))) {
    state.toggle_registered = false;
    return {};
  }
  // The fallback drops every registered key, which is why `release_session_shortcuts` releases the
  // focus shortcut last. If this fails too, `toggle_registered` stays true with no session active,
  // the state in which later edits and resets are refused; the key itself then does nothing,
  // because its handler checks `session_toggle_active`.
  if (keys && keys->unregister_all()) {
    state.toggle_registered = false;
    return {};
  }
  return tl::unexpected(std::string("Could not release the Olvarn shortcut after the session."));
}

Done set_toggle_shortcut(shell::AppHandle& app, bool want) {
  auto state = app.states().try_get<window::FocusShortcutState>();
  if (!state) return tl::unexpected(std::string(kNoService));
  std::lock_guard lock(state->mutex);
  return set_toggle_shortcut_locked(app, *state, want);
}

Done write_bindings_file(const std::filesystem::path& path, const window::GlobalBindings& bindings) {
  if (!settings::write_settings_file(path, window::serialize_bindings(bindings))) return tl::unexpected(std::string(kCouldNotSave));
  return {};
}

// Without the state it answers false, so the focus shortcut then takes the overlay off the screen
// instead of only handing the focus away.
bool focus_behavior_keeps_visible(shell::AppHandle& app) {
  auto state = app.states().try_get<window::FocusBehaviorState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->behavior == settings::FocusBehavior::KeepVisible;
}

void emit_show_panels(shell::AppHandle& app) { app.emit("vyr:show-panels", nullptr); }

bool in_overlay(shell::AppHandle& app) { return session::overlay_session_on(app); }

}  // namespace

tl::expected<void, std::string> init_global_shortcuts(shell::AppHandle& app, std::string_view identifier) {
  auto keys = platform::x11::GlobalKeys::start();
  if (!keys) return tl::unexpected("Could not initialize global shortcuts: " + keys.error());
  auto service_state = std::make_shared<ShortcutService>();
  service_state->keys = std::move(*keys);
  platform::x11::GlobalKeys* raw = service_state->keys.get();
  // Stored before the settings are looked at, so the key service is available even when the
  // settings directory is not. In that case `bindings_path` stays unset and a changed binding is
  // refused, since it could not be saved.
  app.states().manage(service_state);
  auto dir = settings::settings_dir(identifier);
  if (!dir) return tl::unexpected(dir.error());
  auto state = app.states().try_get<window::FocusShortcutState>();
  if (!state) return {};
  std::lock_guard lock(state->mutex);
  state->bindings_path = *dir / settings::kKeybindingsFile;
  // An unreadable file leaves the default bindings and still counts as success. Only one that
  // exceeds the size limit is logged; a missing one, as on a first start, is passed over because
  // `file_size` reports an error for it.
  const auto text = settings::read_settings_file(*state->bindings_path);
  if (!text) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(*state->bindings_path, ec);
    if (!ec && size > settings::kMaxSettingsFileBytes) {
      OLVARN_WARN(kShortcutsTarget, "{} is over {} KiB, so the default shortcuts are used.",
                  settings::kKeybindingsFile, settings::kMaxSettingsFileBytes / 1024);
    }
    return {};
  }
  // Each stored key is checked with the service's own parser. When the text as a whole is not
  // accepted, the bindings stay at their defaults.
  auto loaded = window::load_bindings_text(*text, [raw](std::string_view t) { return raw->parse(t).has_value(); });
  if (loaded) state->bindings = *loaded;
  return {};
}

// Can be called again when the mode changes within a session: with `assistant` false the six
// assistant keys are released if they were held, while the panel, play and focus keys stay. A
// refused key is logged and the others are still tried.
void register_session_shortcuts(shell::AppHandle& app, bool assistant) {
  if (auto toggle = set_toggle_shortcut(app, true); !toggle) {
    OLVARN_WARN(kShortcutsTarget, "Session focus shortcut unavailable: {}", toggle.error());
  }
  set_session_shortcut(app, kScreenshot, assistant);
  set_session_shortcut(app, kSendTranscript, assistant);
  set_session_shortcut(app, kCopyAnswer, assistant);
  set_session_shortcut(app, kFollowUp, assistant);
  set_session_shortcut(app, kSwitchView, assistant);
  set_session_shortcut(app, kTelevyrSource, assistant);
  set_session_shortcut(app, kTogglePanels, true);
  set_session_shortcut(app, kTelevyrPlay, true);
}

void release_session_shortcuts(shell::AppHandle& app) {
  for (std::size_t kind : {kScreenshot, kSendTranscript, kTelevyrPlay, kCopyAnswer, kFollowUp, kSwitchView,
                           kTelevyrSource, kTogglePanels}) {
    set_session_shortcut(app, kind, false);
  }
  if (auto toggle = set_toggle_shortcut(app, false); !toggle) {
    OLVARN_WARN(kShortcutsTarget, "Could not release session shortcut: {}", toggle.error());
  }
}

bool is_toggle_registered(shell::AppHandle& app) {
  auto state = app.states().try_get<window::FocusShortcutState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->toggle_registered;
}

void toggle_overlay(shell::AppHandle& app) {
  // Checked again although the key handler did so, because this runs from a posted call and the
  // session may have ended in between.
  if (!window::session_toggle_active.load()) return;
  shell::gtk::Window* window = main_window(app);
  if (!window) return;
  const auto failed = [] { OLVARN_WARN(kShortcutsTarget, "overlay.toggle status=failed"); };
  auto minimized = ops::is_minimized(*window);
  if (!minimized) return failed();
  // Decides between bringing the overlay forward and putting it away. Minimized means show;
  // otherwise show unless it has the focus. An overlay that is visible behind another window is
  // therefore brought forward by the first press and put away by the second.
  bool show = *minimized;
  if (const auto back = window::withdrawn(); !show && back) {
    show = !back->focused;  // a screenshot has it off the screen: judged as it is to come back
  } else if (!show) {
    auto focused = ops::is_active_window(*window);
    if (!focused) return failed();
    show = !*focused;
  }
  if (show) {
    if (!show_overlay(app, *window)) return failed();
    if (in_overlay(app)) emit_show_panels(app);
    return;
  }
  // With the keep-visible behavior the overlay stays where it is and only gives the focus away.
  // Advancing the move generation stops a jump that is still running.
  if (in_overlay(app) && focus_behavior_keeps_visible(app)) {
    if (auto controls = app.states().try_get<window::WindowControlsState>()) controls->move_generation.fetch_add(1);
    emit_show_panels(app);
    if (!unfocus_overlay()) OLVARN_WARN(kShortcutsTarget, "overlay.unfocus status=no-focus");
    return;
  }
  if (!alt_tab_hidden.load()) {
    if (!ops::minimize(*window)) failed();
    return;
  }
  auto parked = park_overlay(app, *window);
  if (!parked) OLVARN_WARN(kShortcutsTarget, "Could not park the overlay: {}", parked.error());
  // Parking also counts as failed when no other window took the focus, and the overlay is then
  // hidden instead. `hide_withdrawn` comes first so that, while a screenshot has the overlay off
  // the screen, the hiding goes into its record and the overlay does not reappear afterwards.
  if (!parked || !*parked) {
    if (!window::hide_withdrawn() && !ops::hide(*window)) failed();
  }
}

std::string get_global_shortcuts(shell::AppHandle& app) {
  auto state = app.states().try_get<window::FocusShortcutState>();
  if (!state) return window::serialize_bindings(window::default_global_bindings());
  std::lock_guard lock(state->mutex);
  return window::serialize_bindings(state->bindings);
}

tl::expected<void, std::string> get_focus_shortcut_status(shell::AppHandle& app) {
  if (is_toggle_registered(app)) return {};
  return tl::unexpected(std::string("Global focus shortcut is unavailable."));
}

std::string_view get_transcript_shortcut_status() {
  EventKey& key = event_keys()[kSendTranscript - 1];
  std::lock_guard lock(key.mutex);
  switch (key.registration) {
    case screenshot::ShortcutRegistration::registered: return "registered";
    case screenshot::ShortcutRegistration::unavailable: return "unavailable";
    case screenshot::ShortcutRegistration::off: break;
  }
  return "off";
}

// A JSON array of the binding names whose keys could not be registered. The loop starts at binding
// field 1, so the focus shortcut is not among them; `get_focus_shortcut_status` answers for it. If
// only the screenshot key, kind 0, is unavailable, the result holds just `kBindingKeys[1]`.
std::string get_taken_shortcuts(shell::AppHandle& app) {
  std::string out = "[";
  // Without the shortcut service every wanted shortcut is unavailable, and none is another's.
  if (service(app)) {
    for (std::size_t kind = kScreenshot; kind <= kTogglePanels; ++kind) {
      const Slot slot = slot_of(app, kind);
      if (!slot.mutex) continue;
      std::lock_guard lock(*slot.mutex);
      if (*slot.registration != screenshot::ShortcutRegistration::unavailable) continue;
      // The opening bracket alone is one character, so a longer text already holds an entry and
      // needs a comma.
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(window::kBindingKeys[kind + 1]) + "\"";
    }
  }
  return out + "]";
}

tl::expected<void, std::string> set_global_shortcut(shell::AppHandle& app, std::string_view action,
                                                    std::string_view binding) {
  auto* keys = service(app);
  // Without a key service there is no parser to ask, so this check accepts the text and
  // `is_valid_shortcut` decides by its other rules.
  const auto parses = [keys](std::string_view t) { return !keys || keys->parse(t).has_value(); };
  if (!window::is_valid_shortcut(binding, parses)) {
    return tl::unexpected(std::string("Use Ctrl, Alt, or Meta with a letter, arrow, comma, period, Space, or Enter."));
  }
  const auto field = window::binding_index(action);
  if (!field) return tl::unexpected(std::string("Unknown shortcut action."));
  auto state = app.states().try_get<window::FocusShortcutState>();
  if (!state) return tl::unexpected(std::string("Shortcut settings are unavailable."));
  std::lock_guard lock(state->mutex);
  // The previous session's focus key is still registered and could not be released, so neither a
  // probe nor a new registration would start from a known state.
  if (!state->session_active && state->toggle_registered) {
    return tl::unexpected(std::string("Could not release the previous session shortcut. Restart Olvarn before editing it."));
  }
  const bool live = state->session_active;
  const std::string old = window::binding_at(state->bindings, *field);
  // Choosing the current key again writes no file. It serves as a retry: in a session it registers
  // a key that was unavailable before, and outside one it only tests whether the key can be had.
  if (window::same_shortcut(old, binding)) {
    if (*field == 0) {
      if (!live) return probe_shortcut(app, old);
      if (state->toggle_registered) return {};
      if (auto done = register_shortcut(app, old); !done) return done;
      state->toggle_registered = true;
      return {};
    }
    if (!live) {
      if (auto done = probe_shortcut(app, old); !done) return done;
    }
    auto rebound = rebind_session_shortcut(app, *field - 1, old, old);
    if (!rebound) return tl::unexpected(rebound.error());
    return {};
  }
  if (window::bound_elsewhere(state->bindings, *field, binding)) {
    return tl::unexpected(std::string("This shortcut is already assigned to another Olvarn action."));
  }
  if (!state->bindings_path) return tl::unexpected(std::string("Shortcut settings are unavailable."));
  // Edited as a copy, so the bindings in use stay unchanged until the file holds the new ones.
  window::GlobalBindings next = state->bindings;
  window::binding_at(next, *field) = std::string(binding);
  if (*field == 0) {
    if (live) {
      // The new focus key is registered while the old one still works, so a refusal costs nothing.
      // From here on both are held until the old one is released.
      if (auto done = register_shortcut(app, binding); !done) return done;
      if (state->toggle_registered && keys && !keys->unregister(window::normalize_shortcut(old))) {
        (void)keys->unregister(window::normalize_shortcut(binding));
        return tl::unexpected(std::string("Could not release the previous Olvarn shortcut."));
      }
    } else if (auto probed = probe_shortcut(app, binding); !probed) {
      return probed;
    }
    if (write_bindings_file(*state->bindings_path, next)) {
      // In a session the new key is registered by now, even if the old one was not; outside one
      // the probe has already released it.
      state->toggle_registered = live;
      state->bindings = std::move(next);
      return {};
    }
    // The old key was released above, so undoing means dropping the new one and registering the
    // old one again, if it was registered at all. That can fail when another program has taken it
    // meanwhile, and the flag then records the loss.
    if (live && keys) {
      (void)keys->unregister(window::normalize_shortcut(binding));
      if (state->toggle_registered) state->toggle_registered = register_shortcut(app, old).has_value();
    }
    return tl::unexpected(std::string(kCouldNotSave));
  }
  const std::size_t kind = *field - 1;
  if (!live) {
    if (auto probed = probe_shortcut(app, binding); !probed) return probed;
  }
  // Does nothing when the action is not wanted, as outside a session; the change is then only
  // saved, and `set_session_shortcut` uses it when the mode next asks for the key.
  auto was = rebind_session_shortcut(app, kind, old, binding);
  if (!was) return tl::unexpected(was.error());
  if (write_bindings_file(*state->bindings_path, next)) {
    state->bindings = std::move(next);
    return {};
  }
  // If the old key was registered, move back to it. Otherwise only the new one can be held, and
  // releasing it is enough; for an unwanted action that call finds nothing to release.
  if (*was) (void)rebind_session_shortcut(app, kind, binding, old);
  else (void)release_session_shortcut(app, kind, binding);
  return tl::unexpected(std::string(kCouldNotSave));
}

tl::expected<void, std::string> reset_global_shortcuts(shell::AppHandle& app) {
  auto state = app.states().try_get<window::FocusShortcutState>();
  if (!state) return tl::unexpected(std::string("Shortcut settings are unavailable."));
  std::lock_guard lock(state->mutex);
  if (!state->session_active && state->toggle_registered) {
    return tl::unexpected(
        std::string("Could not release the previous session shortcut. Restart Olvarn before resetting it."));
  }
  if (!state->bindings_path) return tl::unexpected(std::string("Shortcut settings are unavailable."));
  const window::GlobalBindings defaults = window::default_global_bindings();
  if (!state->session_active) {
    // Outside a session nothing is registered to be replaced. Every default is tried first, and
    // one that cannot be had stops the reset before the file or the bindings change.
    for (std::size_t i = 0; i < window::kBindingCount; ++i) {
      if (auto probed = probe_shortcut(app, window::binding_at(defaults, i)); !probed) return probed;
    }
    if (auto written = write_bindings_file(*state->bindings_path, defaults); !written) return written;
    state->bindings = defaults;
    return {};
  }
  const window::GlobalBindings old = state->bindings;
  auto* keys = service(app);
  // The kinds that really were registered, the only ones a rollback registers again. Results are
  // ignored there: an old key lost to another program meanwhile stays released.
  std::vector<std::size_t> released;
  const auto register_again = [&] {
    for (std::size_t kind : released) (void)register_session_shortcut(app, kind, window::binding_at(old, kind + 1));
  };
  // All current keys are released before any default is registered, because a default may be in
  // use by another action. If two actions have swapped keys, registering the default of the first
  // would collide with the second's current key.
  for (std::size_t kind = 0; kind < 8; ++kind) {
    auto done = release_session_shortcut(app, kind, window::binding_at(old, kind + 1));
    if (!done) {
      register_again();
      return tl::unexpected(done.error());
    }
    if (*done) released.push_back(kind);
  }
  // Taken from the wanted flags and not from `released`, so an action whose custom key was
  // unavailable gets a try with its default.
  std::vector<std::size_t> wanted;
  for (std::size_t kind = 0; kind < 8; ++kind) {
    Slot slot = slot_of(app, kind);
    if (slot.wanted && slot.wanted->load()) wanted.push_back(kind);
  }
  const bool toggle_was = state->toggle_registered;
  if (toggle_was) {
    if (!keys || !keys->unregister(window::normalize_shortcut(old.toggleVyr))) {
      register_again();
      return tl::unexpected(std::string("Could not release the previous Olvarn shortcut."));
    }
    state->toggle_registered = false;
  }
  // Used only once no default is held any more, since an old key may equal a default and could not
  // be registered twice.
  const auto restore = [&] {
    if (toggle_was) state->toggle_registered = register_shortcut(app, old.toggleVyr).has_value();
    register_again();
  };
  if (auto toggle = register_shortcut(app, defaults.toggleVyr); !toggle) {
    restore();
    return toggle;
  }
  std::vector<std::size_t> registered;
  // Reads inverted: a default-constructed `Done` holds success, so `if (failure)` below means that
  // nothing has failed. The file is written only when every wanted key was registered, and its
  // result replaces the value.
  Done failure;
  for (std::size_t kind : wanted) {
    if (auto done = register_session_shortcut(app, kind, window::binding_at(defaults, kind + 1)); !done) {
      failure = done;
      break;
    }
    registered.push_back(kind);
  }
  if (failure) failure = write_bindings_file(*state->bindings_path, defaults);
  if (failure) {
    state->bindings = defaults;
    state->toggle_registered = true;
    return {};
  }
  // Undo in the reverse order: the defaults registered so far, then the default focus key, and
  // only after that the old keys.
  for (auto it = registered.rbegin(); it != registered.rend(); ++it) {
    (void)release_session_shortcut(app, *it, window::binding_at(defaults, *it + 1));
  }
  if (keys) (void)keys->unregister(window::normalize_shortcut(defaults.toggleVyr));
  restore();
  return failure;
}

}  // namespace olvarn::desktop
