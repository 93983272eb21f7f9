/*
 * Cuts a meeting record's undelivered changes into one JSON body and later takes the delivered
 * entries out of the record again. build_meeting_delta walks turns, then cards, then messages, and
 * tries the similarity last, all drawing on one byte budget, and notes the id and change number of
 * what it took. It leaves the record untouched, so whatever did not fit is still there for the
 * next batch. merge_sent_batch reads those notes and erases an entry only if its change number has
 * not moved since.
 */
#include "meetings/records_body.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace olvarn::meetings {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::size_t kMaxTurns = 500;
constexpr std::size_t kMaxVyrs = 50;
constexpr std::size_t kMaxMessages = 50;

OrderedJson optional_text(const std::optional<std::string>& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); }

OrderedJson turn_json(const MeetingTurn& turn) {
  OrderedJson out{{"turnId", turn.turn_id}, {"speaker", turn.speaker}, {"text", turn.text},
           {"startMs", turn.start_ms}, {"endMs", turn.end_ms}};
  // Voice and person are left out when unset, unlike the optional card and quote fields, which are
  // written as null.
  if (turn.voice) out["voice"] = *turn.voice;
  if (turn.person) out["person"] = *turn.person;
  return out;
}

OrderedJson vyr_json(const MeetingVyr& vyr) {
  return OrderedJson{{"vyrId", vyr.vyr_id},
              {"status", vyr.status},
              {"mode", vyr.mode},
              {"kind", optional_text(vyr.kind)},
              {"question", optional_text(vyr.question)},
              {"answer", vyr.answer},
              {"triggerTurnIds", vyr.trigger_turn_ids},
              {"questionEndMs", vyr.question_end_ms ? OrderedJson(*vyr.question_end_ms) : OrderedJson(nullptr)},
              {"createdAt", vyr.created_at}};
}

OrderedJson message_json(const MeetingMessage& message) {
  OrderedJson quotes = OrderedJson::array();
  for (const auto& quote : message.quotes) quotes.push_back(OrderedJson{{"speaker", optional_text(quote.speaker)}, {"text", quote.text}});
  return OrderedJson{{"exchangeId", message.exchange_id}, {"conversationId", message.conversation_id},
              {"question", message.question},     {"quotes", std::move(quotes)},
              {"screenshotCount", message.screenshot_count}, {"answer", message.answer},
              {"status", message.status},         {"askedAt", message.asked_at}};
}

OrderedJson similarity_json(const SpeakerSimilarity& similarity) {
  OrderedJson scores = OrderedJson::array();
  for (const auto& row : similarity.scores) {
    OrderedJson values = OrderedJson::array();
    // The JSON value holds a double, so a float is printed with the double's digits: 0.1f appears
    // as 0.10000000149011612.
    for (const float value : row) values.push_back(static_cast<double>(value));
    scores.push_back(std::move(values));
  }
  return OrderedJson{{"persons", similarity.persons}, {"scores", std::move(scores)}};
}

// Invalid UTF-8 is replaced, since the library's default handler would throw. The entries are
// measured with this same function, so their sizes match the final text.
std::string dump(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

// The budget left and whether anything was taken, shared by the walks of one batch.
struct Budget {
  std::size_t left = kRecordsBudget;
  bool taken = false;
  // Takes `cost` when it fits or nothing was taken yet.
  bool take(std::size_t cost) {
    // An oversized entry must go out as the first of some batch, or it would hold up its map for
    // good. Later ones must fit: with 100 bytes left, a cost of 120 is refused.
    if (taken && cost > left) return false;
    // Clamped because the subtraction is unsigned and would wrap when the first entry costs more
    // than the whole budget.
    left -= std::min(left, cost);
    taken = true;
    return true;
  }
};

// One walk over a map of changes: live entries into `live`, removals into `removed`.
template <typename Map, typename Entry, typename ToJson>
void walk(const Map& changes, std::size_t limit, Budget& budget, Entry entry_of, ToJson to_json, OrderedJson& live,
          OrderedJson& removed, std::vector<std::pair<std::string, std::uint64_t>>& sent) {
  // Live entries and removals share the limit: 499 live turns and one removed id fill a batch of
  // 500.
  std::size_t count = 0;
  for (const auto& [id, change] : changes) {
    if (count == limit) break;
    const auto* entry = entry_of(change);
    if (entry) {
      OrderedJson value = to_json(*entry);
      // The extra byte is the separating comma. The walk ends at the first entry that does not
      // fit, but the next map's walk still runs on what is left.
      if (!budget.take(dump(value).size() + 1)) break;
      live.push_back(std::move(value));
    } else {
      // Three bytes stand for the two quotes and the comma, so a four-character id costs 7.
      if (!budget.take(id.size() + 3)) break;
      removed.push_back(id);
    }
    sent.emplace_back(id, change.change_seq);
    ++count;
  }
}

// An entry sent as change 7 and recorded again as change 9 while in flight stays pending, and ids
// already gone are skipped.
template <typename Map>
void merge(Map& changes, const std::vector<std::pair<std::string, std::uint64_t>>& sent) {
  for (const auto& [id, revision] : sent) {
    auto found = changes.find(id);
    if (found != changes.end() && found->second.change_seq == revision) changes.erase(found);
  }
}

}  // namespace

std::optional<MeetingDelta> build_meeting_delta(const MeetingRecord& meeting) {
  if (meeting.turn_changes.empty() && meeting.vyr_changes.empty() && meeting.message_changes.empty() &&
      !meeting.similarity_change) {
    return std::nullopt;
  }
  MeetingDelta delta;
  Budget budget;
  OrderedJson turns = OrderedJson::array(), removed_turns = OrderedJson::array(), vyrs = OrderedJson::array(), removed_vyrs = OrderedJson::array();
  // Messages have no removed form: their lookup never yields null, so this array stays empty and
  // is not part of the body.
  OrderedJson messages = OrderedJson::array(), no_removals = OrderedJson::array();
  walk(meeting.turn_changes, kMaxTurns, budget,
       [](const MeetingTurnChange& c) { return c.turn ? &*c.turn : nullptr; }, turn_json, turns, removed_turns,
       delta.sent_turns);
  walk(meeting.vyr_changes, kMaxVyrs, budget, [](const MeetingVyrChange& c) { return c.vyr ? &*c.vyr : nullptr; },
       vyr_json, vyrs, removed_vyrs, delta.sent_vyrs);
  walk(meeting.message_changes, kMaxMessages, budget, [](const MeetingMessageChange& c) { return &c.message; },
       message_json, messages, no_removals, delta.sent_messages);
  // The counts are read before the arrays are moved into the body, which empties them.
  delta.turns = turns.size();
  delta.removed_turns = removed_turns.size();
  delta.vyrs = vyrs.size();
  delta.removed_vyrs = removed_vyrs.size();
  delta.messages = messages.size();
  OrderedJson body{{"turns", std::move(turns)}, {"removedTurnIds", std::move(removed_turns)}, {"vyrs", std::move(vyrs)},
            {"removedVyrIds", std::move(removed_vyrs)}, {"messages", std::move(messages)}};
  if (meeting.similarity_change) {
    OrderedJson similarity = similarity_json(meeting.similarity_change->similarity);
    // If the similarity is the sole change, nothing was taken before it and it goes out whatever
    // its size.
    if (budget.take(dump(similarity).size() + 1)) {
      delta.similarity_sent = meeting.similarity_change->change_seq;
      body["speakerSimilarity"] = std::move(similarity);
    }
  }
  // Stops at the budget even when an oversized first entry made the body longer, and leaves out
  // the enclosing keys and brackets.
  delta.bytes = kRecordsBudget - budget.left;
  delta.body = dump(body);
  return delta;
}

void merge_sent_batch(MeetingRecord& meeting, const MeetingDelta& delta) {
  merge(meeting.turn_changes, delta.sent_turns);
  merge(meeting.vyr_changes, delta.sent_vyrs);
  merge(meeting.message_changes, delta.sent_messages);
  if (delta.similarity_sent && meeting.similarity_change &&
      meeting.similarity_change->change_seq == *delta.similarity_sent) {
    meeting.similarity_change.reset();
  }
}

bool has_live_changes(const MeetingRecord& meeting) {
  const auto live_turn = std::any_of(meeting.turn_changes.begin(), meeting.turn_changes.end(),
                                     [](const auto& entry) { return entry.second.turn.has_value(); });
  const auto live_vyr = std::any_of(meeting.vyr_changes.begin(), meeting.vyr_changes.end(),
                                    [](const auto& entry) { return entry.second.vyr.has_value(); });
  return live_turn || live_vyr || !meeting.message_changes.empty();
}

}  // namespace olvarn::meetings
