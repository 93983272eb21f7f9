// Drives the card orchestrator's step in tests: turns in, effects out, with pickers for the effects
// of one kind.
#pragma once

#include "vyrs/orchestrator.hpp"

#include <string>
#include <vector>

namespace olvarn::vyrs::test {

// Builds a transcript turn whose speaker comes from the id's prefix, so "you-2-1" gives You and
// any id without that prefix gives Them, even a misspelt one.
inline transcript::TranscriptTurn make_turn(std::string id, std::uint64_t start, std::uint64_t end, std::string text,
                                            bool is_final = true) {
  transcript::TranscriptTurn t;
  t.turnId = std::move(id);
  // This reads t.turnId and not id, because id was moved from two lines above.
  t.speaker = t.turnId.starts_with("you") ? Speaker::You : Speaker::Them;
  t.text = std::move(text);
  t.isFinal = is_final;
  t.startMs = start;
  t.endMs = end;
  return t;
}

// Keeps the order of the effects and copies each match, so the result stays valid after the next
// step. T has to be one of the variant's own types, or std::get_if does not compile.
template <typename T>
std::vector<T> effects_of(const std::vector<VyrEffect>& effects) {
  std::vector<T> out;
  for (const auto& e : effects) {
    if (const auto* x = std::get_if<T>(&e)) out.push_back(*x);
  }
  return out;
}

// The turn ids a request carries, in its order.
inline std::vector<std::string> ids_of(const VyrRequest& request) {
  std::vector<std::string> out;
  for (const auto& turn : request.turns) out.push_back(turn.id);
  return out;
}

// Looks through two variants: the effect has to be a log record, and the record inside it has to
// be an R. Other effects are passed over.
template <typename R>
std::vector<R> records_of(const std::vector<VyrEffect>& effects) {
  std::vector<R> out;
  for (const auto& e : effects) {
    if (const auto* log = std::get_if<LogRecord>(&e)) {
      if (const auto* r = std::get_if<R>(&log->record)) out.push_back(*r);
    }
  }
  return out;
}

// Owns one orchestrator state and feeds it inputs with times chosen by the test, so no clock is
// read here.
struct Harness {
  // The tick at time 0 goes through step, so its effects already stand in `last` and `all` when a
  // test begins.
  explicit Harness(DetectionMode mode = DetectionMode::Auto, VyrConfig config = {})
      : state(config, kEpoch, 1, mode) {
    (void)step(TickInput{}, 0);
  }

  static constexpr std::uint64_t kEpoch = 1'700'000'000'000;

  // Replaces `last` and adds to `all`. starts() and emitted() read `last` alone, so call them
  // before the next step.
  std::vector<VyrEffect> step(VyrInput input, std::uint64_t now) {
    last = handle_vyr_input(state, std::move(input), now);
    all.insert(all.end(), last.begin(), last.end());
    return last;
  }
  // A finished turn, as the transcript engine closes it; `now` is its end unless given.
  std::vector<VyrEffect> finished(std::string id, std::uint64_t start, std::uint64_t end, std::string text,
                                  std::optional<std::uint64_t> now = std::nullopt) {
    transcript::TurnClosed closed;
    closed.turn = make_turn(std::move(id), start, end, std::move(text));
    return step(BusInput{closed}, now.value_or(end));
  }
  std::vector<VyrEffect> partial(std::string id, std::uint64_t start, std::uint64_t end, std::string text,
                                 std::optional<std::uint64_t> now = std::nullopt) {
    return step(BusInput{transcript::TurnUpdated{make_turn(std::move(id), start, end, std::move(text), false)}},
                now.value_or(end));
  }
  std::vector<VyrEffect> tick(std::uint64_t now) { return step(TickInput{}, now); }
  // Addresses the update with the sequence number the state holds at this moment. To play a late
  // update of an earlier request, a test has to build the TransportInput itself.
  std::vector<VyrEffect> update(RequestUpdate u, std::uint64_t now) {
    return step(TransportInput{state.request_sequence, std::move(u)}, now);
  }
  std::vector<VyrEffect> press(std::uint64_t reply_id, std::uint64_t now, std::optional<std::string> retry = std::nullopt) {
    return step(ManualInput{std::move(retry), reply_id}, now);
  }

  std::vector<StartRequest> starts() const { return effects_of<StartRequest>(last); }
  std::vector<Vyr> emitted() const {
    std::vector<Vyr> out;
    for (const auto& e : effects_of<EmitVyr>(last)) out.push_back(e.vyr);
    return out;
  }

  VyrOrchestrator state;
  std::vector<VyrEffect> last;  // of the latest step
  std::vector<VyrEffect> all;   // of every step
};

inline RequestDetected detected(std::string question, std::vector<std::string> turn_ids = {}) {
  RequestDetected d;
  d.question = std::move(question);
  d.kind = "question";
  d.turn_ids = std::move(turn_ids);
  d.detection = Detection::Ok;
  return d;
}

// The limit reason is filled in for every failure class, so a test about another limit has to pass
// its own.
inline RequestFailed failed(FailureClass kind, std::optional<std::uint64_t> retry_ms = std::nullopt,
                            LimitReason limit = LimitReason::AnswersUsedUp) {
  return RequestFailed{RequestFailure{kind, retry_ms, limit}, "test-failure", "The vyr stopped before finishing."};
}

}  // namespace olvarn::vyrs::test
