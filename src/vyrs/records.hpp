// The public records of the cards: the card `Vyr` (payload of "vyr:vyr"), the loop status
// `VyrStatus` (payload of "vyr:status"), and the knowledge a card carries (`Knowledge`, `Source`,
// `ResolvedCitation`), with their compact JSON writers and the id checks.
//
//   std::string out;
//   serialize_vyr(card, out);              // {"vyrId":"vyr-1-3","revision":7,"mode":"auto",...}
//   shell.events().emit_text("vyr:vyr", out);
//   if (!is_valid_vyr_id(args.vyr_id)) ...  // "vyr-<digits>-<digits>"
//
// Writers append to the caller's buffer and cannot fail. Keys come in the fixed order of each
// record; absent optional members are left out, except where a member is written as null
// ("chunkPosition", "page"). Texts are expected to be valid UTF-8 (they come from parsed JSON or
// from the transcript); quotes, backslashes and control characters are escaped.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/knowledge.hpp"
#include "settings/settings.hpp"

namespace olvarn::vyrs {

using settings::DetectionMode;

enum class VyrMode : std::uint8_t { Auto = 0, Manual = 1 };
enum class VyrCardStatus : std::uint8_t {
  Detecting = 0,
  Answering = 1,
  Suggested = 2,
  Done = 3,
  Error = 4,
  Cancelled = 5,
  Dismissed = 6,
};
// Why a shown card was cancelled; None (255) when it was not.
enum class CancelReason : std::uint8_t { Stopped = 0, Replaced = 1, Superseded = 2, Skipped = 3, None = 255 };
enum class VyrStatusState : std::uint8_t { Idle = 0, Ready = 1, Paused = 2, Unavailable = 3 };
// The knowledge records, their writers and the server's limits are the answer streams' own (chat).
using chat::append_json_string;
using chat::append_json_u64;
using chat::Citation;
using chat::Knowledge;
using chat::knowledge_status_from_word;
using chat::KnowledgeStatus;
using chat::LimitReason;
using chat::parse_limit_reason;
using chat::ResolvedCitation;
using chat::serialize_citations;
using chat::serialize_knowledge;
using chat::serialize_source;
using chat::Source;
using chat::word;

// The JSON words: "auto"/"manual", "detecting".."dismissed", "stopped".."skipped" ("" for None),
// "idle".."unavailable", "off"/"assist"/"auto".
[[nodiscard]] std::string_view word(VyrMode mode);
[[nodiscard]] std::string_view word(VyrCardStatus status);
[[nodiscard]] std::string_view word(CancelReason reason);
[[nodiscard]] std::string_view word(VyrStatusState state);
[[nodiscard]] std::string_view word(DetectionMode mode);

// The card as the web view sees it; declaration order is the JSON order.
struct Vyr {
  std::optional<Knowledge> knowledge;
  std::vector<ResolvedCitation> citations;  // written only when not empty
  std::string vyr_id;
  std::uint64_t revision = 0;  // the loop's emission counter for this state of the card
  VyrMode mode = VyrMode::Auto;
  VyrCardStatus status = VyrCardStatus::Detecting;
  std::optional<std::string> question;  // as the server reworded it; absent until detection
  std::optional<std::string> kind;
  std::vector<std::string> trigger_turn_ids;
  std::string answer;                // at most 8000 characters
  std::uint64_t question_end_ms = 0;  // transcript time base
  std::uint64_t created_at_ms = 0;   // Unix-epoch ms
  std::uint64_t emitted_at_ms = 0;   // Unix-epoch ms
  std::optional<std::string> error;  // user text of a card in status error
  CancelReason cancel_reason = CancelReason::None;
  friend bool operator==(const Vyr&, const Vyr&) = default;
};

// A usage limit the server reported.
struct VyrLimit {
  std::string reason;   // the limit word
  std::string message;  // user text
  bool answers = false;
  std::optional<std::uint64_t> resumes_at_ms;  // Unix-epoch ms
  friend bool operator==(const VyrLimit&, const VyrLimit&) = default;
};

// The loop's status as the web view sees it.
struct VyrStatus {
  VyrStatusState state = VyrStatusState::Idle;
  bool auto_ = false;  // the effective detection mode is auto
  DetectionMode detection_mode = DetectionMode::Assist;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  std::optional<std::uint64_t> resumes_at_ms;  // Unix-epoch ms
  std::optional<VyrLimit> limit;
  friend bool operator==(const VyrStatus&, const VyrStatus&) = default;
};

void serialize_vyr(const Vyr& vyr, std::string& out);
void serialize_vyr_status(const VyrStatus& status, std::string& out);
// The member "mode" with "auto" or "manual".
void serialize_vyr_mode(VyrMode mode, std::string& out);
// The member "cancelReason" with its word.
void serialize_cancel_reason(CancelReason reason, std::string& out);

// Exactly "vyr-" + 1..10 digits + "-" + 1..10 digits; nothing before or after.
[[nodiscard]] bool is_valid_vyr_id(std::string_view text);
// Exactly "you" or "them", "-", 1..10 digits, "-", 1..10 digits; nothing before or after.
[[nodiscard]] bool is_valid_turn_id(std::string_view text);

}  // namespace olvarn::vyrs
