// The server's Retry-After header and what it does to a retry's wait. Every route that retries a
// server request reads the header here, so they all agree on its forms.
//
//   const auto asked = retry_after_secs(reply.headers());                   // 90, or none
//   const auto wait = wait_before_retry(scheduled, asked, std::chrono::seconds(60));
//
// Only the whole-seconds form is read; the date form gives none (so the route's own wait holds).
// The wait is never shorter than the route's own schedule: the header can only lengthen it, and
// never past the route's cap.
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

// The wait before the next attempt: `scheduled` (the route's own), lengthened to the `asked`
// seconds when that is longer, but to no more than `cap`; a scheduled wait beyond the cap stays
// as it is. Any u64 is accepted for `asked`.
[[nodiscard]] std::chrono::nanoseconds wait_before_retry(std::chrono::nanoseconds scheduled,
                                                         std::optional<std::uint64_t> asked,
                                                         std::chrono::nanoseconds cap);

}  // namespace olvarn::http
