// Inside the updater: the versions and dates of the update feed.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace olvarn::updater {

// Whether `a` is a newer semantic version than `b`; none when either is not one.
[[nodiscard]] std::optional<bool> is_newer_version(std::string_view a, std::string_view b);

// Milliseconds since the epoch of an RFC 3339 date-time; none when it is not one (a day its month
// does not have, such as 31 February, included).
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace olvarn::updater
