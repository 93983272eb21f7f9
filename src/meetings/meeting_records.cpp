/*
 * Turns raw session data into bounded pending changes on a meeting record. Text is trimmed and cut
 * by UTF-16 units, numbers are clamped or dropped, and the result goes into a map keyed by turn or
 * exchange id, so a later change for an id replaces the undelivered one. The ids of recorded turns
 * are kept apart from those changes, which lets a turn that later vanishes or turns empty be
 * stored as a removal. Pausing and closing are checked again under the record's lock at the moment
 * of storing, so earlier checks only save work.
 */
#include "meetings/meeting_records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "logging/log.hpp"
#include "metrics/recorder.hpp"
#include "server_api/api_reply.hpp"
#include "transcript/text.hpp"

namespace olvarn::meetings {
namespace {

namespace text = transcript::text;

constexpr std::size_t kTurnUnits = 4000;
constexpr std::uint64_t kMsMax = 2147483647;
// Shared by an exchange's quotes and its question; the answer has its own limit.
constexpr std::size_t kQuestionBudget = 8000;
constexpr std::size_t kAnswerUnits = 16000;
constexpr std::size_t kMaxQuotes = 20;
constexpr std::uint32_t kMaxScreenshots = 3;
constexpr std::size_t kMaxPersons = 99;

// Trims the end only. The end is found by pointer distance, so `trim_unicode` must return a view
// into `value`: for two spaces, "ab" and a space, `both` starts at 2 with size 2, and the first 4
// bytes are kept.
std::string_view trim_end(std::string_view value) {
  const std::string_view both = text::trim_unicode(value);
  if (both.empty()) return both;
  const std::size_t end = static_cast<std::size_t>(both.data() - value.data()) + both.size();
  return value.substr(0, end);
}

// An unusable number, such as 0 or 100, is dropped without losing the turn itself.
std::optional<std::uint32_t> person_number(const transcript::TranscriptTurn& turn, std::optional<std::uint32_t> value) {
  if (turn.speaker != transcript::Speaker::Them || !value || *value < 1 || *value > 99) return std::nullopt;
  return value;
}

// Caller holds meeting.mutex.
bool accepts_changes(const MeetingRecord& meeting) { return !meeting.meeting_closed && !meeting.saving_off; }

// An empty `turn` stands for a removal. The counter and the map change under one lock, so a higher
// stamp means a later change: with `change_seq` at 7, this one is stored with 8. Takes
// `meeting.mutex` itself, so the caller must not hold it.
void put_turn(MeetingRecord& meeting, const std::string& id, std::optional<MeetingTurn> turn) {
  std::lock_guard lock(meeting.mutex);
  if (!accepts_changes(meeting)) return;
  ++meeting.change_seq;
  meeting.turn_changes[id] = MeetingTurnChange{std::move(turn), meeting.change_seq};
}

bool is_paused(MeetingRecord& meeting) {
  std::lock_guard lock(meeting.mutex);
  return meeting.saving_off;
}

}  // namespace

std::string_view truncate_utf16(std::string_view value, std::size_t limit) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < value.size()) {
    std::size_t next = at;
    const char32_t c = text::next_code_point(value, next);
    // A character that needs two units is left out whole when one unit remains: with limit 2, "a"
    // followed by a character above U+FFFF gives "a".
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    if (units + width > limit) break;
    units += width;
    at = next;
  }
  return value.substr(0, at);
}

std::string normalize_text(std::string_view value, std::size_t limit) {
  // Leading space goes first so that it uses up none of the limit. The second trim is for a cut
  // that lands after a space: "ab cd" with limit 3 becomes "ab " and then "ab".
  return std::string(trim_end(truncate_utf16(text::trim_unicode(value), limit)));
}

void collect_turns(MeetingRecord& meeting, const transcript::TranscriptTurn& turn) {
  if (!turn.isFinal || is_paused(meeting)) return;
  std::string kept = normalize_text(turn.text, kTurnUnits);
  if (kept.empty()) {
    // A removal is stored only if the turn was recorded before; an unknown empty turn leaves no
    // change.
    bool known = false;
    {
      std::lock_guard lock(meeting.known_mutex);
      known = meeting.known_turn_ids.erase(turn.turnId) != 0;
    }
    if (known) put_turn(meeting, turn.turnId, std::nullopt);
    return;
  }
  MeetingTurn entry;
  entry.turn_id = turn.turnId;
  entry.speaker = turn.speaker == transcript::Speaker::Them ? "them" : "you";
  entry.text = std::move(kept);
  entry.start_ms = std::min(turn.startMs, kMsMax);
  // Keeps start <= end <= `kMsMax`, using the start already capped: start 500 with end 200 gives
  // end 500.
  entry.end_ms = std::min(std::max(turn.endMs, entry.start_ms), kMsMax);
  entry.voice = person_number(turn, turn.voice);
  entry.person = person_number(turn, turn.person);
  put_turn(meeting, turn.turnId, std::move(entry));
  std::lock_guard lock(meeting.known_mutex);
  meeting.known_turn_ids.insert(turn.turnId);
}

void add_to_meeting(MeetingRecord& meeting, std::span<const transcript::TranscriptTurn> turns,
                    const std::set<std::string>* could_hold) {
  // Must come before the known ids are touched: while paused, `put_turn` would refuse the
  // removals, and the erased ids could not be found missing again later.
  if (is_paused(meeting)) return;
  std::set<std::string_view> live;
  for (const auto& turn : turns) {
    // A turn that is present but not final does not count as live, so its recorded version is
    // removed.
    if (turn.isFinal) live.insert(turn.turnId);
  }
  std::vector<std::string> gone;
  {
    std::lock_guard lock(meeting.known_mutex);
    for (const auto& id : meeting.known_turn_ids) {
      // With known ids a, b, c, only b live and `could_hold` = {b, c}, c goes and a stays; with a
      // null `could_hold`, a and c both go.
      if (!live.contains(id) && (could_hold == nullptr || could_hold->contains(id))) gone.push_back(id);
    }
    // Erased after the loop, because erasing from the set while iterating over it would invalidate
    // the iterator.
    for (const auto& id : gone) meeting.known_turn_ids.erase(id);
  }
  for (const auto& id : gone) put_turn(meeting, id, std::nullopt);
  for (const auto& turn : turns) collect_turns(meeting, turn);
}

std::size_t close_and_discard(MeetingRecord& meeting) {
  std::lock_guard lock(meeting.mutex);
  // Set under the same lock as the clearing, so no change can slip in afterwards. A second call
  // finds nothing, returns 0 and leaves `discarded` as it was.
  meeting.meeting_closed = true;
  const std::size_t count = meeting.turn_changes.size() + meeting.vyr_changes.size() + meeting.message_changes.size() +
                            (meeting.similarity_change ? 1 : 0);
  meeting.turn_changes.clear();
  meeting.vyr_changes.clear();
  meeting.message_changes.clear();
  meeting.similarity_change.reset();
  meeting.discarded += count;
  return count;
}

// An empty snapshot passes; two persons need two rows of two values.
bool is_valid_similarity(const SpeakerSimilarity& snapshot) {
  const auto& persons = snapshot.persons;
  if (persons.size() > kMaxPersons || snapshot.scores.size() != persons.size()) return false;
  std::set<std::uint32_t> seen;
  for (const auto person : persons) {
    if (person < 1 || person > 99 || !seen.insert(person).second) return false;
  }
  for (const auto& row : snapshot.scores) {
    if (row.size() != persons.size()) return false;
    if (!std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); })) return false;
  }
  return true;
}

void record_similarity(MeetingRecord& meeting, const SpeakerSimilarity& snapshot) {
  // Must precede the clamping, since `std::clamp` lets a NaN through.
  if (!is_valid_similarity(snapshot)) return;
  SpeakerSimilarity kept = snapshot;
  for (auto& row : kept.scores) {
    for (auto& value : row) value = std::clamp(value, -1.0F, 1.0F);
  }
  std::lock_guard lock(meeting.mutex);
  if (!accepts_changes(meeting)) return;
  ++meeting.change_seq;
  meeting.similarity_change = SimilarityChange{std::move(kept), meeting.change_seq};
}

tl::expected<MeetingMessage, ExchangeRefusal> make_meeting_message(std::string_view conversation_id,
                                                                   const ChatExchange& exchange) {
  // The quotes are counted before blank ones are skipped, so 21 quotes refuse the exchange even if
  // some are empty.
  if (!server_api::is_uuid_v4(conversation_id) || !server_api::is_uuid_v4(exchange.id) ||
      exchange.quotes.size() > kMaxQuotes || exchange.screenshot_count > kMaxScreenshots) {
    return tl::make_unexpected(ExchangeRefusal::Invalid);
  }
  MeetingMessage message;
  message.exchange_id = exchange.id;
  message.conversation_id = std::string(conversation_id);
  std::size_t budget = kQuestionBudget;
  for (const auto& quote : exchange.quotes) {
    std::string kept = normalize_text(quote.text, budget);
    if (kept.empty()) continue;
    // Cannot go below zero, as the quote was cut to the budget. A quote of 7990 units leaves 10
    // for later quotes and the question; at 0, further quotes come out empty and are skipped.
    budget -= text::utf16_units(kept);
    message.quotes.push_back(QuoteRecord{std::move(kept), quote.speaker});
  }
  message.question = normalize_text(exchange.question, budget);
  message.answer = normalize_text(exchange.answer, kAnswerUnits);
  // Quotes alone can stand in for the question, also when they have used up its budget.
  if (message.answer.empty() || (message.question.empty() && message.quotes.empty())) {
    return tl::make_unexpected(ExchangeRefusal::Empty);
  }
  message.screenshot_count = exchange.screenshot_count;
  switch (exchange.status) {
    case ExchangeStatus::Done: message.status = "done"; break;
    case ExchangeStatus::Stopped: message.status = "stopped"; break;
    case ExchangeStatus::Error: message.status = "error"; break;
  }
  message.asked_at = exchange.asked_at_ms;
  return message;
}

ExchangeRefusal record_exchange(MeetingRecord& meeting, std::string_view conversation_id,
                                const ChatExchange& exchange) {
  auto message = make_meeting_message(conversation_id, exchange);
  if (!message) {
    OLVARN_WARN("vyr_lib::meetings", "meeting.record status={}",
                message.error() == ExchangeRefusal::Invalid ? "invalid" : "empty");
    return message.error();
  }
  std::lock_guard lock(meeting.mutex);
  // `None` means only that the exchange was not refused: a closed or paused record returns it too,
  // with nothing stored.
  if (!accepts_changes(meeting)) return ExchangeRefusal::None;
  ++meeting.change_seq;
  // The key is copied first: the right side of `=` is evaluated before the subscript.
  std::string key = message->exchange_id;
  meeting.message_changes[std::move(key)] = MeetingMessageChange{std::move(*message), meeting.change_seq};
  return ExchangeRefusal::None;
}

// The two locks are taken one after the other, so the values may come from slightly different
// moments. `Retrying` still counts as saving, `Full` and `Gone` do not, and the trouble is
// reported even while paused.
MeetingSaveStatus save_status(MeetingRecord& meeting) {
  bool paused = false;
  {
    std::lock_guard lock(meeting.mutex);
    paused = meeting.saving_off;
  }
  std::lock_guard lock(meeting.status_mutex);
  const bool troubled = meeting.trouble && *meeting.trouble != SaveTrouble::Retrying;
  return MeetingSaveStatus{!troubled && !paused, meeting.trouble};
}

std::string serialize_meeting_status(const MeetingSaveStatus& status) {
  std::string out = status.saving ? R"({"saving":true,"trouble":)" : R"({"saving":false,"trouble":)";
  if (!status.trouble) {
    out += "null";
  } else {
    switch (*status.trouble) {
      case SaveTrouble::Retrying: out += R"("retrying")"; break;
      case SaveTrouble::Full: out += R"("full")"; break;
      case SaveTrouble::Gone: out += R"("gone")"; break;
    }
  }
  out += '}';
  return out;
}

void set_meeting_saving(MeetingRecord& meeting, bool enabled) {
  {
    std::lock_guard lock(meeting.mutex);
    // The flag is the inverse of `enabled`, so equality here means the switch already stands as
    // asked.
    if (meeting.saving_off == !enabled) return;
    meeting.saving_off = !enabled;
  }
  OLVARN_INFO("vyr_lib::meetings::sync", "meeting.saving enabled={}", enabled ? "true" : "false");
  record_meeting_metric(meeting, "meeting.saving", {{"enabled", enabled}});
  if (meeting.status_sink) {
    // Needs the lock above released, because `save_status` takes it again; the sink is then called
    // with neither lock held.
    const auto status = save_status(meeting);
    meeting.status_sink(status.saving, status.trouble);
  }
}

void record_meeting_metric(const MeetingRecord& meeting, std::string_view event, const nlohmann::ordered_json& fields) {
  if (!meeting.metrics) return;
  std::shared_ptr<metrics::MetricsRecorder> recorder;
  {
    std::lock_guard lock(meeting.metrics->mutex);
    // The copy keeps the recorder alive if the session ends and resets the holder meanwhile, and
    // lets the metric be recorded outside the lock.
    recorder = meeting.metrics->recorder;
  }
  if (recorder) recorder->record_metric(event, fields);
}

}  // namespace olvarn::meetings
