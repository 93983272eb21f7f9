/*
 * Builds a card request in three stages: it validates the trigger turn, gathers the eligible turns
 * around it in time order, then spends a slot budget and a character budget on them. The trigger
 * is paid for first, then required turns, then later turns, then earlier ones, so order of
 * spending decides what is lost when a budget runs out. Taken texts are kept by index, which lets
 * the request list them chronologically whatever order they were taken in. Recent questions are
 * added last, outside both budgets.
 */
#include "vyrs/context.hpp"

#include "transcript/text.hpp"

#include <algorithm>
#include <unordered_set>

namespace olvarn::vyrs {

namespace text = transcript::text;

namespace {

constexpr std::uint64_t kMaxTurnsCap = 40;
constexpr std::uint64_t kMaxCharsCap = 12000;
constexpr std::uint64_t kTurnMaxCharsCap = 2000;
constexpr std::uint64_t kRecentQuestionsCap = 5;
constexpr std::uint64_t kMinFragment = 80;      // no cut fragment of a context turn below this
constexpr std::size_t kWordBoundaryReach = 24;  // characters searched for a word start

// The floor of 2 leaves room for an ellipsis and one unit of text: 0 becomes 2, and 20000 against
// an upper bound of 12000 becomes 12000.
std::uint64_t clamp_budget(std::uint64_t value, std::uint64_t upper) {
  return std::min(value < 3 ? std::uint64_t{2} : value, upper);
}

// Stops at 0 where unsigned subtraction would wrap: a trigger ending at 60000 with a window of
// 180000 gives a window start of 0.
std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool comes_before(const TurnRow& a, const TurnRow& b) {
  if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
  return a.id < b.id;
}

}  // namespace

// The values are matched to ContextConfig by position. Its fields are all the same integer type,
// so a changed order there would still compile and mix up the budgets.
ContextConfig context_config(const VyrConfig& c) {
  return ContextConfig{c.context_window_ms,      c.context_max_turns,        c.context_max_chars,
                       c.context_turn_max_chars, c.context_after_turns,      c.context_recent_questions,
                       c.context_recent_window_ms};
}

std::string_view word(ContextError error) {
  switch (error) {
    case ContextError::TriggerMissing:
      return "trigger-missing";
    case ContextError::TriggerNotThem:
      return "trigger-not-them";
    case ContextError::TriggerEmpty:
      return "trigger-empty";
    case ContextError::InvalidTriggerId:
      break;
  }
  return "invalid-trigger-id";
}

// The prefix must agree with the speaker, so a "you-" id on a row of the other side is rejected
// even if it is otherwise well formed.
bool is_turn_id_of(std::string_view id, Speaker speaker) {
  const std::string_view prefix = speaker == Speaker::Them ? "them-" : "you-";
  return id.size() <= 64 && id.starts_with(prefix) && is_valid_turn_id(id);
}

// With limit 8, "hello world" has room for 7 units, "o world". That starts mid-word, so the start
// moves to the space, and trimming gives "…world".
std::string cut_turn_text(std::string_view input, std::uint64_t limit) {
  if (text::utf16_units(input) <= limit) return std::string(input);
  std::vector<std::size_t> starts;  // byte offset of each character
  std::vector<char32_t> chars;
  for (std::size_t at = 0; at < input.size();) {
    starts.push_back(at);
    // next_code_point advances `at`, so the loop has no step of its own. `starts` and `chars` stay
    // parallel, and cutting at a stored offset cannot split a character.
    chars.push_back(text::next_code_point(input, at));
  }
  // The longest tail of at most limit - 1 units: one is left for the ellipsis.
  const std::uint64_t room = sub(limit, 1);
  std::size_t first = chars.size();
  std::uint64_t units = 0;
  while (first > 0) {
    // A character of two units that meets one free unit ends the tail, which may then be a unit
    // short of the limit.
    const std::uint64_t width = chars[first - 1] > 0xFFFF ? 2 : 1;
    if (units + width > room) break;
    units += width;
    --first;
  }
  if (first > 0 && first < chars.size() && !text::is_white_space(chars[first - 1])) {
    // Mid-word: start at the first white space within reach when words follow it.
    for (std::size_t i = first; i < chars.size() && i < first + kWordBoundaryReach; ++i) {
      if (!text::is_white_space(chars[i])) continue;
      // When nothing but white space follows, moving the start would lose the whole tail, so the
      // mid-word start is kept.
      if (i > first && !text::is_blank(input.substr(starts[i]))) first = i;
      break;
    }
  }
  const std::string_view tail = first < chars.size() ? input.substr(starts[first]) : std::string_view{};
  std::string out = "\u2026";
  out += text::trim_unicode(tail);
  return out;
}

tl::expected<VyrRequest, ContextError> build_vyr_context(const TurnWindow& window, const ContextSpec& spec,
                                                         const std::vector<EarlierQuestion>& earlier,
                                                         std::uint64_t now_ms, const ContextConfig& config) {
  const std::uint64_t total = clamp_budget(config.max_chars, kMaxCharsCap);
  const std::uint64_t per_turn = clamp_budget(config.turn_max_chars, kTurnMaxCharsCap);
  const std::uint64_t recent_count = std::min(config.recent_questions, kRecentQuestionsCap);

  // The first failing check names the error, so a blank turn of the user reports TriggerNotThem,
  // not TriggerEmpty.
  const TurnRow* trigger = window.find(spec.trigger_turn_id);
  if (trigger == nullptr) return tl::make_unexpected(ContextError::TriggerMissing);
  if (trigger->speaker != Speaker::Them) return tl::make_unexpected(ContextError::TriggerNotThem);
  if (!is_turn_id_of(trigger->id, Speaker::Them)) return tl::make_unexpected(ContextError::InvalidTriggerId);
  if (text::is_blank(trigger->text)) return tl::make_unexpected(ContextError::TriggerEmpty);

  // The set holds views into `spec` and the window's row, both of which outlive it. Adding the
  // trigger exempts it from the finality, age and filler filters below.
  std::unordered_set<std::string_view> must(spec.turn_ids.begin(), spec.turn_ids.end());
  must.insert(trigger->id);
  const std::uint64_t window_start = sub(trigger->end_ms, config.window_ms);

  std::vector<const TurnRow*> selected;
  for (const auto& row : window.rows) {
    // These two conditions drop required turns as well.
    if (text::is_blank(row.text) || !is_turn_id_of(row.id, row.speaker)) continue;
    if (!must.contains(row.id)) {
      if (!row.is_final || row.end_ms < window_start) continue;
      // A user turn that starts once the trigger has ended stays even when it is only filler.
      const bool user_reaction = row.speaker == Speaker::You && row.start_ms >= trigger->end_ms;
      if (!user_reaction && is_filler_only(row.text)) continue;
    }
    selected.push_back(&row);
  }
  if (selected.empty()) return tl::make_unexpected(ContextError::TriggerMissing);
  // The passes below treat indexes under `t` as earlier and those above it as later, which holds
  // only after sorting.
  std::stable_sort(selected.begin(), selected.end(), [](const TurnRow* a, const TurnRow* b) { return comes_before(*a, *b); });
  const auto trigger_at = std::find_if(selected.begin(), selected.end(), [&](const TurnRow* r) { return r->id == trigger->id; });
  if (trigger_at == selected.end()) return tl::make_unexpected(ContextError::TriggerMissing);
  const auto t = static_cast<std::size_t>(trigger_at - selected.begin());

  // One slot is set aside for the trigger, so a max_turns of 0 or 1 sends the trigger alone.
  std::uint64_t slots = config.max_turns == 0 ? 0 : std::min(config.max_turns, kMaxTurnsCap) - 1;
  std::vector<std::string> taken(selected.size());
  std::vector<bool> is_taken(selected.size(), false);

  taken[t] = cut_turn_text(text::trim_unicode(trigger->text), std::min(per_turn, total));
  is_taken[t] = true;
  std::uint64_t remaining = sub(total, text::utf16_units(taken[t]));

  // Takes turn i when the budgets allow; a text longer than an allowance of at most `min_fragment`
  // units is skipped rather than cut to a stub.
  auto take = [&](std::size_t i, std::uint64_t min_fragment) {
    const std::string_view trimmed = text::trim_unicode(selected[i]->text);
    const std::uint64_t allowance = std::min(per_turn, remaining);
    // With a minimum of 79 and 79 units left, a 100-unit turn is skipped but a 60-unit one fits
    // whole. A skipped turn costs no slot, so a shorter one may still be taken.
    if (allowance <= min_fragment && text::utf16_units(trimmed) > allowance) return;
    taken[i] = cut_turn_text(trimmed, allowance);
    is_taken[i] = true;
    // Callers check that a slot is left, since this would wrap at 0.
    --slots;
    remaining = sub(remaining, text::utf16_units(taken[i]));
  };

  // Required turns go newest first, so the oldest lose out when budgets run short. They may be cut
  // down to 2 units.
  for (std::size_t i = selected.size(); i-- > 0;) {
    if (i == t || !must.contains(selected[i]->id)) continue;
    if (slots > 0 && remaining > 0) take(i, 1);
  }
  std::uint64_t examined = 0;
  for (std::size_t i = t + 1; i < selected.size() && examined < config.after_turns; ++i) {
    if (must.contains(selected[i]->id)) continue;
    // Counts turns looked at, not turns taken: one skipped for its length still uses up part of
    // after_turns.
    ++examined;
    if (slots > 0 && remaining > 0) take(i, kMinFragment - 1);
  }
  for (std::size_t i = t; i-- > 0;) {
    if (must.contains(selected[i]->id)) continue;
    // Budgets never grow, so nothing further back could be taken either.
    if (slots == 0 || remaining == 0) break;
    take(i, kMinFragment - 1);
  }

  VyrRequest request;
  request.trigger_turn_id = trigger->id;
  request.manual = spec.manual;
  request.answer = true;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (!is_taken[i]) continue;
    const TurnRow& row = *selected[i];
    request.turns.push_back(ContextTurn{row.id, std::move(taken[i]), row.start_ms, std::max(row.start_ms, row.end_ms), row.speaker});
  }

  std::vector<const EarlierQuestion*> recent;
  for (const auto& q : earlier) {
    // A question stamped later than `now_ms` has age 0 and is kept.
    if (text::is_blank(q.question) || sub(now_ms, q.shown_at_ms) > config.recent_window_ms) continue;
    recent.push_back(&q);
  }
  std::stable_sort(recent.begin(), recent.end(),
                   [](const EarlierQuestion* a, const EarlierQuestion* b) { return a->shown_at_ms < b->shown_at_ms; });
  const std::size_t keep = std::min<std::size_t>(recent.size(), recent_count);
  // With 7 recent questions and a count of 5, indexes 2 to 6 are sent, oldest first.
  for (std::size_t i = recent.size() - keep; i < recent.size(); ++i) {
    request.recent_questions.emplace_back(text::trim_unicode(recent[i]->question));
  }
  return request;
}

}  // namespace olvarn::vyrs
