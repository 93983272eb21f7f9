// Inside the updater: the dates of the update feed (the versions are compared by
// `is_newer_version` in updater.hpp).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace olvarn::updater {

// Milliseconds since the epoch of an RFC 3339 date-time; none when it is not one (a day its month
// does not have, such as 31 February, included).
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace olvarn::updater
