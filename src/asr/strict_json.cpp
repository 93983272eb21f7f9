/*
 * Parses text into a JSON value and gives nothing when it nests too deep, holds more than one
 * value or repeats a key within an object. The parser reports events to a builder, which puts each
 * value into the container on top of its stack and pushes new containers so that what follows
 * lands inside them. A second stack holds the keys seen in each open container, and both grow and
 * shrink together. A callback that returns false ends the parse.
 */
#include "asr/strict_json.hpp"

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include "platform/json_read.hpp"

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
    // The set takes a copy, so name can still be moved out below. Each object has its own set:
    // {"a":{"a":1}} passes, {"a":1,"a":2} stops here.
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
    // Arrays have no keys; the empty set keeps both stacks level for the pops in end_array.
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
    // The pointer stays valid because the parent gains no further member until this child is
    // closed and popped; a later push_back may move the elements.
    if (container) stack_.push_back(slot);
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
};

}  // namespace

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
  if (!platform::json_depth_within(text)) return std::nullopt;
  StrictBuilder builder;
  // The last argument makes anything but white space after the value an error.
  if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true)) return std::nullopt;
  return builder.take();
}

}  // namespace olvarn::asr
