// Reading members of a provider's JSON object by type (internal to the speech-to-text client).
//
//   FieldReader r(object);
//   const auto start = r.non_negative("start_ms", 0);
//   const auto text = r.required_text("text");
//   if (r.bad) return unreadable;           // a member of the wrong type, or a missing one
//
// A member that is present with the wrong type (null included) marks the reader bad: the whole
// message is then unreadable.
//
// Thread safety: none needed; one reader per message.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace olvarn::asr::detail {

// A JSON integer literal from 0 to `max`.
inline std::optional<std::uint64_t> whole_in_range(const nlohmann::json& value, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// A JSON integer literal that fits a signed 64-bit value.
inline std::optional<std::int64_t> whole_i64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

struct FieldReader {
  explicit FieldReader(const nlohmann::json& o) : object(o) {}

  const nlohmann::json& object;
  bool bad = false;

  [[nodiscard]] const nlohmann::json* find(std::string_view key) const {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

  std::uint64_t non_negative(std::string_view key, std::uint64_t absent,
                             std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return absent;
    const auto got = whole_in_range(*v, max);
    if (!got) {
      bad = true;
      return absent;
    }
    return *got;
  }

  std::optional<std::uint64_t> required_whole(std::string_view key, std::uint64_t max) {
    const nlohmann::json* v = find(key);
    const auto got = v != nullptr ? whole_in_range(*v, max) : std::nullopt;
    if (!got) bad = true;
    return got;
  }

  bool boolean(std::string_view key, bool absent) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return absent;
    if (!v->is_boolean()) {
      bad = true;
      return absent;
    }
    return v->get<bool>();
  }

  double number(std::string_view key, double absent) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return absent;
    if (!v->is_number()) {
      bad = true;
      return absent;
    }
    return v->get<double>();
  }

  std::string text(std::string_view key, std::string absent = {}) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return absent;
    if (!v->is_string()) {
      bad = true;
      return absent;
    }
    return v->get<std::string>();
  }

  std::optional<std::string> required_text(std::string_view key) {
    const nlohmann::json* v = find(key);
    if (v == nullptr || !v->is_string()) {
      bad = true;
      return std::nullopt;
    }
    return v->get<std::string>();
  }
};

}  // namespace olvarn::asr::detail
