// Chat length metrics: the page's histograms of exchanges per conversation, checked and written as
// one "chat.lengths" log line (target vyr_lib::chat_metrics). Nothing else keeps them.
//
//   auto done = record_chat_lengths(sample);   // null, or "Invalid chat metrics."
//
// Thread safety: pure apart from the log line.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/args.hpp"

namespace olvarn::chat {

struct LengthBucket {
  std::uint32_t exchanges = 0;
  std::uint32_t count = 0;
};

enum class LengthSource : std::uint8_t { Overlay, Try };

struct LengthSample {
  std::uint8_t version = 0;
  std::uint64_t sequence = 0;
  LengthSource source = LengthSource::Overlay;
  std::uint32_t conversations = 0;
  std::vector<LengthBucket> requested;
  std::vector<LengthBucket> completed;
};

[[nodiscard]] bool length_sample_valid(const LengthSample& sample);
// The compact JSON of the report, keys in their fixed order.
[[nodiscard]] std::string length_sample_json(const LengthSample& sample);
[[nodiscard]] tl::expected<void, std::string> record_chat_lengths(const LengthSample& sample);

}  // namespace olvarn::chat

namespace olvarn::shell {
template <>
struct JsonEnum<chat::LengthSource> {
  static constexpr std::array words{std::pair{std::string_view("overlay"), chat::LengthSource::Overlay},
                                    std::pair{std::string_view("try"), chat::LengthSource::Try}};
};
template <>
struct JsonRecord<chat::LengthBucket> {
  static constexpr std::string_view name = "Bucket";
  static constexpr auto members =
      std::tuple{member("exchanges", &chat::LengthBucket::exchanges), member("count", &chat::LengthBucket::count)};
  static constexpr bool deny_unknown_members = true;
};
template <>
struct JsonRecord<chat::LengthSample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto members = std::tuple{
      member("version", &chat::LengthSample::version),         member("sequence", &chat::LengthSample::sequence),
      member("source", &chat::LengthSample::source),           member("conversations", &chat::LengthSample::conversations),
      member("requested", &chat::LengthSample::requested),     member("completed", &chat::LengthSample::completed)};
  static constexpr bool deny_unknown_members = true;
};
}  // namespace olvarn::shell
