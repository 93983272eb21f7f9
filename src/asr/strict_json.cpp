#include "asr/strict_json.hpp"

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace olvarn::asr {

namespace {

using nlohmann::json;

// Builds the DOM while refusing a key that its object already holds.
class StrictBuilder {
 public:
  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return put(json(value)); }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t& /*value*/) { return false; }
  bool start_object(std::size_t /*elements*/) {
    if (!put(json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(json::string_t& name) {
    if (!keys_.back().insert(name).second) return false;
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    if (!put(json::array())) return false;
    keys_.emplace_back();
    return true;
  }
  bool end_array() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& /*ex*/) {
    return false;
  }

  json take() { return std::move(root_); }

 private:
  // Places a value into the container on top of the stack (or as the root); containers are
  // pushed so that their members follow.
  bool put(json value) {
    const bool container = value.is_object() || value.is_array();
    json* slot = nullptr;
    if (stack_.empty()) {
      root_ = std::move(value);
      slot = &root_;
    } else if (stack_.back()->is_object()) {
      slot = &(*stack_.back())[pending_key_];
      *slot = std::move(value);
    } else {
      stack_.back()->push_back(std::move(value));
      slot = &stack_.back()->back();
    }
    if (container) stack_.push_back(slot);
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
};

// Length of the UTF-8 white-space character at the start of `text`, 0 when there is none.
std::size_t space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                 // U+3000
  }
  return 0;
}

// Length of the UTF-8 white-space character at the end of `text`, 0 when there is none.
std::size_t space_at_back(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    if (space_at_front(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
  StrictBuilder builder;
  if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true)) return std::nullopt;
  return builder.take();
}

std::string_view trim_unicode(std::string_view text) {
  while (const std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace olvarn::asr
