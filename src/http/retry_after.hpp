// The server's Retry-After header. Every route that retries a server request reads the header
// here, so they all agree on its forms; `runtime::wait_before_retry` then lengthens the route's
// own wait with it.
//
//   const auto asked = retry_after_secs(reply.headers());                   // 90, or none
//   const auto wait = runtime::wait_before_retry(scheduled, asked, std::chrono::seconds(60));
//
// Only the whole-seconds form is read; the date form gives none (so the route's own wait holds).
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "http/http.hpp"

namespace olvarn::http {

// Whole seconds of a Retry-After header: visible ASCII (or tab) only, then after trimming spaces
// and tabs an optional "+" and digits that fit in u64; none otherwise (absent, a date, a sign
// alone, other characters, overflow). The first header of that name counts.
[[nodiscard]] std::optional<std::uint64_t> retry_after_secs(const Headers& headers);


}  // namespace olvarn::http
