/*
 * Maps enum values and lifecycle records to the fixed words used for them in status and metrics.
 * The enum overloads pass their own table to one shared lookup, while records are named by the
 * position of their type in the variant. Both depend on tables kept in declaration order.
 */
#include "vyrs/orchestrator_types.hpp"

#include <array>

namespace olvarn::vyrs {

namespace {

// An out-of-range value gets the last word instead of reading past the table: a FireReason cast
// from 9 fails 9 < 4 and yields "capped". The table must not be empty, since N - 1 would wrap.
template <typename Enum, std::size_t N>
std::string_view word_of(Enum value, const std::array<std::string_view, N>& words) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? words[index] : words[N - 1];
}

}  // namespace

std::string_view word(FireReason reason) {
  static constexpr std::array<std::string_view, 4> kWords = {"settled", "reply", "moved-on", "capped"};
  return word_of(reason, kWords);
}

std::string_view word(PauseReason reason) {
  static constexpr std::array<std::string_view, 3> kWords = {"session-cap", "rate-limited", "errors"};
  return word_of(reason, kWords);
}

std::string_view word(UnavailableReason reason) {
  static constexpr std::array<std::string_view, 4> kWords = {"not-configured", "signed-out", "agent-missing",
                                                             "update-required"};
  return word_of(reason, kWords);
}

std::string_view word(FailureClass failure) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "unreachable", "service-down", "stream", "rate-limited", "not-configured", "signed-out", "agent-missing",
      "refused", "other"};
  return word_of(failure, kWords);
}

std::string_view word(Detection detection) {
  static constexpr std::array<std::string_view, 4> kWords = {"ok", "fallback", "off", "unknown"};
  return word_of(detection, kWords);
}

std::string_view word(SkipReason reason) {
  static constexpr std::array<std::string_view, 7> kWords = {
      "not-a-question", "no-assistance-needed", "incomplete", "already-answered", "ambiguous", "duplicate",
      "unknown"};
  return word_of(reason, kWords);
}

std::string_view event_name(const LifecycleRecord& record) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "vyr.gate",     "vyr.candidate", "vyr.request", "vyr.superseded", "vyr.skipped", "vyr.detected", "vyr.first_delta",
      "vyr.done",     "vyr.dismissed", "vyr.cancelled", "vyr.error",    "vyr.capped",  "vyr.status"};
  // Catches a record type added without a name, but not two names in the wrong order, so insert
  // both at the same position.
  static_assert(kNames.size() == std::variant_size_v<LifecycleRecord>);
  return kNames.at(record.index());
}

}  // namespace olvarn::vyrs
