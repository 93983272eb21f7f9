/*
 * Gives the fixed words for provider, failure class and usage limit values; the two-way choices
 * give the second word for anything but the value they test.
 */
#include "asr/types.hpp"

namespace olvarn::asr {

std::string_view provider_word(SttProvider provider) {
  return provider == SttProvider::Soniox ? "soniox" : "assemblyai";
}

std::string_view failure_class_word(SttFailureClass failure_class) {
  switch (failure_class) {
    case SttFailureClass::Fatal:
      return "fatal";
    case SttFailureClass::Retryable:
      return "retryable";
    case SttFailureClass::RateLimited:
      return "rate_limited";
  }
  // Reached only by a value outside the enumerators.
  return "retryable";
}

std::string_view limit_word(TranscriptionLimit limit) {
  return limit == TranscriptionLimit::TranscriptionUsedUp ? "transcription-used-up" : "spending-cap-reached";
}

}  // namespace olvarn::asr
