// The card answer stream: a streamed reply read as events and applied to one request's stream as
// the transport does, until the stream finishes. Exactly one terminal event finishes it and comes
// last; the detected turn ids are at most 12 and name only the request's turns; the answer never
// passes its character bound and a cut answer stays whole UTF-8; a failure has its card sentence.
#include "server_stream/event_stream.hpp"
#include "vyrs/answer_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn::vyrs;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool detect_only = (data[0] & 1U) != 0;
  const std::vector<std::string> request_turns{"t-1", "t-2", "t-3"};
  AnswerStream stream(request_turns, "t-3", detect_only);
  // A small bound now and then, so that inputs reach the cut.
  if ((data[0] & 2U) != 0) stream.answer_limit = 1U + data[1] % 64U;

  olvarn::server_stream::EventStreamParser parser;
  parser.feed(std::span<const std::uint8_t>(data + 2, size - 2));
  std::uint64_t answer_chars = 0;
  std::size_t terminals = 0;
  while (auto event = parser.take()) {
    if (stream.phase == StreamPhase::Finished) break;  // the transport reads no further
    StreamStep step = apply_stream_event(stream, dispatch_vyr_event(*event));
    for (std::size_t i = 0; i < step.events.size(); ++i) {
      const VyrTransportEvent& out = step.events[i];
      if (is_terminal(out)) {
        ++terminals;
        FUZZ_CHECK(i + 1 == step.events.size());
        FUZZ_CHECK(stream.phase == StreamPhase::Finished);
      }
      if (const auto* detected = std::get_if<DetectedData>(&out)) {
        FUZZ_CHECK(detected->turn_ids.size() <= kDetectedTurnIdsLimit);
        for (const auto& id : detected->turn_ids) {
          FUZZ_CHECK(std::find(request_turns.begin(), request_turns.end(), id) != request_turns.end());
        }
      } else if (const auto* delta = std::get_if<DeltaData>(&out)) {
        FUZZ_CHECK(!detect_only);
        FUZZ_CHECK(olvarn::fuzz::is_utf8_text(delta->text));
        answer_chars += count_chars(delta->text);
      } else if (const auto* failure = std::get_if<VyrFailure>(&out)) {
        FUZZ_CHECK(olvarn::fuzz::is_sentence(user_text(failure->kind)));
      }
    }
    if (stream.phase == StreamPhase::Finished) FUZZ_CHECK(terminals == 1);
  }
  FUZZ_CHECK(terminals <= 1);
  FUZZ_CHECK(answer_chars <= stream.answer_limit && answer_chars == stream.answer_chars);
  return 0;
}
