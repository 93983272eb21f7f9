// The content of a card request: the turn that holds the question, a slice of the conversation
// around it within its budgets, and the questions of a few earlier cards. Lengths are UTF-16 code
// units (a character above U+FFFF counts 2).
//
//   auto request = build_vyr_context(window, ContextSpec{trigger, turn_ids, false}, earlier, now,
//                                    context_config(config));
//   if (!request) log_skip(word(request.error()));   // "trigger-missing", ...
//
// Thread safety: pure functions.
#pragma once

#include "vyrs/orchestrator_types.hpp"
#include "vyrs/turns.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::vyrs {

// The settings the builder reads.
struct ContextConfig {
  std::uint64_t window_ms = 180000;      // turns that ended this long before the trigger are left out
  std::uint64_t max_turns = 40;          // at most 40 are used
  std::uint64_t max_chars = 6000;        // all turn texts, clamped to 2..12000
  std::uint64_t turn_max_chars = 2000;   // one turn text, clamped to 2..2000
  std::uint64_t after_turns = 4;         // turns after the trigger considered
  std::uint64_t recent_questions = 5;    // earlier questions sent, at most 5
  std::uint64_t recent_window_ms = 600000;
};
[[nodiscard]] ContextConfig context_config(const VyrConfig& config);

// Which question to build the request for.
struct ContextSpec {
  std::string trigger_turn_id;
  std::vector<std::string> turn_ids;  // turns of the question, always included
  bool manual = false;
};

// The question of an earlier card and when its card was first shown (session clock).
struct EarlierQuestion {
  std::string question;
  std::uint64_t shown_at_ms = 0;
};

enum class ContextError : std::uint8_t {
  TriggerMissing = 0,     // not in the window, or not among the selected turns
  TriggerNotThem = 1,     // the user's turn
  TriggerEmpty = 2,       // blank text
  InvalidTriggerId = 3,   // not a well-formed turn id of the other side
};
// "trigger-missing", "trigger-not-them", "trigger-empty", "invalid-trigger-id".
[[nodiscard]] std::string_view word(ContextError error);

[[nodiscard]] tl::expected<VyrRequest, ContextError> build_vyr_context(const TurnWindow& window,
                                                                       const ContextSpec& spec,
                                                                       const std::vector<EarlierQuestion>& earlier,
                                                                       std::uint64_t now_ms,
                                                                       const ContextConfig& config);

// `text` when it fits `limit` units; otherwise "…" and the longest tail that fits, started at a word
// boundary when one lies within its first 24 characters.
[[nodiscard]] std::string cut_turn_text(std::string_view text, std::uint64_t limit);

// "them-<1..10 digits>-<1..10 digits>" for the other side, "you-..." for the user.
[[nodiscard]] bool is_turn_id_of(std::string_view id, Speaker speaker);

}  // namespace olvarn::vyrs
