/*
 * Measures the nesting of JSON text in one pass and runs the nlohmann parser only on text that
 * passes, with the byte-span overloads viewing their bytes as characters and forwarding to the
 * text ones.
 */
#include "platform/json_read.hpp"

namespace olvarn::platform {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        ++at;  // the escaped character, a quote or a backslash among them, ends nothing
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The opener is counted before the comparison, so with limit 2 the text "[[[" fails at its
        // third bracket and the rest is not read.
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // A closer without its opener is the parser's to refuse.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

bool json_depth_within(std::span<const std::uint8_t> bytes, std::size_t limit) {
  return json_depth_within(as_text(bytes), limit);
}

nlohmann::json parse_json(std::string_view text) {
  // Same discarded value as the parser gives for bad text with exceptions off, so callers need one
  // test.
  if (!json_depth_within(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

nlohmann::json parse_json(std::span<const std::uint8_t> bytes) { return parse_json(as_text(bytes)); }

}  // namespace olvarn::platform
