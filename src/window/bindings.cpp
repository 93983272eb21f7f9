/*
 * Parses accelerator text into a modifier set and a key, and rests validation, comparison and the
 * repair of loaded bindings on that parse. Fields are reached by index through binding_at, whose
 * order must match kBindingKeys, since saving and loading pair the two by position. Loading lays
 * valid entries over the defaults, then resets fields until no accelerator is bound twice.
 */
#include "window/bindings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "asr/strict_json.hpp"

namespace olvarn::window {
namespace {

using Json = nlohmann::json;

// The position gives the bit in Parsed: Ctrl 1, Alt 2, Shift 4, Meta 8. Moving Shift means
// changing kShift in parse_rules.
constexpr std::array<std::string_view, 4> kModifiers{"Ctrl", "Alt", "Shift", "Meta"};
// Eight names and an empty entry, which valid_key's emptiness test keeps from matching.
constexpr std::array<std::string_view, 9> kNamedKeys{"Space",   "Enter",     "Comma",     "Period",    "ArrowUp",
                                                     "ArrowDown", "ArrowLeft", "ArrowRight", ""};

// Keeps empty parts: "Ctrl++X" gives "Ctrl", "" and "X". The parts are views, so the text must
// outlive them.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find('+', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool valid_key(std::string_view key) {
  if (key.size() == 1) return key[0] >= 'A' && key[0] <= 'Z';
  return !key.empty() && std::find(kNamedKeys.begin(), kNamedKeys.end(), key) != kNamedKeys.end();
}

// The modifiers as a bit set and the key; none when the text breaks the rules.
struct Parsed {
  unsigned modifiers = 0;
  std::string_view key;
};

std::optional<Parsed> parse_rules(std::string_view text) {
  const std::size_t last = text.rfind('+');
  if (last == std::string_view::npos) return std::nullopt;
  const auto mods = split_plus(text.substr(0, last));
  if (mods.empty() || mods.size() > 2) return std::nullopt;
  Parsed parsed;
  for (auto m : mods) {
    auto it = std::find(kModifiers.begin(), kModifiers.end(), m);
    if (it == kModifiers.end()) return std::nullopt;
    const unsigned bit = 1u << static_cast<unsigned>(it - kModifiers.begin());
    if ((parsed.modifiers & bit) != 0) return std::nullopt;
    parsed.modifiers |= bit;
  }
  constexpr unsigned kShift = 1u << 2;
  // "Ctrl+Shift+X" has bits 1 and 4, and 1 remains without Shift; "Shift+X" has only 4, leaves 0
  // and is refused.
  if ((parsed.modifiers & ~kShift) == 0) return std::nullopt;
  parsed.key = text.substr(last + 1);
  if (!valid_key(parsed.key)) return std::nullopt;
  return parsed;
}

}  // namespace

GlobalBindings default_global_bindings() {
  return GlobalBindings{
      .toggleVyr = "Ctrl+Shift+Space",
      .screenshot = "Ctrl+Shift+X",
      .sendTranscript = "Ctrl+Shift+L",
      .televyrPlay = "Ctrl+Shift+U",
      .copyAnswer = "Ctrl+Shift+C",
      .followUp = "Ctrl+Shift+V",
      .switchView = "Ctrl+Shift+Comma",
      .televyrSource = "Ctrl+Shift+Period",
      .togglePanels = "Ctrl+Shift+A",
  };
}

std::string& binding_at(GlobalBindings& b, std::size_t i) {
  // There is no range check: i must be below kBindingCount.
  std::string* fields[kBindingCount] = {&b.toggleVyr,  &b.screenshot, &b.sendTranscript, &b.televyrPlay, &b.copyAnswer,
                                        &b.followUp,   &b.switchView, &b.televyrSource,  &b.togglePanels};
  return *fields[i];
}

const std::string& binding_at(const GlobalBindings& b, std::size_t i) {
  return binding_at(const_cast<GlobalBindings&>(b), i);
}

std::optional<std::size_t> binding_index(std::string_view key) {
  auto it = std::find(kBindingKeys.begin(), kBindingKeys.end(), key);
  if (it == kBindingKeys.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kBindingKeys.begin());
}

std::string normalize_shortcut(std::string_view accelerator) {
  std::string out;
  bool first = true;
  for (auto part : split_plus(accelerator)) {
    if (!first) out += '+';
    first = false;
    out += part == "Meta" ? std::string_view("Super") : part;
  }
  return out;
}

bool is_valid_shortcut(std::string_view accelerator, const std::function<bool(std::string_view)>& parses) {
  // The rules see the text before it is normalised, so "Super+X" is refused although "Meta+X"
  // turns into it. An empty parses skips the second test.
  if (!parse_rules(accelerator)) return false;
  return !parses || parses(normalize_shortcut(accelerator));
}

bool same_shortcut(std::string_view a, std::string_view b) {
  // Equal texts match even when they break the rules; otherwise both must parse.
  if (a == b) return true;
  const auto pa = parse_rules(a);
  const auto pb = parse_rules(b);
  return pa && pb && pa->modifiers == pb->modifiers && pa->key == pb->key;
}

bool bindings_distinct(const GlobalBindings& bindings) {
  for (std::size_t i = 0; i < kBindingCount; ++i) {
    if (bound_elsewhere(bindings, i, binding_at(bindings, i))) return false;
  }
  return true;
}

std::optional<std::size_t> bound_elsewhere(const GlobalBindings& bindings, std::size_t own,
                                           std::string_view accelerator) {
  for (std::size_t j = 0; j < kBindingCount; ++j) {
    if (j != own && same_shortcut(binding_at(bindings, j), accelerator)) return j;
  }
  return std::nullopt;
}

std::string serialize_bindings(const GlobalBindings& bindings) {
  std::string out = "{";
  for (std::size_t i = 0; i < kBindingCount; ++i) {
    if (i) out += ',';
    out += Json(std::string(kBindingKeys[i])).dump();
    out += ':';
    // Invalid UTF-8 in a binding is replaced instead of making dump throw.
    out += Json(binding_at(bindings, i)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += '}';
  return out;
}

std::optional<GlobalBindings> load_bindings_text(std::string_view text,
                                                 const std::function<bool(std::string_view)>& parses) {
  auto json = asr::parse_strict_json(text);
  if (!json) return std::nullopt;
  std::array<std::optional<std::string>, kBindingCount> given;
  if (json->is_object()) {
    for (const auto& [key, value] : json->items()) {
      auto index = binding_index(key);
      // An unknown key is skipped before its type is checked, so its value may be anything; a
      // known key with a non-string value refuses the whole text.
      if (!index) continue;
      if (!value.is_string()) return std::nullopt;
      given[*index] = value.get<std::string>();
    }
  } else if (json->is_array()) {
    if (json->size() > kBindingCount) return std::nullopt;
    for (std::size_t i = 0; i < json->size(); ++i) {
      if (!(*json)[i].is_string()) return std::nullopt;
      given[i] = (*json)[i].get<std::string>();
    }
  } else {
    return std::nullopt;
  }
  const GlobalBindings defaults = default_global_bindings();
  GlobalBindings out = defaults;
  for (std::size_t i = 0; i < kBindingCount; ++i) {
    // An invalid accelerator leaves the default in place without refusing the rest, as does a
    // field the text does not give.
    if (given[i] && is_valid_shortcut(*given[i], parses)) binding_at(out, i) = *given[i];
  }
  // Repair: the focus and screenshot shortcuts are never reset one by one.
  if (same_shortcut(out.toggleVyr, out.screenshot)) return defaults;
  // Resets from the last field back, testing before each step. If only copyAnswer (4) clashes,
  // given as "Ctrl+Shift+X" like screenshot, fields 8 down to 4 return to their defaults and field
  // 3 is kept, because the test then passes.
  for (std::size_t i = kBindingCount - 1; i >= 2; --i) {
    if (bindings_distinct(out)) break;
    binding_at(out, i) = binding_at(defaults, i);
  }
  // Resetting cannot help when toggleVyr is given as "Ctrl+Shift+C" and copyAnswer has that same
  // default; the whole set then falls back.
  if (!bindings_distinct(out)) return defaults;
  return out;
}

}  // namespace olvarn::window
