// The shortcut bindings: the accelerator rules, the form of "keybindings.json", its repair on
// loading, and the comparison that finds one accelerator bound twice.
//
//   auto bindings = load_bindings_text(file_text, parses);   // defaults where the file says nothing usable
//   std::string text = serialize_bindings(bindings);          // {"toggleVyr":"Ctrl+Shift+Space",...}
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "window/window_states.hpp"

namespace olvarn::window {

inline constexpr std::size_t kBindingCount = 9;
// The JSON keys (and action ids), in field order.
inline constexpr std::array<std::string_view, kBindingCount> kBindingKeys{
    "toggleVyr", "screenshot", "sendTranscript", "televyrPlay", "copyAnswer",
    "followUp",  "switchView", "televyrSource",  "togglePanels"};

[[nodiscard]] std::string& binding_at(GlobalBindings& b, std::size_t i);
[[nodiscard]] const std::string& binding_at(const GlobalBindings& b, std::size_t i);
// The field index of an action id; none for any other text.
[[nodiscard]] std::optional<std::size_t> binding_index(std::string_view key);

// "Meta" parts become "Super", the form the shortcut service takes.
[[nodiscard]] std::string normalize_shortcut(std::string_view accelerator);

// The accelerator's own rules: one or two distinct modifiers among Ctrl, Alt, Shift and Meta with
// at least one of Ctrl, Alt or Meta, then a letter, Space, Enter, Comma, Period or an arrow.
// `parses` is the shortcut service's parser of the normalised text.
[[nodiscard]] bool is_valid_shortcut(std::string_view accelerator,
                                     const std::function<bool(std::string_view)>& parses);

// The same accelerator whatever the order of its modifiers ("Shift+Ctrl+X" is "Ctrl+Shift+X").
[[nodiscard]] bool same_shortcut(std::string_view a, std::string_view b);
// No accelerator is bound twice (compared as `same_shortcut`).
[[nodiscard]] bool bindings_distinct(const GlobalBindings& bindings);
// The index of another field bound to the same accelerator as `accelerator`; none when free.
[[nodiscard]] std::optional<std::size_t> bound_elsewhere(const GlobalBindings& bindings, std::size_t own,
                                                         std::string_view accelerator);

// The file form: one compact object, the nine keys in field order.
[[nodiscard]] std::string serialize_bindings(const GlobalBindings& bindings);

// The bindings a file text gives: none when the text is unusable (not an object of strings or an
// array of at most nine strings, a repeated key, anything after the value); otherwise its valid
// fields over the defaults, with bindings given twice repaired.
[[nodiscard]] std::optional<GlobalBindings> load_bindings_text(std::string_view text,
                                                               const std::function<bool(std::string_view)>& parses);

}  // namespace olvarn::window
